/*
 * Binds the keyboard-management commands. Each handler forwards its named JSON arguments and the
 * shared AppState to the management module. Binds are combined with &= so every one is attempted,
 * and a single failure makes the function return false.
 */
#include "app/command_bindings.hpp"

#include "ai_keyboard_management/commands.hpp"
#include "ai_keyboard_management/connection_command.hpp"
#include "state/app_state.hpp"

namespace vk::app {

using ipc::Command;
using ipc::CommandContext;

bool bind_ai_keyboard_management_commands(ipc::CommandTable& table) {
    bool all = true;
    // Descriptors follow the handler in parameter order: preferredDeviceName is read as a string
    // and the AppState arrives as a shared_ptr, both moved on to the management call.
    all &= table.bind<Command::get_ai_keyboard_connection_state>(
        [](const CommandContext&, std::string preferred_device_name, std::shared_ptr<state::AppState> state) {
            return ai_keyboard_management::get_ai_keyboard_connection_state(std::move(preferred_device_name),
                                                                            std::move(state));
        },
        ipc::arg<std::string>("preferredDeviceName"), ipc::state<state::AppState>());
    // The process's GATT session manager and the system clock.
    const ai_keyboard_management::ManagementContext management = ai_keyboard_management::program_management();
    all &= table.bind<Command::push_ai_keyboard_config>(
        [management](const CommandContext&, std::string config_json, std::string preferred_device_name,
                     std::shared_ptr<state::AppState> state) {
            return ai_keyboard_management::push_ai_keyboard_config(
                std::move(config_json), std::move(preferred_device_name), std::move(state), management);
        },
        ipc::arg<std::string>("configJson"), ipc::arg<std::string>("preferredDeviceName"), ipc::state<state::AppState>());
    all &= table.bind<Command::read_ai_keyboard_status>(
        [management](const CommandContext&, std::string preferred_device_name, std::shared_ptr<state::AppState> state) {
            return ai_keyboard_management::read_ai_keyboard_status(std::move(preferred_device_name), std::move(state),
                                                                   management);
        },
        ipc::arg<std::string>("preferredDeviceName"), ipc::state<state::AppState>());
    all &= table.bind<Command::open_bluetooth_settings>(
        [](const CommandContext&) { return ai_keyboard_management::open_bluetooth_settings(); });
    return all;
}

}  // namespace vk::app
