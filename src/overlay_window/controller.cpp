/*
 * Implements the controller's decisions as plain reads and writes of its public fields. Display
 * demands take ids from an incrementing counter and stay in pending_demands until cancelled.
 * Cancelling or painting leaves a terminal record, and those records are capped at
 * MAX_TERMINAL_RECORDS by dropping the smallest ids. begin_recovery moves to a new epoch, retires
 * the renderer token and resets the window records and pending demands. prepare and
 * prepare_present judge an incoming intent against the current epoch's quiesced, prepared and
 * committed records. Counters refuse rather than wrap at their maximum.
 */
#include "overlay_window/controller.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>

namespace vk::overlay_window {

namespace {

// Exhaustion sentinel for the request id, recovery generation and epoch counters.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

std::uint64_t revision_of(const PreparedOverlayWindowIntent& p) { return p.intent.revision; }

}  // namespace

std::string_view display_kind_name(OverlayDisplayKind kind) {
    return kind == OverlayDisplayKind::runtime ? "Runtime" : "Preview";
}

std::string OverlayDisplayScope::text() const {
    if (!session_id) return "Preview";
    // The doubled braces print literal braces: "Runtime { session_id: 42 }".
    return fmt::format("Runtime {{ session_id: {} }}", *session_id);
}

std::string_view cancel_reason_name(OverlayDisplayCancelReason reason) {
    switch (reason) {
        case OverlayDisplayCancelReason::superseded: return "Superseded";
        case OverlayDisplayCancelReason::expired: return "Expired";
        case OverlayDisplayCancelReason::failed: return "Failed";
    }
    // Reached only for a value outside the enumerators.
    return "Superseded";
}

Result<OverlayDisplayDemand, std::string> OverlayWindowController::create_display_demand(
    OverlayDisplayKind kind, std::uint64_t ttl_ms, std::uint8_t recovery_count, std::optional<std::uint64_t> session_id) {
    // A ready flag alone is not enough; a renderer token must also be present.
    if (!renderer_ready || !renderer_token) return std::unexpected(std::string(RENDERER_NOT_READY));
    if (kind == OverlayDisplayKind::runtime) {
        if (!session_id) return std::unexpected(std::string(RUNTIME_REQUIRES_SESSION));
        // Compares the optionals as a whole, so this fails when no runtime session has been
        // announced.
        if (latest_runtime_session != session_id) return std::unexpected(std::string(RUNTIME_NOT_LATEST));
    } else {
        if (session_id) return std::unexpected(std::string(PREVIEW_CARRIES_SESSION));
        // Once any runtime session is recorded as latest, previews are refused.
        if (latest_runtime_session) return std::unexpected(std::string(PREVIEW_SUPERSEDED));
    }
    // Ids start at 1 and are never reused: the first demand gets 1, and at the maximum the call
    // refuses.
    if (next_request_id == U64_MAX) return std::unexpected(std::string(REQUEST_ID_EXHAUSTED));
    next_request_id += 1;
    // Stamped with the current epoch.
    OverlayDisplayDemand demand{next_request_id, epoch, kind, ttl_ms, recovery_count, session_id};
    pending_demands.emplace(demand.request_id, demand);
    return demand;
}

std::optional<OverlayDisplayDemand> OverlayWindowController::cancel_display_demand(std::uint64_t request_id,
                                                                                   OverlayDisplayCancelReason reason) {
    auto it = pending_demands.find(request_id);
    if (it == pending_demands.end()) return std::nullopt;
    // Copied out before the erase invalidates the iterator.
    OverlayDisplayDemand demand = it->second;
    pending_demands.erase(it);
    // Replaces any earlier record for this id.
    terminal_records.insert_or_assign(request_id, OverlayDisplayTerminalRecord::cancelled(reason, demand.epoch));
    trim_terminal_records();
    return demand;
}

void OverlayWindowController::remember_display_terminal(std::uint64_t request_id, std::uint64_t epoch_of_demand,
                                                        std::uint64_t revision) {
    terminal_records.insert_or_assign(request_id, OverlayDisplayTerminalRecord::painted(revision, epoch_of_demand));
    trim_terminal_records();
}

void OverlayWindowController::trim_terminal_records() {
    while (terminal_records.size() > MAX_TERMINAL_RECORDS) terminal_records.erase(terminal_records.begin());
}

void OverlayWindowController::cancel_all_pending_demands() {
    std::vector<std::uint64_t> ids;
    // Ids are gathered first because cancel_display_demand erases from the map being walked.
    for (const auto& [id, demand] : pending_demands) ids.push_back(id);
    for (std::uint64_t id : ids) (void)cancel_display_demand(id, OverlayDisplayCancelReason::superseded);
}

std::vector<OverlayDisplayDemand> OverlayWindowController::announce_runtime_demand(std::uint64_t session_id) {
    // Set before the scan, so later demands for any other session are refused.
    latest_runtime_session = session_id;
    std::vector<std::uint64_t> ids;
    for (const auto& [id, demand] : pending_demands) {
        // Only runtime demands of this same session survive; previews and other sessions' demands
        // are cancelled.
        const bool same_session = demand.kind == OverlayDisplayKind::runtime && demand.session_id == session_id;
        if (!same_session) ids.push_back(id);
    }
    std::vector<OverlayDisplayDemand> cancelled;
    for (std::uint64_t id : ids) {
        if (auto demand = cancel_display_demand(id, OverlayDisplayCancelReason::superseded)) cancelled.push_back(*demand);
    }
    return cancelled;
}

Result<RecoveryBegin, std::string> OverlayWindowController::begin_recovery(time::Instant now, time::Duration cooldown) {
    // The now >= guard skips the cooldown when the clock reads earlier than the last recovery.
    // Example: a 5000 ms cooldown and now 1200 ms after the last recovery give 3800 ms remaining.
    if (last_recovery_at && now >= *last_recovery_at && now - *last_recovery_at < cooldown) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(cooldown - (now - *last_recovery_at));
        // A negative remainder is clamped to 0.
        const std::uint64_t ms = remaining.count() < 0 ? 0 : static_cast<std::uint64_t>(remaining.count());
        return RecoveryBegin{RecoveryCoolingDown{ms}};
    }
    // Checked before any field changes, so an exhausted generation leaves the state untouched.
    if (recovery_generation == U64_MAX) return std::unexpected(std::string(RECOVERY_GENERATION_EXHAUSTED));
    recovery_generation += 1;
    last_recovery_at = now;
    auto next = next_epoch();
    if (!next) return std::unexpected(std::move(next.error()));
    epoch = *next;
    // The token moves into the retired set and renderer_token is left empty, so
    // create_display_demand refuses until a new token is set.
    if (renderer_token) retired_renderer_tokens.insert(*std::exchange(renderer_token, std::nullopt));
    reset_renderer_records();
    // Every pending demand gets a superseded record; none are returned.
    cancel_all_pending_demands();
    return RecoveryBegin{RecoveryStarted{recovery_generation}};
}

Result<std::uint64_t, std::string> OverlayWindowController::next_epoch() const {
    // Only computes the next epoch; the caller stores it.
    if (epoch == U64_MAX) return std::unexpected(std::string(EPOCH_EXHAUSTED));
    return epoch + 1;
}

void OverlayWindowController::reset_renderer_records() {
    renderer_ready = false;
    quiesced_intent.reset();
    prepared_intent.reset();
    committed_intent.reset();
    input_revoked_through.reset();
}

PrepareDecision OverlayWindowController::prepare(const OverlayWindowIntent& intent) const {
    using K = PrepareDecision::Kind;
    // Epoch 0 is never accepted, so before the first epoch every intent is ignored.
    if (intent.epoch != epoch || epoch == 0) return {K::ignored, std::nullopt};
    if (quiesced_intent) {
        // Against the quiesced record, an older revision is ignored, and the same revision is
        // ready only with the same content.
        const std::uint64_t q = revision_of(*quiesced_intent);
        if (intent.revision < q) return {K::ignored, std::nullopt};
        if (intent.revision == q) {
            if (same_content(quiesced_intent->intent, intent)) return {K::ready, quiesced_intent};
            return {K::conflict, std::nullopt};
        }
    }
    // The newer of the prepared and the committed record; the committed one on a tie.
    std::optional<OverlayWindowIntent> newest;
    if (prepared_intent) newest = prepared_intent->intent;
    // On a tie the committed record wins.
    if (committed_intent && (!newest || committed_intent->revision >= newest->revision)) newest = committed_intent;
    // No prepared or committed record, so nothing has been quiesced yet.
    if (!newest) return {K::not_quiesced, std::nullopt};
    if (intent.revision < newest->revision) return {K::ignored, std::nullopt};
    if (intent.revision > newest->revision) return {K::not_quiesced, std::nullopt};
    // A match with a prepared or committed record still does not count as quiesced.
    if (same_content(*newest, intent)) return {K::not_quiesced, std::nullopt};
    return {K::conflict, std::nullopt};
}

PresentDecision OverlayWindowController::prepare_present(const OverlayWindowIntent& intent) const {
    using K = PresentDecision::Kind;
    // An invisible intent is never presented.
    if (intent.epoch != epoch || epoch == 0 || !intent.visible) return {K::stale, std::nullopt};
    if (quiesced_intent) {
        const std::uint64_t q = revision_of(*quiesced_intent);
        if (intent.revision < q) return {K::stale, std::nullopt};
        if (intent.revision == q) {
            // A quiesced match still needs preparing before it can be presented.
            if (quiesced_intent->intent.visible && same_content(quiesced_intent->intent, intent))
                return {K::not_prepared, std::nullopt};
            return {K::conflict, std::nullopt};
        }
    }
    // The prepared record is checked before the committed one; a match with it is the only path to
    // ready.
    if (prepared_intent) {
        const std::uint64_t p = revision_of(*prepared_intent);
        if (intent.revision < p) return {K::stale, std::nullopt};
        if (intent.revision > p) return {K::not_prepared, std::nullopt};
        if (prepared_intent->intent.visible && same_content(prepared_intent->intent, intent))
            return {K::ready, prepared_intent};
        return {K::conflict, std::nullopt};
    }
    if (committed_intent) {
        if (intent.revision < committed_intent->revision) return {K::stale, std::nullopt};
        if (intent.revision > committed_intent->revision) return {K::not_prepared, std::nullopt};
        // The committed record is compared with full equality rather than same_content.
        if (*committed_intent == intent) return {K::already_presented, std::nullopt};
        return {K::conflict, std::nullopt};
    }
    // No record at all means the intent has not been prepared.
    return {K::not_prepared, std::nullopt};
}

}  // namespace vk::overlay_window
