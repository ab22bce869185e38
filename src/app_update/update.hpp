#pragma once
// The update check the service schedules, and the three commands the pages
// use: check_app_update (a check through the service), get_app_update_activity
// (whether the main window is in front and whether the application is busy)
// and install_app_update (the reviewed version, guarded once before the
// download and once more, holding the relevant locks, right before the
// verified bundle replaces the running application; then a restart).
//
// Key and endpoint come from the shell's updater configuration (which
// configure_context fills from the build settings), and so does the
// executable whose bundle the location check and the install use.

#include "app_update/records.hpp"
#include "app_update/service.hpp"
#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "ipc/context.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vk::shell {
class App;
}
namespace vk::shell::updater {
class Updater;
struct Update;
}  // namespace vk::shell::updater
namespace vk::state {
class AppState;
}

namespace vk::app_update {

inline constexpr std::chrono::seconds CHECK_TIMEOUT{15};
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT{300};

// The status a new service starts from: configured outside the bridge with a
// key that is not blank, the package version, nothing offered.
[[nodiscard]] AppUpdateCheckResult initial_status(bool agent_bridge_mode, std::string_view trimmed_key,
                                                  std::string current_version);

// The updater with the key, a 15 s request time-out and the configured
// endpoint; each failure is logged and answered "internal".
[[nodiscard]] Result<shell::updater::Updater, AppUpdateCommandError> updater_for(shell::App& app, std::string_view key);
// The offered update as the check's result; a date that cannot be written is "check_failed".
[[nodiscard]] Result<AppUpdateCheckResult, AppUpdateCommandError> metadata_from_update(
    const shell::updater::Update& update, std::string current_version);
// One check: unconfigured in the bridge or without a key, else the plug-in's answer.
[[nodiscard]] async::Task<CheckOutcome> fetch_update(shell::App& app);
// The check the service runs for `app`.
[[nodiscard]] CheckOperation fetch_update_operation(shell::App& app);

// The focus-time check: a "resume" request, its result ignored; nothing
// without a service.
[[nodiscard]] async::Task<void> resume_check(std::shared_ptr<AppUpdateService> service, shell::App& app);

// The running executable's bundle lies in an Applications folder, else
// "app_location_unstable" (the cause is logged).
[[nodiscard]] Result<void, AppUpdateCommandError> ensure_stable_install_location(shell::App& app);

[[nodiscard]] AppUpdateActivity update_activity(shell::App& app, state::AppState& state);

// What the final gates hold until the install ends: the keyboard device I/O
// lock exclusively, the recording lifecycle lock and the computer microphone's
// ownership lock (a plain lock: released on the thread that took it).
struct InstallGuards;
// The final gates in their order; a refusal releases what was taken.
[[nodiscard]] Result<std::shared_ptr<InstallGuards>, AppUpdateCommandError> take_install_gates(state::AppState& state);

// The install after admission (steps after begin_install); on success the
// application restarts.
[[nodiscard]] async::Task<Result<AppUpdateInstallResult, AppUpdateCommandError>> install_selected_update(
    shell::App& app, std::shared_ptr<state::AppState> state, std::string expected_version);

// ---------------------------------------------------------------- commands

[[nodiscard]] async::Task<Result<UpdateSnapshot, AppUpdateCommandError>> check_app_update(
    const ipc::CommandContext& ctx, std::shared_ptr<AppUpdateService> service, std::optional<CheckReason> reason);
[[nodiscard]] async::Task<Result<AppUpdateInstallResult, AppUpdateCommandError>> install_app_update(
    const ipc::CommandContext& ctx, std::shared_ptr<AppUpdateService> service, std::shared_ptr<state::AppState> state,
    std::string expected_version);
[[nodiscard]] AppUpdateActivity get_app_update_activity(const ipc::CommandContext& ctx,
                                                        std::shared_ptr<state::AppState> state);
[[nodiscard]] UpdateSnapshot get_app_update_snapshot_command(const ipc::CommandContext& ctx,
                                                             std::shared_ptr<AppUpdateService> service);

}  // namespace vk::app_update
