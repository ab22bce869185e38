#pragma once
// The one road by which the recording state changes (with its stale-session
// check, the "recording-state-changed" event and the runtime mirror), the
// Draining entry, the "stt-error" emit, and the final-text permit's life after
// admission: its expiry, the end of a delivery attempt and the done signal the
// transport gives a session.

#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "error/user_facing.hpp"
#include "recording/state.hpp"
#include "state/app_state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::shell {
class App;
}

namespace vk::recording {

// Applies `next`. With `expected_session`, only while that session is the
// active one of the speech session record (false, nothing changed, otherwise).
// The same variant as the stored one is true and changes nothing. An applied
// change is emitted and mirrored to the runtime coordinator (waiting for it).
// Errors: "mutex poisoned: ..." of the state or the record.
[[nodiscard]] Result<bool, std::string> set_recording_state_with_session(const state::AppState& state,
                                                                         shell::App& app, RecordingState next,
                                                                         std::optional<std::uint64_t> expected_session);

// Announces draining to the coordinator, then sets Draining {now in Unix
// seconds, 30} for `session`. Applied, already draining and stale alike succeed.
[[nodiscard]] Result<void, std::string> transition_to_draining(const state::AppState& state, shell::App& app,
                                                               std::optional<std::uint64_t> session,
                                                               std::string_view reason);

// Emits "stt-error" for the session with the code's fixed texts; an emit
// failure is dropped.
void emit_user_facing_stt_error(shell::App& app, std::uint64_t session_id, error::UserFacingErrorCode code);

// Starts the permit's expiry task on the shared runtime and returns at once:
// after FINAL_ACTION_PERMIT_TTL (and again just past the permit's end while it
// is still in time), under the lifecycle lock, an unconsumed Authorized permit
// of the session becomes Disabled and drops its snapshot.
void schedule_final_action_expiry(shell::App& app, std::uint64_t session_id);

// Ends a delivery attempt; the caller holds the lifecycle lock. Only a
// consumed permit of the active session does anything: Idle for the session,
// then the record back to inactive.
void finish_final_action_attempt_locked(const state::AppState& state, shell::App& app, std::uint64_t session_id);

// The transport's word that the session's recognition has ended: its
// fatal-error sender is dropped and one unit goes on its done channel, only
// while the session's senders are the ones in the slots.
[[nodiscard]] async::Task<void> notify_recording_done(shell::App& app, std::string reason, std::uint64_t session_id);

}  // namespace vk::recording
