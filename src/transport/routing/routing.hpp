#pragma once
// Every recording session shares the one speech connection, but only the
// active session may receive results: a result is accepted only for the
// active session while its configuration snapshot belongs to it, and at most
// one terminal response (an error or a final result) per session. The two
// preparation handshakes ("stream_prepare", "assistant_prepare") deliver a
// reply only over the connection generation the request went out on, and only
// for the session that asked.

#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "recording/ws_config.hpp"
#include "transport/control.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::shell {
class App;
}

namespace vk::transport {

inline constexpr std::string_view STT_PARTIAL_EVENT = "stt-partial";
inline constexpr std::string_view STT_DELTA_EVENT = "stt-delta";
inline constexpr std::string_view REALTIME_STATUS_EVENT = "realtime-status";

inline constexpr std::chrono::seconds PREPARATION_DEADLINE{2};

inline constexpr std::string_view CAPABILITY_ASSISTANT_WITHOUT_SELECTION = "assistant_without_selection_v1";
inline constexpr std::string_view CAPABILITY_DEFERRED_ASSISTANT_CONTEXT = "deferred_assistant_context_v1";

inline constexpr std::string_view REALTIME_NO_STATE = "AppState unavailable while preparing realtime session";
inline constexpr std::string_view REALTIME_STALE = "transport generation changed during realtime preparation";
inline constexpr std::string_view REALTIME_CHANNEL_CLOSED = "realtime preparation response channel closed";
inline constexpr std::string_view REALTIME_TIMED_OUT = "realtime preparation timed out";
inline constexpr std::string_view ASSISTANT_NO_STATE = "AppState unavailable while preparing assistant session";
inline constexpr std::string_view ASSISTANT_STALE = "transport generation changed during assistant preparation";
inline constexpr std::string_view ASSISTANT_CHANNEL_CLOSED = "assistant preparation response channel closed";
inline constexpr std::string_view ASSISTANT_TIMED_OUT = "assistant preparation timed out";
inline constexpr std::string_view ENQUEUE_REFUSED = "channel closed";

// ---------------------------------------------------------------- routing

// For events that come many times per session (`event` names it in the log
// lines): the session it belongs to, or none (refused, with a warning) when no
// session with a snapshot of its own is active, the message names another
// session, or a final result was already claimed. A message without a session
// id is bound to the active session.
[[nodiscard]] std::optional<std::uint64_t> resolve_scoped_transport_event_session(
    shell::App& app, std::string_view event, std::optional<std::uint64_t> session_id);
// The same checks for a terminal response, which is refused once any terminal
// outcome was claimed; accepting it claims the session.
[[nodiscard]] std::optional<std::uint64_t> claim_scoped_terminal_response(shell::App& app, std::string_view event,
                                                                          std::optional<std::uint64_t> session_id);

// ---------------------------------------------------------------- preparation replies

// Delivers the reply to the waiter of that generation and session (the slot
// then empties); true when the waiting side took it. A reply without session
// id, for another waiter, or on a poisoned slot is dropped.
bool complete_realtime_preparation_if_owned(shell::App& app, std::uint64_t generation,
                                            std::optional<std::uint64_t> session_id,
                                            RealtimePreparationResult result);
bool complete_assistant_preparation_if_owned(shell::App& app, std::uint64_t generation,
                                             std::optional<std::uint64_t> session_id,
                                             AssistantPreparationResult result);

// Removes the waiter when it is this one (its requester sees the channel closed).
void clear_realtime_preparation_if_owned(shell::App& app, std::uint64_t generation, std::uint64_t session_id);
void clear_assistant_preparation_if_owned(shell::App& app, std::uint64_t generation, std::uint64_t session_id);

// ---------------------------------------------------------------- preparation requests

// Installs the waiter (an earlier one sees its channel closed), enqueues the
// session's configuration text and then the preparation message through the
// lease, and waits for the reply until `deadline` has passed on the
// transport's clock. Errors: the *_NO_STATE, *_STALE, ENQUEUE_REFUSED,
// *_CHANNEL_CLOSED and *_TIMED_OUT texts, or a poisoned slot's lock text.
[[nodiscard]] async::Task<Result<RealtimePreparationResult, std::string>> prepare_realtime_session(
    shell::App& app, TransportConnectionLease lease, std::uint64_t session_id, std::string config_text,
    std::chrono::milliseconds deadline);
[[nodiscard]] async::Task<Result<AssistantPreparationResult, std::string>> prepare_assistant_session(
    shell::App& app, TransportConnectionLease lease, std::uint64_t session_id, std::string config_text,
    std::chrono::milliseconds deadline);

// ---------------------------------------------------------------- deferred context

inline constexpr std::string_view EDIT_CONTEXT_OWNER_CHANGED = "pending edit context owner changed";
inline constexpr std::string_view EDIT_CONTEXT_SEND_FAILED = "发送编辑原文失败: ";
inline constexpr std::string_view EDIT_CONTEXT_COMMIT_REJECTED = "pending edit context commit was rejected";
inline constexpr std::string_view ASSISTANT_CONTEXT_OWNER_CHANGED = "pending assistant owner changed";
inline constexpr std::string_view ASSISTANT_CONTEXT_SEND_FAILED = "发送助手模式提交失败: ";
inline constexpr std::string_view ASSISTANT_CONTEXT_COMMIT_REJECTED = "pending assistant commit was rejected";

// A context that follows a stream already under way, sent through the lease
// with the session record locked: the session must still own the pending
// context, the message is enqueued, then `committed` is committed into the
// record. None when the lease is no longer current (nothing sent); otherwise
// success or the step's error text.
//
// Edit: the session's snapshot still marks its edit context pending;
// "stream_edit_context" with committed's original text and selection; the
// record's commit of the pending edit context.
[[nodiscard]] std::optional<Result<void, std::string>> send_edit_context_and_arm_final_action(
    shell::App& app, const TransportConnectionLease& lease, std::uint64_t session_id,
    const recording::WsConfigSnapshot& committed);
// Assistant: the session's snapshot is an assistant session's;
// "stream_assistant_context"; `committed` replaces the snapshot (refused
// unless it agrees with the session's permit).
[[nodiscard]] std::optional<Result<void, std::string>> send_assistant_context_and_arm_final_action(
    shell::App& app, const TransportConnectionLease& lease, std::uint64_t session_id,
    const recording::WsConfigSnapshot& committed);

}  // namespace vk::transport
