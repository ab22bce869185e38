/*
 * Registers the permission and onboarding commands on an IPC command table. The checks call
 * platform or permission functions directly and need no state. The requests and the permission
 * assistant get the application, the shared AppState and a clock. The onboarding commands read or
 * write AppState through the `ipc::state<AppState>()` argument. The result of each bind is folded
 * into one flag, so the caller learns whether every command was bound.
 */
#include "app/command_bindings.hpp"

#include "base/async/task.hpp"
#include "base/json/json.hpp"
#include "permissions/json_codec.hpp"
#include "permissions/onboarding/onboarding.hpp"
#include "permissions/permissions.hpp"
#include "permissions/requests/requests.hpp"
#include "platform/accessibility.hpp"
#include "platform/platform.hpp"
#include "settings/messages.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"

#include <cstdint>
#include <string>

namespace vk::app {

using ipc::Command;
using ipc::CommandContext;
using state::AppState;

namespace {

// The reason of the refresh request a microphone permission that changed sends.
constexpr std::string_view REASON_MICROPHONE_PERMISSION = "microphone_permission_changed";

// The request, and when it changed the answer, a refresh request to every
// window: each shows the permission and reads it again, whichever window asked.
async::Task<std::string> request_microphone_permission(shell::App& app, time::Clock& clock) {
    // The status is read before the prompt so that the answer can be compared with it afterwards.
    // Holding it as an owned string keeps the value stable across the suspension at the co_await.
    const std::string before(permissions::check_microphone());
    auto request = permissions::request_microphone_permission(clock);
    // The coroutine suspends here until the request task finishes. The task runs on the clock
    // passed in.
    std::string answer = co_await std::move(request);
    // An unchanged answer, for example a user who dismisses a prompt that was already decided,
    // emits nothing. The result of emit is discarded, so a failed broadcast does not change the
    // answer returned to the caller.
    if (answer != before) {
        (void)app.emit(settings::EVENT_MICROPHONE_REFRESH_REQUESTED,
                       json::write(json::Value(json::Object{{"reason", REASON_MICROPHONE_PERMISSION}})));
    }
    co_return answer;
}

}  // namespace

bool bind_permission_commands(ipc::CommandTable& table) {
    // Binds with the system clock. Tests can pass their own clock through the other overload.
    return bind_permission_commands(table, time::system_clock());
}

bool bind_permission_commands(ipc::CommandTable& table, time::Clock& clock) {
    // Every bind uses `&=`, which does not short-circuit, so a failed bind does not stop the later
    // commands from being registered. The return value is false if any one of them failed.
    bool all = true;
    all &= table.bind<Command::check_accessibility_permission>(
        [](const CommandContext&) { return platform::accessibility().is_process_trusted(); });
    all &= table.bind<Command::get_startup_accessibility_state>(
        [](const CommandContext&) { return permissions::startup_accessibility_state(); });
    all &= table.bind<Command::check_input_monitoring_permission>(
        [](const CommandContext&) { return permissions::check_input_monitoring(); });
    all &= table.bind<Command::check_microphone_permission>(
        [](const CommandContext&) { return std::string(permissions::check_microphone()); });
    all &= table.bind<Command::check_all_permissions>(
        [](const CommandContext&) { return permissions::check_all_permissions(); });
    all &= table.bind<Command::request_accessibility_permission>(
        [&clock](const CommandContext& ctx, std::shared_ptr<AppState> s) {
            return permissions::request_accessibility_permission(ctx.application(), *s, clock);
        },
        ipc::state<AppState>());
    all &= table.bind<Command::request_input_monitoring_permission>(
        [&clock](const CommandContext& ctx, std::shared_ptr<AppState> s) {
            return permissions::request_input_monitoring_permission(ctx.application(), *s, clock);
        },
        ipc::state<AppState>());
    all &= table.bind<Command::request_microphone_permission>(
        [&clock](const CommandContext& ctx) { return request_microphone_permission(ctx.application(), clock); });
    all &= table.bind<Command::open_input_monitoring_settings>(
        [&clock](const CommandContext& ctx, std::shared_ptr<AppState> s) {
            // Opening the input-monitoring settings launches the permission assistant for that
            // permission. The handler returns nothing.
            permissions::launch_permission_assistant(ctx.application(), *s,
                                                     permissions::AssistantPermission::InputMonitoring, clock);
        },
        ipc::state<AppState>());
    all &= table.bind<Command::dismiss_permission_assistant>(
        [](const CommandContext&, std::shared_ptr<AppState> s) { permissions::stop_permission_assistant_process(*s); },
        ipc::state<AppState>());
    all &= table.bind<Command::get_onboarding_completed>(
        [](const CommandContext&, std::shared_ptr<AppState> s) { return permissions::get_onboarding_completed(*s); },
        ipc::state<AppState>());
    all &= table.bind<Command::get_onboarding_step>(
        [](const CommandContext&, std::shared_ptr<AppState> s) { return permissions::get_onboarding_step(*s); },
        ipc::state<AppState>());
    all &= table.bind<Command::set_onboarding_completed>(
        [](const CommandContext& ctx, std::shared_ptr<AppState> s) {
            // The shared pointer itself is handed on, not a reference to the state, so the callee
            // can keep the state alive.
            return permissions::set_onboarding_completed(ctx.application(), std::move(s));
        },
        ipc::state<AppState>());
    all &= table.bind<Command::set_onboarding_step>(
        [](const CommandContext&, std::shared_ptr<AppState> s, std::uint8_t step) {
            // The step comes from the request's "step" argument as a std::uint8_t, so it lies in
            // 0–255.
            return permissions::set_onboarding_step(step, std::move(s));
        },
        ipc::state<AppState>(), ipc::arg<std::uint8_t>("step"));
    return all;
}

}  // namespace vk::app
