/*
 * Binds the five overlay-window transaction steps (quiesce, prepare, present, validate and
 * activate) to IPC commands. Each handler reads the same "request" argument, decoded as an
 * OverlayWindowStateRequest, along with the shared AppState, and forwards both to the matching
 * window:: step. All but present also pass the calling application taken from the command context.
 */
#include "app/command_bindings.hpp"

#include "state/app_state.hpp"
#include "window/steps.hpp"

namespace vk::app {

using ipc::Command;
using ipc::CommandContext;
using state::AppState;
using window::OverlayWindowStateRequest;

bool bind_overlay_window_commands(ipc::CommandTable& table) {
    // Binding continues after a failure, and the result is false if any bind failed.
    bool all = true;
    // One argument descriptor is built once and reused by all five binds, so every step reads the
    // same key.
    const auto request = ipc::arg<OverlayWindowStateRequest>("request");
    all &= table.bind<Command::quiesce_overlay_window_state>(
        [](const CommandContext& ctx, OverlayWindowStateRequest r, std::shared_ptr<AppState> s) {
            return window::quiesce_overlay_window_state(r, ctx.application(), *s);
        },
        request, ipc::state<AppState>());
    // Prepare is wrapped in a coroutine returning an async task, while the other steps return
    // their results directly.
    all &= table.bind<Command::prepare_overlay_window_state>(
        [](const CommandContext& ctx, OverlayWindowStateRequest r,
           std::shared_ptr<AppState> s) -> async::Task<Result<window::OverlayWindowStateApplied, std::string>> {
            // Prepare runs synchronously inside the coroutine, and its result is handed back
            // unchanged through co_return.
            auto placed = window::prepare_overlay_window_state(r, ctx.application(), *s);
            co_return placed;
        },
        request, ipc::state<AppState>());
    all &= table.bind<Command::present_overlay_window_state>(
        [](const CommandContext&, OverlayWindowStateRequest r, std::shared_ptr<AppState> s) {
            return window::present_overlay_window_state(r, *s);
        },
        request, ipc::state<AppState>());
    all &= table.bind<Command::validate_overlay_window_presentation>(
        [](const CommandContext& ctx, OverlayWindowStateRequest r, std::shared_ptr<AppState> s) {
            return window::validate_overlay_window_presentation(r, ctx.application(), *s);
        },
        request, ipc::state<AppState>());
    all &= table.bind<Command::activate_overlay_window_input>(
        [](const CommandContext& ctx, OverlayWindowStateRequest r, std::shared_ptr<AppState> s) {
            return window::activate_overlay_window_input(r, ctx.application(), *s);
        },
        request, ipc::state<AppState>());
    return all;
}

}  // namespace vk::app
