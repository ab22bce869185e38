/*
 * Registers the settings and config-recovery commands in the IPC command table; each function
 * returns true only when every one of its binds succeeded. Settings handlers are bound directly
 * and receive the shared AppState plus named arguments decoded from the request. Recovery handlers
 * are wrapped in lambdas that receive the state as a shared pointer and either dereference it or
 * move it into the call. The restart handler alone also reads the application from the request
 * context.
 */
#include "app/command_bindings.hpp"

#include "settings/commands.hpp"
#include "settings/config_recovery_commands.hpp"
#include "state/app_state.hpp"

namespace vk::app {

using ipc::arg;
using ipc::Command;
using ipc::CommandContext;
using ipc::optional_arg;
using state::AppState;

bool bind_settings_commands(ipc::CommandTable& table) {
    using namespace settings;
    // One state argument is built here and reused for every settings bind below, while each
    // recovery bind builds its own.
    const auto s = ipc::state<AppState>();
    bool all = true;
    all &= table.bind<Command::get_app_settings>(&get_app_settings, s);
    all &= table.bind<Command::update_app_settings>(&update_app_settings, s, arg<AppSettingsPatch>("patch"));
    all &= table.bind<Command::reset_app_settings>(&reset_app_settings, s);
    all &= table.bind<Command::set_correction_mode>(&set_correction_mode, s, arg<std::string>("mode"));
    all &= table.bind<Command::set_input_mode>(&set_input_mode, s, arg<std::string>("mode"));
    all &= table.bind<Command::get_correction_mode>(&get_correction_mode, s);
    all &= table.bind<Command::get_input_mode>(&get_input_mode, s);
    // The address is optional, so the handler runs whether platformUrl is absent, null or a
    // string.
    all &= table.bind<Command::set_platform_config>(&set_platform_config, s, optional_arg<std::string>("platformUrl"));
    all &= table.bind<Command::save_post_process_settings_command>(&save_post_process_settings_command, s,
                                                                    arg<post_process::PostProcessSettings>("settings"));
    all &= table.bind<Command::get_post_process_settings>(&get_post_process_settings, s);
    return all;
}

bool bind_config_recovery_commands(ipc::CommandTable& table) {
    bool all = true;
    // Only this status read takes the state by reference; recheck, reset and restart below receive
    // the pointer itself by move.
    all &= table.bind<Command::get_config_startup_status>(
        [](const CommandContext&, std::shared_ptr<AppState> s) { return settings::get_config_startup_status(*s); },
        ipc::state<AppState>());
    all &= table.bind<Command::recheck_config_startup_status>(
        [](const CommandContext&, std::shared_ptr<AppState> s) {
            return settings::recheck_config_startup_status(std::move(s));
        },
        ipc::state<AppState>());
    all &= table.bind<Command::backup_and_reset_startup_config>(
        [](const CommandContext&, std::shared_ptr<AppState> s) {
            return settings::backup_and_reset_startup_config(std::move(s));
        },
        ipc::state<AppState>());
    all &= table.bind<Command::restart_after_config_recovery>(
        [](const CommandContext& c, std::shared_ptr<AppState> s) {
            // The application handle is passed in so the recovery can restart it.
            return settings::restart_after_config_recovery(c.application(), std::move(s));
        },
        ipc::state<AppState>());
    return all;
}

}  // namespace vk::app
