/*
 * Holds an edit session's early audio and handles the control signals met around it. EditPreRoll
 * is a bounded queue of sample chunks, with a running count of stored samples kept beside the
 * deque. The finaliser pauses the input and pours the queued chunks and then the pause's residual
 * into that queue. The replay signal handler and the guarded chunk admission decide, per signal
 * and ownership, whether audio keeps flowing. The reporting helpers map edit-source failures onto
 * user-facing codes.
 */
#include "recording/session/edit_preroll.hpp"

#include "base/async/task.hpp"
#include "base/log/log.hpp"
#include "recording/session/completion.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace vk::recording::session {

using error::ContextError;
using error::ReportableError;
using error::UserFacingErrorCode;

// The product is checked before it is formed. With 16000 Hz and 60 s, 60 is not above max/16000,
// so 960000 is returned. A product that would wrap yields the maximum size instead, and a zero
// rate skips the check and gives 0.
std::size_t EditPreRoll::capacity_for(std::uint32_t sample_rate, std::uint64_t max_secs) {
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    if (sample_rate != 0 && max_secs > most / sample_rate) return most;
    return static_cast<std::size_t>(max_secs) * sample_rate;
}

bool EditPreRoll::push(std::vector<float> chunk) {
    // Room is clamped at zero, so a pre-roll already at or past its cap never underflows.
    const std::size_t room = m_stored < m_max ? m_max - m_stored : 0;
    // Example: cap 1000 with 900 stored takes 100 samples of a 512-sample chunk, leaving 1000
    // stored and returning true.
    const std::size_t take = std::min(chunk.size(), room);
    // Nothing fits, or the chunk is empty: it is dropped and only whether the pre-roll is full is
    // reported.
    if (take == 0) return m_stored >= m_max;
    m_stored += take;
    // Cutting in place keeps the chunk's own storage.
    chunk.resize(take);
    m_chunks.push_back(std::move(chunk));
    return m_stored >= m_max;
}

std::optional<std::vector<float>> EditPreRoll::pop() {
    if (m_chunks.empty()) return std::nullopt;
    std::vector<float> chunk = std::move(m_chunks.front());
    m_chunks.pop_front();
    // The subtraction saturates at zero, so the counter cannot wrap.
    m_stored -= std::min(m_stored, chunk.size());
    return chunk;
}

void EditPreRoll::clear() {
    m_chunks.clear();
    m_stored = 0;
}

async::Task<Result<void, ContextError>> finalize_edit_preroll_producer(RecordingAudioInput& input,
                                                                       audio::ChunkReceiver& chunks,
                                                                       EditPreRoll& preroll) {
    auto pause = input.pause_and_finalize();
    // The pause is awaited first; on error that error is returned and nothing is drained into the
    // pre-roll.
    auto residual = co_await std::move(pause);
    if (!residual) co_return std::unexpected(std::move(residual.error()));
    // Queued chunks are stored before the residual. Push results are ignored, so samples past the
    // cap are dropped.
    while (true) {
        auto next = chunks.try_recv();
        if (!next) break;
        (void)preroll.push(std::vector<float>(next->begin(), next->end()));
    }
    const std::vector<float>& rest = *residual;
    // The residual is cut into CHUNK_SAMPLES pieces with a shorter last one: with 512, a
    // 1200-sample residual gives 512, 512 and 176.
    for (std::size_t at = 0; at < rest.size(); at += audio::CHUNK_SAMPLES) {
        const std::size_t n = std::min(audio::CHUNK_SAMPLES, rest.size() - at);
        (void)preroll.push(std::vector<float>(rest.begin() + static_cast<std::ptrdiff_t>(at),
                                              rest.begin() + static_cast<std::ptrdiff_t>(at + n)));
    }
    co_return Result<void, ContextError>{};
}

async::Task<void> discard_uncommitted_edit_capture(PreparedAudioCapture capture, std::string reason,
                                                   bool producer_finalized) {
    // A finalised producer needs no teardown; the capture is only destroyed with this frame.
    if (producer_finalized) co_return;
    auto abort = PreparedAudioCapture::abort_before_commit(std::move(capture), std::move(reason));
    co_await std::move(abort);
}

async::Task<Result<bool, ContextError>> apply_edit_replay_signal(SessionRun& run, SessionControlSignal signal,
                                                                 EditPreRoll& preroll, StopCause& stop_cause,
                                                                 bool& producer_finalized, RecordingAudioInput& input,
                                                                 audio::ChunkReceiver& chunks) {
    if (signal == SessionControlSignal::abort) {
        // The capture is marked stale even if the finalisation below fails.
        run.capture.session_stale = true;
        if (!producer_finalized) {
            auto finish = finalize_edit_preroll_producer(input, chunks, preroll);
            auto finished = co_await std::move(finish);
            if (!finished) co_return std::unexpected(std::move(finished.error()));
        }
        producer_finalized = true;
        // Cleared after finalisation, so the chunks it just drained are dropped too.
        preroll.clear();
        discard_session_audio_buffers(run.channels.pending, run.capture);
        co_return true;
    }
    // Stop keeps an earlier cause such as max_duration, and the stored pre-roll stays for the
    // replay to send.
    if (stop_cause == StopCause::none) stop_cause = StopCause::manual_stop;
    if (!producer_finalized) {
        auto finish = finalize_edit_preroll_producer(input, chunks, preroll);
        auto finished = co_await std::move(finish);
        if (!finished) co_return std::unexpected(std::move(finished.error()));
        producer_finalized = true;
    }
    co_return false;
}

async::Task<EditChunkAdmission> commit_edit_audio_chunk_if_owned(SessionRun& run, StreamingSteps& streaming,
                                                                std::span<const float> samples) {
    if (!run.state_available()) co_return EditChunkAdmission::invalidated;
    // The shared_ptr copy keeps the mutex alive while its guard is held.
    std::shared_ptr<async::Mutex<>> lifecycle = run.state.recording->lifecycle_lock;
    auto guard = co_await lifecycle->lock();
    // The queued signal is taken under the lock, so a stop is consumed here and reported through
    // the admission.
    const auto signal = take_pending_session_signal(run.control);
    // Ownership is read through the speech session's lock; a missing value counts as not owned.
    const bool owned = run.state.recording
                           .with_lock(&RecordingControl::speech_session,
                                      [&](WsSessionState& r) { return r.is_active_for(run.session_id); })
                           .value_or(false);
    EditChunkAdmission admission = EditChunkAdmission::invalidated;
    // An abort, or a session that no longer owns the record, drops the chunk as invalidated.
    if (signal != SessionControlSignal::abort && owned) {
        streaming.handle_captured_samples(run, samples);
        admission = signal == SessionControlSignal::stop ? EditChunkAdmission::stop : EditChunkAdmission::admitted;
    }
    guard.unlock();
    co_return admission;
}

ReportableError report_edit_source_error(selection::EditSourceCaptureError error) {
    // A cancelled read becomes an internal error; every other kind becomes an unavailable source.
    const auto code = error.kind == selection::EditSourceCaptureErrorKind::Cancelled
                          ? UserFacingErrorCode::recording_internal
                          : UserFacingErrorCode::edit_source_unavailable;
    return ReportableError(code, std::move(error.message));
}

ReportableError resolve_edit_source_failure(std::uint64_t session_id,
                                            const selection::EditPreparationCancellation& cancellation,
                                            selection::EditSourceCaptureError error) {
    // The message is copied first because report_edit_source_error takes the error by value and
    // moves its message out.
    const std::string technical = error.message;
    ReportableError report = report_edit_source_error(std::move(error));
    VK_LOG_INFO("edit_source_failed session={} cancelled={} code={} technical={}", session_id,
                cancellation.is_cancelled(), error::code_debug_name(report.code()), technical);
    return report;
}

ReportableError report_edit_source_internal(std::string technical) {
    return ReportableError(UserFacingErrorCode::recording_internal, std::move(technical));
}

void reject_unverified_assistant_transport(CaptureLoopState& capture, std::string technical) {
    // Any earlier failure on the capture is replaced.
    capture.failure = ReportableError(UserFacingErrorCode::assistant_unavailable, std::move(technical));
}

}  // namespace vk::recording::session
