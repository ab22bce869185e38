/*
 * Sends one start, stop or keepalive command to the keyboard over UDP and waits for its
 * acknowledgement, and builds a session keepalive task and a stop clean-up task on top of that
 * call. The call runs in three phases. First it waits for a fresh route and takes one sequence
 * number. Then it copies the route, socket and credentials under the runtime lock and sends.
 * Finally it polls the shared acknowledgement list until a short window closes, then pauses and
 * resends while the caller's budget allows. The lock is released before every send and sleep, so
 * the listener can update the route and store acknowledgements meanwhile.
 */
#include "ai_keyboard_audio/wifi_control.hpp"

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

namespace vk::ai_keyboard_audio {

namespace {

using error::AppError;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace msg {
constexpr std::string_view NOT_RUNNING = "键盘 Wi-Fi 控制不可用：App UDP 监听未运行";
constexpr std::string_view NO_SOCKET = "键盘 Wi-Fi 控制不可用：监听 socket 未共享";
constexpr std::string_view STALE = "键盘 Wi-Fi 控制不可用：键盘心跳已过期";
constexpr std::string_view NO_HEARTBEAT = "键盘 Wi-Fi 控制不可用：{}ms 内未收到键盘心跳，无法学习控制地址";
constexpr std::string_view NO_KEY = "键盘认证控制路由缺少同步密钥，请重新同步键盘设置";
constexpr std::string_view NO_IDENTITY = "键盘认证控制路由缺少设备身份，请等待新心跳";
constexpr std::string_view NEW_GENERATION = "键盘认证控制路由已换代，请等待新心跳";
constexpr std::string_view ROUTE_LOST = "控制路由在重试期间已失效";
constexpr std::string_view SEND_FAILED = "发送失败：{}";
constexpr std::string_view ROUTE_CHANGED = "控制路由已更新，切换到新端点重试";
constexpr std::string_view ACK_TIMEOUT = "等待固件 ACK 超时";
constexpr std::string_view UNCONFIRMED = "键盘 Wi-Fi 控制 {} 未确认（{}ms 内重试 {} 次）：{}";
constexpr std::string_view UNKNOWN_REASON = "未知原因";
}  // namespace msg

// Truncates toward zero, so 1999 µs becomes 1 ms; used for log fields and for the budget quoted in
// messages.
std::int64_t ms_of(time::Duration d) { return duration_cast<milliseconds>(d).count(); }

AppError audio_error(std::string_view text) { return AppError::audio(std::string(text)); }

// Needs both a learned route and its heartbeat time; the age test is inclusive, so a heartbeat
// exactly ROUTE_FRESHNESS old still counts as fresh.
bool route_fresh(const KeyboardAudioRuntime& rt, time::Instant now) {
    return rt.route && rt.route_heartbeat_at && now - *rt.route_heartbeat_at <= ROUTE_FRESHNESS;
}

// What one attempt sends with, captured under the lock.
struct Attempt {
    // Copied out so the send and the acknowledgement matching use one consistent view after the
    // lock is released, and so a route change during the wait shows up as a difference from these
    // fields.
    SocketAddress route;
    std::shared_ptr<net::UdpSocket> socket;
    std::uint64_t generation = 0;
    bool is_signed = false;
    // Filled only when is_signed; otherwise the command builder gets a null pointer instead.
    ControlCredentials credentials;
};

// lost means the route or socket is momentarily unusable and the caller may pause and retry; hard
// failures come back as errors instead.
enum class Capture { ready, lost };

// Unlike the first phase, a missing socket or stale route is retryable here, since the route was
// fresh when the call began. A signed route with no key, no authenticated identity or an unknown
// listener epoch nonce fails at once, because waiting inside this call cannot supply them.
Result<Capture, AppError> capture_attempt(KeyboardAudioControl& control, Attempt& out) {
    auto guard = control.lock();
    if (!guard) return std::unexpected(guard.error());
    const KeyboardAudioRuntime& rt = **guard;
    if (!rt.active) return std::unexpected(audio_error(msg::NOT_RUNNING));
    if (!rt.socket || !route_fresh(rt, control.clock->now())) return Capture::lost;
    out.is_signed = rt.signed_control_required;
    if (out.is_signed) {
        if (!rt.speaker_sync_key) return std::unexpected(audio_error(msg::NO_KEY));
        if (!rt.route_authenticated) return std::unexpected(audio_error(msg::NO_IDENTITY));
        if (!rt.listener_epoch_nonce_known) return std::unexpected(audio_error(msg::NEW_GENERATION));
        out.credentials = ControlCredentials{*rt.speaker_sync_key, rt.device_identity, rt.listener_epoch_nonce,
                                             rt.route_key_epoch};
    }
    out.route = *rt.route;
    out.socket = rt.socket;
    out.generation = rt.route_generation;
    return Capture::ready;
}

}  // namespace

// Succeeds only on an acknowledgement with status 0; a non-zero status ends the call without
// retry, while timeouts, failed sends and route changes are retried until the budget runs out.
// Worked example, 750 ms and no reply: send at 0, wait to 150, pause to 400, send, wait to 550;
// another pause would end at 800, past 750, so it fails at 550 after 2 attempts.
async::Task<Result<void, AppError>> send_keyboard_wifi_audio_control(KeyboardAudio control, ControlAction action,
                                                                   std::uint64_t session_id, time::Duration timeout) {
    time::Clock& clock = *control->clock;
    const time::Instant started = clock.now();
    const time::Instant deadline = started + timeout;
    // Whole seconds, truncated: a 750 ms or 1.9 s budget is not patient and fails at once on a
    // stale route, while 2 s or 5 s waits for a new heartbeat.
    const bool patient = duration_cast<seconds>(timeout).count() > 1;
    const std::int64_t timeout_ms = ms_of(timeout);
    const std::string_view name = action_name(action);

    // Phase A: a fresh route, and the call's sequence number.
    std::uint32_t sequence = 0;
    // Loops only while no fresh route exists: with no route at all every budget waits, with a
    // stale route only a patient one does.
    for (;;) {
        bool waiting = true;
        {
            auto guard = control->lock();
            if (!guard) co_return std::unexpected(guard.error());
            KeyboardAudioRuntime& rt = **guard;
            if (!rt.active) co_return std::unexpected(audio_error(msg::NOT_RUNNING));
            if (!rt.socket) co_return std::unexpected(audio_error(msg::NO_SOCKET));
            if (route_fresh(rt, clock.now())) {
                sequence = rt.control_sequence;
                // Wraps from the maximum to 1, so a wrapped counter never hands out sequence 0.
                rt.control_sequence = sequence == std::numeric_limits<std::uint32_t>::max() ? 1 : sequence + 1;
                waiting = false;
            } else if (rt.route && !patient) {
                co_return std::unexpected(audio_error(msg::STALE));
            }
        }
        if (!waiting) break;
        const time::Instant now = clock.now();
        if (now >= deadline) {
            co_return std::unexpected(AppError::audio(fmt::format(fmt::runtime(msg::NO_HEARTBEAT), timeout_ms)));
        }
        // Never sleeps past the deadline, so a 2 s budget with no route fails at exactly 2000 ms.
        co_await async::sleep_for(clock, std::min<time::Duration>(ROUTE_POLL, deadline - now));
    }

    // attempts counts sends tried, failed ones included; reason holds the latest failure and is
    // read only when the call gives up.
    std::uint32_t attempts = 0;
    std::optional<time::Instant> first_send;
    std::optional<std::string> reason;
    // Captures by reference, so the message shows the count and reason at the moment of failure.
    auto final_failure = [&] {
        return AppError::audio(fmt::format(fmt::runtime(msg::UNCONFIRMED), name, timeout_ms, attempts,
                                           reason.value_or(std::string(msg::UNKNOWN_REASON))));
    };

    for (;;) {
        // Phase B: capture the route and send.
        Attempt attempt;
        for (;;) {
            auto captured = capture_attempt(*control, attempt);
            if (!captured) co_return std::unexpected(std::move(captured).error());
            if (*captured == Capture::ready) break;
            reason = std::string(msg::ROUTE_LOST);
            // The pause is taken only if it ends before the deadline; otherwise the call fails
            // with ROUTE_LOST as its reason.
            if (clock.now() + LOST_ROUTE_PAUSE < deadline) {
                co_await async::sleep_for(clock, LOST_ROUTE_PAUSE);
                continue;
            }
            co_return std::unexpected(final_failure());
        }
        const ControlCommand command =
            build_control_command(action, session_id, sequence, attempt.is_signed ? &attempt.credentials : nullptr);
        attempts += 1;
        const time::Instant send_at = clock.now();
        // The steady clock measures how long send_to really took, even when the call's clock is a
        // manual clock that does not move during the send.
        const auto real_start = std::chrono::steady_clock::now();
        auto sent = attempt.socket->send_to(attempt.route, command);
        const auto send_us = duration_cast<microseconds>(std::chrono::steady_clock::now() - real_start).count();
        if (sent) {
            // Kept from the first successful send so the request round-trip in the match log spans
            // all resends.
            if (!first_send) first_send = send_at;
            VK_LOG_INFO("RE Dedizoda Wi-Fi control tx action={} session={} seq={} attempt={} route_generation={} peer={} bytes={} send_us={} elapsed_ms={}",
                        name, session_id, sequence, attempts, attempt.generation, attempt.route, command.size(), send_us,
                        ms_of(clock.now() - started));
            // Clipped to the deadline, so the last attempt never waits past the budget.
            const time::Instant window_end = std::min(deadline, clock.now() + ACK_WINDOW);
            // Phase C: the acknowledgement.
            for (;;) {
                std::optional<StoredKeyboardControlAck> matched;
                bool changed = false;
                {
                    auto guard = control->lock();
                    if (!guard) co_return std::unexpected(guard.error());
                    const KeyboardAudioRuntime& rt = **guard;
                    // A new generation, a lost route or a different endpoint ends this wait; the
                    // next attempt captures the new route but keeps the same sequence.
                    if (rt.route_generation != attempt.generation || !rt.route || *rt.route != attempt.route) {
                        changed = true;
                    } else {
                        // Scanned newest first; an acknowledgement matching on sender, generation,
                        // action, session and sequence is taken only if its form check also
                        // passes.
                        for (auto it = rt.acknowledgements.rbegin(); it != rt.acknowledgements.rend(); ++it) {
                            const StoredKeyboardControlAck& ack = *it;
                            if (ack.sender != attempt.route || ack.route_generation != attempt.generation ||
                                ack.action != static_cast<std::uint8_t>(action) || ack.session_id != session_id ||
                                ack.sequence != sequence) {
                                continue;
                            }
                            // A signed attempt accepts only a tag that verifies against this
                            // command and credentials; an unsigned one accepts only untagged
                            // acknowledgements.
                            const bool form_ok =
                                attempt.is_signed
                                    ? keyboard_control_ack_is_authenticated(ack, command, attempt.credentials)
                                    : !ack.tag_present;
                            if (!form_ok) continue;
                            matched = ack;
                            break;
                        }
                    }
                }
                if (changed) {
                    reason = std::string(msg::ROUTE_CHANGED);
                    break;
                }
                const time::Instant now = clock.now();
                if (matched) {
                    // ack_before_attempt is true when the match was stored before this send, i.e.
                    // it answered an earlier attempt carrying the same sequence.
                    VK_LOG_INFO("RE Dedizoda Wi-Fi control ack matched action={} status={} session={} seq={} attempt={} route_generation={} peer={} attempt_rtt_ms={} request_rtt_ms={} ack_before_attempt={} poll_lag_ms={} elapsed_ms={}",
                                name, matched->status, session_id, sequence, attempts, attempt.generation,
                                attempt.route, ms_of(now - send_at), ms_of(now - *first_send),
                                matched->received_at < send_at, ms_of(now - matched->received_at),
                                ms_of(now - started));
                    if (matched->status == 0) co_return Result<void, AppError>{};
                    // Any non-zero status is final and becomes the text from
                    // keyboard_control_ack_status_message.
                    co_return std::unexpected(AppError::audio(keyboard_control_ack_status_message(matched->status)));
                }
                if (now >= window_end) {
                    reason = std::string(msg::ACK_TIMEOUT);
                    VK_LOG_WARN("RE Dedizoda Wi-Fi control ack timeout action={} session={} seq={} attempt={} route_generation={} peer={} attempt_wait_ms={} elapsed_ms={}",
                                name, session_id, sequence, attempts, attempt.generation, attempt.route,
                                ms_of(now - send_at), ms_of(now - started));
                    break;
                }
                co_await async::sleep_for(clock, std::min<time::Duration>(ACK_POLL, window_end - now));
            }
        } else {
            // A failed send skips the acknowledgement wait and goes straight to the pause check.
            reason = fmt::format(fmt::runtime(msg::SEND_FAILED), sent.error().text);
            VK_LOG_WARN("RE Dedizoda Wi-Fi control tx failed action={} session={} seq={} attempt={} route_generation={} peer={} send_us={} err={}",
                        name, session_id, sequence, attempts, attempt.generation, attempt.route, send_us,
                        sent.error().text);
        }
        // The pause before the next attempt, when it still fits.
        if (clock.now() + ATTEMPT_PAUSE < deadline) {
            co_await async::sleep_for(clock, ATTEMPT_PAUSE);
            continue;
        }
        // The comparison above is strict, so a pause ending exactly at the deadline is not taken.
        co_return std::unexpected(final_failure());
    }
}

bool keyboard_wifi_control_route_is_ready(KeyboardAudioControl& control) {
    auto guard = control.runtime.lock();
    return guard && (*guard)->control_route_ready(control.clock->now());
}

bool should_send_keyboard_stop_control(KeyboardAudioControl& control, std::uint64_t session_id) {
    auto guard = control.runtime.lock();
    // A failed lock answers true, so the Stop is sent.
    if (!guard) return true;
    const auto& last = (*guard)->last_confirmed_stop;
    // Only the same session inside the window is suppressed, inclusive: confirmed at t, asked at t
    // + 10 s gives false, at t + 11 s true.
    return !(last && last->first == session_id && control.clock->now() - last->second <= STOP_DUPLICATE_WINDOW);
}

void mark_keyboard_stop_control_confirmed(KeyboardAudioControl& control, std::uint64_t session_id) {
    auto guard = control.runtime.lock();
    if (!guard) return;
    (*guard)->last_confirmed_stop = std::make_pair(session_id, control.clock->now());
}

// Checks once per tick and ends when the lock fails or the active session is no longer session_id;
// each tick either restarts a stalled stream or sends one keepalive, never both.
async::Task<void> keyboard_wifi_keepalive(KeyboardAudio control, std::uint64_t session_id) {
    time::Clock& clock = *control->clock;
    std::optional<time::Instant> last_restart;
    std::uint64_t unacknowledged = 0;
    for (;;) {
        co_await async::sleep_for(clock, KEEPALIVE_TICK);
        bool audio_gap = false;
        {
            auto guard = control->runtime.lock();
            if (!guard || (*guard)->active_session != session_id) {
                VK_LOG_DEBUG("RE Dedizoda Wi-Fi keepalive ended session={}", session_id);
                co_return;
            }
            const KeyboardAudioRuntime& rt = **guard;
            // Needs at least one routed packet and a last delivery 2 or more whole seconds old, so
            // a session that never got audio is never restarted.
            audio_gap = rt.routed_packets > 0 && rt.last_delivery_at &&
                        duration_cast<seconds>(clock.now() - *rt.last_delivery_at).count() > 1;
        }
        const time::Instant now = clock.now();
        // Restarts are spaced at least 5 whole seconds apart; a stall seen sooner falls through to
        // a normal keepalive.
        const bool recovery_allowed = !last_restart || duration_cast<seconds>(now - *last_restart).count() > 4;
        if (audio_gap && recovery_allowed) {
            // Recorded before the Stop, so a slow or failing restart still counts against the
            // spacing.
            last_restart = now;
            VK_LOG_WARN("RE Dedizoda PCM stream stalled; restarting Wi-Fi audio session={}", session_id);
            // The Stop's result is ignored; only the Start decides whether the restart counts as
            // successful.
            auto stop = send_keyboard_wifi_audio_control(control, ControlAction::stop, session_id, KEEPALIVE_BUDGET);
            auto stopped = co_await std::move(stop);
            (void)stopped;
            co_await async::sleep_for(clock, RESTART_GAP);
            auto start = send_keyboard_wifi_audio_control(control, ControlAction::start, session_id,
                                                          RESTART_START_BUDGET);
            auto restarted = co_await std::move(start);
            if (restarted) {
                unacknowledged = 0;
                VK_LOG_INFO("RE Dedizoda PCM stream restarted after packet gap session={}", session_id);
            } else {
                unacknowledged = unacknowledged == std::numeric_limits<std::uint64_t>::max() ? unacknowledged
                                                                                             : unacknowledged + 1;
                VK_LOG_WARN("RE Dedizoda PCM stream restart failed session={}: {}", session_id,
                            restarted.error().display_text());
            }
            continue;
        }
        auto keepalive = send_keyboard_wifi_audio_control(control, ControlAction::keepalive, session_id,
                                                          KEEPALIVE_BUDGET);
        auto kept = co_await std::move(keepalive);
        if (kept) {
            if (unacknowledged != 0) {
                VK_LOG_INFO("RE Dedizoda Wi-Fi keepalive ACK 恢复；音频数据面未重启 session={} 此前连续未确认={} audio_gap={}",
                            session_id, unacknowledged, audio_gap);
            }
            unacknowledged = 0;
        } else {
            const std::uint64_t before = unacknowledged;
            unacknowledged = before == std::numeric_limits<std::uint64_t>::max() ? before : before + 1;
            // Warns on the first failure after a success and then on every multiple of 5, e.g. at
            // 1, 5 and 10 for ten straight failures; failures never send a Start by themselves.
            if (before == 0 || unacknowledged % 5 == 0) {
                VK_LOG_WARN("RE Dedizoda Wi-Fi keepalive 未确认 {} 次；继续续租且不因 ACK 单独重发 Start session={} audio_gap={} recovery_allowed={}: {}",
                            unacknowledged, session_id, audio_gap, recovery_allowed, kept.error().display_text());
            }
        }
    }
}

async::Task<void> keyboard_wifi_stop_cleanup(KeyboardAudio control, std::uint64_t session_id, std::string reason) {
    auto stop = send_keyboard_wifi_audio_control(control, ControlAction::stop, session_id, CLEANUP_STOP_BUDGET);
    auto stopped = co_await std::move(stop);
    // A failed first Stop marks nothing and sends no follow-up.
    if (!stopped) {
        VK_LOG_WARN("RE Dedizoda stale session cleanup failed session={} reason={}: {}", session_id, reason,
                    stopped.error().display_text());
        co_return;
    }
    mark_keyboard_stop_control_confirmed(*control, session_id);
    VK_LOG_INFO("RE Dedizoda stale session cleanup confirmed session={} reason={}", session_id, reason);
    // The follow-up Stop uses the short keepalive budget; its success refreshes the confirmed-stop
    // time, its failure is only logged.
    co_await async::sleep_for(*control->clock, CLEANUP_FOLLOW_UP_DELAY);
    auto again = send_keyboard_wifi_audio_control(control, ControlAction::stop, session_id, KEEPALIVE_BUDGET);
    auto follow_up = co_await std::move(again);
    if (follow_up) {
        mark_keyboard_stop_control_confirmed(*control, session_id);
        VK_LOG_DEBUG("RE Dedizoda stale session cleanup follow-up confirmed session={}", session_id);
    } else {
        VK_LOG_DEBUG("RE Dedizoda stale session cleanup follow-up ended session={}: {}", session_id,
                     follow_up.error().display_text());
    }
}

async::JoinHandle<void> spawn_keyboard_wifi_keepalive(KeyboardAudio control, std::uint64_t session_id,
                                                      const async::BoxedExecutor& executor) {
    auto task = keyboard_wifi_keepalive(std::move(control), session_id);
    // An empty executor falls back to the shared runtime.
    if (executor) return async::spawn(*executor, std::move(task));
    return async::shared_runtime().spawn(std::move(task));
}

async::Task<void> end_keyboard_wifi_keepalive(async::JoinHandle<void> keepalive, std::uint64_t session_id) {
    if (!keepalive.valid()) co_return;
    // Read before abort so the end is logged only when the task had not already finished by
    // itself.
    const bool running = !keepalive.is_finished();
    keepalive.abort();
    auto joined = keepalive.join();
    // The join result is ignored; awaiting it makes sure the task has stopped before this returns.
    auto ended = co_await std::move(joined);
    (void)ended;
    if (running) VK_LOG_DEBUG("RE Dedizoda Wi-Fi keepalive ended session={}", session_id);
}

void spawn_keyboard_wifi_stop_cleanup(KeyboardAudio control, std::uint64_t session_id, std::string_view reason) {
    // The reason is copied into a std::string held by the coroutine frame, because the detached
    // task can outlive the caller's string_view.
    async::shared_runtime().spawn_detached(keyboard_wifi_stop_cleanup(std::move(control), session_id, std::string(reason)));
}

}  // namespace vk::ai_keyboard_audio
