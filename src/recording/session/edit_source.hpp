#pragma once
// An edit session's source: the selection read on a blocking worker within
// 5 s (cancelled and left behind when it takes longer), the configuration
// the session commits once the source is known (an edit of the selected
// text, or an assistant request when nothing is selected), the events that
// announce it, and the check that the speech service accepts an assistant
// request without a selection on the connection the session will use.

#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"
#include "error/user_facing.hpp"
#include "recording/session/steps.hpp"
#include "recording/ws_config.hpp"
#include "selection/capture.hpp"
#include "transport/control.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vk::async {
class BlockingPool;
}

namespace vk::recording::session {

inline constexpr std::chrono::seconds EDIT_SOURCE_TIMEOUT{5};
// How long the assistant check waits for the speech connection to come up.
inline constexpr std::chrono::seconds ASSISTANT_CONNECT_DEADLINE{5};

inline constexpr std::string_view EDIT_SESSION_STARTED_EVENT = "edit-session-started";
inline constexpr std::string_view ASSISTANT_SESSION_STARTED_EVENT = "assistant-session-started";

namespace edit_text {
inline constexpr std::string_view CAPTURE_TASK_FAILED = "读取编辑原文任务失败: {}";
inline constexpr std::string_view CAPTURE_TIMED_OUT = "读取编辑原文超过 {} 秒，已安全取消 session={}";
inline constexpr std::string_view SOURCE_TASK_FAILED = "编辑原文准备任务异常结束: {}";
inline constexpr std::string_view AUDIO_CLOSED_PENDING = "编辑原文确认前音频通道意外关闭";
inline constexpr std::string_view AUDIO_CLOSED_BINDING = "编辑预录音等待服务连接时音频通道意外关闭";
inline constexpr std::string_view ASSISTANT_RECONNECT_REASON = "assistant_prepare";
inline constexpr std::string_view NO_LEASE = "no speech connection installed for the assistant preparation";
inline constexpr std::string_view CAPABILITY_MISSING = "assistant capability not confirmed";
inline constexpr std::string_view LEASE_REPLACED = "speech connection replaced during the assistant preparation";

inline constexpr std::string_view REASON_ABORTED = "aborted_before_edit_source_commit";
inline constexpr std::string_view REASON_AUDIO_CLOSED = "audio_closed_before_edit_source_commit";
inline constexpr std::string_view REASON_SOURCE_FAILED = "edit_source_failed_before_commit";
inline constexpr std::string_view REASON_ASSISTANT_UNAVAILABLE = "assistant_capability_unavailable";
inline constexpr std::string_view REASON_REPLACED = "edit_generation_replaced_before_commit";
inline constexpr std::string_view REASON_COMMIT_FAILED = "edit_source_commit_failed";

inline constexpr std::string_view DRAIN_MAX_PENDING = "max_duration_during_edit_preparation";
inline constexpr std::string_view DRAIN_MAX_BEFORE_REPLAY = "max_duration_before_edit_preroll_replay";
inline constexpr std::string_view DRAIN_MAX_DURING_REPLAY = "max_duration_during_edit_preroll_replay";
inline constexpr std::string_view DRAIN_FINISH = "finish_during_edit_preparation";
}  // namespace edit_text

// Reads the selection; blocks its thread. The product's is
// selection::capture_edit_selection.
using EditSourceCapture = std::function<selection::CaptureResult<selection::EditSourcePreparation>(
    std::uint64_t session_id, std::shared_ptr<selection::EditPreparationCancellation> cancellation)>;
[[nodiscard]] EditSourceCapture system_edit_source_capture();

using EditSourceOutcome = Result<selection::EditSourcePreparation, error::ReportableError>;

// The capture on `pool`, at most EDIT_SOURCE_TIMEOUT on `clock`. Its error
// goes through resolve_edit_source_failure; a failed job is
// recording_internal. At the time-out the handle is cancelled and the job
// left to end on its own (its result is dropped): edit_source_timeout.
[[nodiscard]] async::Task<EditSourceOutcome> prepare_edit_source(
    async::BlockingPool& pool, time::Clock& clock, EditSourceCapture capture, std::uint64_t session_id,
    std::shared_ptr<selection::EditPreparationCancellation> cancellation);

// The session's configuration once its source is known: an edit of the
// selected text, or (no selection) an assistant request without context.
[[nodiscard]] WsConfigSnapshot build_committed_edit_snapshot(const SessionRun& run,
                                                            const selection::EditSourcePreparation& source);

// {"original_text","selection_metadata","session_id"} and {"session_id"}.
[[nodiscard]] std::string edit_session_started_payload(std::uint64_t session_id,
                                                       const selection::CapturedSource& source);
[[nodiscard]] std::string assistant_session_started_payload(std::uint64_t session_id);

// The assistant handshake of a session without a selection, with
// `run.snapshot` as its "config": a reconnect request when no connection is
// installed, the wait for the connection, "config" and "assistant_prepare"
// on its lease, at most 2 s for the answer. The lease when the answer lists
// the assistant capability and the connection is still the one asked;
// otherwise why not (for the log only).
[[nodiscard]] async::Task<Result<transport::TransportConnectionLease, std::string>>
verify_source_first_assistant_capability(SessionRun& run, StreamingSteps& streaming);

}  // namespace vk::recording::session
