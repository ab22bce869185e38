/*
 * Registers the three rivivariz integration commands in the IPC table and returns true only if
 * every bind succeeded. The start command goes through a lambda that forwards the request context.
 */
#include "app/command_bindings.hpp"

#include "rivivariz/commands.hpp"

namespace vk::app {

using ipc::Command;

bool bind_rivivariz_commands(ipc::CommandTable& table) {
    bool all = true;
    all &= table.bind<Command::get_rivivariz_integration_status>(&rivivariz::get_rivivariz_integration_status);
    all &= table.bind<Command::start_rivivariz_integration>(
        [](const ipc::CommandContext& ctx) { return rivivariz::start_rivivariz_integration(ctx); });
    all &= table.bind<Command::disconnect_rivivariz_integration>(&rivivariz::disconnect_rivivariz_integration);
    return all;
}

}  // namespace vk::app
