#include "app/command_bindings.hpp"

#include "ai_keyboard_management/connection_command.hpp"
#include "state/app_state.hpp"

namespace vk::app {

using ipc::Command;
using ipc::CommandContext;

bool bind_ai_keyboard_management_commands(ipc::CommandTable& table) {
    bool all = true;
    all &= table.bind<Command::get_ai_keyboard_connection_state>(
        [](const CommandContext&, std::string preferred_device_name, std::shared_ptr<state::AppState> state) {
            return ai_keyboard_management::get_ai_keyboard_connection_state(std::move(preferred_device_name),
                                                                            std::move(state));
        },
        ipc::arg<std::string>("preferredDeviceName"), ipc::state<state::AppState>());
    return all;
}

}  // namespace vk::app
