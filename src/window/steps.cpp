/*
 * Carries out the overlay window's state steps against the shared controller: each turns the
 * request into an intent, locks the controller, checks epoch and revision against the quiesced,
 * prepared and committed records, and only then touches the shell window. A state moves from
 * quiesced to prepared to committed, except that a hidden state commits at prepare; validation
 * reads the committed state against the native host, and activation lifts click-through only for
 * the committed revision above the revocation mark. Revocation raises that mark and forces
 * click-through. A stale or superseded request is answered with status ignored rather than an
 * error.
 */
#include "window/steps.hpp"

#include "overlay_window/state.hpp"
#include "window/lifecycle.hpp"
#include "window/native_host.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vk::window {

namespace {

using overlay_window::CONTROLLER_LOCK_POISONED;
using overlay_window::GEOMETRY_LOCK_POISONED;
using overlay_window::OverlayWindowController;
using overlay_window::OverlayWindowIntent;
using overlay_window::PreparedOverlayWindowIntent;
using overlay_window::PrepareDecision;
using overlay_window::PresentDecision;
using Status = OverlayWindowApplyStatus;
using Applied = Result<OverlayWindowStateApplied, std::string>;

// Every step response echoes the intent's epoch and revision and reports scale generation 0; only
// prepare passes a rounding tolerance.
OverlayWindowStateApplied applied(const OverlayWindowIntent& intent, Status status,
                                  std::optional<std::uint32_t> tolerance = std::nullopt) {
    return {intent.epoch, intent.revision, status, tolerance, 0};
}

std::unexpected<std::string> error(std::string text) { return std::unexpected(std::move(text)); }

// A controller epoch of 0 means no session has begun, so every intent is stale then, even one that
// also carries epoch 0.
bool stale_epoch(const OverlayWindowIntent& intent, const OverlayWindowController& c) {
    return intent.epoch != c.epoch || c.epoch == 0;
}

std::string not_committed(const OverlayWindowIntent& i) {
    return fmt::format("Overlay revision {}:{} was not committed before input activation", i.epoch, i.revision);
}
std::string activation_conflict(const OverlayWindowIntent& i) {
    return fmt::format("Conflicting overlay input activation for epoch {} revision {}", i.epoch, i.revision);
}
std::string window_conflict(const OverlayWindowIntent& i) {
    return fmt::format("Conflicting overlay window intent for epoch {} revision {}", i.epoch, i.revision);
}

}  // namespace

std::string_view validation_status_name(OverlayWindowPresentationValidationStatus status) {
    using S = OverlayWindowPresentationValidationStatus;
    switch (status) {
        case S::valid: return "Valid";
        case S::ignored: return "Ignored";
        case S::not_presented: return "NotPresented";
        case S::native_host_invalid: return "NativeHostInvalid";
        case S::scale_invalid: return "ScaleInvalid";
        case S::scale_reconciling: return "ScaleReconciling";
    }
    // Reached only for a value outside the enumerators.
    return "Ignored";
}

Applied quiesce_overlay_window_state(const OverlayWindowStateRequest& request, shell::App& app,
                                     const state::AppState& state) {
    const OverlayWindowIntent intent = VK_TRY(request_intent(request));
    auto c = state.overlay->controller.lock();
    if (!c) return error(std::string(CONTROLLER_LOCK_POISONED));
    if (stale_epoch(intent, **c)) return applied(intent, Status::ignored);

    // The newest record; on equal revisions the one named later.
    std::optional<OverlayWindowIntent> newest;
    // The >= lets the later candidate win ties, so at equal revisions committed beats prepared,
    // which beats quiesced. Example: quiesced 3, prepared 3, committed 2 picks prepared 3; intent
    // 2 is then ignored and intent 3 with other content is a conflict.
    const auto consider = [&](const std::optional<OverlayWindowIntent>& r) {
        if (r && (!newest || r->revision >= newest->revision)) newest = r;
    };
    if ((*c)->quiesced_intent) consider((*c)->quiesced_intent->intent);
    if ((*c)->prepared_intent) consider((*c)->prepared_intent->intent);
    consider((*c)->committed_intent);
    // An equal revision with the same content falls through and is quiesced again, so a repeated
    // request gets the same answer.
    if (newest) {
        if (intent.revision < newest->revision) return applied(intent, Status::ignored);
        if (intent.revision == newest->revision && !overlay_window::same_content(*newest, intent)) {
            return error(fmt::format("Conflicting overlay quiesce intent for epoch {} revision {}", intent.epoch,
                                     intent.revision));
        }
    }
    // The catalog gives the window size for the intent's size class, recorded with the intent for
    // prepare to use.
    auto catalog = overlay_window::geometry_catalog();
    if (!catalog) return error(std::move(catalog.error()));
    const auto size = catalog->size_of(intent.size_class);
    (*c)->quiesced_intent = PreparedOverlayWindowIntent{intent, size.width, size.height};
    (*c)->prepared_intent.reset();

    // The record is already written when the window is looked up, so a missing window returns an
    // error with the record kept; the controller guard is still alive, so click-through is set
    // under the mutex.
    auto window = app.get_window(OVERLAY_WINDOW_LABEL);
    if (!window) return error(std::string(WAVEFORM_WINDOW_NOT_FOUND));
    if (auto r = window->set_ignore_cursor_events(true); !r) return error(r.error().text);
    return applied(intent, Status::quiesced);
}

Applied prepare_overlay_window_state(const OverlayWindowStateRequest& request, shell::App& app,
                                     const state::AppState& state) {
    const OverlayWindowIntent intent = VK_TRY(request_intent(request));
    // Held for the whole step: two prepares never place the window at once.
    auto geometry = state.overlay->geometry_lock.lock();
    if (!geometry) return error(std::string(GEOMETRY_LOCK_POISONED));

    PreparedOverlayWindowIntent ready;
    {
        auto c = state.overlay->controller.lock();
        if (!c) return error(std::string(CONTROLLER_LOCK_POISONED));
        const PrepareDecision d = (*c)->prepare(intent);
        switch (d.kind) {
            case PrepareDecision::Kind::ignored: return applied(intent, Status::ignored);
            case PrepareDecision::Kind::conflict: return error(window_conflict(intent));
            case PrepareDecision::Kind::not_quiesced:
                return error(fmt::format("Overlay revision {}:{} was not quiesced before bounds prepare", intent.epoch,
                                         intent.revision));
            case PrepareDecision::Kind::ready: ready = *d.intent; break;
        }
    }

    auto window = app.get_window(OVERLAY_WINDOW_LABEL);
    if (!window) return error(std::string(WAVEFORM_WINDOW_NOT_FOUND));
    OverlayWindowStateApplied outcome = applied(intent, Status::hidden);
    // Visible: compute the target bounds and place the window, reporting the viewport rounding
    // tolerance. Hidden: only make the window click-through, with status hidden.
    if (ready.intent.visible) {
        const OverlayTargetBounds bounds = VK_TRY(target_bounds(*window, ready.intent, ready.width, ready.height));
        const AppliedBounds placed = VK_TRY(apply_visible_overlay_bounds(*window, bounds, ready.width, ready.height));
        outcome = applied(intent, Status::prepared, placed.viewport_rounding_tolerance);
    } else if (auto r = window->set_ignore_cursor_events(true); !r) {
        return error(r.error().text);
    }

    // The controller may have changed while unlocked, so the decision is taken again; if the state
    // was superseded meanwhile the answer is ignored, though the window has already been moved.
    auto c = state.overlay->controller.lock();
    if (!c) return error(std::string(CONTROLLER_LOCK_POISONED));
    const PrepareDecision again = (*c)->prepare(intent);
    switch (again.kind) {
        case PrepareDecision::Kind::ignored:
        case PrepareDecision::Kind::not_quiesced: return applied(intent, Status::ignored);
        case PrepareDecision::Kind::conflict: return error(window_conflict(intent));
        case PrepareDecision::Kind::ready: break;
    }
    // A ready decision whose intent or size differs from the first means another request of the
    // same epoch and revision came in between.
    if (*again.intent != ready) return error(window_conflict(intent));
    // A visible state waits for present; a hidden one is committed here at once with both earlier
    // records cleared, so present is not needed for it.
    if (ready.intent.visible) {
        (*c)->prepared_intent = ready;
        (*c)->quiesced_intent.reset();
    } else {
        OverlayWindowIntent hidden = ready.intent;
        hidden.visible = false;
        (*c)->committed_intent = hidden;
        (*c)->prepared_intent.reset();
        (*c)->quiesced_intent.reset();
    }
    return outcome;
}

Applied present_overlay_window_state(const OverlayWindowStateRequest& request, const state::AppState& state) {
    const OverlayWindowIntent intent = VK_TRY(request_intent(request));
    auto c = state.overlay->controller.lock();
    if (!c) return error(std::string(CONTROLLER_LOCK_POISONED));
    const PresentDecision d = (*c)->prepare_present(intent);
    switch (d.kind) {
        // Committing clears the quiesced and prepared records; a repeat of an already committed
        // revision is answered presented again without changes.
        case PresentDecision::Kind::ready:
            (*c)->quiesced_intent.reset();
            (*c)->prepared_intent.reset();
            (*c)->committed_intent = d.intent->intent;
            return applied(intent, Status::presented);
        case PresentDecision::Kind::already_presented: return applied(intent, Status::presented);
        case PresentDecision::Kind::stale: return applied(intent, Status::ignored);
        case PresentDecision::Kind::conflict:
            return error(
                fmt::format("Conflicting overlay present intent for epoch {} revision {}", intent.epoch, intent.revision));
        case PresentDecision::Kind::not_prepared:
            return error(fmt::format("Overlay revision {}:{} was not prepared", intent.epoch, intent.revision));
    }
    // Reached only for a decision kind outside the cases above.
    return applied(intent, Status::ignored);
}

Result<OverlayWindowPresentationValidated, std::string> validate_overlay_window_presentation(
    const OverlayWindowStateRequest& request, shell::App& app, const state::AppState& state) {
    using V = OverlayWindowPresentationValidationStatus;
    const OverlayWindowIntent intent = VK_TRY(request_intent(request));
    // The decision is taken under the mutex, which is released before the native host is queried.
    PresentDecision d;
    {
        auto c = state.overlay->controller.lock();
        if (!c) return error(std::string(CONTROLLER_LOCK_POISONED));
        d = (*c)->prepare_present(intent);
    }
    V status = V::ignored;
    switch (d.kind) {
        // Ready means prepared but not yet committed; both it and not_prepared answer
        // not_presented rather than an error.
        case PresentDecision::Kind::ready:
        case PresentDecision::Kind::not_prepared: status = V::not_presented; break;
        case PresentDecision::Kind::stale: status = V::ignored; break;
        case PresentDecision::Kind::conflict:
            return error(fmt::format("Conflicting overlay validation intent for epoch {} revision {}", intent.epoch,
                                     intent.revision));
        case PresentDecision::Kind::already_presented: {
            // Only a committed state is checked against the native host, with input revocation
            // required; the snapshot or its error goes to the diagnostic log.
            auto snapshot = validate_macos_overlay_native_host(app, InputRevocation::required);
            if (snapshot) {
                status = V::valid;
                overlay_lifecycle_diagnostic(fmt::format("stage=native_host_validated epoch={} revision={} {}",
                                                         intent.epoch, intent.revision,
                                                         format_macos_overlay_native_host_snapshot(*snapshot)));
            } else {
                status = V::native_host_invalid;
                overlay_lifecycle_diagnostic(fmt::format("stage=native_host_invalid epoch={} revision={} error={}",
                                                         intent.epoch, intent.revision, snapshot.error()));
            }
            break;
        }
    }
    // Every outcome, ignored included, writes one presentation_validation line.
    overlay_lifecycle_diagnostic(fmt::format("stage=presentation_validation epoch={} revision={} status={} scale_generation=0",
                                             intent.epoch, intent.revision, validation_status_name(status)));
    return OverlayWindowPresentationValidated{intent.epoch, intent.revision, status, 0};
}

Applied activate_overlay_window_input(const OverlayWindowStateRequest& request, shell::App& app,
                                      const state::AppState& state) {
    const OverlayWindowIntent intent = VK_TRY(request_intent(request));
    auto c = state.overlay->controller.lock();
    if (!c) return error(std::string(CONTROLLER_LOCK_POISONED));
    OverlayWindowController& ctl = **c;
    // Hidden or stale intents go first, then revisions at or below the revocation mark. Example:
    // committed 4 with mark 4 ignores activation of 4, so input returns only with a newly
    // committed revision 5.
    if (stale_epoch(intent, ctl) || !intent.visible) return applied(intent, Status::ignored);
    if (ctl.input_revoked_through && intent.revision <= *ctl.input_revoked_through) return applied(intent, Status::ignored);
    // A matching revision still quiesced or prepared is not committed yet: the same content gives
    // the not-committed error, other content a conflict. The quiesced check compares with
    // same_content, the prepared one with full equality.
    if (ctl.quiesced_intent) {
        const OverlayWindowIntent& q = ctl.quiesced_intent->intent;
        if (intent.revision < q.revision) return applied(intent, Status::ignored);
        if (intent.revision == q.revision)
            return error(overlay_window::same_content(q, intent) ? not_committed(intent) : activation_conflict(intent));
    }
    if (ctl.prepared_intent) {
        const OverlayWindowIntent& p = ctl.prepared_intent->intent;
        if (intent.revision < p.revision) return applied(intent, Status::ignored);
        if (intent.revision == p.revision) return error(p == intent ? not_committed(intent) : activation_conflict(intent));
    }
    // Only the committed revision itself may activate; a newer one is not committed yet and an
    // older one is ignored.
    if (!ctl.committed_intent) return error(not_committed(intent));
    const OverlayWindowIntent& committed = *ctl.committed_intent;
    if (intent.revision < committed.revision) return applied(intent, Status::ignored);
    if (intent.revision > committed.revision) return error(not_committed(intent));
    if (committed != intent) return error(activation_conflict(intent));

    // The mutex stays held while click-through is turned off, so a revocation waits until the
    // window call is done.
    auto window = app.get_window(OVERLAY_WINDOW_LABEL);
    if (!window) return error(std::string(WAVEFORM_WINDOW_NOT_FOUND));
    if (auto r = window->set_ignore_cursor_events(false); !r) return error(r.error().text);
    return applied(intent, Status::activated);
}

void revoke_overlay_input_and_force_click_through(shell::App& app, const state::AppState& state) {
    // The mark is raised under the mutex, but both diagnostics and the window call happen after it
    // is released.
    std::optional<std::uint64_t> revoked;
    bool poisoned = false;
    {
        auto c = state.overlay->controller.lock();
        if (!c) {
            poisoned = true;
        } else if ((*c)->committed_intent) {
            const std::uint64_t r = (*c)->committed_intent->revision;
            (*c)->input_revoked_through = std::max(r, (*c)->input_revoked_through.value_or(0));
            revoked = r;
        }
    }
    // A poisoned lock is only logged; click-through is still forced below, so revocation never
    // fails.
    if (poisoned) overlay_lifecycle_diagnostic("stage=input_authority_revoke_failed error=controller_lock_poisoned");
    if (revoked) overlay_lifecycle_diagnostic(fmt::format("stage=input_authority_revoked revision={}", *revoked));
    force_overlay_click_through(app);
}

void force_overlay_click_through(shell::App& app) {
    auto window = app.get_window(OVERLAY_WINDOW_LABEL);
    // A missing window is not an error here.
    if (!window) return;
    if (auto r = window->set_ignore_cursor_events(true); !r)
        overlay_lifecycle_diagnostic(fmt::format("stage=click_through_failed error={}", r.error().text));
}

}  // namespace vk::window
