/*
 * Runs the self-update install path and the update commands called over IPC. install_app_update
 * first admits the install in the service. install_selected_update then checks configuration, app
 * location and activity, repeats the update check and downloads. On a blocking-pool thread it
 * takes the install gates and swaps the bundle, then restarts the app. take_install_gates is where
 * device I/O, the recording lifecycle and the computer microphone are reserved, and its check
 * order decides which error a user sees when several activities run at once. update_activity asks
 * much the same questions without keeping any gate.
 */
#include "app_update/update.hpp"

#include "agent_status/launch_gate.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "computer_microphone/control.hpp"
#include "macos_bundle/macos_bundle.hpp"
#include "recording/state.hpp"
#include "runtime/snapshot.hpp"
#include "shell/shell.hpp"
#include "shell/updater/updater.hpp"
#include "state/app_state.hpp"

#include <variant>

namespace vk::app_update {

namespace {

// Builds an error with the code's fixed message, for causes where a missing library is not in
// question.
AppUpdateCommandError install_error(AppUpdateErrorCode code) { return AppUpdateCommandError::of(code); }

// Gives an empty path when no updater is configured; resolve_executable decides what that means.
std::filesystem::path configured_executable(const shell::App& app) {
    const shell::UpdaterConfig* config = app.updater_config();
    return config != nullptr ? config->executable : std::filesystem::path();
}

// A failed window query counts as false.
bool main_window_flag(const Result<bool>& r) { return r.value_or(false); }

// The recording state's lock poisoned, a state other than Idle or a live
// recording worker; none when the recording is idle.
enum class RecordingCheck { idle, busy, poisoned };
// poison_text may be null when the caller only needs the verdict. The state lock is released
// before the worker registry is asked, so it is held only for the variant read. Example: state
// Idle with one live audio worker gives busy.
RecordingCheck recording_check(recording::RecordingControl& control, std::string* poison_text) {
    auto guard = control.state.lock();
    if (!guard) {
        if (poison_text != nullptr) *poison_text = recording::poisoned_text(guard.error());
        return RecordingCheck::poisoned;
    }
    const bool idle = std::holds_alternative<recording::Idle>(**guard);
    guard->unlock();
    if (!idle || control.audio_workers.has_live_workers()) return RecordingCheck::busy;
    return RecordingCheck::idle;
}

}  // namespace

// A failed resolution and an unstable location both map to app_location_unstable; only the log
// level differs.
Result<void, AppUpdateCommandError> ensure_stable_install_location(shell::App& app) {
    auto exe = shell::updater::resolve_executable(configured_executable(app));
    if (!exe) {
        VK_LOG_ERROR("Could not resolve the current executable before update install: {}", exe.error());
        return std::unexpected(install_error(AppUpdateErrorCode::app_location_unstable));
    }
    if (auto stable = macos_bundle::ensure_persistent_install_location(*exe); !stable) {
        VK_LOG_WARN("Update install rejected because the app location is unstable: {}", stable.error());
        return std::unexpected(install_error(AppUpdateErrorCode::app_location_unstable));
    }
    return {};
}

AppUpdateActivity update_activity(shell::App& app, state::AppState& state) {
    AppUpdateActivity activity;
    if (auto main = app.get_window("main")) {
        // Visible means shown and not minimized, so a minimized window reporting is_visible true
        // gives false.
        activity.visible = main_window_flag(main->is_visible()) && !main_window_flag(main->is_minimized());
        activity.focused = main_window_flag(main->is_focused());
    }
    // Each probe that takes a lock holds it in a temporary dropped at the end of its statement, so
    // computing busy leaves every gate free. Unlike take_install_gates, it also checks the runtime
    // phase. A failed read of the runtime snapshot or of the keyboard audio state counts as busy
    // here, not as an error.
    const auto busy = [&] {
        {
            // Scoped so the snapshot lock is released before the other probes run.
            auto snapshot = state.runtime->snapshot->lock();
            if (!snapshot || (*snapshot)->phase != runtime::RuntimePhase::idle) return true;
        }
        if (state.firmware_update->is_active()) return true;
        if (state.firmware_recovery->device_io_state().holds_device_io) return true;
        if (!state.device_io->lock->try_write()) return true;
        if (!state.recording->lifecycle_lock->try_lock()) return true;
        if (recording_check(*state.recording, nullptr) != RecordingCheck::idle) return true;
        if (auto blocks = state.keyboard_audio->blocks_app_update(); !blocks || *blocks) return true;
        auto& mic = *state.computer_microphone;
        // Any owner other than OWNER_FREE, or a capture worker still live, marks the app busy.
        return mic.owner->load(std::memory_order_acquire) != computer_microphone::OWNER_FREE ||
               mic.capture_workers.has_live_workers();
    };
    activity.busy = busy();
    return activity;
}

namespace {

}  // namespace

// Owns the three gates of an install. They stay taken while any shared_ptr to it lives, and are
// released in reverse member order: microphone, then lifecycle, then device I/O.
struct InstallGuards {
    async::RwLock<>::WriteGuard device_io;
    async::Mutex<>::Guard lifecycle;
    computer_microphone::AppUpdateGuard microphone;
};

// Checks run in a fixed order and the first failure decides the code: device I/O write lock,
// firmware update, firmware recovery, keyboard audio, recording lifecycle lock, recording state,
// microphone guard. Guards taken before a refusal are locals and are dropped on return. Example:
// with a device I/O reader active and a recording running, the result is
// hardware_operation_active, because the write lock is tried first.
Result<std::shared_ptr<InstallGuards>, AppUpdateCommandError> take_install_gates(state::AppState& state) {
    auto device_io = state.device_io->lock->try_write();
    if (!device_io) return std::unexpected(install_error(AppUpdateErrorCode::hardware_operation_active));
    if (state.firmware_update->is_active()) return std::unexpected(install_error(AppUpdateErrorCode::hardware_operation_active));
    if (state.firmware_recovery->device_io_state().holds_device_io)
        return std::unexpected(install_error(AppUpdateErrorCode::hardware_operation_active));
    // A failure to read the keyboard audio state is an internal error, not a busy answer.
    auto blocks = state.keyboard_audio->blocks_app_update();
    if (!blocks) {
        VK_LOG_ERROR("Could not inspect keyboard audio state before update install: {}", blocks.error().technical_text());
        return std::unexpected(install_error(AppUpdateErrorCode::internal));
    }
    if (*blocks) return std::unexpected(install_error(AppUpdateErrorCode::hardware_operation_active));
    auto lifecycle = state.recording->lifecycle_lock->try_lock();
    if (!lifecycle) return std::unexpected(install_error(AppUpdateErrorCode::recording_active));
    std::string poison;
    switch (recording_check(*state.recording, &poison)) {
        case RecordingCheck::poisoned:
            VK_LOG_ERROR("Recording state lock is poisoned during update install: {}", poison);
            return std::unexpected(install_error(AppUpdateErrorCode::internal));
        case RecordingCheck::busy: return std::unexpected(install_error(AppUpdateErrorCode::recording_active));
        case RecordingCheck::idle: break;
    }
    // Taken last, so the microphone is reserved only once every earlier gate is held.
    auto microphone = computer_microphone::try_app_update_guard(*state.computer_microphone);
    if (!microphone) return std::unexpected(install_error(AppUpdateErrorCode::hardware_operation_active));
    // The guards move into one shared object, so a caller holds either all of them or none.
    return std::make_shared<InstallGuards>(
        InstallGuards{std::move(*device_io), std::move(*lifecycle), std::move(*microphone)});
}

namespace {

// The final gates and the install, on one blocking-pool thread: the
// microphone guard is a plain lock and is released where it was taken.
Result<void, AppUpdateCommandError> gate_and_install(state::AppState& state, const shell::updater::Updater& updater,
                                                     const std::string& bytes) {
    // The gates are taken on this thread and held through install_bundle; they are released when
    // guards leaves scope at return, on success or failure.
    auto guards = take_install_gates(state);
    if (!guards) return std::unexpected(guards.error());

    // The new bundle must be a valid bundle of this application.
    const auto check = [](const std::filesystem::path& executable) -> Result<void, std::string> {
        // install_bundle receives this check; an inspection error becomes its error text.
        auto bundle = macos_bundle::inspect_app_bundle_executable(executable);
        if (!bundle) return std::unexpected(bundle.error());
        return {};
    };
    if (auto installed = shell::updater::install_bundle(updater.running_executable(), bytes, check); !installed) {
        VK_LOG_ERROR("Verified update installation failed: {}", installed.error().text);
        // library_missing from the installer selects the code's library text over its fixed one.
        return std::unexpected(AppUpdateCommandError::of(AppUpdateErrorCode::install_failed, installed.error().library_missing));
    }
    return {};
}

}  // namespace

// Each step can end the install, in this order: configuration, requested version, app location,
// current activity, a fresh check that must still offer expected_version, download, gates and swap
// on a blocking thread, and restart. Because of the fresh check, a version that changed since the
// user chose it is refused with update_changed.
async::Task<Result<AppUpdateInstallResult, AppUpdateCommandError>> install_selected_update(
    shell::App& app, std::shared_ptr<state::AppState> state, std::string expected_version) {
    const shell::UpdaterConfig* config = app.updater_config();
    const std::string key = config != nullptr ? std::string(text::trim(config->pubkey)) : std::string();
    // Bridge mode or a blank public key is not an error; the result reports the updater as not
    // configured.
    if (agent_status::is_agent_bridge_mode() || key.empty()) co_return AppUpdateInstallResult{false};
    if (expected_version.empty()) co_return std::unexpected(install_error(AppUpdateErrorCode::update_changed));
    if (auto stable = ensure_stable_install_location(app); !stable) co_return std::unexpected(stable.error());
    // Any busy activity, recording included, is reported here as hardware_operation_active; the
    // finer codes come only from take_install_gates later.
    if (update_activity(app, *state).busy) co_return std::unexpected(install_error(AppUpdateErrorCode::hardware_operation_active));
    auto updater = updater_for(app, key);
    if (!updater) co_return std::unexpected(updater.error());

    auto fresh = co_await updater->check();
    if (!fresh) {
        VK_LOG_ERROR("Fresh update check before install failed: {}", fresh.error().text);
        co_return std::unexpected(AppUpdateCommandError::of(AppUpdateErrorCode::check_failed, fresh.error().library_missing));
    }
    // An empty optional means no update is offered now.
    if (!*fresh) co_return std::unexpected(install_error(AppUpdateErrorCode::update_unavailable));
    shell::updater::Update update = std::move(**fresh);
    if (update.version != expected_version) co_return std::unexpected(install_error(AppUpdateErrorCode::update_changed));

    update.set_download_timeout(DOWNLOAD_TIMEOUT);
    auto bytes = co_await updater->download(update);
    if (!bytes) {
        VK_LOG_ERROR("Update download or signature verification failed: {}", bytes.error().text);
        co_return std::unexpected(AppUpdateCommandError::of(AppUpdateErrorCode::install_failed, bytes.error().library_missing));
    }

    // Taken before the swap: the same path then names the new executable.
    const std::filesystem::path executable = updater->running_executable();
    // The lambda owns the state pointer, the updater and the bytes, so they stay alive while this
    // coroutine is suspended and the blocking job runs.
    auto job = async::shared_runtime().spawn_blocking(
        [state, u = std::move(*updater), b = std::move(*bytes)] { return gate_and_install(*state, u, b); });
    auto installed = co_await job.join();
    // The outer error is a failure of the job itself. The inner Result carries a gate refusal or
    // install error and is passed through unchanged.
    if (!installed) {
        VK_LOG_ERROR("Verified update installation failed: {}", installed.error().text);
        co_return std::unexpected(install_error(AppUpdateErrorCode::install_failed));
    }
    if (!*installed) co_return std::unexpected(installed->error());

    VK_LOG_INFO("Update {} installed; restarting application", update.version);
    std::vector<std::string> arguments = agent_status::process_arguments();
    // The first process argument is removed; the rest go to the restarted executable.
    if (!arguments.empty()) arguments.erase(arguments.begin());
    app.restart(shell::RestartRequest{executable, std::move(arguments)});
    // Reached after the restart has been requested.
    co_return AppUpdateInstallResult{true};
}

// ---------------------------------------------------------------- commands

async::Task<Result<UpdateSnapshot, AppUpdateCommandError>> check_app_update(const ipc::CommandContext& ctx,
                                                                            std::shared_ptr<AppUpdateService> service,
                                                                            std::optional<CheckReason> reason) {
    // No reason means a manual check. request returns nothing when an install is running or the
    // service is shut down, and the next lines tell these apart.
    auto after = co_await service->request(reason.value_or(CheckReason::manual), fetch_update_operation(ctx.application()));
    if (after) co_return std::move(*after);
    if (service->snapshot().is_installing) co_return std::unexpected(install_error(AppUpdateErrorCode::update_in_progress));
    co_return std::unexpected(install_error(AppUpdateErrorCode::internal));
}

async::Task<Result<AppUpdateInstallResult, AppUpdateCommandError>> install_app_update(
    const ipc::CommandContext& ctx, std::shared_ptr<AppUpdateService> service, std::shared_ptr<state::AppState> state,
    std::string expected_version) {
    // begin_install marks the service as installing; each exit below either leaves that to the
    // restart or clears it.
    if (auto admitted = service->begin_install(expected_version); !admitted) co_return std::unexpected(admitted.error());
    auto outcome = co_await install_selected_update(ctx.application(), std::move(state), std::move(expected_version));
    if (!outcome) {
        // A failed install clears the installing flag and records the error for subscribers.
        service->finish_install(std::unexpected(outcome.error()));
        co_return std::unexpected(outcome.error());
    }
    // After a configured success the installing flag stays set while the app restarts; an
    // unconfigured result clears it without an error.
    if (!outcome->configured) service->end_install_unconfigured();
    co_return *outcome;
}

AppUpdateActivity get_app_update_activity(const ipc::CommandContext& ctx, std::shared_ptr<state::AppState> state) {
    return update_activity(ctx.application(), *state);
}

UpdateSnapshot get_app_update_snapshot_command(const ipc::CommandContext&, std::shared_ptr<AppUpdateService> service) {
    return get_app_update_snapshot(*service);
}

}  // namespace vk::app_update
