/*
 * Implements the settings-page microphone commands: reading the stored device choice, building a
 * device snapshot, changing the choice, and starting or stopping a timed level test.
 * read_selection loads the configuration strictly through the settings protocol, and
 * snapshot_for_selection takes the current test state before it enumerates devices on the blocking
 * pool. set_computer_microphone_selection validates the new choice first, stops any running test,
 * persists the choice, announces the settings, then re-reads the selection and announces the new
 * snapshot. A test start reserves the microphone and installs the session under a try-locked
 * recording lifecycle lock, with a fresh recording-idle check each time. Between those two steps
 * the device is opened on the blocking pool, and once the session is installed a detached task
 * stops that session after TEST_DURATION.
 */
#include "computer_microphone/commands/commands.hpp"

#include "base/async/run_blocking.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "computer_microphone/commands/meter.hpp"
#include "config/load.hpp"
#include "settings/service.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"

#include <fmt/format.h>

#include <atomic>
#include <utility>
#include <variant>

namespace vk::computer_microphone {

using error::AppError;

namespace {

// Builds an owned string so lower-level error text can be wrapped with one of the command_text
// prefixes.
std::string with_prefix(std::string_view prefix, std::string_view text) {
    std::string out(prefix);
    out += text;
    return out;
}

EventEmitter emitter_of(shell::App& app) {
    // Captures the App by raw pointer and discards the emit result, so the App must outlive every
    // holder of this emitter, such as the level meter inside a test stream.
    return [app = &app](std::string_view event, std::string_view payload) { (void)app->emit(event, payload); };
}

std::string_view device_name_or_unavailable(const std::optional<std::string>& name) {
    // Used only in log lines, where a snapshot or test state may have no device name.
    return name ? std::string_view(*name) : std::string_view("unavailable");
}

// Sleeps on the control's own clock, so a manual clock can drive the timeout. Passing session_id
// limits the stop to that one session: if the user already stopped it, nothing is stopped.
async::Task<void> stop_test_after_timeout(shell::App* app, sync::Shared<ComputerMicrophoneControl> control,
                                          std::uint64_t session_id) {
    time::Clock& clock = control->time_source();
    co_await async::sleep_for(clock, TEST_DURATION);
    auto stopped = stop_test(*control, session_id);
    if (!stopped) {
        // No caller awaits this detached task, so a failure can only be logged.
        VK_LOG_WARN("Unable to auto-stop microphone test: {}", stopped.error().display_text());
        co_return;
    }
    if (stopped->stopped) {
        (void)app->emit(EVENT_TEST_STOPPED, test_stopped_json(REASON_TIMEOUT, session_id));
    }
}

}  // namespace

// ---------------------------------------------------------------- selection and snapshot

async::Task<Result<ComputerMicrophoneSelection, AppError>> read_selection(StatePtr state) {
    settings::ProtocolSteps steps;
    // Strict loading makes an unreadable configuration, such as an unknown schema version, a
    // config error prefixed with READ_SELECTION_FAILED instead of falling back to defaults.
    steps.load = []() -> Result<config::AppConfig, AppError> {
        auto loaded = config::load_config_strict();
        if (!loaded) return fail(AppError::config(with_prefix(command_text::READ_SELECTION_FAILED, loaded.error().text)));
        return std::move(*loaded);
    };
    // The state is moved in, so callers that still need parts of it, such as the control, copy
    // them before this call.
    auto read = settings::read_config_under_lock(std::move(state), std::move(steps));
    auto config = co_await std::move(read);
    if (!config) co_return std::unexpected(std::move(config).error());
    co_return ComputerMicrophoneSelection::from_config(config->config);
}

async::Task<Result<ComputerMicrophoneSnapshot, AppError>> snapshot_for_selection(
    ComputerMicrophoneSelection selection, sync::Shared<ComputerMicrophoneControl> control) {
    // The test state is read on the calling thread before the blocking job starts, so the snapshot
    // reports the test as it was when the command ran.
    ComputerMicrophoneTestState test = test_state(*control);
    auto job = async::run_blocking(
        [selection = std::move(selection), test = std::move(test)] { return build_snapshot(selection, test); });
    auto built = co_await std::move(job);
    // Two failure layers: the blocking task itself ending abnormally is an internal error, while
    // build_snapshot's own device failure is an audio error.
    if (!built) co_return std::unexpected(AppError::internal(with_prefix(command_text::DEVICE_QUERY_FAILED, built.error())));
    if (!*built) co_return std::unexpected(AppError::audio(with_prefix(command_text::DEVICES_UNREADABLE, built->error())));
    co_return std::move(**built);
}

async::Task<Result<ComputerMicrophoneSnapshot, AppError>> get_computer_microphone_snapshot(const ipc::CommandContext&,
                                                                                          StatePtr state) {
    // Copied out before the state pointer is moved into read_selection.
    auto control = state->computer_microphone;
    auto read = read_selection(std::move(state));
    auto selection = co_await std::move(read);
    if (!selection) co_return std::unexpected(std::move(selection).error());
    auto snapshot = snapshot_for_selection(std::move(*selection), std::move(control));
    co_return co_await std::move(snapshot);
}

async::Task<Result<ComputerMicrophoneSnapshot, AppError>> set_computer_microphone_selection(
    const ipc::CommandContext& ctx, StatePtr state, std::optional<std::string> device_id) {
    shell::App& app = ctx.application();
    // Surrounding spaces are trimmed, so " coreaudio:A " becomes "coreaudio:A". A missing, blank
    // or all-space id becomes empty and means the system default.
    const std::string wanted(vk::text::trim(device_id.value_or("")));

    // Nothing changes until the choice has passed the device check.
    std::optional<std::pair<std::string, std::string>> chosen;
    // Only an explicit id is checked against the devices. Any refusal returns before the test is
    // stopped or the configuration is touched, so a refused choice changes nothing.
    if (!wanted.empty()) {
        auto job = async::run_blocking([wanted] { return validate_explicit_selection(wanted); });
        auto validated = co_await std::move(job);
        if (!validated) {
            co_return std::unexpected(AppError::internal(with_prefix(command_text::VALIDATION_TASK_FAILED, validated.error())));
        }
        if (!*validated) {
            co_return std::unexpected(AppError::audio(with_prefix(command_text::CANNOT_SELECT, validated->error())));
        }
        // first is the device id and second its name, as stored below.
        chosen = std::move(**validated);
    }

    // Stops whatever test runs (no session filter) before the choice is stored. The stopped event
    // comes first, ahead of the settings and microphone events, and only when a test was actually
    // running.
    auto stopped = stop_test(*state->computer_microphone, std::nullopt);
    if (!stopped) co_return std::unexpected(std::move(stopped).error());
    if (stopped->stopped) {
        (void)app.emit(EVENT_TEST_STOPPED, test_stopped_json(REASON_SELECTION_CHANGED, stopped->session_id));
    }

    // chosen is copied into the update. With no choice, both keys are reset, so neither remains in
    // the stored file.
    auto persist = settings::persist_config_update(state, [chosen](config::AppConfig& c) {
        if (chosen) {
            c.computer_microphone_device_id = chosen->first;
            c.computer_microphone_device_name = chosen->second;
        } else {
            c.computer_microphone_device_id.reset();
            c.computer_microphone_device_name.reset();
        }
    });
    auto persisted = co_await std::move(persist);
    if (!persisted) co_return std::unexpected(std::move(persisted).error());
    // Announced only after the update was persisted, using the persisted snapshot.
    settings::emit_settings_changed(app, persisted->snapshot);

    // The selection is re-read from the stored configuration instead of being built from chosen,
    // so the answer and the event reflect what was really saved.
    auto control = state->computer_microphone;
    auto read = read_selection(std::move(state));
    auto selection = co_await std::move(read);
    if (!selection) co_return std::unexpected(std::move(selection).error());
    // Copied for the log line before the selection is moved into the snapshot build.
    const std::string mode(selection->mode());
    auto build = snapshot_for_selection(std::move(*selection), std::move(control));
    auto snapshot = co_await std::move(build);
    if (!snapshot) co_return std::unexpected(std::move(snapshot).error());
    (void)app.emit(EVENT_MICROPHONE_CHANGED, snapshot_json(*snapshot));
    VK_LOG_INFO("Computer microphone selection updated: mode={} device={}", mode,
                device_name_or_unavailable(snapshot->effective_device_name));
    co_return std::move(*snapshot);
}

// ---------------------------------------------------------------- the test

Result<void, AppError> ensure_recording_idle_for_test(const state::AppState& state) {
    // Each lock lives only inside its own block, so the runtime snapshot and the recording state
    // are never locked together. A failed lock becomes an audio error carrying the lock's text.
    bool runtime_idle = false;
    {
        auto snapshot = sync::safe_lock(*state.runtime->snapshot);
        if (!snapshot) return fail(AppError::audio(snapshot.error().text));
        runtime_idle = (**snapshot).phase == runtime::RuntimePhase::idle;
    }
    bool recording_idle = false;
    {
        auto recording = sync::safe_lock(state.recording->state);
        if (!recording) return fail(AppError::audio(recording.error().text));
        recording_idle = std::holds_alternative<recording::Idle>(**recording);
    }
    // Both must be idle. Either one being busy gives the single RECORDING_ACTIVE refusal.
    if (!runtime_idle || !recording_idle) return fail(AppError::audio(std::string(text::RECORDING_ACTIVE)));
    return {};
}

// VK_TRY returns the recording refusal before microphone ownership is checked.
Result<void, AppError> ensure_test_can_start(const state::AppState& state) {
    VK_TRY(ensure_recording_idle_for_test(state));
    return ensure_microphone_free_for_test(*state.computer_microphone);
}

Result<PreparedTestStream, std::string> prepare_test_stream(const ComputerMicrophoneSelection& selection,
                                                           const EventEmitter& emit, ComputerMicrophoneControl& control,
                                                           std::shared_ptr<ComputerAudioLease> lease,
                                                           std::uint64_t session_id) {
    // Re-checks that session_id is still the preparation in progress. It runs before and after
    // each blocking step, so a stop arriving while the device is resolved, built or started
    // cancels the start with the check's error text.
    auto current = [&]() -> Result<void, std::string> {
        auto still = ensure_test_preparation_current(control, session_id);
        if (!still) return fail(still.error().display_text());
        return {};
    };
    VK_TRY(current());
    auto resolved = resolve_input_device(selection);
    if (!resolved) return fail(std::string(resolved.error().message()));
    VK_TRY(current());

    const auto format = resolved->config.format;
    // Formats the meter cannot read are refused, with the platform's format name appended to
    // UNSUPPORTED_TEST_FORMAT, for example DsdU16.
    if (!audio::is_captured(static_cast<audio::SampleFormat>(format))) {
        return fail(with_prefix(command_text::UNSUPPORTED_TEST_FORMAT, platform::audio_sample_format_name(format)));
    }
    const platform::StreamConfig config{resolved->config.channels, resolved->config.sample_rate, std::nullopt};
    // The meter emits level events tagged with this session and the resolved device's stable id.
    LevelMeter meter(emit, control.time_source(), session_id, resolved->stable_id);
    auto built = build_test_stream(resolved->device, config, format, meter);
    if (!built) return fail(built.error().display_text());
    // The lease moves into the prepared stream, so it lives as long as the stream does. On any
    // earlier failure, this function's copy of the lease is released on return.
    PreparedTestStream prepared{std::move(lease), std::move(*built), resolved->name, resolved->stable_id, session_id};

    VK_TRY(current());
    // A failing play is reported as CANNOT_START_TEST followed by ": " and the stream's error.
    if (auto played = prepared.stream->play(); !played) {
        return fail(fmt::format("{}: {}", command_text::CANNOT_START_TEST, played.error().display_text()));
    }
    // A stop during play still cancels. The prepared stream and its lease are then destroyed on
    // return.
    VK_TRY(current());
    return prepared;
}

async::Task<Result<ComputerMicrophoneTestState, AppError>> start_computer_microphone_test(const ipc::CommandContext& ctx,
                                                                                        StatePtr state) {
    shell::App& app = ctx.application();
    auto control = state->computer_microphone;
    // A cheap refusal without any lock, before the configuration is read. The same idle check is
    // repeated under the lock below.
    if (auto admitted = ensure_test_can_start(*state); !admitted) co_return std::unexpected(std::move(admitted).error());

    auto read = read_selection(state);
    auto selection = co_await std::move(read);
    if (!selection) co_return std::unexpected(std::move(selection).error());
    // fetch_add returns the old value, so the first session is 1. An id is used up even when this
    // start later fails.
    const std::uint64_t session_id = control->test_session_counter.fetch_add(1, std::memory_order_acq_rel) + 1;

    std::shared_ptr<ComputerAudioLease> lease;
    {
        // Only tried, never awaited. If the lifecycle lock is held, the start is refused as
        // RECORDING_SWITCHING. Under the lock, idleness is checked again, because a recording may
        // have begun since the first check.
        auto lifecycle = state->recording->lifecycle_lock->try_lock();
        if (!lifecycle) co_return std::unexpected(AppError::audio(std::string(command_text::RECORDING_SWITCHING)));
        if (auto idle = ensure_recording_idle_for_test(*state); !idle) co_return std::unexpected(std::move(idle).error());
        auto reserved = reserve_test_preparation(*control, session_id);
        if (!reserved) co_return std::unexpected(std::move(reserved).error());
        lease = std::make_shared<ComputerAudioLease>(std::move(*reserved));
    }

    // The job gets its own copies of the selection, emitter and control, plus the moved lease and
    // the session id. The state itself is not captured, and no lock is held while the device
    // opens.
    auto job = async::run_blocking([selection = std::move(*selection), emit = emitter_of(app), control,
                                 lease = std::move(lease), session_id]() mutable {
        return prepare_test_stream(selection, emit, *control, std::move(lease), session_id);
    });
    auto joined = co_await std::move(job);
    if (!joined) {
        co_return std::unexpected(AppError::internal(with_prefix(command_text::PREPARATION_TASK_FAILED, joined.error())));
    }
    if (!*joined) co_return std::unexpected(AppError::audio(with_prefix(command_text::CANNOT_TEST, joined->error())));
    PreparedTestStream prepared = std::move(**joined);

    ComputerMicrophoneTestState installed;
    {
        // The lock is taken again for installation, with another idle check, because a recording
        // could have started while the device was being opened.
        auto lifecycle = state->recording->lifecycle_lock->try_lock();
        if (!lifecycle) co_return std::unexpected(AppError::audio(std::string(command_text::RECORDING_SWITCHING)));
        if (auto idle = ensure_recording_idle_for_test(*state); !idle) co_return std::unexpected(std::move(idle).error());
        auto done = install_test_session(*control, prepared);
        if (!done) co_return std::unexpected(std::move(done).error());
        installed = std::move(*done);
    }

    // Spawned only after installation succeeds. It keeps a raw pointer to the App and a shared
    // control.
    async::shared_runtime().spawn_detached(stop_test_after_timeout(&app, control, session_id));
    VK_LOG_INFO("Computer microphone test started: session={} device={}", session_id,
                device_name_or_unavailable(installed.device_name));
    co_return installed;
}

async::Task<Result<ComputerMicrophoneTestState, AppError>> stop_computer_microphone_test(
    const ipc::CommandContext&, StatePtr state, std::optional<std::uint64_t> expected) {
    // With expected none, any running test is stopped. A different id leaves the running test
    // alone, and the reply then still shows it active.
    auto& control = *state->computer_microphone;
    auto stopped = stop_test(control, expected);
    if (!stopped) co_return std::unexpected(std::move(stopped).error());
    if (stopped->stopped) VK_LOG_INFO("Computer microphone test stopped: session={}", stopped->session_id);
    co_return test_state(control);
}

}  // namespace vk::computer_microphone
