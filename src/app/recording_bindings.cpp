#include "app/command_bindings.hpp"

#include "recording/session/commands.hpp"
#include "state/app_state.hpp"

namespace vk::app {

bool bind_recording_commands(ipc::CommandTable& table) {
    bool all = true;
    all &= table.bind<ipc::Command::get_recording_status>(&recording::get_recording_status_command,
                                                          ipc::state<state::AppState>());
    all &= table.bind<ipc::Command::stop_recording>(&recording::stop_recording_command, ipc::state<state::AppState>(),
                                                    ipc::optional_arg<std::string>("expectedSessionId"));
    all &= table.bind<ipc::Command::force_reset_recording_state>(
        &recording::force_reset_recording_state_command, ipc::state<state::AppState>(),
        ipc::optional_arg<std::string>("expectedSessionId"));
    return all;
}

}  // namespace vk::app
