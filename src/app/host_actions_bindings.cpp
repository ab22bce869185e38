/*
 * Registers the two host-application commands in the IPC table and forwards each straight to
 * host_actions. It returns true only if every bind succeeded.
 */
#include "app/command_bindings.hpp"

#include "host_actions/host_actions.hpp"
#include "host_actions/json_codec.hpp"

namespace vk::app {

using ipc::Command;
using ipc::CommandContext;

bool bind_host_action_commands(ipc::CommandTable& table) {
    bool all = true;
    all &= table.bind<Command::list_host_applications>(
        [](const CommandContext&) { return host_actions::list_host_applications(); });
    all &= table.bind<Command::describe_host_application>(
        [](const CommandContext&, std::string path) { return host_actions::describe_host_application(std::move(path)); },
        ipc::arg<std::string>("path"));
    return all;
}

}  // namespace vk::app
