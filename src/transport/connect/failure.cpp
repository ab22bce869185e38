/*
 * Turns the end of a speech connection into either a pending failure on the active recording
 * session's record or a page event. Both claim functions lock the session record and set its
 * terminal outcome to transport_failure, storing the failure as pending, only while no outcome was
 * set. Delivery later takes that pending failure out under both the session and fatal-error locks,
 * then sends it after the scope that holds them has closed.
 */
#include "transport/connect/failure.hpp"

#include "base/json/json.hpp"
#include "base/log/log.hpp"

#include <utility>

namespace vk::transport {

namespace {

using error::UserFacingErrorCode;
using recording::TerminalOutcome;

// Members shared by both disconnect events: the service_unavailable code, its user message, and an
// explicit null session_id.
json::Object disconnect_members() {
    json::Object o;
    o.append("code", json::Value(std::string(error::code_text(UserFacingErrorCode::service_unavailable))));
    o.append("message", json::Value(std::string(error::user_message(UserFacingErrorCode::service_unavailable))));
    o.append("session_id", json::Value(nullptr));
    return o;
}

}  // namespace

DisconnectEvent transport_disconnect_payload(const DisconnectKind& kind) {
    json::Object o = disconnect_members();
    std::string_view name;
    // The variant has two alternatives, so anything that is not DisconnectClosed is
    // DisconnectError and the std::get below cannot throw.
    if (const auto* closed = std::get_if<DisconnectClosed>(&kind)) {
        name = WEBSOCKET_CLOSED_EVENT;
        // The 16-bit close code is widened to an unsigned JSON number; 1000 is written as 1000.
        o.append("close_code", json::Value(static_cast<std::uint64_t>(closed->close_code)));
    } else {
        name = WEBSOCKET_ERROR_EVENT;
        o.append("should_retry", json::Value(std::get<DisconnectError>(kind).should_retry));
    }
    // Sorted keys make append order irrelevant: close_code lands before code, and should_retry
    // after session_id.
    return {name, json::write(json::Value(std::move(o)), {json::Style::compact, json::KeyOrder::sorted})};
}

DisconnectClaim claim_active_disconnect(recording::RecordingControl& control,
                                        std::optional<error::ReportableError> failure) {
    auto record = control.speech_session.lock();
    // A poisoned lock answers undetermined rather than guessing whether a session is active.
    if (!record) return ClaimUndetermined{};
    recording::WsSessionState& s = **record;
    if (!s.session_id) return NoActiveSession{};
    bool recorded = false;
    // The first claim wins. A second failure, or one after another outcome such as a final result,
    // leaves the stored failure untouched and reports recorded as false.
    if (failure && s.terminal_outcome == TerminalOutcome::none) {
        s.pending_transport_failure = std::move(*failure);
        s.terminal_outcome = TerminalOutcome::transport_failure;
        recorded = true;
    }
    return ClaimedForSession{*s.session_id, recorded};
}

bool claim_session_failure(recording::RecordingControl& control, std::uint64_t session_id,
                           error::ReportableError failure) {
    auto record = control.speech_session.lock();
    if (!record) return false;
    recording::WsSessionState& s = **record;
    // Stores nothing when the record is for another session, is inactive, or already has a
    // terminal outcome.
    if (!s.is_active_for(session_id) || s.terminal_outcome != TerminalOutcome::none) return false;
    s.pending_transport_failure = std::move(failure);
    s.terminal_outcome = TerminalOutcome::transport_failure;
    return true;
}

bool deliver_pending_transport_failure(recording::RecordingControl& control, std::uint64_t session_id) {
    std::optional<error::ReportableError> failure;
    std::optional<async::UnboundedSender<error::ReportableError>> consumer;
    {
        auto record = control.speech_session.lock();
        if (!record) return false;
        recording::WsSessionState& s = **record;
        auto slot = control.fatal_error.lock();
        if (!slot) return false;
        const auto& listening = **slot;
        // Every condition must hold; any miss returns before the record changes, so the failure
        // stays pending for a later call.
        if (!listening || listening->first != session_id || !s.is_active_for(session_id) ||
            s.terminal_outcome != TerminalOutcome::transport_failure || !s.pending_transport_failure) {
            return false;
        }
        // Emptying the slot makes a repeated call find nothing pending; the terminal outcome stays
        // transport_failure.
        failure = std::exchange(s.pending_transport_failure, std::nullopt);
        // The sender is kept so the send can happen outside the lock scope.
        consumer = listening->second;
    }
    const std::string_view code = error::code_text(failure->code());
    auto sent = consumer->send(*failure);
    if (sent) {
        VK_LOG_INFO("transport failure 已投递到 session consumer: session={} code={}", session_id, code);
        return true;
    }
    // The failure has already left the record, so this log line is its only trace.
    VK_LOG_INFO("transport fatal consumer 已关闭: session={} code={} detail={}", session_id, code,
                failure->technical_detail());
    return false;
}

}  // namespace vk::transport
