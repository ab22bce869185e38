#pragma once
// The speech session record: which recording session owns the speech
// connection right now, with which configuration, through which outgoing
// channel, and which terminal outcome has been claimed for it. Recording and
// transport share it under one mutex of RecordingControl; every method here
// runs on a record the caller has locked, and refuses (false, no change) for
// an inactive record or another session.
//
// It also carries the final-text permit: a one-shot authorisation, valid for
// FINAL_ACTION_PERMIT_TTL, to put one final transcript of one session into
// the focused application.

#include "base/async/channel.hpp"
#include "base/time/clock.hpp"
#include "error/user_facing.hpp"
#include "recording/ws_config.hpp"
#include "transport/protocol_client.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace vk::recording {

// The queue from a session to the speech connection's writer.
using OutgoingSender = async::UnboundedSender<transport::protocol::WsOutMessage>;

enum class FinalActionPermit : std::uint8_t {
    disabled = 0,    // recognition only, or expired
    not_seen = 1,    // armed; no authorising final result yet
    authorized = 2,  // admitted at authorized_at; one delivery may consume it
    consumed = 3,    // a delivery took it; finish_final_action_attempt_locked clears the record
};

// Which terminal road has claimed the session.
enum class TerminalOutcome : std::uint8_t {
    none = 0,
    final_result = 1,
    transport_failure = 2,
    edit_source_failed = 3,
};

// How long an Authorized permit stays deliverable.
inline constexpr std::chrono::seconds FINAL_ACTION_PERMIT_TTL{10};

// The one validity rule of the permit, used by its expiry, the teardown's
// snapshot retention and the text delivery: valid while at most
// FINAL_ACTION_PERMIT_TTL has passed since `authorized_at` (exactly 10 s still
// counts, a nanosecond more does not).
[[nodiscard]] constexpr bool final_action_permit_in_time(time::Instant authorized_at, time::Instant now) {
    return now - authorized_at <= FINAL_ACTION_PERMIT_TTL;
}

struct WsSessionState {
    // Present exactly while a speech session is active.
    std::optional<std::uint64_t> session_id;
    std::optional<WsConfigSnapshot> snapshot;
    // A disconnect the transport claimed before the session could receive it.
    std::optional<error::ReportableError> pending_transport_failure;
    std::optional<time::Instant> authorized_at;
    // The connection's outgoing channel, installed when the session is bound.
    std::optional<OutgoingSender> sender;
    bool final_result_admitted = false;
    FinalActionPermit final_action = FinalActionPermit::disabled;
    TerminalOutcome terminal_outcome = TerminalOutcome::none;

    [[nodiscard]] bool is_active_for(std::uint64_t id) const { return session_id == id; }
    [[nodiscard]] bool is_active() const { return session_id.has_value(); }

    // Back to the inactive record (every field at its initial value).
    void reset() { *this = WsSessionState{}; }

    // Active for `id`, with everything else reset and the permit at `permit`.
    void begin_session(std::uint64_t id, FinalActionPermit permit);

    // The session's edit source could not be obtained: claims the terminal
    // outcome and disarms the permit. Whether it applied.
    bool fail_edit_source(std::uint64_t id);

    // Stores `next` when the record is active for `id`, the edit source has not
    // failed, the snapshot belongs to `id` and its require_injection_target
    // agrees with whether the session holds a permit. A refused snapshot is dropped.
    bool replace_snapshot(std::uint64_t id, WsConfigSnapshot next);

    // Whether a final result may be accepted for `id`; `authorizing` when it is
    // to be delivered through the permit (then the permit becomes Authorized at
    // clock.now()). Even a refused result claims the terminal outcome if it was
    // still unclaimed.
    bool try_admit_final_result(std::uint64_t id, bool authorizing, time::Clock& clock = time::system_clock());

    // No snapshot is ever built with a pending edit context, so there is
    // nothing to commit: always false, nothing changes.
    bool commit_pending_edit_context(std::uint64_t id, const WsConfigSnapshot& next);

    // Whether the permit of `id` is Authorized and still in time at `now`.
    [[nodiscard]] bool holds_valid_permit(std::uint64_t id, time::Instant now) const;

    // The permit expiry: an Authorized permit of `id` whose time has run out
    // (strictly past the TTL) becomes Disabled and drops its time stamp and the
    // snapshot; the record stays active. Whether it applied.
    bool expire_final_action(std::uint64_t id, time::Instant now);
};

}  // namespace vk::recording
