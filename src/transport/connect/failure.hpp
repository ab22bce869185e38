#pragma once
// How the end of an installed speech connection reaches someone: the failure
// goes to the recording session that was using the connection (kept pending
// in its session record until its consumer listens), or, with no session
// active, the pages hear "websocket-closed" / "websocket-error".

#include "error/user_facing.hpp"
#include "recording/control.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vk::transport {

inline constexpr std::string_view WEBSOCKET_CLOSED_EVENT = "websocket-closed";
inline constexpr std::string_view WEBSOCKET_ERROR_EVENT = "websocket-error";

// How an installed connection ended: a close frame from the peer with its
// code, or a failed send, ping or read.
struct DisconnectClosed {
    std::uint16_t close_code = 0;
};
struct DisconnectError {
    bool should_retry = false;
};
using DisconnectKind = std::variant<DisconnectClosed, DisconnectError>;

struct DisconnectEvent {
    std::string_view name;
    std::string payload;
};
// "websocket-closed" {"close_code","code","message","session_id":null} or
// "websocket-error" {"code","message","session_id":null,"should_retry"}.
[[nodiscard]] DisconnectEvent transport_disconnect_payload(const DisconnectKind& kind);

// What claiming a disconnect for the active session found.
struct NoActiveSession {};
struct ClaimedForSession {
    std::uint64_t session_id = 0;
    // Whether the failure became the session's pending failure.
    bool recorded = false;
};
struct ClaimUndetermined {};
using DisconnectClaim = std::variant<NoActiveSession, ClaimedForSession, ClaimUndetermined>;

// Under the session record's lock: with an active session, a given failure
// becomes its pending failure, and the record's terminal outcome the
// transport failure, only while no terminal outcome was claimed. A poisoned
// record is undetermined.
[[nodiscard]] DisconnectClaim claim_active_disconnect(recording::RecordingControl& control,
                                                      std::optional<error::ReportableError> failure);

// The same claim for one session, by the reader when a message of the
// session cannot be used: true when the record is active for `session_id`, no
// terminal outcome was claimed, and `failure` became its pending failure.
[[nodiscard]] bool claim_session_failure(recording::RecordingControl& control, std::uint64_t session_id,
                                         error::ReportableError failure);

// Hands the pending failure of `session_id` to the consumer listening for
// that session: the record must be active for it with the transport failure
// claimed and a failure pending, and the fatal-error slot must belong to it.
// The failure leaves the record, both locks are released, then it is sent;
// true when the consumer's queue took it (false, and the failure lost with its
// log line, when that queue is closed). Every other case keeps it pending and
// answers false. The recording session calls this too once its consumer
// listens, for a failure that came first.
bool deliver_pending_transport_failure(recording::RecordingControl& control, std::uint64_t session_id);

}  // namespace vk::transport
