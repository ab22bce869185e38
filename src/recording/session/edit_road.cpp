/*
 * Runs an edit session from its prepared audio source until the pre-roll has been replayed into
 * live streaming. SourceFirstEditRoad starts the selection read on a blocking pool, then
 * wait_for_edit_commit loops over control signals, the read's join, microphone chunks and the
 * duration deadline, buffering audio in the pre-roll until the read answers. settle_source checks
 * assistant capability when nothing is selected and commits under the lifecycle guard, moving the
 * state to Listening or Draining and publishing the session's channels. replay_preroll then waits
 * for the transport bind and feeds the stored chunks to streaming one at a time under the
 * lifecycle lock, binding again when activation drops. The stop cause and the finish and finalised
 * flags carry across these calls, and spawn_prepare_edit_source must run before
 * wait_for_edit_commit.
 */
#include "recording/session/edit_road.hpp"

#include "base/async/runtime.hpp"
#include "base/async/select.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "recording/session/completion.hpp"
#include "recording/session/driver.hpp"
#include "recording/session/edit_preroll.hpp"
#include "recording/session/state_machine.hpp"
#include "runtime/coordinator.hpp"
#include "shell/shell.hpp"
#include "transport/connect/failure.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

namespace vk::recording::session {

namespace {

using error::ContextError;
using error::ReportableError;
using error::UserFacingErrorCode;
using SessionResult = Result<void, ContextError>;
using SourceJoin = Result<EditSourceOutcome, async::TaskError>;

// Both overloads wrap the failure into an EditEnded carrying a failed result.
EditEnded ended_with(ReportableError report) { return EditEnded{fail(ContextError(std::move(report)))}; }
EditEnded ended_with(ContextError error) { return EditEnded{fail(std::move(error))}; }

// A control signal as the waits take it: the next one together with those
// queued behind it; abort wins, a closed or lagged channel is abort.
SessionControlSignal combined_signal(SessionRun& run, const Result<SessionControlSignal, async::BroadcastRecvError>& got) {
    // A closed or lagged channel arrives as an error and is treated as abort.
    if (!got || *got == SessionControlSignal::abort) return SessionControlSignal::abort;
    // A received stop is not final. The signals queued behind it are taken too, so a stop followed
    // by a queued abort yields abort.
    if (take_pending_session_signal(run.control) == SessionControlSignal::abort) return SessionControlSignal::abort;
    return SessionControlSignal::stop;
}

CaptureEnd capture_end_of(StopCause cause) {
    switch (cause) {
        case StopCause::manual_stop:
            return CaptureEnd::stop;
        case StopCause::max_duration:
            return CaptureEnd::max_duration;
        // No recorded cause ends the capture as other.
        case StopCause::none:
            break;
    }
    return CaptureEnd::other;
}

// What one round of a pre-roll wait met.
struct WaitEvent {
    // tick is the kind left when a round produced nothing else; fatal is filled only by the
    // binding wait.
    enum class Kind : std::uint8_t { signal, source, chunk, audio_closed, deadline, fatal, tick };
    // signal defaults to stop and is read only for Kind::signal. Each optional payload is filled
    // only for its own kind.
    explicit WaitEvent(Kind k, SessionControlSignal s = SessionControlSignal::stop) : kind(k), signal(s) {}
    Kind kind;
    SessionControlSignal signal;
    std::optional<SourceJoin> source;
    std::optional<audio::AudioChunk> chunk;
    std::optional<ReportableError> fatal;
};

WaitEvent from_chunk(std::optional<audio::AudioChunk>& received) {
    // An empty receive means the audio channel closed.
    if (!received) return WaitEvent{WaitEvent::Kind::audio_closed};
    WaitEvent e{WaitEvent::Kind::chunk};
    e.chunk = std::move(*received);
    return e;
}

// Its members persist between wait_for_edit_commit and replay_preroll. That is how a stop or
// max-duration decision taken before the commit reaches the replay.
class SourceFirstEditRoad final : public EditRoad {
public:
    SourceFirstEditRoad(std::shared_ptr<StreamingSteps> streaming, EditSourceCapture capture)
        : m_streaming(std::move(streaming)), m_capture(std::move(capture)) {}

    void spawn_prepare_edit_source(const async::Executor& executor, async::BlockingPool* blocking, time::Clock& clock,
                                   std::uint64_t session_id,
                                   std::shared_ptr<selection::EditPreparationCancellation> cancellation) override {
        // The cancellation is stored before spawning, so give_up_source can reach the read from
        // any later path.
        m_cancellation = std::move(cancellation);
        // Without a given pool, the shared runtime's blocking pool runs the read.
        async::BlockingPool& pool = blocking != nullptr ? *blocking : async::shared_runtime().blocking();
        m_task = async::spawn(executor, prepare_edit_source(pool, clock, m_capture, session_id, m_cancellation));
    }

    void cancel_edit_source(SessionRun&) override { give_up_source(); }

    async::Task<EditCommitOutcome> wait_for_edit_commit(SessionRun& run, SourceSelected selected) override;
    async::Task<ReplayOutcome> replay_preroll(SessionRun& run, RecordingAudioInput& input, audio::ChunkReceiver& chunks,
                                              time::Instant deadline) override;

    async::Task<EditChunkAdmission> commit_edit_audio_chunk_if_owned(SessionRun& run, audio::AudioChunk chunk) override {
        auto admit = session::commit_edit_audio_chunk_if_owned(run, *m_streaming, chunk.samples());
        co_return co_await std::move(admit);
    }
    // The tail arrives as a vector and goes through the same guarded admission as a live chunk.
    async::Task<EditChunkAdmission> admit_edit_tail(SessionRun& run, std::vector<float> samples) override {
        auto admit = session::commit_edit_audio_chunk_if_owned(run, *m_streaming, samples);
        co_return co_await std::move(admit);
    }
    bool producer_finalized() const override { return m_producer_finalized; }

private:
    // listening and draining are the states a successful commit moved to. not_committed means the
    // session lost its claim and is dropped without a report.
    enum class Commit : std::uint8_t { listening, draining, not_committed };
    struct CommitFailure {
        ContextError error;
        // A poisoned record or state: the session ends at once, nothing discarded.
        bool at_once = false;
    };
    // ready: binding finished and replay may start. complete: the pre-roll ran out. binding_lost:
    // activation dropped mid-replay, so the outer loop binds again. ended: the session can no
    // longer send.
    enum class ReplayStep : std::uint8_t { ready, complete, binding_lost, ended };

    // The read is given up: its handle cancelled, its task aborted.
    void give_up_source() {
        // Each half runs only when present. After the join m_task is reset, so from then on only
        // the cancellation is touched.
        if (m_cancellation) m_cancellation->cancel();
        if (m_task) m_task->abort();
    }

    async::Task<Result<void, ContextError>> finalize_producer(RecordingAudioInput& input, audio::ChunkReceiver& chunks) {
        // The flag is set only after a successful finalisation, so after a failed attempt the next
        // caller tries again.
        if (m_producer_finalized) co_return Result<void, ContextError>{};
        auto finish = finalize_edit_preroll_producer(input, chunks, m_preroll);
        auto finished = co_await std::move(finish);
        if (!finished) co_return std::unexpected(std::move(finished.error()));
        m_producer_finalized = true;
        co_return Result<void, ContextError>{};
    }

    // The maximum duration reached: capture ends and the state drains.
    async::Task<Result<void, ContextError>> reach_max_duration(SessionRun& run, RecordingAudioInput& input,
                                                               audio::ChunkReceiver& chunks, std::string_view reason,
                                                               bool override_cause) {
        // With override_cause, max_duration replaces an earlier manual_stop; this is used while
        // waiting for the binding. Otherwise an earlier cause stays.
        if (override_cause || m_stop_cause == StopCause::none) m_stop_cause = StopCause::max_duration;
        auto finish = finalize_producer(input, chunks);
        auto finished = co_await std::move(finish);
        // A failed finalisation returns before the state is moved to draining.
        if (!finished) co_return finished;
        VK_LOG_INFO("⏱️ 编辑会话已达到最长录音时长，停止采音 session={} reason={}", run.session_id, reason);
        auto draining = transition_to_draining(run.state, *run.app, run.session_id, reason);
        if (!draining) co_return fail(ContextError(std::move(draining.error())));
        co_return Result<void, ContextError>{};
    }

    // Discards the uncommitted capture with `reason` after giving the read up.
    async::Task<void> discard(PreparedAudioCapture capture, std::string_view reason) {
        // The read is given up and the pre-roll cleared before the capture is torn down. With a
        // finalised producer, the capture is only dropped.
        give_up_source();
        m_preroll.clear();
        auto discarding =
            discard_uncommitted_edit_capture(std::move(capture), std::string(reason), m_producer_finalized);
        co_await std::move(discarding);
    }

    // The steps of the wait for the source: the next event, what it does
    // (the session's end, if it ends it; the source, once it has come), and
    // the commit of the source that came.
    async::Task<WaitEvent> next_pending_event(SessionRun& run, PreparedAudioCapture& capture, time::Instant deadline);
    async::Task<std::optional<EditEnded>> take_pending_event(SessionRun& run, PreparedAudioCapture& capture,
                                                             WaitEvent& event, std::optional<SourceJoin>& source);
    async::Task<EditCommitOutcome> settle_source(SessionRun& run, PreparedAudioCapture& capture, SourceJoin& source);
    async::Task<EditEnded> fail_source(SessionRun& run, PreparedAudioCapture capture, ReportableError report);
    async::Task<Result<Commit, CommitFailure>> commit_source(SessionRun& run,
                                                             const selection::EditSourcePreparation& source);
    async::Task<Result<ReplayStep, ContextError>> prepare_edit_preroll_replay(SessionRun& run,
                                                                              RecordingAudioInput& input,
                                                                              audio::ChunkReceiver& chunks,
                                                                              time::Instant deadline);
    async::Task<Result<ReplayStep, ContextError>> replay_edit_preroll_chunks(SessionRun& run,
                                                                             RecordingAudioInput& input,
                                                                             audio::ChunkReceiver& chunks,
                                                                             time::Instant deadline);
    // The session can no longer send: the producer finalised, the pre-roll
    // and the pending audio emptied.
    async::Task<Result<ReplayStep, ContextError>> end_replay(SessionRun& run, RecordingAudioInput& input,
                                                             audio::ChunkReceiver& chunks) {
        // Finalisation runs first, so the clear below also drops what it drained. The buffers are
        // emptied even when it fails, before the error is returned.
        auto finish = finalize_producer(input, chunks);
        auto finished = co_await std::move(finish);
        m_preroll.clear();
        discard_session_audio_buffers(run.channels.pending, run.capture);
        if (!finished) co_return std::unexpected(std::move(finished.error()));
        co_return ReplayStep::ended;
    }

    std::shared_ptr<StreamingSteps> m_streaming;
    EditSourceCapture m_capture;
    std::shared_ptr<selection::EditPreparationCancellation> m_cancellation;
    // Empty before spawning and after the join has been taken.
    std::optional<async::JoinHandle<EditSourceOutcome>> m_task;
    // Zero capacity until wait_for_edit_commit sizes it from the capture's sample rate.
    EditPreRoll m_preroll{0};
    // Set by a finish requested at selection or a stop taken before the commit; the commit then
    // goes straight to draining.
    bool m_finish_requested = false;
    bool m_producer_finalized = false;
    // Set by settle_source when the commit drained; replay_preroll then finalises the producer
    // before sending anything.
    bool m_commit_finish = false;
    StopCause m_stop_cause = StopCause::none;
};

// ---------------------------------------------------------------- the pending-edit wait and the commit

async::Task<EditCommitOutcome> SourceFirstEditRoad::wait_for_edit_commit(SessionRun& run, SourceSelected selected) {
    time::Clock& clock = run.clock();
    PreparedAudioCapture capture = std::move(selected.capture);
    const std::uint64_t max_secs = run.options.max_recording_duration_secs;
    // Sized for one maximum-length recording: 16000 Hz over 60 s gives 960000 samples.
    m_preroll = EditPreRoll(EditPreRoll::capacity_for(capture.sample_rate, max_secs));
    const time::Instant deadline = capture_deadline(run.started_at, max_secs, clock.now());
    m_finish_requested = selected.finish_requested;
    // A finish requested at selection counts as a manual stop from the start.
    m_stop_cause = m_finish_requested ? StopCause::manual_stop : StopCause::none;
    // Without the read task there is no join to wait for. The capture is discarded and the session
    // ends with an internal error.
    if (!m_task) {
        // Without its read the session cannot learn its source.
        auto discarding = discard(std::move(capture), edit_text::REASON_SOURCE_FAILED);
        co_await std::move(discarding);
        co_return ended_with(report_edit_source_internal("edit source task was not started"));
    }
    // A stop before the wait finalises the producer at once. From then on the wait listens only to
    // control and the read.
    if (m_finish_requested) {
        auto finish = finalize_producer(capture.input, capture.chunks);
        auto finished = co_await std::move(finish);
        if (!finished) {
            // The read is abandoned together with the session.
            give_up_source();
            co_return ended_with(std::move(finished.error()));
        }
    }

    std::optional<SourceJoin> source;
    // Each round either ends the session, fills source, or changes nothing and loops.
    while (!source) {
        auto next = next_pending_event(run, capture, deadline);
        WaitEvent event = co_await std::move(next);
        auto take = take_pending_event(run, capture, event, source);
        std::optional<EditEnded> ended = co_await std::move(take);
        if (ended) co_return std::move(*ended);
    }
    // The join has been consumed, so the handle is dropped before settling.
    m_task.reset();
    auto settle = settle_source(run, capture, *source);
    co_return co_await std::move(settle);
}

async::Task<WaitEvent> SourceFirstEditRoad::next_pending_event(SessionRun& run, PreparedAudioCapture& capture,
                                                               time::Instant deadline) {
    WaitEvent event{WaitEvent::Kind::tick};
    if (!m_producer_finalized) {
        // The biased select polls in order: control, the read's join, audio, then the deadline. An
        // abort therefore wins over a source that completes in the same round.
        auto first = co_await async::select(async::SelectOrder::biased, async::recv(run.control),
                                            async::join(*m_task), async::recv(capture.chunks),
                                            async::until(run.clock(), deadline));
        switch (first.index()) {
            case 0:
                event = WaitEvent{WaitEvent::Kind::signal, combined_signal(run, std::get<0>(first))};
                break;
            case 1:
                event = WaitEvent{WaitEvent::Kind::source};
                event.source = std::move(std::get<1>(first));
                break;
            case 2:
                event = from_chunk(std::get<2>(first));
                break;
            default:
                event = WaitEvent{WaitEvent::Kind::deadline};
                break;
        }
    } else {
        // Once finalised, no chunks arrive and the deadline is no longer watched; only control and
        // the read remain.
        auto first = co_await async::select(async::SelectOrder::biased, async::recv(run.control), async::join(*m_task));
        if (first.index() == 0) {
            event = WaitEvent{WaitEvent::Kind::signal, combined_signal(run, std::get<0>(first))};
        } else {
            event = WaitEvent{WaitEvent::Kind::source};
            event.source = std::move(std::get<1>(first));
        }
    }
    co_return event;
}

async::Task<std::optional<EditEnded>> SourceFirstEditRoad::take_pending_event(SessionRun& run,
                                                                              PreparedAudioCapture& capture,
                                                                              WaitEvent& event,
                                                                              std::optional<SourceJoin>& source) {
    const std::uint64_t id = run.session_id;
    Result<void, ContextError> step;
    switch (event.kind) {
        case WaitEvent::Kind::signal:
            // An abort before commit ends without a report. The capture is discarded, the
            // preparation record is cleared if it is still this session's, and the session is
            // finalised with a successful result.
            if (event.signal == SessionControlSignal::abort) {
                VK_LOG_INFO("⚡ 编辑原文确认前会话已作废 session={}", id);
                auto discarding = discard(std::move(capture), edit_text::REASON_ABORTED);
                co_await std::move(discarding);
                if (run.state_available()) clear_edit_preparation_if_owned(*run.state.recording, id);
                finalize_session(*run.app, id);
                co_return EditEnded{SessionResult{}};
            }
            // A stop does not end the wait. The producer is finalised and the loop keeps waiting,
            // so the recorded audio can still be committed.
            m_finish_requested = true;
            if (m_stop_cause == StopCause::none) m_stop_cause = StopCause::manual_stop;
            VK_LOG_INFO("🛑 编辑原文确认前收到停止，预录音收尾后继续等待原文 session={}", id);
            {
                auto finish = finalize_producer(capture.input, capture.chunks);
                step = co_await std::move(finish);
            }
            break;
        case WaitEvent::Kind::source:
            source = std::move(event.source);
            break;
        case WaitEvent::Kind::chunk:
            // A push that fills the pre-roll counts as reaching the maximum duration. The cause is
            // set only if none was set before.
            if (m_preroll.push(std::vector<float>(event.chunk->begin(), event.chunk->end()))) {
                auto max = reach_max_duration(run, capture.input, capture.chunks, edit_text::DRAIN_MAX_PENDING, false);
                step = co_await std::move(max);
            }
            break;
        case WaitEvent::Kind::audio_closed: {
            VK_LOG_WARN("⚠️ {} session={}", edit_text::AUDIO_CLOSED_PENDING, id);
            // Losing the audio before the commit discards the capture and ends the session with an
            // internal error.
            auto discarding = discard(std::move(capture), edit_text::REASON_AUDIO_CLOSED);
            co_await std::move(discarding);
            co_return ended_with(report_edit_source_internal(std::string(edit_text::AUDIO_CLOSED_PENDING)));
        }
        case WaitEvent::Kind::deadline: {
            auto max = reach_max_duration(run, capture.input, capture.chunks, edit_text::DRAIN_MAX_PENDING, false);
            step = co_await std::move(max);
            break;
        }
        // tick and fatal are never produced by the pending wait.
        default:
            break;
    }
    // step stays a success unless a branch above assigned a failure. A failure gives up the read
    // and ends the session with it.
    if (!step) {
        give_up_source();
        co_return ended_with(std::move(step.error()));
    }
    co_return std::nullopt;
}

async::Task<EditCommitOutcome> SourceFirstEditRoad::settle_source(SessionRun& run, PreparedAudioCapture& capture,
                                                                 SourceJoin& source) {
    shell::App& app = *run.app;
    const std::uint64_t id = run.session_id;
    // The join itself failed, so it is reported as an internal error carrying the join's text.
    if (!source) {
        auto failing = fail_source(run, std::move(capture),
                                   ReportableError(UserFacingErrorCode::recording_internal,
                                                   fmt::format(edit_text::SOURCE_TASK_FAILED, source.error().text)));
        co_return co_await std::move(failing);
    }
    EditSourceOutcome& outcome = *source;
    // The read finished but failed; its own report is used.
    if (!outcome) {
        auto failing = fail_source(run, std::move(capture), std::move(outcome.error()));
        co_return co_await std::move(failing);
    }
    const selection::EditSourcePreparation& preparation = *outcome;
    // The snapshot is built from the preparation before the capability check and the commit.
    run.snapshot = build_committed_edit_snapshot(run, preparation);

    // With nothing selected the session runs in assistant mode, which first needs the service's
    // confirmation. Without it, the capture is discarded and assistant_unavailable is returned.
    if (std::holds_alternative<selection::NoSelection>(preparation)) {
        auto verifying = verify_source_first_assistant_capability(run, *m_streaming);
        auto verified = co_await std::move(verifying);
        if (!verified) {
            VK_LOG_WARN("⚠️ 服务未确认无选区助手能力，本次不写入语音原文 session={} cause={}", id, verified.error());
            auto discarding = discard(std::move(capture), edit_text::REASON_ASSISTANT_UNAVAILABLE);
            co_await std::move(discarding);
            finalize_session(app, id);
            co_return ended_with(ReportableError(UserFacingErrorCode::assistant_unavailable,
                                                 std::string(ASSISTANT_CONTRACT_UNCONFIRMED)));
        }
        run.capture.assistant_authorization_generation = verified->generation;
        VK_LOG_INFO("✅ 无选区助手能力已确认 session={} generation={}", id, verified->generation);
    }

    auto committing = commit_source(run, preparation);
    auto committed = co_await std::move(committing);
    if (!committed) {
        // A failure to start the commit ends the session at once, without discard or
        // finalize_session.
        if (committed.error().at_once) co_return ended_with(std::move(committed.error().error));
        VK_LOG_WARN("⚠️ 编辑原文提交失败 session={}: {}", id, committed.error().error.chain_text());
        auto discarding = discard(std::move(capture), edit_text::REASON_COMMIT_FAILED);
        co_await std::move(discarding);
        finalize_session(app, id);
        co_return ended_with(std::move(committed.error().error));
    }
    // The session lost its claim before the commit. It is discarded and finalised with a
    // successful result, so nothing is reported.
    if (*committed == Commit::not_committed) {
        VK_LOG_INFO("⚡ 编辑原文提交前会话已被替换，静默丢弃 session={}", id);
        auto discarding = discard(std::move(capture), edit_text::REASON_REPLACED);
        co_await std::move(discarding);
        finalize_session(app, id);
        co_return EditEnded{SessionResult{}};
    }
    // Remembered so that replay_preroll finalises the producer before replaying.
    m_commit_finish = *committed == Commit::draining;
    // The input and the chunk receiver move out to the caller for the replay.
    co_return EditCommitted{std::move(capture.input), std::move(capture.chunks), m_commit_finish};
}

async::Task<EditEnded> SourceFirstEditRoad::fail_source(SessionRun& run, PreparedAudioCapture capture,
                                                        ReportableError report) {
    const std::uint64_t id = run.session_id;
    VK_LOG_WARN("⚠️ 编辑原文不可用，结束会话 session={} code={} technical={}", id,
                error::code_debug_name(report.code()), report.technical_detail());
    (void)run.state.recording.with_lock(&RecordingControl::speech_session,
                                        [&](WsSessionState& r) { (void)r.fail_edit_source(id); });
    // The read is abandoned, the server is told to cancel, and both the pre-roll and the pending
    // buffers are emptied before the capture is torn down.
    give_up_source();
    m_streaming->send_cancel_to_server(run.capture.bound_sender, id);
    m_preroll.clear();
    discard_session_audio_buffers(run.channels.pending, run.capture);
    auto discarding = discard(std::move(capture), edit_text::REASON_SOURCE_FAILED);
    co_await std::move(discarding);
    co_return ended_with(std::move(report));
}

async::Task<Result<SourceFirstEditRoad::Commit, SourceFirstEditRoad::CommitFailure>> SourceFirstEditRoad::commit_source(
    SessionRun& run, const selection::EditSourcePreparation& source) {
    shell::App& app = *run.app;
    const std::uint64_t id = run.session_id;
    RecordingControl& control = *run.state.recording;
    // A failure to start the commit is marked at_once, so the session ends without discarding.
    auto started = co_await start_source_commit(run);
    if (!started) co_return fail(CommitFailure{std::move(started.error()), true});
    // Every return below unlocks this guard first. The checks and state changes therefore happen
    // as one step under the lifecycle lock.
    auto& guard = started->guard;
    const std::optional<std::uint64_t> active = started->active;
    const RecordingState& current = started->current;
    // A stop taken here changes nothing: the stop command has drained the state already.
    const auto pending = started->pending;
    const bool was_draining = std::holds_alternative<Draining>(current);
    // The commit is refused when an abort is pending, the read was cancelled, another session is
    // active, or the state is neither PreparingEdit nor Draining.
    if (pending == SessionControlSignal::abort || (m_cancellation && m_cancellation->is_cancelled()) ||
        active != std::optional<std::uint64_t>(id) ||
        !(std::holds_alternative<PreparingEdit>(current) || was_draining)) {
        guard.unlock();
        co_return Commit::not_committed;
    }
    // Draining is chosen when the state already drains or a stop came before the commit. Example:
    // a stop during the wait sets m_finish_requested, so the commit drains.
    const Commit next = was_draining || m_finish_requested ? Commit::draining : Commit::listening;
    clear_edit_preparation_if_owned(control, id);

    // A captured selection means edit mode; any other preparation means assistant mode.
    const auto* selected = std::get_if<selection::CapturedSource>(&source);
    const auto emitted = selected != nullptr
                             ? app.emit(EDIT_SESSION_STARTED_EVENT, edit_session_started_payload(id, *selected))
                             : app.emit(ASSISTANT_SESSION_STARTED_EVENT, assistant_session_started_payload(id));
    // A failed emit is only logged, and the commit proceeds.
    if (!emitted) VK_LOG_WARN("⚠️ 发送编辑会话开始事件失败: {}", emitted.error().text);
    runtime::apply_runtime_event(app, run.state.runtime,
                                 runtime::SessionModeResolved{
                                     id, selected != nullptr ? runtime::RuntimeMode::edit : runtime::RuntimeMode::assistant});

    if (next == Commit::listening) {
        auto listening = set_recording_state_with_session(run.state, app, Listening{}, id);
        if (!listening) {
            guard.unlock();
            co_return fail(CommitFailure{ContextError(std::move(listening.error()))});
        }
        // A false answer is treated as not committed.
        if (!*listening) {
            guard.unlock();
            co_return Commit::not_committed;
        }
    } else {
        auto draining = transition_to_draining(run.state, app, id, edit_text::DRAIN_FINISH);
        if (!draining) {
            guard.unlock();
            co_return fail(CommitFailure{ContextError(std::move(draining.error()))});
        }
    }
    // Channels are published only when the session still owns them; false is treated as not
    // committed.
    auto published = publish_session_channels_if_owned(control, active, id, *run.channels.done_tx,
                                                       *run.channels.fatal_tx);
    if (!published) {
        guard.unlock();
        co_return fail(CommitFailure{ContextError(std::move(published.error()))});
    }
    if (!*published) {
        guard.unlock();
        co_return Commit::not_committed;
    }
    // Only the published clone keeps the failure channel open from now on.
    run.channels.fatal_tx.reset();
    (void)transport::deliver_pending_transport_failure(control, id);
    guard.unlock();
    VK_LOG_INFO("✅ 编辑原文已提交 session={} mode={} state={}", id, selected != nullptr ? "edit" : "assistant",
                next == Commit::listening ? "Listening" : "Draining");
    co_return next;
}

// ---------------------------------------------------------------- the replay

async::Task<ReplayOutcome> SourceFirstEditRoad::replay_preroll(SessionRun& run, RecordingAudioInput& input,
                                                              audio::ChunkReceiver& chunks, time::Instant deadline) {
    // A commit that drained finalises the producer before the replay, so only the stored pre-roll
    // is sent. The cause becomes manual_stop unless one is already set.
    if (m_commit_finish) {
        if (m_stop_cause == StopCause::none) m_stop_cause = StopCause::manual_stop;
        auto finish = finalize_producer(input, chunks);
        auto finished = co_await std::move(finish);
        if (!finished) co_return ReplayEndsSession{std::move(finished.error())};
    }
    const auto started = run.clock().now();
    // Counted before the replay and used only in the log.
    const std::size_t queued = m_preroll.chunk_count();
    // Each round binds when streaming, then sends chunks. binding_lost starts another round, and
    // chunks already popped are not sent again.
    while (true) {
        if (run.streaming()) {
            auto preparing = prepare_edit_preroll_replay(run, input, chunks, deadline);
            auto prepared = co_await std::move(preparing);
            if (!prepared) co_return ReplayEndsSession{std::move(prepared.error())};
            if (*prepared == ReplayStep::ended) co_return ReplayEndsCapture{CaptureEnd::other};
        }
        auto replaying = replay_edit_preroll_chunks(run, input, chunks, deadline);
        auto replayed = co_await std::move(replaying);
        if (!replayed) co_return ReplayEndsSession{std::move(replayed.error())};
        if (*replayed == ReplayStep::ended) co_return ReplayEndsCapture{CaptureEnd::other};
        if (*replayed == ReplayStep::complete) break;
        VK_LOG_INFO("🔁 编辑预录音回放中连接已更换，重新绑定后继续 session={}", run.session_id);
    }
    VK_LOG_INFO("✅ 编辑预录音已回放 {} 个音频块 ({:.3}ms) session={}", queued,
                std::chrono::duration<double, std::milli>(run.clock().now() - started).count(), run.session_id);
    // A finalised producer means no live capture follows. The capture ends with its stop cause,
    // and none maps to other.
    if (m_producer_finalized) co_return ReplayEndsCapture{capture_end_of(m_stop_cause)};
    co_return ReplayToCapture{};
}

async::Task<Result<SourceFirstEditRoad::ReplayStep, ContextError>> SourceFirstEditRoad::prepare_edit_preroll_replay(
    SessionRun& run, RecordingAudioInput& input, audio::ChunkReceiver& chunks, time::Instant deadline) {
    time::Clock& clock = run.clock();
    CaptureLoopState& c = run.capture;
    // The tick wakes the loop regularly, so binding is retried even when no event arrives; missed
    // ticks are delayed rather than bunched.
    async::Interval tick(clock, CAPTURE_TICK, async::MissedTick::delay);
    while (true) {
        {
            // The transport bind is handled first in every round, before activation is checked.
            auto bind = m_streaming->handle_transport_bind(run);
            co_await std::move(bind);
        }
        // The wait ends once the session is activated, failed, or stale.
        if (c.activated || c.failure || c.session_stale) break;

        WaitEvent event{WaitEvent::Kind::tick};
        // While the producer runs, chunks and the deadline are watched too. After finalisation
        // only control, fatal errors and the tick are watched.
        if (!m_producer_finalized) {
            auto first = co_await async::select(async::SelectOrder::biased, async::recv(run.control),
                                                async::recv_some(run.channels.fatal_rx), async::recv(chunks),
                                                async::until(clock, deadline), async::tick(tick));
            switch (first.index()) {
                case 0:
                    event = WaitEvent{WaitEvent::Kind::signal, combined_signal(run, std::get<0>(first))};
                    break;
                case 1:
                    event = WaitEvent{WaitEvent::Kind::fatal};
                    event.fatal = std::move(std::get<1>(first));
                    break;
                case 2:
                    event = from_chunk(std::get<2>(first));
                    break;
                case 3:
                    event = WaitEvent{WaitEvent::Kind::deadline};
                    break;
                // A tick leaves the event as tick, so nothing happens and the loop binds again.
                default:
                    break;
            }
        } else {
            auto first = co_await async::select(async::SelectOrder::biased, async::recv(run.control),
                                                async::recv_some(run.channels.fatal_rx), async::tick(tick));
            if (first.index() == 0) {
                event = WaitEvent{WaitEvent::Kind::signal, combined_signal(run, std::get<0>(first))};
            } else if (first.index() == 1) {
                event = WaitEvent{WaitEvent::Kind::fatal};
                event.fatal = std::move(std::get<1>(first));
            }
        }

        Result<void, ContextError> step;
        switch (event.kind) {
            case WaitEvent::Kind::signal:
                // Any signal sets manual_stop if there is no cause yet. An abort also marks the
                // session stale and drops the pre-roll before finalising.
                if (m_stop_cause == StopCause::none) m_stop_cause = StopCause::manual_stop;
                if (event.signal == SessionControlSignal::abort) {
                    c.session_stale = true;
                    m_preroll.clear();
                }
                {
                    auto finish = finalize_producer(input, chunks);
                    step = co_await std::move(finish);
                }
                break;
            case WaitEvent::Kind::fatal: {
                VK_LOG_ERROR("❌ 编辑预录音等待服务连接时收到致命连接错误: code={}, technical={}",
                             error::code_debug_name(event.fatal->code()), event.fatal->technical_detail());
                // The error is kept both as the pending fatal error and as the capture's failure.
                // The pre-roll is dropped because nothing will be replayed.
                c.pending_fatal_error = *event.fatal;
                c.failure = std::move(*event.fatal);
                if (m_stop_cause == StopCause::none) m_stop_cause = StopCause::manual_stop;
                m_preroll.clear();
                auto finish = finalize_producer(input, chunks);
                step = co_await std::move(finish);
                break;
            }
            case WaitEvent::Kind::chunk:
                if (m_preroll.push(std::vector<float>(event.chunk->begin(), event.chunk->end()))) {
                    // override_cause is true here, so filling the cap before the replay records
                    // max_duration even after a manual stop.
                    auto max = reach_max_duration(run, input, chunks, edit_text::DRAIN_MAX_BEFORE_REPLAY, true);
                    step = co_await std::move(max);
                }
                break;
            case WaitEvent::Kind::audio_closed:
                // Losing the audio while binding ends the session with an internal error.
                co_return fail(ContextError(report_edit_source_internal(std::string(edit_text::AUDIO_CLOSED_BINDING))));
            case WaitEvent::Kind::deadline: {
                auto max = reach_max_duration(run, input, chunks, edit_text::DRAIN_MAX_BEFORE_REPLAY, true);
                step = co_await std::move(max);
                break;
            }
            default:
                break;
        }
        if (!step) co_return std::unexpected(std::move(step.error()));
        // Failure or staleness ends the wait; activation is checked again after the next bind.
        if (c.failure || c.session_stale) break;
    }

    // A signal queued during the bind is applied before the replay starts: abort drops the
    // pre-roll, stop only records the cause.
    if (const auto pending = take_pending_session_signal(run.control)) {
        if (*pending == SessionControlSignal::abort) {
            c.session_stale = true;
            m_preroll.clear();
        } else if (m_stop_cause == StopCause::none) {
            m_stop_cause = StopCause::manual_stop;
        }
        auto finish = finalize_producer(input, chunks);
        auto finished = co_await std::move(finish);
        if (!finished) co_return std::unexpected(std::move(finished.error()));
    }
    if (c.session_stale || c.failure) {
        // The pre-roll is cleared before and after finalisation, so neither stored nor drained
        // audio is replayed, and the step reports ended.
        m_preroll.clear();
        auto finish = finalize_producer(input, chunks);
        auto finished = co_await std::move(finish);
        // What the finalisation drained is dropped as well.
        m_preroll.clear();
        if (!finished) co_return std::unexpected(std::move(finished.error()));
        VK_LOG_INFO("⏭️ 编辑会话已作废或失败，跳过预录音回放 session={}", run.session_id);
        co_return ReplayStep::ended;
    }
    co_return ReplayStep::ready;
}

async::Task<Result<SourceFirstEditRoad::ReplayStep, ContextError>> SourceFirstEditRoad::replay_edit_preroll_chunks(
    SessionRun& run, RecordingAudioInput& input, audio::ChunkReceiver& chunks, time::Instant deadline) {
    CaptureLoopState& c = run.capture;
    // The shared_ptr copy keeps the mutex alive across the loop.
    std::shared_ptr<async::Mutex<>> lifecycle = run.state.recording->lifecycle_lock;
    while (true) {
        // The lock is taken per chunk, so other lifecycle work can run between chunks.
        auto guard = co_await lifecycle->lock();
        if (const auto signal = take_pending_session_signal(run.control)) {
            // The lock is released before the signal is applied, because applying it may await the
            // producer's finalisation. An abort ends the replay; a stop continues with the stored
            // chunks.
            guard.unlock();
            auto applying =
                apply_edit_replay_signal(run, *signal, m_preroll, m_stop_cause, m_producer_finalized, input, chunks);
            auto applied = co_await std::move(applying);
            if (!applied) co_return std::unexpected(std::move(applied.error()));
            if (*applied) co_return ReplayStep::ended;
        } else {
            const bool owned = run.state.recording
                                   .with_lock(&RecordingControl::speech_session,
                                              [&](WsSessionState& r) { return r.is_active_for(run.session_id); })
                                   .value_or(false);
            // Another session owns the record, so this one is marked stale and the replay ends.
            if (!owned) {
                guard.unlock();
                VK_LOG_INFO("⚡ 编辑预录音回放时会话已被替换 session={}", run.session_id);
                c.session_stale = true;
                auto ending = end_replay(run, input, chunks);
                co_return co_await std::move(ending);
            }
            std::optional<std::vector<float>> chunk = m_preroll.pop();
            // No chunk is left, so the replay is complete.
            if (!chunk) {
                guard.unlock();
                co_return ReplayStep::complete;
            }
            // The chunk counter saturates at its maximum instead of wrapping.
            if (c.chunk_count != std::numeric_limits<std::uint64_t>::max()) ++c.chunk_count;
            m_streaming->handle_captured_samples(run, *chunk);
            guard.unlock();
            // If streaming lost activation while sending, control returns to the outer loop to
            // bind again before the next chunk.
            if (run.streaming() && !c.activated) co_return ReplayStep::binding_lost;
        }

        // Signals are checked again after each chunk, this time without the lock.
        if (const auto signal = take_pending_session_signal(run.control)) {
            auto applying =
                apply_edit_replay_signal(run, *signal, m_preroll, m_stop_cause, m_producer_finalized, input, chunks);
            auto applied = co_await std::move(applying);
            if (!applied) co_return std::unexpected(std::move(applied.error()));
            if (*applied) co_return ReplayStep::ended;
        }
        // Reaching the deadline mid-replay finalises the producer once. Override is false, so a
        // manual stop stays the cause.
        if (!m_producer_finalized && run.clock().now() >= deadline) {
            auto max = reach_max_duration(run, input, chunks, edit_text::DRAIN_MAX_DURING_REPLAY, false);
            auto reached = co_await std::move(max);
            if (!reached) co_return std::unexpected(std::move(reached.error()));
        }
        // A fatal connection error records the failure and ends the replay.
        if (auto fatal = run.channels.fatal_rx.try_recv()) {
            VK_LOG_ERROR("❌ 编辑预录音回放时收到致命连接错误: code={}, technical={}",
                         error::code_debug_name(fatal->code()), fatal->technical_detail());
            c.pending_fatal_error = *fatal;
            c.failure = std::move(*fatal);
            auto ending = end_replay(run, input, chunks);
            co_return co_await std::move(ending);
        }
        // Without the shared state, the session counts as stale and the replay ends.
        if (!run.state_available()) {
            c.session_stale = true;
            auto ending = end_replay(run, input, chunks);
            co_return co_await std::move(ending);
        }
    }
}

}  // namespace

// Always builds the source-first road.
std::unique_ptr<EditRoad> make_edit_road(std::shared_ptr<StreamingSteps> streaming, EditSourceCapture capture) {
    return std::make_unique<SourceFirstEditRoad>(std::move(streaming), std::move(capture));
}

}  // namespace vk::recording::session
