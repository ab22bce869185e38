#include "app/command_bindings.hpp"

#include "bounded_log/diagnostic.hpp"
#include "runtime/coordinator.hpp"
#include "settings/device_info.hpp"
#include "state/app_state.hpp"
#include "transport/connect/connect.hpp"
#include "transport/connection.hpp"

namespace vk::app {

using ipc::arg;
using ipc::Command;
using ipc::CommandContext;
using state::AppState;

bool bind_diagnostic_log_command(ipc::CommandTable& table, bounded_log::DiagnosticLineQueue& queue) {
    // Answered at once: the stamped line goes to the ordered background writer,
    // so a folder lock held by another process never stalls the main thread.
    // Line breaks from the page are escaped so it cannot forge records.
    return table.bind<Command::write_diagnostic_log>(
        [&queue](const CommandContext&, std::string message) { queue.post(bounded_log::escape_page_text(message)); },
        arg<std::string>("message"));
}

bool bind_core_commands(ipc::CommandTable& table) {
    bool all = true;
    all &= table.bind<Command::get_runtime_snapshot>(
        [](const CommandContext&, std::shared_ptr<AppState> s) -> async::Task<Result<runtime::RuntimeSnapshot, std::string>> {
            co_return runtime::get_runtime_snapshot(s->runtime);
        },
        ipc::state<AppState>());

    all &= bind_diagnostic_log_command(table, bounded_log::process_diagnostic_queue());

    all &= table.bind<Command::get_device_info>(
        [](const CommandContext&, std::shared_ptr<AppState> s) { return settings::get_device_info(*s); },
        ipc::state<AppState>());

    all &= table.bind<Command::get_transport_snapshot>(
        [](const CommandContext&, std::shared_ptr<AppState> s) { return transport::get_transport_snapshot(*s->transport); },
        ipc::state<AppState>());

    all &= table.bind<Command::check_platform_connection>(&transport::check_platform_connection);
    return all;
}

}  // namespace vk::app
