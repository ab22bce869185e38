/*
 * Runs the timeout watchdog loop and its recovery. Each tick copies the recording state and the
 * observed session id under their separate locks. Draining is judged in wall-clock seconds since
 * its start against its own timeout. Listening is judged by how long the same session has been
 * seen Listening on the monotonic clock. A suspected timeout calls recover_to_idle_if_current,
 * which re-reads both under the lifecycle lock and acts only if the session is unchanged and the
 * condition still holds. It then emits state-timeout, aborts and drops the session's senders,
 * resets its record, cancels its workers, sets Idle, announces the change and resets the runtime.
 */
#include "recording/session/watchdog.hpp"

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "recording/events.hpp"
#include "recording/session/teardown.hpp"
#include "runtime/coordinator.hpp"
#include "shell/shell.hpp"

#include <utility>

namespace vk::recording::watchdog {

namespace {

std::string session_text(std::optional<std::uint64_t> id) { return id ? std::to_string(*id) : std::string("None"); }

std::string_view kind_name(TimeoutKind kind) { return kind == TimeoutKind::draining ? "Draining" : "Listening"; }

// Times at or before the epoch clamp to 0; later ones are truncated to whole seconds.
std::uint64_t unix_seconds(time::WallInstant at) {
    const std::int64_t ns = time::to_unix_ns(at);
    return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns / 1'000'000'000);
}

// Seconds since `started_at`, 0 when it lies in the future.
std::uint64_t draining_elapsed(const Draining& d, time::Clock& clock) {
    // Example: started_at 100 and now 130 give 30; started_at 140 and now 130 give 0 instead of
    // wrapping around.
    const std::uint64_t now = unix_seconds(clock.wall_now());
    return now > d.started_at ? now - d.started_at : 0;
}

bool draining_overdue(const RecordingState& state, time::Clock& clock) {
    const auto* d = std::get_if<Draining>(&state);
    // Strictly greater: with a timeout of 30, 30 s elapsed is not overdue, but 31 is.
    return d != nullptr && draining_elapsed(*d, clock) > d->timeout_secs;
}

Result<std::optional<std::uint64_t>, sync::LockError> observed_session(RecordingControl& control) {
    auto guard = control.speech_session.lock();
    if (!guard) return std::unexpected(guard.error());
    return (**guard).session_id;
}

// Returns a copy so the state can be examined after the lock is released.
Result<RecordingState, sync::LockError> copy_state(RecordingControl& control) {
    auto guard = control.state.lock();
    if (!guard) return std::unexpected(guard.error());
    return RecordingState(**guard);
}

// Empties a sender slot of the observed session; another session's is left.
template <class T>
void drop_if_owned(SessionSlot<T>& slot, std::optional<std::uint64_t> observed) {
    // Without an observed session nothing is dropped, since no owner can be matched.
    if (!observed) return;
    (void)take_if_owned(slot, *observed);
}

}  // namespace

// Draining maps to recognition_timeout and listening to recording_timeout; session_id is null when
// unknown; keys keep insertion order.
std::string state_timeout_payload(TimeoutKind kind, std::optional<std::uint64_t> session_id) {
    const auto code =
        kind == TimeoutKind::draining ? error::UserFacingErrorCode::recognition_timeout : error::UserFacingErrorCode::recording_timeout;
    json::Object o;
    o.append("code", std::string(error::code_text(code)));
    o.append("message", std::string(error::user_message(code)));
    o.append("session_id", session_id ? json::Value(*session_id) : json::Value(nullptr));
    o.append("state", kind == TimeoutKind::draining ? "draining" : "listening");
    return json::write(json::Value(std::move(o)), {.key_order = json::KeyOrder::as_is});
}

async::Task<bool> recover_to_idle_if_current(shell::App& app, state::AppState state,
                                             std::optional<std::uint64_t> observed, TimeoutKind kind) {
    RecordingControl& control = *state.recording;
    time::Clock& clock = control.time_source();
    // The lock is held through the whole recheck and cleanup, so other holders of the lifecycle
    // lock cannot interleave.
    auto lifecycle = co_await control.lifecycle_lock->lock();

    auto current = observed_session(control);
    if (!current) {
        VK_LOG_ERROR("状态机看门狗读取会话失败，跳过恢复: {}", current.error().text());
        co_return false;
    }
    auto recording_state = copy_state(control);
    if (!recording_state) {
        VK_LOG_ERROR("状态机看门狗重检状态失败，跳过恢复: {}", recording_state.error().text());
        co_return false;
    }
    // Repeats the tick's checks under the lock; for example, a tick that saw session 4 Listening
    // while session 5 is now active is stale and is skipped.
    const bool still = *current == observed && (kind == TimeoutKind::draining
                                                     ? draining_overdue(*recording_state, clock)
                                                     : std::holds_alternative<Listening>(*recording_state));
    if (!still) {
        VK_LOG_INFO("⏭️ 看门狗超时观察已过期，跳过恢复: kind={}, expected_session={}, active_session={}, state={}",
                    kind_name(kind), session_text(observed), session_text(*current),
                    state_debug_text(*recording_state));
        co_return false;
    }

    (void)app.emit(STATE_TIMEOUT_EVENT, state_timeout_payload(kind, observed));

    // The control slot is emptied whatever its owner; abort is sent only when the owner is the
    // observed session, otherwise a warning is logged.
    if (auto cancel = take_any(control.session_control); cancel && *cancel) {
        if (observed && (*cancel)->first == *observed) {
            (void)(*cancel)->second.send(SessionControlSignal::abort);
        } else {
            VK_LOG_WARN("⚠️ 看门狗发现不匹配的取消槽: expected={}, owner={}", session_text(observed), (*cancel)->first);
        }
    }
    drop_if_owned(control.done, observed);
    drop_if_owned(control.fatal_error, observed);
    // The reset happens only when the record still carries the observed id, and is skipped if the
    // lock fails.
    if (auto record = control.speech_session.lock(); record && (**record).session_id == observed) (**record).reset();
    // With no observed session, every worker in both registries is cancelled.
    if (observed) {
        session::abort_session_tasks_for_session(state, *observed);
    } else {
        session::abort_all_session_tasks(state);
    }

    {
        auto guard = control.state.lock();
        // On lock failure the cleanup already done stays, no Idle event is sent, and false is
        // returned.
        if (!guard) {
            VK_LOG_ERROR("状态机看门狗恢复 Idle 失败，保留当前状态: {}", guard.error().text());
            co_return false;
        }
        VK_LOG_INFO("🔄 超时恢复: {} → Idle (session={})", state_debug_text(**guard), session_text(observed));
        **guard = Idle{};
    }
    (void)app.emit(RECORDING_STATE_CHANGED_EVENT, state_event_json(Idle{}, observed));
    // The runtime reset uses the control's own clock.
    runtime::apply_runtime_event(app, state.runtime, runtime::Reset{}, clock);
    VK_LOG_INFO("✅ 状态机已自动恢复到 Idle (session={})", session_text(observed));
    co_return true;
}

async::Task<void> run_state_watchdog(shell::App& app, state::AppState state) {
    RecordingControl& control = *state.recording;
    time::Clock& clock = control.time_source();
    // The first tick is due at once; ticks missed while a recovery waited come at once.
    async::Interval interval(clock, CHECK_INTERVAL, async::MissedTick::burst);
    // The session id and the monotonic instant when it was first seen Listening.
    std::optional<std::pair<std::optional<std::uint64_t>, time::Instant>> listening_since;
    while (true) {
        (void)co_await interval.tick();
        auto copied = copy_state(control);
        if (!copied) {
            VK_LOG_ERROR("状态机看门狗读取状态失败，跳过本轮检查: {}", copied.error().text());
            continue;
        }
        auto observed = observed_session(control);
        if (!observed) {
            VK_LOG_ERROR("状态机看门狗读取会话失败，跳过本轮检查: {}", observed.error().text());
            continue;
        }
        // Any Draining state clears the Listening observation.
        if (const auto* d = std::get_if<Draining>(&*copied)) {
            listening_since.reset();
            const std::uint64_t elapsed = draining_elapsed(*d, clock);
            if (elapsed > d->timeout_secs) {
                VK_LOG_ERROR("⏰ Draining 超时: {}秒 (session={})", elapsed, session_text(*observed));
                // Awaited inline, so no tick is checked until the recovery ends; missed ticks then
                // fire at once.
                auto recover = recover_to_idle_if_current(app, state, *observed, TimeoutKind::draining);
                (void)co_await std::move(recover);
            }
        } else if (std::holds_alternative<Listening>(*copied)) {
            const time::Instant now = clock.now();
            // A different session restarts the measurement. Example: session 3 is first seen
            // Listening at t=0 and still at t=245; 245 > 240, so it has timed out.
            if (!listening_since || listening_since->first != *observed) listening_since.emplace(*observed, now);
            if (now - listening_since->second > LISTENING_LIMIT) {
                VK_LOG_WARN("⏰ Listening 超时 {}秒 (session={})",
                            std::chrono::duration_cast<std::chrono::seconds>(LISTENING_LIMIT).count(),
                            session_text(*observed));
                auto recover = recover_to_idle_if_current(app, state, *observed, TimeoutKind::listening);
                const bool recovered = co_await std::move(recover);
                // The observation is kept when nothing was recovered, so a later tick that still
                // sees Listening past the limit tries again.
                if (recovered) listening_since.reset();
            }
        } else {
            listening_since.reset();
        }
    }
}

void spawn_state_watchdog(shell::App& app, state::AppState state) {
    // The loop is detached on the shared runtime and owns its copy of the state.
    async::shared_runtime().spawn_detached(run_state_watchdog(app, std::move(state)));
}

}  // namespace vk::recording::watchdog
