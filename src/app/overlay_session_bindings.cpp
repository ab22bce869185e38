/*
 * Registers four overlay commands on an IPC command table and supplies a hook that asks for
 * overlay runtime demand. Each bound lambda receives the named request argument and the shared
 * `AppState` from the table. It forwards them, with the application from the call context where
 * needed, to a matching `window::` function. The preview command alone is a coroutine that awaits
 * its result.
 */
#include "app/command_bindings.hpp"

#include "recording/session/overlay.hpp"
#include "state/app_state.hpp"
#include "window/display.hpp"
#include "window/renderer_session.hpp"

namespace vk::app {

using ipc::Command;
using ipc::CommandContext;
using state::AppState;

bool bind_overlay_session_commands(ipc::CommandTable& table) {
    // `&=` keeps every `bind` running after an earlier failure, so all four are attempted and the
    // result is true only if each one bound.
    bool all = true;
    all &= table.bind<Command::begin_overlay_window_session>(
        [](const CommandContext& ctx, window::OverlayWindowSessionRequest r, std::shared_ptr<AppState> s) {
            return window::begin_overlay_window_session(r, ctx.application(), *s);
        },
        ipc::arg<window::OverlayWindowSessionRequest>("request"), ipc::state<AppState>());
    all &= table.bind<Command::mark_overlay_renderer_ready>(
        [](const CommandContext&, window::OverlayRendererReadyRequest r, std::shared_ptr<AppState> s) {
            return window::mark_overlay_renderer_ready(r, *s);
        },
        ipc::arg<window::OverlayRendererReadyRequest>("request"), ipc::state<AppState>());
    all &= table.bind<Command::confirm_overlay_display_painted>(
        [](const CommandContext& ctx, window::OverlayDisplayPaintedRequest r, std::shared_ptr<AppState> s) {
            return window::confirm_overlay_display_painted(r, ctx.application(), *s);
        },
        ipc::arg<window::OverlayDisplayPaintedRequest>("request"), ipc::state<AppState>());
    // `ttlMs` is optional; an absent value reaches `request_overlay_preview` as an empty optional.
    all &= table.bind<Command::request_overlay_preview>(
        [](const CommandContext& ctx, std::optional<std::uint64_t> ttl,
           std::shared_ptr<AppState> s) -> async::Task<Result<window::OverlayDisplayCompleted, window::OverlayPreviewFailure>> {
            auto done = co_await window::request_overlay_preview(ctx.application(), *s, ttl);
            co_return done;
        },
        ipc::optional_arg<std::uint64_t>("ttlMs"), ipc::state<AppState>());
    return all;
}

recording::session::OverlayDemandHook overlay_runtime_demand() {
    // The returned lambda captures nothing, so the hook can be copied freely; the app, state and
    // session id come from whoever calls it.
    return [](shell::App& app, const AppState& state, std::uint64_t session_id) {
        window::spawn_overlay_runtime_demand(app, state, session_id);
    };
}

}  // namespace vk::app
