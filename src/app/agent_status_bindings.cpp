/*
 * Binds the two agent-status commands into a command table: one answers the current runtime status
 * record, the other runs a light test over the application's keyboard light link. The result is
 * false if either bind fails.
 */
#include "app/command_bindings.hpp"

#include "agent_status/runtime_status.hpp"
#include "app/agent_light.hpp"
#include "base/async/task.hpp"

namespace vk::app {

using ipc::Command;

namespace {

// The coroutine frame holds its own copy of the shared_ptr, so the link stays alive while the task
// is suspended after the handler returns.
async::Task<Result<agent_status::AgentRuntimeStatus, std::string>> light_test_over(
    std::shared_ptr<agent_status::KeyboardLightLink> link) {
    Result<agent_status::AgentRuntimeStatus, std::string> answer = co_await test_agent_status_light(*link);
    co_return answer;
}

}  // namespace

bool bind_agent_status_commands(ipc::CommandTable& table) {
    return bind_agent_status_commands(table, probe_light_observations);
}

bool bind_agent_status_commands(ipc::CommandTable& table, LightObservationSource observations) {
    bool all = table.bind<Command::get_agent_runtime_status>(
        [](const ipc::CommandContext&) { return agent_status::get_agent_runtime_status(); });
    all &= table.bind<Command::test_agent_status_light>([observations](const ipc::CommandContext& ctx) {
        return light_test_over(application_light_link(ctx.app, observations));
    });
    return all;
}

}  // namespace vk::app
