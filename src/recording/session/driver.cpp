/*
 * Drives one recording session from picking the microphone to the end of recognition.
 * run_recording_session builds a SessionRun that every step shares by reference, carrying the
 * channels, the control receiver and the capture counters. It then commits the chosen source,
 * either through the edit road or under the lifecycle lock in commit_source. Capture runs through
 * the edit pre-roll replay, an immediate finish or run_capture_loop. After that,
 * finalize_audio_capture drains what is still in flight, the remaining audio goes to the streaming
 * steps, and the recognition outcome is awaited. SessionFinalizer tears the session down on any
 * normal return unless a step dismisses it.
 */
#include "recording/session/driver.hpp"

#include "base/async/select.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "error/report.hpp"
#include "recording/session/completion.hpp"
#include "recording/session/state_machine.hpp"
#include "shell/shell.hpp"
#include "transport/connect/failure.hpp"

#include <fmt/format.h>

#include <limits>
#include <random>
#include <string>
#include <utility>

namespace vk::recording::session {

using error::ContextError;
using SessionResult = Result<void, ContextError>;

// Both are required: a non-null app and an AppState registered in it.
bool SessionRun::state_available() const { return app != nullptr && app->state<state::AppState>() != nullptr; }

// room is how many whole seconds fit between base and the largest Instant. A max_secs that does
// not fit returns `now`, so base plus the limit is never computed. With ample room and max_secs
// 60, the deadline is base + 60 s.
time::Instant capture_deadline(time::Instant base, std::uint64_t max_secs, time::Instant now) {
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(time::Instant::max() - base).count();
    if (room < 0 || max_secs > static_cast<std::uint64_t>(room)) return now;
    return base + std::chrono::seconds(static_cast<std::int64_t>(max_secs));
}

namespace {

std::string_view end_text(CaptureEnd reason) {
    // CaptureEnd::other and any unlisted value fall through to the generic text.
    switch (reason) {
        case CaptureEnd::stop:
            return "用户手动停止";
        case CaptureEnd::max_duration:
            return "达到最长录音时长自动停止";
        case CaptureEnd::other:
            break;
    }
    return "录音会话结束";
}

std::string elapsed_text(time::Duration d) {
    // Milliseconds as a double, written with three significant digits, so 12.3456 ms becomes
    // "12.3ms".
    return fmt::format("{:.3}ms", std::chrono::duration<double, std::milli>(d).count());
}

// Whether the session's chunks go through the guarded edit admission.
bool admits_edit_chunks(const SessionRun& run, const EditRoad* edit) {
    // This is false while the run has no snapshot yet, even when an edit road exists.
    return edit != nullptr && run.snapshot && run.snapshot->edit_mode;
}

void count_chunk(SessionRun& run, std::size_t samples) {
    CaptureLoopState& c = run.capture;
    // The count is incremented before the tests, so the first progress line comes at chunk 50 and
    // the seconds line at chunk 100.
    ++c.chunk_count;
    if (c.chunk_count % 50 == 0) {
        VK_LOG_INFO("📊 已接收 {} 个音频块 (本块 {} 样本)", c.chunk_count, samples);
    }
    if (c.chunk_count % 100 == 0) {
        const float seconds = static_cast<float>(c.total_samples) / static_cast<float>(SESSION_SAMPLE_RATE);
        VK_LOG_INFO("⏱️ 已录制 {:.1} 秒 ({} 样本)", seconds, c.total_samples);
    }
}

// The read of a pending edit's selection given up: cancelled with its task
// aborted, the edit-preparation slot emptied when it is still the session's.
void cancel_pending_edit(SessionRun& run, EditRoad* edit,
                         const std::shared_ptr<selection::EditPreparationCancellation>& cancellation) {
    // A missing cancellation means no edit preparation is pending, so there is nothing to give up.
    if (!cancellation) return;
    if (edit != nullptr) {
        // With a road, the road cancels its own source; without one, only the cancellation token
        // is triggered.
        edit->cancel_edit_source(run);
    } else {
        cancellation->cancel();
    }
    // The slot is cleared only when the state still exists and the slot's owner is this session
    // id.
    if (run.state_available()) clear_edit_preparation_if_owned(*run.state.recording, run.session_id);
}

}  // namespace

// The lock guard is returned to the caller, so the commit decision and the state writes that
// follow happen without other start, stop or reset commands interleaving.
async::Task<Result<SourceCommitStart, ContextError>> start_source_commit(SessionRun& run) {
    std::shared_ptr<async::Mutex<>> lifecycle = run.state.recording->lifecycle_lock;
    auto guard = co_await lifecycle->lock_owned();
    auto active =
        run.state.recording.with_lock(&RecordingControl::speech_session, [](WsSessionState& r) { return r.session_id; });
    if (!active) {
        // The lock is released before a poisoned read is reported, so a failing commit does not
        // leave it held.
        guard.unlock();
        co_return fail(ContextError(poisoned_text(active.error())));
    }
    auto current = run.state.recording.with_lock(&RecordingControl::state, [](RecordingState& s) { return s; });
    if (!current) {
        guard.unlock();
        co_return fail(ContextError(poisoned_text(current.error())));
    }
    // A stop or abort sent while the source was being prepared is consumed here and passed into
    // the commit decision.
    const auto pending = take_pending_session_signal(run.control);
    co_return SourceCommitStart{std::move(guard), *active, std::move(*current), pending};
}

namespace {

// finish is true when a stop arrived before or during the commit, so capture ends without entering
// the loop.
struct Committed {
    RecordingAudioInput input;
    audio::ChunkReceiver chunks;
    bool finish = false;
};

// The source commit under the lifecycle lock. Answers the committed source,
// or how the session ends (success when it was given up, the error when the
// commit failed); `finalize` says whether the session is torn down first.
struct CommitEnd {
    SessionResult result;
    // When false, the finalizer is dismissed; this is used only when the lifecycle state could not
    // be read.
    bool finalize = true;
};
using CommitOutcome = std::variant<Committed, CommitEnd>;

async::Task<CommitOutcome> commit_source(SessionRun& run, SourceSelected selected) {
    shell::App& app = *run.app;
    const std::uint64_t id = run.session_id;
    RecordingControl& control = *run.state.recording;
    auto started = co_await start_source_commit(run);
    // A failed lock read ends the session without teardown.
    if (!started) co_return CommitEnd{fail(std::move(started.error())), false};
    auto& guard = started->guard;
    const std::optional<std::uint64_t> active = started->active;
    const RecordingState& current = started->current;
    CaptureCommitDecision decision =
        decide_prepared_capture_commit(active, id, current, selected.finish_requested, started->pending);

    std::optional<std::string> failure;
    if (decision == CaptureCommitDecision::commit) {
        // The write is skipped when the recording state now belongs to another session; false then
        // turns the decision into abort.
        auto listening = set_recording_state_with_session(run.state, app, Listening{}, id);
        if (!listening) {
            failure = listening.error();
        } else if (!*listening) {
            decision = CaptureCommitDecision::abort;
        }
    } else if (decision == CaptureCommitDecision::commit_and_finish && std::holds_alternative<Ready>(current)) {
        auto draining = transition_to_draining(run.state, app, id, driver_text::DRAIN_FINISH_DURING_SELECTION);
        if (!draining) failure = draining.error();
    }
    // Publishing is attempted only when both earlier steps succeeded and the decision is still to
    // go on.
    if (!failure && decision != CaptureCommitDecision::abort) {
        auto published =
            publish_session_channels_if_owned(control, active, id, *run.channels.done_tx, *run.channels.fatal_tx);
        if (!published) {
            failure = published.error();
        } else if (!*published) {
            decision = CaptureCommitDecision::abort;
        } else {
            // Only the published clone keeps the failure channel open from now on.
            run.channels.fatal_tx.reset();
            (void)transport::deliver_pending_transport_failure(control, id);
        }
    }
    // The lock is released before the prepared capture is aborted, so that await happens outside
    // it.
    guard.unlock();

    if (failure) {
        auto abort = PreparedAudioCapture::abort_before_commit(std::move(selected.capture),
                                                               std::string(driver_text::REASON_COMMIT_FAILED));
        co_await std::move(abort);
        // A commit failure keeps finalize at its default, so the session is torn down and the
        // error returned.
        co_return CommitEnd{fail(ContextError(std::move(*failure)))};
    }
    if (decision == CaptureCommitDecision::abort) {
        auto abort = PreparedAudioCapture::abort_before_commit(std::move(selected.capture),
                                                               std::string(driver_text::REASON_ABORTED));
        co_await std::move(abort);
        co_return CommitEnd{SessionResult{}};
    }
    co_return Committed{std::move(selected.capture.input), std::move(selected.capture.chunks),
                        decision == CaptureCommitDecision::commit_and_finish};
}

// One block of the capture's tail: the audio path, or an edit session's
// guarded admission (a stale edit session discards it).
async::Task<void> hand_on_tail(SessionRun& run, StreamingSteps& streaming, EditRoad* edit, std::span<const float> block,
                               std::vector<float>* owned, std::string_view stale_line) {
    // Voice sessions, and edit sessions without a snapshot in edit mode, send the block straight
    // to the streaming steps.
    if (!admits_edit_chunks(run, edit)) {
        streaming.handle_captured_samples(run, block);
        co_return;
    }
    if (run.capture.session_stale) {
        VK_LOG_INFO("{}{}", stale_line, run.session_id);
        discard_session_audio_buffers(run.channels.pending, run.capture);
        co_return;
    }
    EditChunkAdmission admission = EditChunkAdmission::admitted;
    // The callback residual is moved into admit_edit_tail; channel chunks are copied into an
    // AudioChunk.
    if (owned != nullptr) {
        auto admit = edit->admit_edit_tail(run, std::move(*owned));
        admission = co_await std::move(admit);
    } else {
        auto admit = edit->commit_edit_audio_chunk_if_owned(run, audio::AudioChunk(block));
        admission = co_await std::move(admit);
    }
    // After an invalidation every later tail block takes the stale branch above.
    if (admission == EditChunkAdmission::invalidated) {
        run.capture.session_stale = true;
        discard_session_audio_buffers(run.channels.pending, run.capture);
    }
}

// Pauses the source and hands on every sample still in flight: the chunks
// queued in the channel, then the residual the source returns.
async::Task<void> finalize_audio_capture(SessionRun& run, StreamingSteps& streaming, EditRoad* edit,
                                         RecordingAudioInput& input, audio::ChunkReceiver& chunks, CaptureEnd reason) {
    // When the edit producer already finalized, there is nothing to pause or drain.
    if (edit != nullptr && edit->producer_finalized()) {
        VK_LOG_INFO("✅ 编辑预录音 producer 已完成收尾，跳过重复停止");
        co_return;
    }
    CaptureLoopState& c = run.capture;
    VK_LOG_INFO("🛑 {} - 完成采音 pipeline 后再退出", end_text(reason));
    // Streaming sessions count total_samples; others count the buffered samples.
    VK_LOG_INFO("🔍 停止前状态: chunk_count={}, audio_samples={} 样本, speech_started_sent={}", c.chunk_count,
                run.streaming() ? c.total_samples : static_cast<std::uint64_t>(c.buffered_samples.size()),
                c.speech_started_sent);

    std::vector<float> residual;
    {
        auto pause = input.pause_and_finalize();
        auto paused = co_await std::move(pause);
        // A failed pause is kept as the pending fatal error only when none is recorded yet, so the
        // first fatal error wins.
        if (paused) {
            residual = std::move(*paused);
        } else {
            const std::string text = fmt::format("录音音源收尾失败: {}", paused.error().text());
            VK_LOG_ERROR("❌ {}", text);
            if (!c.pending_fatal_error) c.pending_fatal_error = error::report_recording_error(ContextError(text));
        }
    }
    const bool edit_chunks = admits_edit_chunks(run, edit);
    // A stale edit session drops its buffers before the tail is drained, so none of the tail is
    // admitted.
    if (edit_chunks && c.session_stale) discard_session_audio_buffers(run.channels.pending, c);

    std::size_t drained_chunks = 0;
    std::size_t drained_samples = 0;
    while (true) {
        // try_recv does not wait; the loop stops at the first empty or closed read. Zero-length
        // chunks are skipped and not counted.
        auto next = chunks.try_recv();
        if (!next) break;
        if (next->empty()) continue;
        ++drained_chunks;
        drained_samples += next->size();
        auto hand = hand_on_tail(run, streaming, edit, next->samples(), nullptr, "⚡ 编辑会话在通道尾音准入前已作废 session=");
        co_await std::move(hand);
    }
    VK_LOG_INFO("🔄 从通道中清空了 {} 个剩余音频块 ({} 样本)", drained_chunks, drained_samples);

    if (!residual.empty()) {
        const std::span<const float> block(residual);
        // The residual is handed over as owned only on the edit path; the audio path reads it
        // through the span.
        auto hand = hand_on_tail(run, streaming, edit, block, edit_chunks ? &residual : nullptr,
                                 "⚡ 编辑会话在回调尾音准入前已作废 session=");
        co_await std::move(hand);
    }
    const std::uint64_t total =
        run.streaming() ? c.total_samples : static_cast<std::uint64_t>(c.buffered_samples.size());
    VK_LOG_INFO("📊 最终采样: {} 样本 ({:.2} 秒)", total,
                static_cast<float>(total) / static_cast<float>(SESSION_SAMPLE_RATE));
}

}  // namespace

// The select arms are checked in an order drawn from run.random. The loop returns why capture
// ended: fatal error, closed channel or abort give other, a stop gives stop, and the deadline
// gives max_duration.
async::Task<CaptureEnd> run_capture_loop(SessionRun& run, StreamingSteps& streaming, EditRoad* edit,
                                         audio::ChunkReceiver& chunks, time::Instant deadline) {
    time::Clock& clock = run.clock();
    // Missed ticks are delayed rather than fired in a burst.
    async::Interval tick(clock, CAPTURE_TICK, async::MissedTick::delay);
    const bool edit_chunks = admits_edit_chunks(run, edit);
    CaptureLoopState& c = run.capture;
    while (true) {
        auto first = co_await async::select(run.random, async::recv_some(run.channels.fatal_rx), async::recv(chunks),
                                            async::recv(run.control), async::until(clock, deadline),
                                            async::tick(tick));
        switch (first.index()) {
            case 0: {
                error::ReportableError& fatal = std::get<0>(first);
                VK_LOG_ERROR("❌ 录音会话收到致命连接错误，停止采音: code={}, technical={}",
                             error::code_debug_name(fatal.code()), fatal.technical_detail());
                // The error is kept on the capture record for the steps after capture.
                c.pending_fatal_error = std::move(fatal);
                co_return CaptureEnd::other;
            }
            case 1: {
                auto& received = std::get<1>(first);
                if (!received) {
                    VK_LOG_INFO("Audio channel closed");
                    co_return CaptureEnd::other;
                }
                const audio::AudioChunk& chunk = *received;
                if (edit_chunks) {
                    auto admit = edit->commit_edit_audio_chunk_if_owned(run, chunk);
                    const EditChunkAdmission admission = co_await std::move(admit);
                    // An invalidated edit session discards its audio and ends capture at once,
                    // before the chunk is counted.
                    if (admission == EditChunkAdmission::invalidated) {
                        VK_LOG_INFO("⚡ 编辑会话在音频块准入前已作废 session={}", run.session_id);
                        c.session_stale = true;
                        discard_session_audio_buffers(run.channels.pending, c);
                        co_return CaptureEnd::other;
                    }
                    count_chunk(run, chunk.size());
                    // A stop admission still counts the chunk and then ends capture as a user
                    // stop.
                    if (admission == EditChunkAdmission::stop) co_return CaptureEnd::stop;
                } else {
                    streaming.handle_captured_samples(run, chunk.samples());
                    count_chunk(run, chunk.size());
                }
                break;
            }
            case 2: {
                auto& received = std::get<2>(first);
                // A closed channel or abort marks the session stale. After a stop, the next queued
                // signal is checked, so an abort queued behind it still wins.
                bool abort = !received || *received == SessionControlSignal::abort;
                if (!abort) abort = take_pending_session_signal(run.control) == SessionControlSignal::abort;
                if (abort) {
                    VK_LOG_INFO("⚡ 录音会话已作废，停止并丢弃旧音频 session={}", run.session_id);
                    c.session_stale = true;
                    co_return CaptureEnd::other;
                }
                co_return CaptureEnd::stop;
            }
            case 3: {
                VK_LOG_INFO("⏱️ 已达到本次录音的最长时长，自动停止并识别已录内容");
                // The Draining transition failing is only logged; capture still ends with
                // max_duration.
                if (run.state_available()) {
                    auto draining =
                        transition_to_draining(run.state, *run.app, run.session_id, driver_text::DRAIN_MAX_DURATION);
                    if (!draining) VK_LOG_WARN("⚠️ 自动停止进入 Draining 失败: {}", draining.error());
                }
                co_return CaptureEnd::max_duration;
            }
            default: {
                (void)streaming.refresh_transport_binding(run);
                if (!c.bound_sender) {
                    auto bind = streaming.handle_transport_bind(run);
                    co_await std::move(bind);
                }
                if (c.session_stale || c.failure) co_return CaptureEnd::other;
                break;
            }
        }
    }
}

namespace {

// Finalizes the session when the run leaves its scope by returning; a fault or
// an abort unwinding the run leaves it to the session thread, and an end that
// must not finalize dismisses it.
class SessionFinalizer {
public:
    SessionFinalizer(shell::App& app, std::uint64_t session_id)
        : m_app(&app), m_session_id(session_id), m_exceptions(std::uncaught_exceptions()) {}
    // noexcept(false) lets an exception thrown by finalize_session leave the destructor.
    ~SessionFinalizer() noexcept(false) {
        if (m_app != nullptr && std::uncaught_exceptions() <= m_exceptions) finalize_session(*m_app, m_session_id);
    }
    SessionFinalizer(const SessionFinalizer&) = delete;
    SessionFinalizer& operator=(const SessionFinalizer&) = delete;

    // A null app pointer makes the destructor do nothing.
    void dismiss() { m_app = nullptr; }

private:
    shell::App* m_app;
    std::uint64_t m_session_id;
    int m_exceptions;
};

}  // namespace

async::Task<SessionResult> run_recording_session(DriverParts parts, SessionInputs inputs) {
    VK_LOG_INFO("🚀 Starting recording session (edit_mode={}, max_recording_duration_secs={})", inputs.options.edit,
                inputs.options.max_recording_duration_secs);
    time::Clock& clock = inputs.state.recording->time_source();
    const time::Instant started_at = clock.now();
    const async::Executor executor = co_await boost::asio::this_coro::executor;
    StreamingSteps& streaming = *parts.streaming;

    // An edit bootstrap starts preparing its source before the microphone is chosen, so both run
    // at the same time.
    std::shared_ptr<selection::EditPreparationCancellation> cancellation;
    std::unique_ptr<EditRoad> edit;
    if (auto* pending = std::get_if<PendingEdit>(&inputs.bootstrap)) {
        cancellation = pending->cancellation;
        if (parts.edit_road) edit = parts.edit_road();
        if (edit) edit->spawn_prepare_edit_source(executor, inputs.blocking, clock, inputs.session_id, cancellation);
    }

    // Without an AppState the channels are set up with a null pointer to the recording control.
    const bool state_available = inputs.app->state<state::AppState>() != nullptr;
    SessionRun run{.app = inputs.app,
                   .state = inputs.state,
                   .session_id = inputs.session_id,
                   .options = inputs.options,
                   .processing = std::move(inputs.processing),
                   .dictionary = std::move(inputs.dictionary),
                   .control = std::move(inputs.control),
                   .cancelled = inputs.cancelled,
                   .channels = setup_session_channels(state_available ? &inputs.state.recording : nullptr),
                   .capture = {},
                   .snapshot = std::nullopt,
                   .started_at = started_at,
                   .executor = executor,
                   .blocking = inputs.blocking,
                   .random = std::minstd_rand(parts.seed.value_or(std::random_device{}()))};
    run.capture = CaptureLoopState::initial(run.streaming(), streaming.next_transport_bind_deadline(run));
    const std::uint64_t id = run.session_id;
    shell::App& app = *run.app;
    VK_LOG_INFO("⏱️ 从 session 开始到音频采集创建: {}", elapsed_text(clock.now() - started_at));

    // The microphone.
    AudioSetup setup{.app = run.app,
                     .state = &run.state,
                     .session_id = id,
                     .cancelled = run.cancelled,
                     .signals = &run.control,
                     .keyboard = parts.keyboard.get(),
                     .clock = &clock};
    auto choose = setup_audio_capture(setup);
    auto chosen = co_await std::move(choose);
    // The finalizer is created after the source choice, so every return from here on, including a
    // failed choice, tears the session down unless dismissed.
    SessionFinalizer finalizer(app, id);
    if (!chosen) {
        cancel_pending_edit(run, edit.get(), cancellation);
        co_return fail(std::move(chosen.error()));
    }
    if (std::holds_alternative<SourceSelectionAborted>(*chosen)) {
        VK_LOG_INFO("⚡ 录音会话在麦克风就绪前已作废 session={}", id);
        cancel_pending_edit(run, edit.get(), cancellation);
        co_return SessionResult{};
    }
    SourceSelected selected = std::move(std::get<SourceSelected>(*chosen));
    // The state vanished while the microphone was chosen, so the prepared capture is aborted
    // before commit.
    if (!run.state_available()) {
        cancel_pending_edit(run, edit.get(), cancellation);
        auto abort = PreparedAudioCapture::abort_before_commit(std::move(selected.capture),
                                                               std::string(driver_text::REASON_APP_STATE_UNAVAILABLE));
        co_await std::move(abort);
        co_return fail(ContextError(std::string(driver_text::APP_STATE_UNAVAILABLE)));
    }
    // A pending edit without an edit road cannot be committed, so the capture is aborted and the
    // session fails.
    if (cancellation && !edit) {
        // An edit session needs its road; without one it cannot be committed.
        cancel_pending_edit(run, nullptr, cancellation);
        auto abort = PreparedAudioCapture::abort_before_commit(std::move(selected.capture),
                                                               std::string(driver_text::REASON_COMMIT_FAILED));
        co_await std::move(abort);
        co_return fail(ContextError(std::string("edit sessions are not available")));
    }

    // The commit: the edit road's, or the source commit.
    std::optional<Committed> committed;
    if (edit) {
        auto wait = edit->wait_for_edit_commit(run, std::move(selected));
        EditCommitOutcome outcome = co_await std::move(wait);
        if (auto* ended = std::get_if<EditEnded>(&outcome)) {
            // The edit road ends the session its own way, finalizing where it must.
            finalizer.dismiss();
            co_return std::move(ended->result);
        }
        auto& c = std::get<EditCommitted>(outcome);
        committed.emplace(Committed{std::move(c.input), std::move(c.chunks), c.finish});
    } else {
        auto commit = commit_source(run, std::move(selected));
        CommitOutcome outcome = co_await std::move(commit);
        if (auto* ended = std::get_if<CommitEnd>(&outcome)) {
            // Only a CommitEnd with finalize false dismisses the finalizer; the other ends are
            // torn down on return.
            if (!ended->finalize) finalizer.dismiss();
            co_return std::move(ended->result);
        }
        committed.emplace(std::move(std::get<Committed>(outcome)));
    }
    RecordingAudioInput& input = committed->input;
    audio::ChunkReceiver& chunks = committed->chunks;

    // After the commit.
    if (!committed->finish) input.start_committed_background_tasks();
    // Unless the stream already started, the bind deadline is recomputed from the time after the
    // commit.
    if (!run.capture.stream_started) run.capture.bind_deadline = streaming.next_transport_bind_deadline(run);
    {
        // The reconnect request's result is awaited and ignored.
        auto reconnect = streaming.request_transport_reconnect_if_owned(run, "recording_session_start", std::nullopt);
        (void)co_await std::move(reconnect);
    }
    // The snapshot is built here unless the edit road already set one. A ResolvedContext bootstrap
    // supplies its context; otherwise a default ResolvedContext is used.
    if (!run.snapshot) {
        ResolvedContext context;
        if (auto* resolved = std::get_if<ResolvedContext>(&inputs.bootstrap)) context = std::move(*resolved);
        run.snapshot = build_ws_config_snapshot(
            id, run.processing, run.dictionary, std::move(context.input_context), std::move(context.original_text),
            context.selection_metadata, run.options.streaming, run.options.require_realtime,
            transport::protocol::SessionMode::voice, run.options.require_injection_target);
    }
    // Edit sessions count the limit from the session's start, pre-roll included; voice sessions
    // count it from now.
    const time::Instant deadline = capture_deadline(edit ? run.started_at : clock.now(),
                                                    run.options.max_recording_duration_secs, clock.now());

    // Capture.
    std::optional<CaptureEnd> reason;
    if (edit) {
        auto replay = edit->replay_preroll(run, input, chunks, deadline);
        ReplayOutcome replayed = co_await std::move(replay);
        if (auto* ended = std::get_if<ReplayEndsSession>(&replayed)) {
            // The committed source is released before failing; the finalizer still tears the
            // session down.
            committed.reset();
            co_return fail(std::move(ended->error));
        }
        if (auto* ends = std::get_if<ReplayEndsCapture>(&replayed)) reason = ends->reason;
    }
    // An early stop skips the loop. An abort queued meanwhile marks the session stale, and a stale
    // session skips the bind.
    if (!reason && committed->finish) {
        if (take_pending_session_signal(run.control) == SessionControlSignal::abort) run.capture.session_stale = true;
        if (!run.capture.session_stale) {
            auto bind = streaming.handle_transport_bind(run);
            co_await std::move(bind);
        }
        reason = CaptureEnd::stop;
    }
    if (!reason) {
        // The loop runs only when neither the replay nor an early finish chose an end.
        auto loop = run_capture_loop(run, streaming, edit.get(), chunks, deadline);
        reason = co_await std::move(loop);
    }

    // The end of capture.
    {
        auto finish = finalize_audio_capture(run, streaming, edit.get(), input, chunks, *reason);
        co_await std::move(finish);
    }
    // An abort that arrived during the tail drain also marks the session stale.
    if (take_pending_session_signal(run.control) == SessionControlSignal::abort) run.capture.session_stale = true;
    (void)streaming.refresh_transport_binding(run);
    {
        // The second argument is true for a stop or max-duration end and false for other.
        auto bind = streaming.finish_binding_after_capture(run, *reason != CaptureEnd::other);
        co_await std::move(bind);
    }
    // send_remaining_audio may release the source itself. The call after it is then a no-op,
    // because committed is already empty.
    std::function<void()> release_source = [&committed] {
        if (!committed) return;
        VK_LOG_INFO("🎤 主循环结束，释放已完成收尾的音频流...");
        committed.reset();
        VK_LOG_INFO("✅ 音频流已释放，麦克风已关闭");
        VK_LOG_INFO("🔄 进入 Draining 阶段，等待最终识别完成");
    };
    bool sent = false;
    {
        auto remaining = streaming.send_remaining_audio(run, release_source);
        // `sent` decides whether the recognition result is awaited or the Idle fast path is taken.
        sent = co_await std::move(remaining);
    }
    release_source();
    {
        auto wait = wait_for_recognition_outcome(run, streaming, sent);
        co_await std::move(wait);
    }
    co_return SessionResult{};
}

SessionRunner session_runner(DriverParts parts) {
    // The lambda is not mutable, so each call passes run_recording_session a copy of the captured
    // parts.
    return [parts = std::move(parts)](SessionInputs inputs) { return run_recording_session(parts, std::move(inputs)); };
}

}  // namespace vk::recording::session
