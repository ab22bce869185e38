#include "app/command_bindings.hpp"

#include "agent_status/runtime_status.hpp"
#include "app/agent_light.hpp"
#include "base/async/task.hpp"

namespace vk::app {

using ipc::Command;

bool bind_agent_status_commands(ipc::CommandTable& table) {
    bool all = table.bind<Command::get_agent_runtime_status>(
        [](const ipc::CommandContext&) { return agent_status::get_agent_runtime_status(); });
    all &= table.bind<Command::test_agent_status_light>(
        [](const ipc::CommandContext& ctx) -> async::Task<Result<agent_status::AgentRuntimeStatus, std::string>> {
            std::shared_ptr<agent_status::KeyboardLightLink> link = application_light_link(ctx.app);
            Result<agent_status::AgentRuntimeStatus, std::string> answer = co_await test_agent_status_light(*link);
            co_return answer;
        });
    return all;
}

}  // namespace vk::app
