#pragma once
// The settings commands of the pages: the settings view and its changes
// (get_app_settings, update_app_settings, reset_app_settings), the single
// settings (set/get_correction_mode, set/get_input_mode), the platform address
// (set_platform_config) and the transcript clean-up settings
// (save_post_process_settings_command, get_post_process_settings). Every one
// takes the AppState the shell manages; the application binds them.

#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "error/app_error.hpp"
#include "ipc/context.hpp"
#include "post_process/settings.hpp"
#include "settings/patch.hpp"
#include "settings/snapshot.hpp"

#include <memory>
#include <optional>
#include <string>

namespace vk::state {
class AppState;
}

namespace vk::settings {

using StatePtr = std::shared_ptr<state::AppState>;

// The whole view.
[[nodiscard]] async::Task<Result<AppSettingsSnapshot, error::AppError>> get_app_settings(const ipc::CommandContext&,
                                                                                         StatePtr state);
[[nodiscard]] async::Task<Result<AppSettingsSnapshot, error::AppError>> update_app_settings(
    const ipc::CommandContext& ctx, StatePtr state, AppSettingsPatch patch);
[[nodiscard]] async::Task<Result<AppSettingsSnapshot, error::AppError>> reset_app_settings(
    const ipc::CommandContext& ctx, StatePtr state);

// The single settings; the getters read the values the running parts use.
[[nodiscard]] async::Task<Result<std::string, error::AppError>> set_correction_mode(const ipc::CommandContext& ctx,
                                                                                    StatePtr state, std::string mode);
[[nodiscard]] async::Task<Result<std::string, error::AppError>> set_input_mode(const ipc::CommandContext& ctx,
                                                                               StatePtr state, std::string mode);
[[nodiscard]] Result<std::string, error::AppError> get_correction_mode(const ipc::CommandContext&, StatePtr state);
[[nodiscard]] Result<std::string, error::AppError> get_input_mode(const ipc::CommandContext&, StatePtr state);

// The platform address (none: only the reconnect) and the clean-up settings.
[[nodiscard]] async::Task<Result<std::string, error::AppError>> set_platform_config(
    const ipc::CommandContext& ctx, StatePtr state, std::optional<std::string> platform_url);
[[nodiscard]] async::Task<Result<post_process::PostProcessSettings, std::string>> save_post_process_settings_command(
    const ipc::CommandContext& ctx, StatePtr state, post_process::PostProcessSettings settings);
// A poisoned settings lock answers the default record.
[[nodiscard]] post_process::PostProcessSettings get_post_process_settings(const ipc::CommandContext&, StatePtr state);

}  // namespace vk::settings
