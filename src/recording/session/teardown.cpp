/*
 * Revokes a session whose run ended in a terminal failure, and tells session workers to stop. The
 * revoke reads the active session id twice: once before any change, and again at the moment the
 * record is reset. It goes on only while that id equals the failed one, so a newer session started
 * in between keeps its resources. The locked form expects the caller to hold the lifecycle lock.
 * The blocking form takes that lock itself on a short-lived driven runtime, so a plain thread can
 * call it.
 */
#include "recording/session/teardown.hpp"

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "recording/events.hpp"
#include "recording/session/state_machine.hpp"
#include "runtime/coordinator.hpp"
#include "shell/shell.hpp"

#include <optional>
#include <string>

namespace vk::recording::session {

namespace {

// Renders an optional id as "Some(n)" or "None" for the log lines below.
std::string active_text(std::optional<std::uint64_t> id) {
    return id ? "Some(" + std::to_string(*id) + ")" : std::string("None");
}

}  // namespace

// Cancels workers of every session, not just one, in both registries.
void abort_all_session_tasks(const state::AppState& state) {
    state.recording->audio_workers.cancel();
    state.computer_microphone->capture_workers.cancel();
}

void abort_session_tasks_for_session(const state::AppState& state, std::uint64_t session_id) {
    state.recording->audio_workers.cancel(session_id);
    state.computer_microphone->capture_workers.cancel(session_id);
}

bool revoke_terminal_failed_session_locked(const state::AppState& state, shell::App& app, std::uint64_t session_id,
                                           const error::ReportableError& report) {
    RecordingControl& control = *state.recording;
    // active is empty only when the record's lock cannot be taken; since ownership is then
    // unknown, nothing is cleared.
    auto active =
        state.recording.with_lock(&RecordingControl::speech_session, [](WsSessionState& r) { return r.session_id; });
    if (!active) {
        VK_LOG_ERROR("❌ 无法读取终止失败会话归属，拒绝盲清 session={}", session_id);
        return false;
    }
    // Any mismatch, including no active session at all, means the failure belongs to an older
    // session.
    if (*active != session_id) {
        VK_LOG_INFO("⚡ 终止失败来自旧会话，保留当前会话资源: failed={} , active={}", session_id,
                    active_text(*active));
        return false;
    }

    // The preparation is taken only from a slot this session owns, and cancelled only when the
    // taken value itself is set.
    if (auto preparation = take_if_owned(control.edit_preparation_cancel, session_id); preparation && *preparation) {
        (**preparation)->cancel();
        VK_LOG_INFO("⚡ 终止失败已撤销编辑准备与其后续副作用 session={}", session_id);
    }

    // A failed Idle transition is logged and the revoke goes on; a false result means the session
    // changed before the transition, so everything is left alone.
    auto idle = set_recording_state_with_session(state, app, Idle{}, session_id);
    if (!idle) {
        VK_LOG_WARN("⚠️ 终止失败会话恢复 Idle 失败，继续撤销其资源 session={}: {}", session_id, idle.error());
    } else if (!*idle) {
        VK_LOG_INFO("⚡ 终止失败清理前会话已变化，保留新会话 session={}", session_id);
        return false;
    }

    // The cancel sender, done and fatal-error slots are emptied only where this session owns them;
    // then its workers are cancelled.
    clear_cancel_sender_for_session(control, session_id);
    (void)take_if_owned(control.done, session_id);
    (void)take_if_owned(control.fatal_error, session_id);
    abort_session_tasks_for_session(state, session_id);

    // Reads the id and resets under one lock, and resets only if the record is still active for
    // this session, so check and reset cannot be split.
    auto reset = state.recording.with_lock(&RecordingControl::speech_session, [&](WsSessionState& r) {
        const std::optional<std::uint64_t> now_active = r.session_id;
        if (r.is_active_for(session_id)) r.reset();
        return now_active;
    });
    if (!reset) {
        VK_LOG_ERROR("❌ 无法撤销终止失败的权威会话状态 session={}", session_id);
        return false;
    }
    // Example: failed=7 but the record now shows 8; nothing is reset, no event is emitted, false
    // is returned.
    if (*reset != session_id) {
        VK_LOG_ERROR("❌ 生命周期锁内会话归属意外变化，拒绝清理新会话: failed={} , active={}", session_id,
                     active_text(*reset));
        return false;
    }
    VK_LOG_INFO("🧹 已撤销终止失败会话的全部运行资源 session={}", session_id);
    (void)app.emit(RECORDING_ERROR_EVENT, recording_error_payload(session_id, report));
    runtime::apply_runtime_event(app, state.runtime, runtime::SessionFailed{std::string(report.message())});
    return true;
}

namespace {

// Holds its own copies of state and report across the suspension at the lock; the guard is
// released when the coroutine returns.
async::Task<bool> revoke_under_lifecycle_lock(state::AppState state, shell::App* app, std::uint64_t session_id,
                                              error::ReportableError report) {
    std::shared_ptr<async::Mutex<>> lifecycle = state.recording->lifecycle_lock;
    auto guard = co_await lifecycle->lock();
    const bool revoked = revoke_terminal_failed_session_locked(state, *app, session_id, report);
    co_return revoked;
}

}  // namespace

bool revoke_terminal_failed_session_blocking(const state::AppState& state, shell::App& app, std::uint64_t session_id,
                                             const error::ReportableError& report) {
    // No runtime here: a driven one runs the lock's wait on this thread.
    auto driven = async::Runtime::driven("recording-revoke");
    // An empty result from block_on counts as not revoked, the same as false.
    auto revoked = driven->block_on(revoke_under_lifecycle_lock(state, &app, session_id, report));
    driven->shutdown();
    return revoked && *revoked;
}

}  // namespace vk::recording::session
