/*
 * Picks and prepares the audio source of one recording session: the computer microphone, a Wi-Fi
 * keyboard or a Bluetooth keyboard, by the user's microphone preference. The computer worker is
 * started for every preference. With a keyboard preference, the keyboard attempt runs first and
 * the computer capture is awaited only as its fallback. Stop and abort arrive on a broadcast
 * channel; abort always wins, and a stop is remembered as finish_requested for the caller.
 * RecordingAudioInput holds the chosen source and knows how to pause or abort each kind.
 * decide_prepared_capture_commit then decides whether the prepared capture joins the session.
 */
#include "recording/session/audio_input.hpp"

#include "base/async/channel.hpp"
#include "base/async/select.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "config/load.hpp"
#include "error/report.hpp"
#include "runtime/coordinator.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"

#include <fmt/format.h>

#include <utility>

namespace vk::recording::session {

using computer_audio_worker::ComputerAudioInput;
using error::ContextError;
using error::ReportableError;

namespace {

// Abort wins over stop; a closed or lagged channel reads as abort.
SessionControlSignal combine(SessionControlSignal so_far, const Result<SessionControlSignal, async::BroadcastRecvError>& r) {
    if (!r || *r == SessionControlSignal::abort) return SessionControlSignal::abort;
    return so_far;
}

// Folds every signal already queued into first without waiting. Example: first stop with stop then
// abort queued gives abort. A lagged read counts as abort and the loop goes on, while a closed
// channel ends it.
SessionControlSignal drain_queued(SessionControlSignal first, async::BroadcastReceiver<SessionControlSignal>& receiver) {
    SessionControlSignal combined = first;
    while (true) {
        auto next = receiver.try_recv();
        // Empty is checked before combine, or an empty queue would read as abort.
        if (!next && next.error().kind == async::BroadcastRecvError::Kind::empty) return combined;
        combined = combine(combined, next);
        if (!next && next.error().is_closed()) return combined;
    }
}

// What the log shows of a failure: a public error by its technical detail.
std::string failure_text(const ContextError& error) {
    // Only a one-level chain whose error is reportable shows that error's technical detail; any
    // deeper chain shows its whole text.
    if (error.depth() == 1) {
        if (const ReportableError* r = error.find_reportable()) return r->technical_detail();
    }
    return error.chain_text();
}

ContextError unavailable_error(std::string_view technical) {
    return ContextError(computer_audio_worker::unavailable(technical));
}

// Any other preference string yields nullopt, which setup_audio_capture turns into an error.
std::optional<runtime::RuntimeMicrophoneSource> source_of(std::string_view preference) {
    if (preference == PREFERENCE_COMPUTER) return runtime::RuntimeMicrophoneSource::computer;
    if (preference == PREFERENCE_WIFI) return runtime::RuntimeMicrophoneSource::wifi;
    if (preference == PREFERENCE_BLUETOOTH) return runtime::RuntimeMicrophoneSource::bluetooth;
    return std::nullopt;
}

void report_microphone(const AudioSetup& setup, runtime::RuntimeMicrophoneSource preferred,
                       runtime::RuntimeMicrophoneSource effective,
                       std::optional<runtime::RuntimeMicrophoneFallbackReason> reason) {
    // Without app or state the routing is not reported at all.
    if (setup.app == nullptr || setup.state == nullptr) return;
    runtime::apply_runtime_event(*setup.app, setup.state->runtime,
                                 runtime::MicrophoneRouted{setup.session_id, reason, preferred, effective});
}

}  // namespace

// ---------------------------------------------------------------- signals

async::Task<SessionControlSignal> wait_for_session_signal(async::BroadcastReceiver<SessionControlSignal>& receiver) {
    auto receive = receiver.recv();
    auto next = co_await std::move(receive);
    // A failed receive becomes abort through combine. After a closed channel there is nothing left
    // to drain.
    const SessionControlSignal first = combine(SessionControlSignal::stop, next);
    if (!next && next.error().is_closed()) co_return first;
    co_return drain_queued(first, receiver);
}

std::optional<SessionControlSignal> take_pending_session_signal(async::BroadcastReceiver<SessionControlSignal>& receiver) {
    auto next = receiver.try_recv();
    // Returns nullopt only when nothing is queued; any other read is folded like a received
    // signal.
    if (!next && next.error().kind == async::BroadcastRecvError::Kind::empty) return std::nullopt;
    const SessionControlSignal first = combine(SessionControlSignal::stop, next);
    if (!next && next.error().is_closed()) return first;
    return drain_queued(first, receiver);
}

// ---------------------------------------------------------------- the sources

async::Task<Result<std::vector<float>, std::string>> wait_for_bluetooth_completion(KeyboardBluetooth& input,
                                                                                 time::Clock& clock) {
    const std::uint64_t id = input.session_id();
    auto completion = input.completion();
    // The deadline is BLUETOOTH_COMPLETION_WAIT from now on the session clock. On timeout, the
    // message carries the session id read before the wait.
    auto bounded = async::timeout_at(clock, clock.now() + BLUETOOTH_COMPLETION_WAIT, std::move(completion));
    auto done = co_await std::move(bounded);
    if (!done) co_return std::unexpected(fmt::format(fmt::runtime(input_text::BLUETOOTH_TIMED_OUT), id));
    co_return std::move(*done);
}

void RecordingAudioInput::start_committed_background_tasks() {
    // Only the Wi-Fi source has background work once committed.
    if (auto* wifi = std::get_if<std::unique_ptr<KeyboardWifi>>(&m_source)) (*wifi)->spawn_keepalive();
}

namespace {

async::Task<ResidualSamples> pause_computer(ComputerAudioInput& input) {
    auto freeze = input.pause_and_finalize();
    auto frozen = co_await std::move(freeze);
    if (!frozen) co_return std::unexpected(ContextError(std::move(frozen).error()));
    VK_LOG_INFO(
        "✅ Computer audio callbacks frozen and finalized ({} residual samples; native cleanup owned separately)",
        frozen->size());
    co_return std::move(*frozen);
}

// Wi-Fi returns no residual samples of its own. The order is: end the keepalive, send stop at most
// once, wait for in-flight packets after a confirmed stop, then detach.
async::Task<ResidualSamples> pause_wifi(KeyboardWifi& input, time::Clock& clock) {
    const std::uint64_t id = input.session_id();
    auto keepalive = input.end_keepalive();
    co_await std::move(keepalive);
    // The input records whether stop was already sent, so a second pause does not repeat it.
    if (!input.should_send_stop_control()) {
        VK_LOG_DEBUG("Keyboard mic stop control already sent session={}, skipping duplicate", id);
    } else {
        auto send = input.send_control(KeyboardControlAction::stop, WIFI_STOP_BUDGET);
        auto sent = co_await std::move(send);
        if (sent) {
            input.mark_stop_control_confirmed();
            VK_LOG_INFO("✅ Keyboard mic stop control confirmed session={} transport=wifi", id);
            // Packets the keyboard sent before it stopped still reach the queue.
            co_await async::sleep_for(clock, WIFI_IN_FLIGHT_WAIT);
        } else {
            // A failed stop is only logged; the input is still detached below.
            VK_LOG_WARN("⚠️ Keyboard mic Wi-Fi stop control failed session={}: {}", id, sent.error().display_text());
        }
    }
    input.detach(WIFI_PAUSE_DETACH_REASON);
    VK_LOG_INFO("✅ Keyboard app session stopped; in-flight UDP audio drained and input detached");
    co_return std::vector<float>{};
}

async::Task<ResidualSamples> pause_bluetooth(KeyboardBluetooth& input, time::Clock& clock) {
    (void)input.request_if_continuing(BluetoothRecordingRequest::finish);
    auto wait = wait_for_bluetooth_completion(input, clock);
    auto done = co_await std::move(wait);
    if (!done) co_return std::unexpected(ContextError(std::move(done).error()));
    VK_LOG_INFO("✅ Bluetooth keyboard audio stream stopped and finalized ({} residual samples)", done->size());
    co_return std::move(*done);
}

}  // namespace

async::Task<ResidualSamples> RecordingAudioInput::pause_and_finalize() {
    time::Clock& clock = *m_clock;
    if (auto* computer = std::get_if<ComputerAudioInput>(&m_source)) {
        auto paused = pause_computer(*computer);
        co_return co_await std::move(paused);
    }
    if (auto* wifi = std::get_if<std::unique_ptr<KeyboardWifi>>(&m_source)) {
        auto paused = pause_wifi(**wifi, clock);
        co_return co_await std::move(paused);
    }
    // Neither computer nor Wi-Fi, so the source is taken as the Bluetooth keyboard.
    auto paused = pause_bluetooth(*std::get<std::unique_ptr<KeyboardBluetooth>>(m_source), clock);
    co_return co_await std::move(paused);
}

async::Task<void> RecordingAudioInput::abort_before_commit(std::string reason) {
    time::Clock& clock = *m_clock;
    if (auto* computer = std::get_if<ComputerAudioInput>(&m_source)) {
        // Its stop flag and a Stop offered without waiting: the worker gives
        // the microphone back and ends by itself.
        computer->stop();
        co_return;
    }
    if (auto* wifi = std::get_if<std::unique_ptr<KeyboardWifi>>(&m_source)) {
        (*wifi)->detach(reason);
        (*wifi)->spawn_stop_cleanup(reason);
        wifi->reset();
        co_return;
    }
    auto& bluetooth = std::get<std::unique_ptr<KeyboardBluetooth>>(m_source);
    (void)bluetooth->request_if_continuing(BluetoothRecordingRequest::abort);
    auto wait = wait_for_bluetooth_completion(*bluetooth, clock);
    auto done = co_await std::move(wait);
    if (!done) {
        VK_LOG_WARN("Bluetooth keyboard recording abort cleanup failed session={} reason={}: {}",
                    bluetooth->session_id(), reason, done.error());
    }
    bluetooth.reset();
}

async::Task<void> PreparedAudioCapture::abort_before_commit(PreparedAudioCapture capture, std::string reason) {
    // Closing first stops new chunks; the loop then discards what is buffered before the input is
    // torn down.
    capture.chunks.close();
    while (capture.chunks.try_recv()) {
    }
    auto teardown = capture.input.abort_before_commit(std::move(reason));
    co_await std::move(teardown);
}

// ---------------------------------------------------------------- preparation

config::AiKeyboardConfig current_ai_keyboard_config(const state::AppState* state) {
    if (state != nullptr) {
        // Copies the live keyboard settings under the lock. If that yields nothing, or there is no
        // state, it falls back to config::load_config.
        auto live = state->user_settings.with_lock(&state::UserSettings::keyboard,
                                                   [](const config::AiKeyboardConfig& k) { return k; });
        if (live) return std::move(*live);
    }
    return config::load_config().ai_keyboard;
}

computer_audio_worker::WorkerContext computer_worker_context(shell::App* app, time::Clock& clock) {
    computer_audio_worker::WorkerContext context;
    context.open_capture = &computer_audio_worker::open_audio_capture;
    if (app != nullptr) {
        // Without an app, emit stays unset; an emit failure is ignored.
        context.emit = [app](std::string_view event, std::string_view payload) { (void)app->emit(event, payload); };
    }
    context.clock = &clock;
    return context;
}

ComputerRequest setup_computer_audio_capture(shell::App* app, const state::AppState* state, std::uint64_t session_id,
                                             std::shared_ptr<std::atomic<bool>> revoked) {
    if (state == nullptr) {
        // Without state the revocation flag is released and no worker is started.
        revoked.reset();
        return std::unexpected(ContextError(std::string(input_text::APP_STATE_UNAVAILABLE)));
    }
    time::Clock& clock = state->recording->time_source();
    auto started = computer_audio_worker::ComputerAudioRequest::start(
        state->computer_microphone, computer_worker_context(app, clock), session_id, std::move(revoked));
    if (!started) return std::unexpected(ContextError(std::move(started).error()));
    return std::move(*started);
}

async::Task<KeyboardPreferenceAttempt> wait_for_computer_capture(ComputerRequest request,
                                                                 async::BroadcastReceiver<SessionControlSignal>& signals,
                                                                 bool& finish_requested, time::Clock& clock) {
    // A request that failed to start ends the wait at once.
    if (!request) co_return AttemptFailed{std::move(request).error()};
    auto& pending = *request;
    while (true) {
        // The session's signal is looked at first on every wake-up.
        auto select = async::select(async::SelectOrder::biased, async::recv(signals),
                                    async::recv(pending.ready_receiver()), async::until(clock, pending.deadline));
        auto woken = co_await std::move(select);
        if (woken.index() == 0) {
            auto& first = std::get<0>(woken);
            SessionControlSignal signal = combine(SessionControlSignal::stop, first);
            // Queued signals are drained unless the channel is closed. A stop only sets
            // finish_requested and keeps waiting, so a capture can still be prepared and finished.
            if (first || !first.error().is_closed()) signal = drain_queued(signal, signals);
            if (signal == SessionControlSignal::abort) co_return AttemptAborted{};
            finish_requested = true;
            continue;
        }
        if (woken.index() == 2) {
            co_return AttemptFailed{unavailable_error(computer_audio_worker::text::PREPARATION_DEADLINE)};
        }
        auto& reply = std::get<1>(woken);
        // A closed reply channel means the worker exited; a reply holding an error passes that
        // error on.
        if (!reply) co_return AttemptFailed{unavailable_error(computer_audio_worker::text::EXITED_DURING_PREPARATION)};
        if (!*reply) co_return AttemptFailed{ContextError(std::move(*reply).error())};
        computer_audio_worker::ReadyAudio ready = std::move(**reply);
        // The input moves into a RecordingAudioInput and the request's optional input is emptied
        // afterwards.
        RecordingAudioInput input(std::move(*pending.input), clock);
        pending.input.reset();
        co_return AttemptReady{PreparedAudioCapture{std::move(input), std::move(ready.chunks), ready.sample_rate}};
    }
}

// The keyboard result decides first. If it is ready or aborted, the computer wait is dropped
// unawaited. If it failed, the computer wait is awaited: ready gives ComputerFallback with the
// keyboard's error and reason, failure gives BothFailed, and abort gives ResolutionAborted.
async::Task<KeyboardPreferenceResolution> resolve_keyboard_preference(KeyboardPreferenceAttempt keyboard,
                                                                      async::Task<KeyboardPreferenceAttempt> computer_wait) {
    if (auto* ready = std::get_if<AttemptReady>(&keyboard)) {
        // Never awaited: dropping the wait drops its request, which stops the worker.
        { auto dropped = std::move(computer_wait); }
        co_return UseKeyboard{std::move(ready->capture)};
    }
    if (std::holds_alternative<AttemptAborted>(keyboard)) {
        { auto dropped = std::move(computer_wait); }
        co_return ResolutionAborted{};
    }
    auto& failed_keyboard = std::get<AttemptFailed>(keyboard);
    ContextError keyboard_error = std::move(failed_keyboard.error);
    const auto reason = failed_keyboard.fallback_reason;
    auto computer = co_await std::move(computer_wait);
    if (auto* ready = std::get_if<AttemptReady>(&computer)) {
        co_return ComputerFallback{std::move(ready->capture), std::move(keyboard_error), reason};
    }
    if (auto* failed = std::get_if<AttemptFailed>(&computer)) {
        co_return BothFailed{std::move(keyboard_error), std::move(failed->error)};
    }
    co_return ResolutionAborted{};
}

ReportableError keyboard_fallback_error(ContextError keyboard_error, ContextError computer_error) {
    // The public code comes from the computer error alone; the message formats both failures'
    // texts.
    const ReportableError computer_public = error::report_recording_error(computer_error);
    return ReportableError(computer_public.code(), fmt::format(fmt::runtime(input_text::FALLBACK),
                                                               failure_text(keyboard_error),
                                                               failure_text(computer_error)));
}

CaptureCommitDecision decide_prepared_capture_commit(std::optional<std::uint64_t> active_session,
                                                     std::uint64_t session_id, const RecordingState& state,
                                                     bool finish_requested, std::optional<SessionControlSignal> pending) {
    // Example outcomes: a different or no active session aborts, and so does a pending abort. With
    // a stop pending or finish_requested, Ready or Draining commits and finishes. Otherwise Ready
    // commits, Draining commits and finishes, and any other state such as Listening aborts.
    if (!active_session || *active_session != session_id) return CaptureCommitDecision::abort;
    if (pending == SessionControlSignal::abort) return CaptureCommitDecision::abort;
    const bool ready = std::holds_alternative<Ready>(state);
    const bool draining = std::holds_alternative<Draining>(state);
    if (pending == SessionControlSignal::stop || finish_requested) {
        return ready || draining ? CaptureCommitDecision::commit_and_finish : CaptureCommitDecision::abort;
    }
    if (ready) return CaptureCommitDecision::commit;
    if (draining) return CaptureCommitDecision::commit_and_finish;
    return CaptureCommitDecision::abort;
}

// ---------------------------------------------------------------- the session's selection

async::Task<Result<AudioSetupOutcome, ContextError>> setup_audio_capture(AudioSetup setup) {
    auto& signals = *setup.signals;
    time::Clock& clock = *setup.clock;
    // A session cancelled before setup returns aborted without starting any source.
    if (setup.cancelled && setup.cancelled->load(std::memory_order_acquire)) co_return SourceSelectionAborted{};

    config::AiKeyboardConfig keyboard = current_ai_keyboard_config(setup.state);
    const std::string preference = keyboard.microphone_source;
    const auto preferred = source_of(preference);
    if (!preferred) {
        co_return std::unexpected(ContextError(fmt::format(fmt::runtime(input_text::UNKNOWN_PREFERENCE), preference)));
    }
    const bool wifi = *preferred == runtime::RuntimeMicrophoneSource::wifi;
    switch (*preferred) {
        case runtime::RuntimeMicrophoneSource::computer: VK_LOG_INFO("🎤 麦克风偏好：电脑麦克风（不检测键盘）"); break;
        case runtime::RuntimeMicrophoneSource::bluetooth:
            VK_LOG_INFO("🎤 麦克风偏好：蓝牙键盘麦克风（电脑麦克风备用）");
            break;
        case runtime::RuntimeMicrophoneSource::wifi:
            VK_LOG_INFO("🎤 麦克风偏好：Wi-Fi 键盘麦克风（电脑麦克风备用）");
            break;
    }

    bool finish_requested = false;
    // The computer worker starts for every preference, so a keyboard preference has it ready as a
    // fallback. finish_requested is shared by reference with the wait.
    auto request = setup_computer_audio_capture(setup.app, setup.state, setup.session_id, setup.cancelled);
    auto computer_wait = wait_for_computer_capture(std::move(request), signals, finish_requested, clock);

    // With the computer preference there is no fallback: abort and failure pass straight out.
    if (*preferred == runtime::RuntimeMicrophoneSource::computer) {
        auto computer = co_await std::move(computer_wait);
        if (std::holds_alternative<AttemptAborted>(computer)) co_return SourceSelectionAborted{};
        if (auto* failed = std::get_if<AttemptFailed>(&computer)) co_return std::unexpected(std::move(failed->error));
        report_microphone(setup, *preferred, *preferred, std::nullopt);
        co_return SourceSelected{std::move(std::get<AttemptReady>(computer).capture), finish_requested};
    }

    // A Stop already queued is remembered; an Abort leaves the keyboard alone.
    KeyboardPreferenceAttempt attempt = AttemptAborted{};
    const auto pending = take_pending_session_signal(signals);
    if (pending == SessionControlSignal::stop) finish_requested = true;
    if (pending != SessionControlSignal::abort) {
        // A missing keyboard starter counts as a failed keyboard, so the computer fallback still
        // applies.
        if (setup.keyboard == nullptr) {
            attempt = AttemptFailed{ContextError(std::string(input_text::KEYBOARD_SOURCE_UNAVAILABLE))};
        } else {
            // finish_requested goes by pointer so the keyboard start can record a stop as well.
            KeyboardStart start{.app = setup.app,
                                .state = setup.state,
                                .session_id = setup.session_id,
                                .preference = *preferred,
                                .keyboard = std::move(keyboard),
                                .signals = &signals,
                                .finish_requested = &finish_requested,
                                .clock = &clock};
            auto started = setup.keyboard->start(std::move(start));
            attempt = co_await std::move(started);
        }
    }
    // After a pending abort the attempt stays AttemptAborted, so resolution drops the computer
    // wait and the session aborts.
    auto resolve = resolve_keyboard_preference(std::move(attempt), std::move(computer_wait));
    auto resolution = co_await std::move(resolve);
    if (auto* k = std::get_if<UseKeyboard>(&resolution)) {
        if (wifi) {
            VK_LOG_INFO("✅ 本次语音输入使用 Wi-Fi 键盘麦克风");
        } else {
            VK_LOG_INFO("✅ 本次语音输入使用蓝牙键盘麦克风");
        }
        report_microphone(setup, *preferred, *preferred, std::nullopt);
        co_return SourceSelected{std::move(k->capture), finish_requested};
    }
    if (auto* f = std::get_if<ComputerFallback>(&resolution)) {
        const std::string why = failure_text(f->keyboard_error);
        if (wifi) {
            VK_LOG_WARN("⚡ Wi-Fi 键盘麦克风不可用，本次自动使用电脑麦克风: {}", why);
        } else {
            VK_LOG_WARN("⚡ 蓝牙键盘麦克风不可用，本次自动使用电脑麦克风: {}", why);
        }
        // A reason given by the keyboard attempt wins; otherwise the reason follows the preferred
        // transport.
        const auto not_ready = wifi ? runtime::RuntimeMicrophoneFallbackReason::wifi_not_ready
                                    : runtime::RuntimeMicrophoneFallbackReason::bluetooth_not_ready;
        report_microphone(setup, *preferred, runtime::RuntimeMicrophoneSource::computer,
                          f->fallback_reason.value_or(not_ready));
        co_return SourceSelected{std::move(f->capture), finish_requested};
    }
    if (auto* b = std::get_if<BothFailed>(&resolution)) {
        // Both sources failed: one error carrying the computer's public code and both failure
        // texts.
        co_return std::unexpected(
            ContextError(keyboard_fallback_error(std::move(b->keyboard_error), std::move(b->computer_error))));
    }
    // Reached only for ResolutionAborted.
    co_return SourceSelectionAborted{};
}

}  // namespace vk::recording::session
