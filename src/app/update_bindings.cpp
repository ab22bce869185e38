/*
 * Registers the four self-update commands on the command table. Each handler is given the shared
 * AppUpdateService and/or AppState through ipc::state, plus its named arguments from the call.
 */
#include "app/command_bindings.hpp"

#include "app_update/update.hpp"
#include "state/app_state.hpp"

namespace vk::app {

using ipc::Command;

bool bind_app_update_commands(ipc::CommandTable& table) {
    namespace up = app_update;
    const auto service = ipc::state<up::AppUpdateService>();
    const auto state = ipc::state<state::AppState>();
    // With &=, every bind is still attempted after one fails, and the function returns false if
    // any of them failed.
    bool all = true;
    all &= table.bind<Command::check_app_update>(&up::check_app_update, service,
                                                 ipc::optional_arg<up::CheckReason>("reason"));
    all &= table.bind<Command::install_app_update>(&up::install_app_update, service, state,
                                                   ipc::arg<std::string>("expectedVersion"));
    all &= table.bind<Command::get_app_update_activity>(&up::get_app_update_activity, state);
    all &= table.bind<Command::get_app_update_snapshot>(&up::get_app_update_snapshot_command, service);
    return all;
}

}  // namespace vk::app
