/*
 * Handles the renderer page's three overlay handshakes: starting a session, reporting the renderer
 * ready and acknowledging a painted display request. Each one locks the shared overlay controller,
 * validates the renderer token and compares the request's epoch and token with the controller's
 * current ones. Matching ready and painted results send a lifecycle signal after the lock is
 * released, and each step writes a diagnostic line. The paint acknowledgement first validates the
 * native host and revokes input when that check fails.
 */
#include "window/renderer_session.hpp"

#include "base/text/text.hpp"
#include "overlay_window/state.hpp"
#include "window/lifecycle.hpp"
#include "window/native_host.hpp"
#include "window/steps.hpp"

#include <fmt/format.h>

namespace vk::window {

namespace {

using overlay_window::CONTROLLER_LOCK_POISONED;
using overlay_window::OverlayDisplayTerminalRecord;
using overlay_window::OverlayLifecycleSignal;

std::string_view ready_status_name(OverlayRendererReadyStatus status) {
    switch (status) {
        case OverlayRendererReadyStatus::ready: return "Ready";
        case OverlayRendererReadyStatus::duplicate: return "Duplicate";
        case OverlayRendererReadyStatus::ignored: return "Ignored";
    }
    // Reached only for a value outside the listed enumerators, which is mapped to Ignored.
    return "Ignored";
}

}  // namespace

std::string_view painted_status_name(OverlayDisplayPaintedStatus status) {
    using S = OverlayDisplayPaintedStatus;
    switch (status) {
        case S::accepted: return "Accepted";
        case S::duplicate: return "Duplicate";
        case S::ignored: return "Ignored";
        case S::native_host_invalid: return "NativeHostInvalid";
        case S::scale_invalid: return "ScaleInvalid";
        case S::scale_reconciling: return "ScaleReconciling";
        case S::not_ready: return "NotReady";
        case S::not_presented: return "NotPresented";
        case S::unknown_demand: return "UnknownDemand";
        case S::cancelled: return "Cancelled";
    }
    return "Ignored";
}

// Trims the text, then rejects it if it is empty or over the byte limit. For example, "  abc "
// yields "abc", and text that is only whitespace is invalid.
Result<std::string, std::string> renderer_token(std::string_view text) {
    const std::string_view trimmed = vk::text::trim(text);
    if (trimmed.empty() || trimmed.size() > overlay_window::MAX_RENDERER_TOKEN_BYTES)
        return std::unexpected(std::string(INVALID_RENDERER_TOKEN));
    return std::string(trimmed);
}

Result<OverlayWindowSessionStarted, std::string> begin_overlay_window_session(const OverlayWindowSessionRequest& request,
                                                                               shell::App& app,
                                                                               const state::AppState& state) {
    overlay_lifecycle_diagnostic("stage=session_begin_received");
    std::uint64_t epoch = 0;
    {
        // Held across the click-through call: no display request sees a half-changed session.
        auto c = state.overlay->controller.lock();
        if (!c) return std::unexpected(std::string(CONTROLLER_LOCK_POISONED));
        const std::string token = VK_TRY(renderer_token(request.renderer_token));
        auto& ctl = **c;
        // A begin with the current token returns the existing epoch without touching the window,
        // so repeated begins are idempotent.
        if (ctl.renderer_token == token) return OverlayWindowSessionStarted{ctl.epoch};
        auto window = app.get_window(OVERLAY_WINDOW_LABEL);
        if (!window) return std::unexpected(std::string(WAVEFORM_WINDOW_NOT_FOUND));
        // Click-through is forced before the retired-token check, so even a begin rejected as
        // RETIRED_RENDERER leaves the window ignoring the cursor.
        if (auto r = window->set_ignore_cursor_events(true); !r) return std::unexpected(r.error().text);
        if (ctl.retired_renderer_tokens.contains(token)) return std::unexpected(std::string(RETIRED_RENDERER));
        // If next_epoch fails, the function returns before any controller field changes.
        const std::uint64_t next = VK_TRY(ctl.next_epoch());
        // The outgoing token joins the retired set, so a later begin with it is rejected at the
        // check above.
        if (ctl.renderer_token) ctl.retired_renderer_tokens.insert(*std::exchange(ctl.renderer_token, std::nullopt));
        ctl.epoch = next;
        ctl.renderer_token = token;
        // Renderer records and pending demands from the previous epoch are reset and cancelled
        // under the same lock as the epoch change.
        ctl.reset_renderer_records();
        ctl.cancel_all_pending_demands();
        epoch = next;
    }
    overlay_lifecycle_diagnostic(fmt::format("stage=session_begun epoch={}", epoch));
    return OverlayWindowSessionStarted{epoch};
}

Result<OverlayRendererReadyResponse, std::string> mark_overlay_renderer_ready(const OverlayRendererReadyRequest& request,
                                                                              const state::AppState& state) {
    OverlayRendererReadyStatus status = OverlayRendererReadyStatus::ignored;
    {
        auto c = state.overlay->controller.lock();
        if (!c) return std::unexpected(std::string(CONTROLLER_LOCK_POISONED));
        const std::string token = VK_TRY(renderer_token(request.renderer_token));
        auto& ctl = **c;
        // Epoch 0 never matches. A second matching call reports Duplicate and leaves
        // renderer_ready set.
        if (request.epoch != 0 && request.epoch == ctl.epoch && ctl.renderer_token == token) {
            status = ctl.renderer_ready ? OverlayRendererReadyStatus::duplicate : OverlayRendererReadyStatus::ready;
            ctl.renderer_ready = true;
        }
    }
    // The signal is sent after the lock is released, and its send result is discarded.
    if (status != OverlayRendererReadyStatus::ignored)
        (void)state.overlay->lifecycle.send(OverlayLifecycleSignal::renderer_ready(request.epoch));
    overlay_lifecycle_diagnostic(
        fmt::format("stage=renderer_ready epoch={} status={}", request.epoch, ready_status_name(status)));
    return OverlayRendererReadyResponse{request.epoch, status};
}

Result<OverlayDisplayPaintedResponse, std::string> confirm_overlay_display_painted(
    const OverlayDisplayPaintedRequest& request, shell::App& app, const state::AppState& state) {
    using S = OverlayDisplayPaintedStatus;
    OverlayDisplayPaintedResponse reply{request.request_id, request.epoch, request.revision, S::ignored, 0};
    // This runs before the controller lock is taken, and input revocation is not required for this
    // check.
    if (auto host = validate_macos_overlay_native_host(app, InputRevocation::not_required); !host) {
        // Fails safe: no input and click-through before the page hears of it.
        revoke_overlay_input_and_force_click_through(app, state);
        overlay_lifecycle_diagnostic(fmt::format("stage=paint_ack request_id={} epoch={} revision={} status={} error={}",
                                                 request.request_id, request.epoch, request.revision,
                                                 painted_status_name(S::native_host_invalid), host.error()));
        reply.status = S::native_host_invalid;
        return reply;
    }
    {
        auto c = state.overlay->controller.lock();
        if (!c) return std::unexpected(std::string(CONTROLLER_LOCK_POISONED));
        const std::string token = VK_TRY(renderer_token(request.renderer_token));
        auto& ctl = **c;
        // Checks run in order: stale epoch or token, renderer not ready, an already-finished
        // request, an unknown or other-epoch demand, and finally whether the committed intent
        // shows this exact revision as visible.
        reply.status = [&] {
            if (request.epoch == 0 || request.epoch != ctl.epoch || ctl.renderer_token != token) return S::ignored;
            if (!ctl.renderer_ready) return S::not_ready;
            if (auto it = ctl.terminal_records.find(request.request_id);
                it != ctl.terminal_records.end() && it->second.epoch == request.epoch) {
                if (it->second.kind == OverlayDisplayTerminalRecord::Kind::cancelled) return S::cancelled;
                // For example, once request 7 is accepted at epoch 3 revision 2, a repeat with
                // revision 2 is Duplicate and one with revision 1 is NotPresented.
                return it->second.revision == request.revision ? S::duplicate : S::not_presented;
            }
            auto pending = ctl.pending_demands.find(request.request_id);
            if (pending == ctl.pending_demands.end()) return S::unknown_demand;
            if (pending->second.epoch != request.epoch) return S::ignored;
            const auto& committed = ctl.committed_intent;
            if (committed && committed->epoch == request.epoch && committed->revision == request.revision &&
                committed->visible) {
                // Acceptance moves the demand from pending to terminal, so the same
                // acknowledgement is answered as Duplicate next time.
                ctl.pending_demands.erase(pending);
                ctl.remember_display_terminal(request.request_id, request.epoch, request.revision);
                return S::accepted;
            }
            // A demand whose revision is not committed, or is committed as hidden, stays pending.
            return S::not_presented;
        }();
    }
    // A Duplicate resends the painted signal, just as a first acceptance does.
    if (reply.status == S::accepted || reply.status == S::duplicate) {
        (void)state.overlay->lifecycle.send(
            OverlayLifecycleSignal::painted(request.request_id, request.epoch, request.revision));
    }
    overlay_lifecycle_diagnostic(fmt::format("stage=paint_ack request_id={} epoch={} revision={} status={}",
                                             request.request_id, request.epoch, request.revision,
                                             painted_status_name(reply.status)));
    return reply;
}

}  // namespace vk::window
