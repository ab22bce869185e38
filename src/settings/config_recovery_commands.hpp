#pragma once
// The configuration-recovery commands of the main page (bound by the application). The status stored at
// start-up is never changed here: a recheck or a reset only answers the page,
// and leaving recovery always takes a restart (restart_after_config_recovery,
// which exits with 0 once a fresh probe finds the file ready).
//
//   get_config_startup_status        inline  the stored status
//   recheck_config_startup_status    task    a fresh probe
//   backup_and_reset_startup_config  task    ConfigRecoveryResult
//   restart_after_config_recovery    task    null, then the exit 120 ms later
//
// The three tasks hold the configuration write lock while they look at or
// change the files; the file work runs on the blocking pool.

#include "base/async/task_fwd.hpp"
#include "base/json/json.hpp"
#include "base/result.hpp"
#include "config/startup_gate.hpp"
#include "error/app_error.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace vk::shell {
class App;
}
namespace vk::state {
class AppState;
}

namespace vk::settings {

inline constexpr std::string_view RESET_FAILED_PREFIX = "安全恢复配置失败: ";
inline constexpr std::string_view RESTART_REFUSED = "配置尚未恢复到可启动状态，拒绝重启";
inline constexpr std::string_view DIAG_RECOVERY_EXIT = "Verified config recovery complete -> scheduled clean process exit";

// The reply of a successful reset.
struct ConfigRecoveryResult {
    std::string backup_path;
    config::ConfigStartupStatus status;
    bool restart_required = true;
};

inline auto describe(json::tag<ConfigRecoveryResult>) {
    using R = ConfigRecoveryResult;
    return json::record<R>("ConfigRecoveryResult", json::field("backup_path", &R::backup_path),
                           json::field("status", &R::status), json::field("restart_required", &R::restart_required));
}

// A copy of the stored status; a poisoned lock is a configuration error.
[[nodiscard]] Result<config::ConfigStartupStatus, error::AppError> get_config_startup_status(
    const state::AppState& state);
[[nodiscard]] async::Task<config::ConfigStartupStatus> recheck_config_startup_status(
    std::shared_ptr<state::AppState> state);
[[nodiscard]] async::Task<Result<ConfigRecoveryResult, error::AppError>> backup_and_reset_startup_config(
    std::shared_ptr<state::AppState> state);
// Refused while the probe is not ready; otherwise schedules the exit and answers.
[[nodiscard]] async::Task<Result<void, error::AppError>> restart_after_config_recovery(
    shell::App& app, std::shared_ptr<state::AppState> state);

}  // namespace vk::settings
