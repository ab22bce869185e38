#include "app/command_bindings.hpp"

#include "agent_status/runtime_status.hpp"

namespace vk::app {

using ipc::Command;

bool bind_agent_status_commands(ipc::CommandTable& table) {
    return table.bind<Command::get_agent_runtime_status>(
        [](const ipc::CommandContext&) { return agent_status::get_agent_runtime_status(); });
}

}  // namespace vk::app
