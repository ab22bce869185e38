/*
 * Binds the three hotkey commands to the hotkey_engine functions, each given the hotkeys part of
 * the shared AppState. The sync and start commands also take the application from the call
 * context, and sync takes three named arguments parsed from the request. Every bind is attempted,
 * because `&=` still evaluates the right side, and the return is false if any of them failed.
 */
#include "app/command_bindings.hpp"

#include "hotkey_engine/json_codec.hpp"
#include "hotkey_engine/registration.hpp"
#include "state/app_state.hpp"

#include <cstdint>
#include <vector>

namespace vk::app {

using ipc::Command;
using ipc::CommandContext;
using state::AppState;

bool bind_hotkey_commands(ipc::CommandTable& table) {
    bool all = true;
    all &= table.bind<Command::sync_hotkey_registration>(
        [](const CommandContext& ctx, std::shared_ptr<AppState> s, std::uint64_t revision, bool enabled,
           std::vector<hotkey_engine::HotkeyConfig> configs) {
            // configs is taken by value in the lambda, so it is moved on into the engine call.
            return hotkey_engine::sync_hotkey_registration(revision, enabled, std::move(configs), ctx.application(),
                                                           s->hotkeys);
        },
        ipc::state<AppState>(), ipc::arg<std::uint64_t>("revision"), ipc::arg<bool>("enabled"),
        ipc::arg<std::vector<hotkey_engine::HotkeyConfig>>("configs"));
    all &= table.bind<Command::start_hotkey_capture>(
        [](const CommandContext& ctx, std::shared_ptr<AppState> s) {
            return hotkey_engine::start_hotkey_capture(ctx.application(), s->hotkeys);
        },
        ipc::state<AppState>());
    all &= table.bind<Command::stop_hotkey_capture>(
        [](const CommandContext&, std::shared_ptr<AppState> s) { return hotkey_engine::stop_hotkey_capture(s->hotkeys); },
        ipc::state<AppState>());
    return all;
}

}  // namespace vk::app
