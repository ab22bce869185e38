/*
 * Registers the agent integration commands on an IPC command table, so the page can read the
 * status, install or uninstall all hooks or one provider's, probe a provider's activation and
 * launch the Codex desktop application. The status, install and uninstall handlers run their work
 * as jobs on the blocking pool and return a task, and a job that fails answers with a string led
 * by that command's own label. The probe and the launch are called directly in the handler. Every
 * handler asks the executable lookup for the program's path only when it runs, so a lookup that
 * changes is seen on the next call.
 */
#include "app/command_bindings.hpp"

#include "agent_integration/activation.hpp"
#include "agent_integration/integration_status.hpp"
#include "base/async/run_blocking.hpp"
#include "base/async/task.hpp"

#include <fmt/format.h>

namespace vk::app {

namespace {

using agent_integration::AgentIntegrationStatus;
using ipc::arg;
using ipc::Command;
using StatusAnswer = Result<AgentIntegrationStatus, std::string>;

// One operation as a job of the blocking pool; a job that faulted or was
// cancelled gives `what` with the failure's text.
template <class F>
async::Task<StatusAnswer> on_blocking_pool(F job, std::string_view what) {
    // The second argument formats a failure, so a fault in the install job answers e.g. "Agent
    // integration install task failed: <text>" rather than the bare text.
    return async::run_blocking(std::move(job),
                               [what](const std::string& text) { return fmt::format("{}: {}", what, text); });
}

}  // namespace

bool bind_agent_integration_commands(ipc::CommandTable& table) {
    // Production binds with the running binary's own lookup; tests call the other overload with a
    // lookup they can change between commands.
    return bind_agent_integration_commands(table, &agent_integration::current_executable);
}

bool bind_agent_integration_commands(ipc::CommandTable& table,
                                     std::function<agent_integration::ExecutableLookup()> executable) {
    using namespace agent_integration;
    // `&=` rather than `&&` makes every bind run even after one fails, and the result is true only
    // if all of them succeeded.
    bool all = true;
    all &= table.bind<Command::get_agent_integration_status>([executable](const ipc::CommandContext&) {
        // executable() is called inside the job, not when binding, so each invocation resolves the
        // path as it is at that moment.
        return on_blocking_pool([executable] { return read_integration_status(executable()); },
                                "Agent integration status task failed");
    });
    all &= table.bind<Command::install_agent_integration>([executable](const ipc::CommandContext&) {
        return on_blocking_pool([executable] { return install_agent_integration_impl(executable()); },
                                "Agent integration install task failed");
    });
    all &= table.bind<Command::uninstall_agent_integration>([executable](const ipc::CommandContext&) {
        return on_blocking_pool([executable] { return uninstall_agent_integration_impl(executable()); },
                                "Agent integration uninstall task failed");
    });
    all &= table.bind<Command::install_agent_provider_integration>(
        [executable](const ipc::CommandContext&, std::string provider) {
            // `provider` is copied into the job because the job runs later on the pool, after this
            // handler has returned.
            return on_blocking_pool(
                [provider, executable] { return install_agent_provider_integration_impl(provider, executable()); },
                "Agent provider integration install task failed");
        },
        arg<std::string>("providerId"));
    all &= table.bind<Command::uninstall_agent_provider_integration>(
        [executable](const ipc::CommandContext&, std::string provider) {
            return on_blocking_pool(
                [provider, executable] { return uninstall_agent_provider_integration_impl(provider, executable()); },
                "Agent provider integration uninstall task failed");
        },
        arg<std::string>("providerId"));
    // The probe needs two named arguments, and a request missing either one is refused before the
    // handler runs.
    all &= table.bind<Command::probe_agent_provider_activation>(
        [executable](const ipc::CommandContext& context, std::string provider, std::string fingerprint) {
            // Unlike the other handlers this calls straight through, also passing the application
            // version taken from the command's context.
            return probe_agent_provider_activation(std::move(provider), std::move(fingerprint),
                                                   context.application().version(), executable());
        },
        arg<std::string>("providerId"), arg<std::string>("configurationFingerprint"));
    // The launch takes no executable, so this handler captures nothing.
    all &= table.bind<Command::open_codex_application>(
        [](const ipc::CommandContext&) { return open_codex_application(); });
    return all;
}

}  // namespace vk::app
