/*
 * Ends a recording session in three steps: it waits for the recognition result, tears down what
 * the session holds, and clears its captured audio. wait_for_recognition_outcome drops the run's
 * own done sender so the done channel can close once the other holders release theirs. It then
 * races that channel against control signals, transport failures and a deadline. finalize_session
 * works on the shared AppState. It removes only the slot entries and snapshot owned by the given
 * session id, so a newer session's entries survive. It also cancels the session's workers and
 * emits "speech-ended" even when the state is gone.
 */
#include "recording/session/completion.hpp"

#include "base/async/select.hpp"
#include "base/async/task.hpp"
#include "base/log/log.hpp"
#include "recording/events.hpp"
#include "recording/session/state_machine.hpp"
#include "recording/session/teardown.hpp"
#include "shell/shell.hpp"
#include "transport/connect/connect.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace vk::recording::session {

namespace {

// A duration as the session's log lines write it: "15s", "14.9s", "250ms".
std::string duration_text(time::Duration d) {
    using namespace std::chrono;
    // The whole duration is reduced to nanoseconds first, and the unit is chosen from that count.
    const auto ns = duration_cast<nanoseconds>(d).count();
    // For 14.9 s, ns is 14'900'000'000 and the format gives "14.900000000". Trailing zeros are
    // stripped to "14.9", then "s" is appended.
    if (ns >= 1'000'000'000) {
        std::string text = fmt::format("{}.{:09}", ns / 1'000'000'000, ns % 1'000'000'000);
        while (text.back() == '0') text.pop_back();
        // Exactly 15 s strips to "15.", so the dangling dot is removed as well, giving "15s".
        if (text.back() == '.') text.pop_back();
        return text + "s";
    }
    // 250 ms is 250'000'000 ns, divided by 1e6 to 250.0, which fmt writes as "250", so the text is
    // "250ms".
    if (ns >= 1'000'000) return fmt::format("{}ms", static_cast<double>(ns) / 1e6);
    if (ns >= 1'000) return fmt::format("{}µs", static_cast<double>(ns) / 1e3);
    return fmt::format("{}ns", ns);
}

// Takes the session's entry out of a slot and drops it; a poisoned slot is left.
template <class T>
void drop_if_owned(SessionSlot<T>& slot, std::uint64_t session_id) {
    (void)take_if_owned(slot, session_id);
}

}  // namespace

// Every non-abort signal is read and discarded, so a stop sent during this wait is consumed here
// rather than left queued.
async::Task<void> wait_for_abort_signal(async::BroadcastReceiver<SessionControlSignal>& receiver) {
    while (true) {
        const SessionControlSignal signal = co_await wait_for_session_signal(receiver);
        if (signal == SessionControlSignal::abort) co_return;
    }
}

async::Task<void> wait_for_recognition_outcome(SessionRun& run, StreamingSteps& streaming, bool await_result) {
    shell::App& app = *run.app;
    const std::uint64_t id = run.session_id;
    // Fast path taken when no final audio went out, so no result is expected and nothing is
    // awaited.
    if (!await_result) {
        VK_LOG_INFO("⚡ 无语音活动，跳过等待直接清理");
        run.channels.done_tx.reset();
        if (run.state_available()) {
            auto idle = set_recording_state_with_session(run.state, app, Idle{}, id);
            // There are three outcomes: an error from the state lock, false when the recording
            // state now belongs to another session and is left alone, or true when Idle was set.
            if (!idle) {
                VK_LOG_WARN("⚠️ 无语音活动快速路径恢复 Idle 失败 (session={}): {}", id, idle.error());
            } else if (*idle) {
                VK_LOG_INFO("⚡ 已立即设置 Idle 状态（无语音活动快速路径）");
            } else {
                VK_LOG_INFO("⚡ 无语音活动的旧会话已结束，保留当前新会话状态 (session={})", id);
            }
        }
        co_return;
    }

    const time::Duration timeout = RECOGNITION_WAIT_TIMEOUT;
    VK_LOG_INFO("⏳ Draining 状态：等待识别完成...");
    // Dropping this clone lets recv on done_rx report a closed channel once every other sender is
    // gone, instead of blocking until the deadline.
    run.channels.done_tx.reset();
    VK_LOG_INFO("🔧 done_tx 主线程已释放，等待所有克隆释放...");
    time::Clock& clock = run.clock();
    // The 15 s limit is counted from this point, after the sender was dropped, not from the
    // session's start.
    const time::Instant started = clock.now();
    const time::Instant deadline = started + timeout;
    VK_LOG_INFO("⏰ Draining 超时设置: {}", duration_text(timeout));

    while (true) {
        // Biased order tests the arms in argument order, so a done signal that is ready together
        // with an abort, a failure or the deadline wins.
        auto first = co_await async::select(async::SelectOrder::biased, async::recv(run.channels.done_rx),
                                            async::recv(run.control), async::recv_some(run.channels.fatal_rx),
                                            async::until(clock, deadline));
        if (first.index() == 0) {
            // A value is the completion signal; an empty result means every sender was released
            // without one.
            if (std::get<0>(first).has_value()) {
                VK_LOG_INFO("✅ 收到识别完成信号，实际等待 {}", duration_text(clock.now() - started));
            } else {
                VK_LOG_WARN("⚠️ done_rx 通道已关闭（所有发送端已释放）");
            }
            break;
        }
        if (first.index() == 1) {
            auto& received = std::get<1>(first);
            // A closed control channel counts as abort. After a stop, the next queued signal is
            // checked, so an abort queued behind it still ends the wait.
            bool abort = !received || *received == SessionControlSignal::abort;
            if (!abort) {
                // Stops are consumed: the session is already draining.
                const auto queued = take_pending_session_signal(run.control);
                abort = queued == SessionControlSignal::abort;
            }
            if (!abort) continue;
            VK_LOG_INFO("🛑 Draining 等待期间会话已作废，立即中断");
            streaming.send_cancel_to_server(run.capture.bound_sender, id);
            break;
        }
        // A transport failure during draining ends the wait and reports its code to the pages.
        if (first.index() == 2) {
            const error::ReportableError& failure = std::get<2>(first);
            VK_LOG_WARN("⚠️ Draining 期间 transport 断开: code={}, technical={}", error::code_debug_name(failure.code()),
                        failure.technical_detail());
            emit_user_facing_stt_error(app, id, failure.code());
            break;
        }
        // Only the deadline arm reaches this point.
        VK_LOG_WARN("⏰ 等待识别完成超时（{}），强制进入清理", duration_text(timeout));
        emit_user_facing_stt_error(app, id, error::UserFacingErrorCode::recognition_timeout);
        // A link that has said nothing since the final audio is dead: ended
        // now, the next session finds a fresh one instead of waiting here again.
        if (run.capture.final_sent_at && run.capture.lease) {
            auto ended = transport::end_connection_if_silent_since(app, *run.capture.lease, *run.capture.final_sent_at);
            const bool was_ended = co_await std::move(ended);
            if (was_ended) VK_LOG_WARN("⚠️ 最终音频发出后连接无任何回应，已结束该连接 session={}", id);
        }
        break;
    }
    // Nothing more is read from the done channel.
    auto [closed_tx, closed_rx] = async::bounded<std::monostate>(1);
    run.channels.done_rx = std::move(closed_rx);
}

void finalize_session(shell::App& app, std::uint64_t session_id) {
    // Without an AppState only the log lines and the event below happen.
    if (std::shared_ptr<state::AppState> state = app.state<state::AppState>()) {
        RecordingControl& control = *state->recording;
        drop_if_owned(control.done, session_id);
        const time::Instant now = control.time_source().now();
        (void)state->recording.with_lock(&RecordingControl::speech_session, [&](WsSessionState& r) {
            // Only a snapshot belonging to this session is touched; a newer session's snapshot is
            // left.
            if (!r.snapshot || r.snapshot->session_id != session_id) return;
            // While the permit is still valid at `now`, the snapshot is kept for the final
            // injection check.
            if (r.holds_valid_permit(session_id, now)) {
                VK_LOG_INFO("🔐 保留本地 session 快照，等待最终注入验证 session={}", session_id);
                return;
            }
            r.snapshot.reset();
        });
        drop_if_owned(control.fatal_error, session_id);
        // The session's workers are cancelled last, after its slots are emptied.
        abort_session_tasks_for_session(*state, session_id);
    }
    VK_LOG_INFO("🧹 录音会话运行资源已清理，持久 transport 保持连接");
    VK_LOG_INFO("✅ 录音会话清理完成，等待外层设置 Idle 状态");
    (void)app.emit(SPEECH_ENDED_EVENT, fmt::format(R"({{"session_id":{}}})", session_id));
    VK_LOG_INFO("📤 已发送 speech-ended 事件（确保状态一致性）");
    VK_LOG_INFO("✅ Recording session ended (engine remains active for reuse)");
}

void discard_session_audio_buffers(const PendingAudioHandle& pending, CaptureLoopState& capture) {
    if (pending) {
        // A lock that cannot be taken leaves the pending buffer untouched.
        if (auto guard = pending->lock()) (*guard)->clear();
    }
    capture.buffered_samples.clear();
    capture.has_speech_activity = false;
    capture.active_speech_samples = 0;
    capture.consecutive_voiced_chunks = 0;
    // total_samples is zeroed too, so any later count or log for this capture starts from zero.
    capture.total_samples = 0;
}

}  // namespace vk::recording::session
