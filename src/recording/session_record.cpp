/*
 * Carries out the speech session record's changes. Each method except begin_session first checks
 * that the record is active for the given id, and refuses with false and no change if it is not. A
 * final result, a failed edit source or an expiry move the permit and the terminal outcome in one
 * step under the caller's lock.
 */
#include "recording/session_record.hpp"

#include <utility>

namespace vk::recording {

void WsSessionState::begin_session(std::uint64_t id, FinalActionPermit permit) {
    // The reset comes first so a previous session's snapshot, sender, pending failure and outcome
    // never carry over.
    reset();
    session_id = id;
    final_action = permit;
}

bool WsSessionState::fail_edit_source(std::uint64_t id) {
    if (!is_active_for(id)) return false;
    // Overrides any outcome already claimed; marking the result admitted makes
    // try_admit_final_result refuse every later result.
    terminal_outcome = TerminalOutcome::edit_source_failed;
    authorized_at.reset();
    final_result_admitted = true;
    final_action = FinalActionPermit::disabled;
    pending_transport_failure.reset();
    // Keeps the snapshot consistent with the disabled permit, matching the agreement rule
    // replace_snapshot enforces.
    if (snapshot) snapshot->require_injection_target = false;
    return true;
}

bool WsSessionState::replace_snapshot(std::uint64_t id, WsConfigSnapshot next) {
    if (!is_active_for(id) || terminal_outcome == TerminalOutcome::edit_source_failed) return false;
    if (next.session_id != id) return false;
    // A disabled permit needs a snapshot with require_injection_target false; not_seen, authorized
    // or consumed need it true.
    if (next.require_injection_target != (final_action != FinalActionPermit::disabled)) return false;
    snapshot = std::move(next);
    return true;
}

bool WsSessionState::try_admit_final_result(std::uint64_t id, bool authorizing, time::Clock& clock) {
    // At most one final result is admitted per session.
    if (!is_active_for(id) || final_result_admitted) return false;
    if (terminal_outcome == TerminalOutcome::transport_failure ||
        terminal_outcome == TerminalOutcome::edit_source_failed) {
        return false;
    }
    // Claimed before the remaining checks: even a refused result closes the
    // door on a later disconnect claim.
    if (terminal_outcome == TerminalOutcome::none) terminal_outcome = TerminalOutcome::final_result;

    // With this session's snapshot, an authorizing result needs a required target and a not_seen
    // permit. A plain result needs either recognition only (no target, disabled) or an armed
    // permit.
    if (snapshot && snapshot->session_id == id) {
        const bool target = snapshot->require_injection_target;
        if (authorizing) {
            if (!target || final_action != FinalActionPermit::not_seen) return false;
            final_action = FinalActionPermit::authorized;
            authorized_at = clock.now();
        } else {
            const bool recognition_only = !target && final_action == FinalActionPermit::disabled;
            const bool armed = target && final_action == FinalActionPermit::not_seen;
            if (!recognition_only && !armed) return false;
        }
    } else if (authorizing || final_action != FinalActionPermit::disabled) {
        return false;
    }
    final_result_admitted = true;
    return true;
}

bool WsSessionState::commit_pending_edit_context(std::uint64_t, const WsConfigSnapshot&) { return false; }

bool WsSessionState::holds_valid_permit(std::uint64_t id, time::Instant now) const {
    return is_active_for(id) && final_action == FinalActionPermit::authorized && authorized_at &&
           final_action_permit_in_time(*authorized_at, now);
}

bool WsSessionState::expire_final_action(std::uint64_t id, time::Instant now) {
    if (!is_active_for(id) || final_action != FinalActionPermit::authorized || !authorized_at) return false;
    // Still in time means no change; a permit authorized at t expires only strictly after t + 10
    // s.
    if (final_action_permit_in_time(*authorized_at, now)) return false;
    final_action = FinalActionPermit::disabled;
    authorized_at.reset();
    snapshot.reset();
    return true;
}

}  // namespace vk::recording
