/*
 * Starts a recording session on its own thread and settles how it ends. start_recording_internal
 * first checks that the record is still active for the id. It then publishes the session's control
 * sender in the control slot, cancels all workers, and spawns a named thread in the audio worker
 * registry. That thread's cancel hook sets a shared flag and broadcasts abort. The thread builds a
 * private runtime, runs the launcher's body through session_future, then under the lifecycle lock
 * either revokes a failed session or settles a successful one. Runtime-creation failures and
 * exceptions are reported from the thread through the blocking revoke.
 */
#include "recording/session/thread.hpp"

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "bounded_log/diagnostic.hpp"
#include "error/report.hpp"
#include "recording/session/state_machine.hpp"
#include "recording/session/teardown.hpp"
#include "shell/shell.hpp"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <utility>

namespace vk::recording::session {

namespace {

// Prefixed to the runtime's error text to form the technical detail.
constexpr std::string_view RUNTIME_FAILED_PREFIX = "创建录音运行时失败: ";
constexpr std::string_view THREAD_ABNORMAL_TEXT = "录音线程异常退出: uncaught exception";

// Every failure raised by the thread itself is reported as recording_internal.
error::ReportableError internal_report(std::string technical) {
    return error::ReportableError(error::UserFacingErrorCode::recording_internal, std::move(technical));
}

// The finishing steps of a session whose body succeeded, under the lifecycle lock.
void settle_success_locked(const state::AppState& state, shell::App& app, std::uint64_t id) {
    // Session id and permit are read together under one lock so both come from the same record.
    struct Seen {
        std::optional<std::uint64_t> active;
        FinalActionPermit permit;
    };
    auto seen = state.recording.with_lock(&RecordingControl::speech_session,
                                          [](WsSessionState& r) { return Seen{r.session_id, r.final_action}; });
    if (!seen) {
        VK_LOG_ERROR("❌ 无法读取正常结束会话的最终动作授权 session={}", id);
        return;
    }
    // A different active id, or none, means a newer session owns the shared state; nothing is
    // touched.
    if (seen->active != id) {
        VK_LOG_INFO("⚡ 旧会话已正常完成，但当前已切换到新会话，跳过状态回收 (session={})", id);
        return;
    }
    // A failed Idle transition is only logged; the steps below still run.
    if (auto idle = set_recording_state_with_session(state, app, Idle{}, id); !idle) {
        VK_LOG_WARN("⚠️ 录音会话结束，回收 Idle 失败: {}", idle.error());
    }
    // An authorized final action keeps the session's record, senders and workers alive so the page
    // can consume it.
    if (seen->permit == FinalActionPermit::authorized) {
        // The page may still deliver the text; the permit's expiry cleans up.
        VK_LOG_INFO("🔐 保留一次性最终注入授权，等待前端消费 session={}", id);
        return;
    }
    // Same steps as the failure revoke, without the event: senders and slots owned by id, its
    // workers, then a reset only if still active for id.
    RecordingControl& control = *state.recording;
    clear_cancel_sender_for_session(control, id);
    (void)take_if_owned(control.done, id);
    (void)take_if_owned(control.fatal_error, id);
    abort_session_tasks_for_session(state, id);
    (void)state.recording.with_lock(&RecordingControl::speech_session, [&](WsSessionState& r) {
        if (r.is_active_for(id)) r.reset();
    });
    VK_LOG_INFO("🧹 正常结束但无可消费最终动作，已撤销会话代次 session={}", id);
}

// app, state and id are copied out before inputs is moved into the runner, because they are needed
// after it returns.
async::Task<void> session_future(SessionRunner run, SessionInputs inputs) {
    shell::App& app = *inputs.app;
    const state::AppState state = inputs.state;
    const std::uint64_t id = inputs.session_id;
    auto outcome = co_await run(std::move(inputs));
    // Copying the shared pointer keeps the mutex alive while this coroutine waits on it.
    std::shared_ptr<async::Mutex<>> lifecycle = state.recording->lifecycle_lock;
    if (!outcome) {
        const error::ReportableError report = error::report_recording_error(outcome.error());
        VK_LOG_ERROR("Recording session error: code={}, technical={}", error::code_debug_name(report.code()),
                     report.technical_detail());
        // The lock is taken only after the body has finished, so the body itself never runs under
        // it.
        auto guard = co_await lifecycle->lock();
        const bool revoked = revoke_terminal_failed_session_locked(state, app, id, report);
        // Released before logging so the log lines fall outside the critical section.
        guard.unlock();
        if (revoked) {
            VK_LOG_INFO("📤 已在生命周期临界区发布录音会话失败 session={}", id);
        } else {
            VK_LOG_INFO("⚡ 旧录音会话异常结束，保留当前新会话状态 (session={})", id);
        }
        co_return;
    }
    auto guard = co_await lifecycle->lock();
    // The guard lives until the coroutine returns, so the whole success settlement runs under the
    // lock.
    settle_success_locked(state, app, id);
}

// Writes the technical text to the bounded diagnostic log and the error log, then revokes by
// blocking; the chosen log prefix is completed with the id.
void report_and_revoke(const state::AppState& state, shell::App& app, std::uint64_t id, std::string technical,
                       std::string_view log_line, std::string_view revoked_line, std::string_view stale_line) {
    const error::ReportableError report = internal_report(technical);
    bounded_log::write_diagnostic_line(technical);
    VK_LOG_ERROR("{}: code={}, technical={}", log_line, error::code_debug_name(report.code()), technical);
    const bool revoked = revoke_terminal_failed_session_blocking(state, app, id, report);
    if (revoked) {
        VK_LOG_INFO("{}{}", revoked_line, id);
    } else {
        VK_LOG_INFO("{}{})", stale_line, id);
    }
}

// The thread's body: everything it owns is released when it returns.
void run_session_thread(SessionInputs inputs, SessionLauncher launcher, std::string name) {
    shell::App& app = *inputs.app;
    const state::AppState state = inputs.state;
    const std::uint64_t id = inputs.session_id;
    try {
        // launcher.make_runtime, when set, replaces the default runtime factory.
        Result<std::unique_ptr<async::Runtime>> runtime =
            launcher.make_runtime ? launcher.make_runtime(name) : async::Runtime::create({.name = name});
        if (!runtime) {
            {
                // The inputs are destroyed here, before the report and the blocking revoke, rather
                // than when the function ends.
                SessionInputs dropped = std::move(inputs);
            }
            report_and_revoke(state, app, id, std::string(RUNTIME_FAILED_PREFIX) + runtime.error().text,
                              "Recording runtime creation failed", "📤 已在生命周期临界区发布运行时创建失败 session=",
                              "⚡ 旧会话运行时创建失败，保留当前新会话状态 (session=");
        } else {
            // The body receives the runtime's blocking pool through inputs; this must be set
            // before inputs is moved.
            inputs.blocking = &(*runtime)->blocking();
            auto finished = (*runtime)->block_on(session_future(std::move(launcher.run), std::move(inputs)));
            (*runtime)->shutdown();
            // An empty result means block_on yielded nothing for the session future; it is
            // reported like an uncaught exception.
            if (!finished) {
                report_and_revoke(state, app, id, std::string(THREAD_ABNORMAL_TEXT), "💥 Recording thread panicked",
                                  "📤 已在生命周期临界区发布录音线程 panic session=",
                                  "⚡ 旧录音线程 panic，保留当前新会话状态 (session=");
            }
        }
    } catch (...) {
        // Any exception, whether from runtime creation or from the body, is reported here.
        report_and_revoke(state, app, id, std::string(THREAD_ABNORMAL_TEXT), "💥 Recording thread panicked",
                          "📤 已在生命周期临界区发布录音线程 panic session=",
                          "⚡ 旧录音线程 panic，保留当前新会话状态 (session=");
    }
    // Runs on every path; it clears only a slot owned by this id, so a newer session's sender
    // survives.
    clear_cancel_sender_for_session(*state.recording, id);
}

}  // namespace

// Example: for id 7, the record is checked active, the slot becomes (7, sender), all workers are
// cancelled, and the thread "recording-session-7" is spawned.
Result<void, std::string> start_recording_internal(shell::App& app, const state::AppState& state, SessionStart start,
                                                   const SessionLauncher& launcher) {
    const std::uint64_t id = start.session_id;
    RecordingControl& control = *state.recording;
    auto channel = async::broadcast<SessionControlSignal>(SESSION_CONTROL_CAPACITY);
    async::BroadcastSender<SessionControlSignal> sender = std::move(channel.first);

    // Checked before publishing so a session already replaced never overwrites a newer one's slot.
    auto owned =
        state.recording.with_lock(&RecordingControl::speech_session, [&](WsSessionState& r) { return r.is_active_for(id); });
    if (!owned) return fail(poisoned_text(owned.error()));
    if (!*owned) return fail(fmt::format("录音会话在发布取消槽前已被新会话替换 (session={})", id));
    {
        auto slot = control.session_control.lock();
        if (!slot) return fail(poisoned_text(slot.error()));
        **slot = std::pair{id, sender};
    }
    // Runs after publishing and before the spawn, so every older worker is told to stop while the
    // new thread is not yet registered.
    abort_all_session_tasks(state);

    // Finished entries leave the registry before the new spawn.
    control.audio_workers.reap_finished();
    // The same flag reaches the body through inputs and is set by the cancel hook.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    SessionInputs inputs{&app,
                         state,
                         id,
                         std::move(channel.second),
                         cancelled,
                         std::move(start.bootstrap),
                         std::move(start.processing),
                         std::move(start.dictionary),
                         start.options};
    std::string name = fmt::format("{}{}", SESSION_THREAD_PREFIX, id);
    // The hook holds its own copy of the sender; the send result is ignored.
    managed_audio_threads::CancelHook hook = [cancelled, sender]() mutable {
        cancelled->store(true, std::memory_order_seq_cst);
        (void)sender.send(SessionControlSignal::abort);
    };
    auto spawned = control.audio_workers.spawn(
        id, name, std::move(hook),
        [inputs = std::move(inputs), launcher, name]() mutable {
            run_session_thread(std::move(inputs), std::move(launcher), std::move(name));
        });
    // The registry's spawn error text becomes the start's error.
    if (!spawned) return fail(std::move(spawned.error()));
    VK_LOG_INFO("✅ Recording session thread started; waiting for an effective microphone");
    return {};
}

}  // namespace vk::recording::session
