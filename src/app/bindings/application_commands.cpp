#include "app/application_commands.hpp"

#include "base/async/runtime.hpp"
#include "bounded_log/diagnostic.hpp"
#include "runtime/coordinator.hpp"
#include "settings/commands.hpp"
#include "settings/config_recovery_commands.hpp"
#include "settings/device_info.hpp"
#include "state/app_state.hpp"
#include "tray/tray.hpp"

namespace vk::app {

using state::AppState;

void bind_core_commands(CommandTable& table) {
    (void)table.bind<Command::get_runtime_snapshot>(
        [](const CommandContext&, std::shared_ptr<AppState> s) -> async::Task<Result<runtime::RuntimeSnapshot, std::string>> {
            co_return runtime::get_runtime_snapshot(*s);
        },
        state<AppState>());

    // Answered at once: the stamped line goes to the ordered background writer,
    // so a folder lock held by another process never stalls the main thread.
    // Line breaks from the page are escaped so it cannot forge records.
    (void)table.bind<Command::write_diagnostic_log>(
        [](const CommandContext&, std::string message) {
            bounded_log::post_diagnostic_line(bounded_log::escape_page_text(message));
        },
        arg<std::string>("message"));

    (void)table.bind<Command::get_device_info>(
        [](const CommandContext&, std::shared_ptr<AppState> s) { return settings::get_device_info(*s); },
        state<AppState>());
}

std::shared_ptr<const CommandTable> application_command_table() {
    auto table = std::make_shared<CommandTable>();
    bind_core_commands(*table);
    (void)settings::bind_settings_commands(*table);
    (void)settings::bind_config_recovery_commands(*table);
    (void)tray::bind_lifecycle_commands(*table);
    return table;
}

Dispatcher application_dispatcher() {
    return Dispatcher(application_command_table(), async::shared_runtime().executor());
}

}  // namespace vk::app
