#pragma once
// An edit session's audio before its source is committed: the pre-roll that
// holds what the microphone captured while the selection was read (at most
// one maximum-length recording), the producer's finalisation that pauses the
// source and drains it into the pre-roll, the discard of a capture that was
// never committed, a control signal met during the replay, and the guarded
// admission of an edit session's live chunk. Also the failure texts of the
// edit source.

#include "audio/chunk_channel.hpp"
#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "error/context_error.hpp"
#include "error/user_facing.hpp"
#include "recording/session/steps.hpp"
#include "selection/capture.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::recording::session {

// Why an edit session's capture ends.
enum class StopCause : std::uint8_t { none, manual_stop, max_duration };

class EditPreRoll {
public:
    explicit EditPreRoll(std::size_t max_samples) : m_max(max_samples) {}

    // rate × seconds, saturating.
    [[nodiscard]] static std::size_t capacity_for(std::uint32_t sample_rate, std::uint64_t max_secs);

    // Keeps the chunk (cut to the room left; dropped when there is none);
    // true when the pre-roll is full afterwards.
    bool push(std::vector<float> chunk);
    // The oldest chunk.
    [[nodiscard]] std::optional<std::vector<float>> pop();
    void clear();

    [[nodiscard]] std::size_t stored_samples() const { return m_stored; }
    [[nodiscard]] std::size_t max_samples() const { return m_max; }
    [[nodiscard]] std::size_t chunk_count() const { return m_chunks.size(); }
    [[nodiscard]] bool empty() const { return m_chunks.empty(); }

private:
    std::deque<std::vector<float>> m_chunks;
    std::size_t m_stored = 0;
    std::size_t m_max;
};

// Pauses the source, pushes every chunk still queued, then the residual in
// pieces of at most 512 samples. The pause's error is returned as it is.
[[nodiscard]] async::Task<Result<void, error::ContextError>> finalize_edit_preroll_producer(
    RecordingAudioInput& input, audio::ChunkReceiver& chunks, EditPreRoll& preroll);

// A capture never committed: only released when its producer was finalised,
// otherwise torn down with the reason.
[[nodiscard]] async::Task<void> discard_uncommitted_edit_capture(PreparedAudioCapture capture, std::string reason,
                                                                 bool producer_finalized);

// A signal taken during the replay. Abort: the session stale, the producer
// finalised, the pre-roll and the pending audio emptied; answers true. Stop:
// the stop cause set when none, the producer finalised; answers false.
[[nodiscard]] async::Task<Result<bool, error::ContextError>> apply_edit_replay_signal(
    SessionRun& run, SessionControlSignal signal, EditPreRoll& preroll, StopCause& stop_cause,
    bool& producer_finalized, RecordingAudioInput& input, audio::ChunkReceiver& chunks);

// One live chunk of an edit session, under the lifecycle lock: handed to the
// audio path only while no abort is queued and the session owns its record
// (stop when a stop was taken); otherwise dropped (invalidated).
[[nodiscard]] async::Task<EditChunkAdmission> commit_edit_audio_chunk_if_owned(SessionRun& run,
                                                                              StreamingSteps& streaming,
                                                                              std::span<const float> samples);

// ---------------------------------------------------------------- edit source failures

inline constexpr std::string_view ASSISTANT_CONTRACT_UNCONFIRMED =
    "Agent did not confirm the assistant contract for this session";

// Cancelled: recording_internal; any other kind: edit_source_unavailable; the
// capture's message as the detail.
[[nodiscard]] error::ReportableError report_edit_source_error(selection::EditSourceCaptureError error);
// Logs the failure with whether the handle is cancelled, and reports it.
[[nodiscard]] error::ReportableError resolve_edit_source_failure(
    std::uint64_t session_id, const selection::EditPreparationCancellation& cancellation,
    selection::EditSourceCaptureError error);
[[nodiscard]] error::ReportableError report_edit_source_internal(std::string technical);
// The session's failure becomes assistant_unavailable with the detail.
void reject_unverified_assistant_transport(CaptureLoopState& capture, std::string technical);

}  // namespace vk::recording::session
