/*
 * Changes the recording state through one function: it checks the expected session and writes the
 * new variant under the state mutex, then, with that mutex released, emits the change event and
 * passes it to the runtime coordinator. Entering Draining and ending a final delivery attempt both
 * go through that function. The permit's expiry is a detached task that holds the application
 * state only weakly and rechecks the permit under the lifecycle lock until it expires or stops
 * being valid. The done signal goes out only while the session still owns the done slot.
 */
#include "recording/session/state_machine.hpp"

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "recording/events.hpp"
#include "runtime/coordinator.hpp"
#include "shell/shell.hpp"

#include <chrono>
#include <memory>
#include <utility>

namespace vk::recording {

namespace {

std::string session_id_text(std::optional<std::uint64_t> id) { return id ? std::to_string(*id) : std::string("None"); }

std::uint64_t unix_seconds(time::WallInstant at) {
    const std::int64_t ns = time::to_unix_ns(at);
    // A clock before the epoch reads as the epoch itself.
    return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns / 1'000'000'000);
}

}  // namespace

Result<bool, std::string> set_recording_state_with_session(const state::AppState& state, shell::App& app,
                                                           RecordingState next,
                                                           std::optional<std::uint64_t> expected_session) {
    RecordingControl& control = *state.recording;
    {
        auto guard = control.state.lock();
        if (!guard) return fail(poisoned_text(guard.error()));
        if (expected_session) {
            // The record's mutex is taken only under the state mutex (state first).
            auto active = state.recording.with_lock(&RecordingControl::speech_session,
                                                    [](WsSessionState& r) { return r.session_id; });
            if (!active) return fail(poisoned_text(active.error()));
            // Both sides are optional, so a record with no active session also rejects: expected 7
            // against active 8, or against none, logs and returns false with the state untouched.
            if (*active != expected_session) {
                VK_LOG_INFO("⚡ 忽略过期会话的状态更新: current={} rejected={} active_session={} stale_session={}",
                            state_debug_text(**guard), state_debug_text(next), session_id_text(*active),
                            *expected_session);
                return false;
            }
        }
        if (same_state(**guard, next)) return true;
        VK_LOG_INFO("🔄 录音状态变化: {} -> {} (session={})", state_debug_text(**guard), state_debug_text(next),
                    session_id_text(expected_session));
        **guard = next;
    }
    // Runs after the state mutex is released; a failed emit is only logged, and the change is
    // still mirrored to the coordinator and reported as applied.
    if (auto emitted = app.emit(RECORDING_STATE_CHANGED_EVENT, state_event_json(next, expected_session)); !emitted) {
        VK_LOG_ERROR("Failed to emit recording-state-changed after authoritative transition: {}",
                     emitted.error().text);
    }
    // `next` is moved only here, after its last read when the event payload was built.
    runtime::apply_runtime_event(app, state.runtime, runtime::RecordingStateChanged{expected_session, std::move(next)});
    return true;
}

Result<void, std::string> transition_to_draining(const state::AppState& state, shell::App& app,
                                                 std::optional<std::uint64_t> session, std::string_view reason) {
    // The coordinator hears of the drain before the state is set, and hears it even when the set
    // below turns out stale or fails.
    runtime::apply_runtime_event(app, state.runtime, runtime::DrainRequested{session});
    const std::uint64_t started_at = unix_seconds(state.recording->time_source().wall_now());
    auto applied =
        set_recording_state_with_session(state, app, Draining{started_at, DRAINING_TIMEOUT_SECS}, session);
    // Only a poisoned mutex fails here; a stale session (false) still logs the entry below and
    // returns success.
    if (!applied) return fail(std::move(applied.error()));
    VK_LOG_INFO("⏳ 进入 Draining: reason={} session={}", reason, session_id_text(session));
    return {};
}

void emit_user_facing_stt_error(shell::App& app, std::uint64_t session_id, error::UserFacingErrorCode code) {
    (void)app.emit(STT_ERROR_EVENT, sorted_payload_text(user_facing_stt_error_payload(session_id, code)));
}

namespace {

async::Task<void> expire_final_action_later(std::weak_ptr<state::AppState> weak, std::uint64_t session_id) {
    time::Clock* clock = nullptr;
    {
        auto first = weak.lock();
        if (!first) co_return;
        clock = &first->recording->time_source();
    }
    // The permit's end comes from its own authorisation instant, read below:
    // this task may start a while after the permit was given.
    for (;;) {
        auto state = weak.lock();
        if (!state) co_return;
        std::shared_ptr<async::Mutex<>> lifecycle = state->recording->lifecycle_lock;
        // The local shared_ptr copy keeps the mutex alive for as long as the guard holds it.
        auto guard = co_await lifecycle->lock();
        bool expired = false;
        std::optional<time::Instant> still_valid_until;
        (void)state->recording.with_lock(&RecordingControl::speech_session, [&](WsSessionState& r) {
            // Three outcomes: the permit expired now (log and stop), it is still valid (sleep to
            // its end and retry), or neither, meaning it is gone or consumed (stop silently).
            if (r.expire_final_action(session_id, clock->now())) {
                expired = true;
            } else if (r.holds_valid_permit(session_id, clock->now())) {
                still_valid_until = *r.authorized_at + FINAL_ACTION_PERMIT_TTL;
            }
        });
        // Released before logging or sleeping, so the wait never blocks other holders of the
        // lifecycle lock.
        guard.unlock();
        if (expired) {
            VK_LOG_INFO("⌛ 最终注入授权已过期，已清理本地会话数据 session={}", session_id);
            co_return;
        }
        if (!still_valid_until) co_return;
        // The clock has not yet passed the permit's end: wait until just past it.
        state.reset();
        // With the permit authorised at t, the wake is at t + TTL + 1 ns, so the next check sees
        // the clock strictly past the end.
        co_await async::sleep_until(*clock, *still_valid_until + std::chrono::nanoseconds(1));
    }
}

}  // namespace

void schedule_final_action_expiry(shell::App& app, std::uint64_t session_id) {
    auto state = app.state<state::AppState>();
    if (!state) return;
    async::shared_runtime().spawn_detached(expire_final_action_later(state, session_id));
}

void finish_final_action_attempt_locked(const state::AppState& state, shell::App& app, std::uint64_t session_id) {
    // Checked first with the record's lock released again, because the state change below takes
    // the state mutex before the record's.
    auto consumed = state.recording.with_lock(&RecordingControl::speech_session, [&](WsSessionState& r) {
        return r.is_active_for(session_id) && r.final_action == FinalActionPermit::consumed;
    });
    if (!consumed || !*consumed) return;
    if (auto idle = set_recording_state_with_session(state, app, Idle{}, session_id); !idle) {
        VK_LOG_WARN("⚠️ 最终动作结束后恢复 Idle 失败 session={}: {}", session_id, idle.error());
    }
    // Rechecked because the record was unlocked during the state change; it is reset only if it
    // still holds this session's consumed permit.
    auto cleared = state.recording.with_lock(&RecordingControl::speech_session, [&](WsSessionState& r) {
        if (!r.is_active_for(session_id) || r.final_action != FinalActionPermit::consumed) return false;
        r.reset();
        return true;
    });
    if (cleared && *cleared) VK_LOG_INFO("🔐 最终注入授权已消费并撤销 session={}", session_id);
}

async::Task<void> notify_recording_done(shell::App& app, std::string reason, std::uint64_t session_id) {
    auto state = app.state<state::AppState>();
    if (!state) co_return;
    RecordingControl& control = *state->recording;
    // A failure to revoke the slot is only logged; the done signal is still attempted.
    if (auto fatal = take_if_owned(control.fatal_error, session_id); !fatal) {
        VK_LOG_WARN("⚠️ 终止响应后无法撤销 fatal-error 槽: reason={} session={}", reason, session_id);
    }
    std::optional<async::BoundedSender<std::monostate>> done;
    // The sender is copied out under the guard, which ends with the if, so the send below awaits
    // without holding the slot's lock; a poisoned lock counts as not owned.
    if (auto guard = control.done.lock(); guard && **guard && (**guard)->first == session_id) {
        done = (**guard)->second;
    }
    if (!done) {
        VK_LOG_DEBUG("跳过 done 信号（会话已不是当前会话）: reason={} session={}", reason, session_id);
        co_return;
    }
    auto sent = co_await done->send(std::monostate{});
    (void)sent;  // a closed channel: the session is already gone
    // Logged whether or not the send reached the channel.
    VK_LOG_INFO("✅ 已发送识别完成信号: reason={} session={}", reason, session_id);
}

}  // namespace vk::recording
