/*
 * Implements the keyboard microphone test commands. The async start and stop first pass the
 * keyboard device-I/O admission. They then run the blocking start_mic_confirmation or
 * stop_mic_confirmation on the blocking pool and log any failure through logged. Both blocking
 * steps take the control's lifecycle lock before the runtime lock, and they release the runtime
 * lock around the listener setup and the settle sleep. The status command reads the runtime
 * directly, without admission or lifecycle lock, after a health refresh.
 */
#include "ai_keyboard_audio/commands/commands.hpp"

#include "base/async/run_blocking.hpp"
#include "base/log/log.hpp"
#include "base/sync/mutex.hpp"
#include "keyboard_microphone_lease/lease.hpp"
#include "state/app_state.hpp"

#include <string>

namespace vk::ai_keyboard_audio {

namespace {

using error::AppError;

// A failed command is logged with its technical text; the page gets the
// public form.
template <class T>
Result<T, AppError> logged(const ipc::CommandContext& ctx, Result<T, AppError> r) {
    // The warning carries display_text, the technical form, so lines read like
    // "start_ai_keyboard_mic_test failed: audio: ...". The result is returned unchanged, so a
    // success passes through with no log line.
    if (!r) VK_LOG_WARN("{} failed: {}", ctx.name(), r.error().display_text());
    return r;
}

// A pool job that faulted is an Internal error with the fault's text.
AppError internal_error(std::string text) { return AppError::internal(std::move(text)); }

// Every admission refusal becomes an Audio error carrying the refusal's fixed message, whether it
// is known up front or reported after awaiting acquire.
AppError refused(state::DeviceIoRefusal refusal) {
    return AppError::audio(std::string(state::device_io_refusal_message(refusal)));
}

}  // namespace

// The keyboard settings are copied out under their lock. The caller works on a snapshot and never
// holds the settings lock while the listener is set up.
Result<config::AiKeyboardConfig, AppError> current_ai_keyboard_config(const state::AppState& state) {
    auto guard = sync::safe_lock(state.user_settings->keyboard);
    if (!guard) return std::unexpected(AppError::config(guard.error().text));
    return **guard;
}

Result<KeyboardMicTestStatus, AppError> start_mic_confirmation(const state::AppState& state) {
    KeyboardAudioControl& control = *state.keyboard_audio;
    auto keyboard = current_ai_keyboard_config(state);
    if (!keyboard) return std::unexpected(std::move(keyboard).error());
    // Credentials are applied before anything else is locked. An unchanged key and epoch leave the
    // current control route untouched.
    configure_speaker_sync_credentials(control, *keyboard);

    // The lease is taken before the lifecycle lock. If a later step fails, this local lease goes
    // out of scope on return and is released, which is why an attached stream leaves the lease
    // free.
    auto lease = keyboard_microphone_lease::KeyboardMicrophoneLease::try_acquire(
        keyboard_microphone_lease::OWNER_WIFI_TEST);
    if (!lease) return std::unexpected(std::move(lease).error());

    // Holding the lifecycle lock until return serializes this start against stop and against the
    // Wi-Fi control listener start, which take the same lock.
    auto lifecycle = control.lock_lifecycle();
    if (!lifecycle) return std::unexpected(lifecycle.error());
    VK_LOG_INFO("Starting RE Dedizoda microphone confirmation on UDP {}", keyboard->audio_port);
    {
        auto guard = control.lock();
        if (!guard) return std::unexpected(guard.error());
        // A recording stream owns the microphone, so the start is refused before
        // ensure_udp_listener could stop and rebind the listener under it.
        if ((*guard)->chunk_sender) return std::unexpected(AppError::audio(std::string(STREAM_ATTACHED)));
    }
    if (auto ensured = ensure_udp_listener(control, keyboard->audio_port); !ensured) {
        return std::unexpected(std::move(ensured).error());
    }
    {
        auto guard = control.lock();
        if (!guard) return std::unexpected(guard.error());
        KeyboardAudioRuntime& rt = **guard;
        // Checked again because the runtime lock was dropped while the listener was ensured, so a
        // stream may have attached in between.
        if (rt.chunk_sender) return std::unexpected(AppError::audio(std::string(STREAM_ATTACHED)));
        // Counters and uptime restart here, after ensure_udp_listener's own reset, so the reported
        // uptime counts only from this point.
        rt.reset_for_listening(keyboard->audio_port, control.clock->now());
        rt.confirmation_active = true;
        // The new lease replaces (and so releases) any held before.
        rt.confirmation_lease = std::move(*lease);
    }
    // The settle sleep runs with only the lifecycle lock held, so the listener thread can use the
    // runtime meanwhile.
    control.clock->sleep_for(LISTENER_SETTLE);
    auto guard = control.lock();
    if (!guard) return std::unexpected(guard.error());
    // A listener that died or lost its port during the settle is marked inactive here. That also
    // ends the confirmation and drops the lease just stored.
    refresh_listener_health(control, **guard);
    if (!(*guard)->active) {
        return std::unexpected(AppError::audio(
            (*guard)->last_error.value_or(std::string("App UDP 监听启动后立即失效，请重新启动测试"))));
    }
    KeyboardMicTestStatus status = (*guard)->status(control.clock->now());
    VK_LOG_INFO("RE Dedizoda microphone confirmation active on UDP {}", keyboard->audio_port);
    return status;
}

// Ending the confirmation drops the lease, while the socket and thread stay up so the Wi-Fi
// control route keeps working.
Result<KeyboardMicTestStatus, AppError> stop_mic_confirmation(const state::AppState& state) {
    KeyboardAudioControl& control = *state.keyboard_audio;
    auto lifecycle = control.lock_lifecycle();
    if (!lifecycle) return std::unexpected(lifecycle.error());
    VK_LOG_INFO("Stopping RE Dedizoda microphone confirmation; keeping control listener active");
    auto guard = control.lock();
    if (!guard) return std::unexpected(guard.error());
    refresh_listener_health(control, **guard);
    (*guard)->end_confirmation();
    return (*guard)->status(control.clock->now());
}

async::Task<Result<KeyboardMicTestStatus, AppError>> start_ai_keyboard_mic_test(const ipc::CommandContext& ctx,
                                                                               std::shared_ptr<state::AppState> state) {
    // The context is copied because the coroutine can outlive the caller's reference across its
    // suspensions.
    const ipc::CommandContext context = ctx;
    const state::KeyboardDeviceIoAdmission admission = state->keyboard_device_io_admission();
    // Firmware work refuses the test at once.
    if (auto refusal = admission.refusal()) co_return logged<KeyboardMicTestStatus>(context, std::unexpected(refused(*refusal)));
    // Only this awaited acquire waits; a refusal known up front was answered above without
    // suspending.
    auto acquire = admission.acquire();
    auto admitted = co_await std::move(acquire);
    if (!admitted) co_return logged<KeyboardMicTestStatus>(context, std::unexpected(refused(admitted.error())));
    // The task is made first: a capturing lambda must not live inside the awaited expression.
    auto job = async::run_blocking([state] { return start_mic_confirmation(*state); }, internal_error);
    auto out = co_await std::move(job);
    co_return logged(context, std::move(out));
}

async::Task<Result<KeyboardMicTestStatus, AppError>> stop_ai_keyboard_mic_test(const ipc::CommandContext& ctx,
                                                                              std::shared_ptr<state::AppState> state) {
    const ipc::CommandContext context = ctx;
    const state::KeyboardDeviceIoAdmission admission = state->keyboard_device_io_admission();
    auto acquire = admission.acquire();
    auto admitted = co_await std::move(acquire);
    if (!admitted) co_return logged<KeyboardMicTestStatus>(context, std::unexpected(refused(admitted.error())));
    auto job = async::run_blocking([state] { return stop_mic_confirmation(*state); }, internal_error);
    auto out = co_await std::move(job);
    co_return logged(context, std::move(out));
}

// Runs synchronously with neither admission nor lifecycle lock, so polling never waits behind a
// start or stop. The health refresh can still retire a dead listener.
Result<KeyboardMicTestStatus, AppError> get_ai_keyboard_mic_test_status(const ipc::CommandContext& ctx,
                                                                      std::shared_ptr<state::AppState> state) {
    KeyboardAudioControl& control = *state->keyboard_audio;
    auto guard = control.lock();
    if (!guard) return logged<KeyboardMicTestStatus>(ctx, std::unexpected(guard.error()));
    refresh_listener_health(control, **guard);
    KeyboardMicTestStatus s = (*guard)->status(control.clock->now());
    VK_LOG_INFO("RE Dedizoda UDP listener status requested: active={} capture={} port={} packets={} bytes={} missing={} resets={} out_of_order={} max_gap_ms={} last_peer={} last_error={}",
                s.active, s.capture, s.port, s.packets, s.bytes, s.sequence_gap_packets, s.sequence_resets,
                s.out_of_order_packets, s.max_packet_gap_ms, s.last_peer.value_or("none"), s.last_error.value_or("none"));
    return s;
}

}  // namespace vk::ai_keyboard_audio
