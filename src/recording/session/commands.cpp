/*
 * Implements the recording lifecycle commands reached through IPC and runtime actions: start,
 * stop, forced reset, the fallback stop after an unanswered shortcut release, and a status read.
 * Start, stop, reset and the fallback stop all wait on the control's asynchronous lifecycle lock
 * before reading or changing state, so they never overlap one another. A start revokes everything
 * the previous session held, draws a fresh id from the session counter, opens the speech session
 * record, publishes the first state and launches the capture thread. When a later step of a start
 * fails, cleanup touches only what the new id still owns. Stop and reset compare an optional
 * expected id with the record's active session and ignore requests meant for another session.
 */
#include "recording/session/commands.hpp"

#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "config/load.hpp"
#include "recording/events.hpp"
#include "recording/session/release_guard.hpp"
#include "recording/session/state_machine.hpp"
#include "recording/session/teardown.hpp"
#include "recording/session/thread.hpp"
#include "runtime/coordinator.hpp"
#include "shell/shell.hpp"

#include <fmt/format.h>

#include <charconv>
#include <utility>

namespace vk::recording {

using error::AppError;

namespace {

// These texts are returned to the caller as the reset's outcome; the stale text is given when the
// expected session is not the active one.
constexpr std::string_view RESET_DONE = "状态已重置";
constexpr std::string_view EDIT_PREPARATION_CANCELLED = "编辑准备已取消";
constexpr std::string_view STALE_RESET = "Ignored stale reset";

// Used only in log lines, where an absent session prints as "None".
std::string session_text(std::optional<std::uint64_t> id) { return id ? std::to_string(*id) : std::string("None"); }

// The record's active session, or the poisoned lock's text.
Result<std::optional<std::uint64_t>, std::string> active_session(const state::AppState& state) {
    // Reads just the session id under the speech session lock; the only failure is a poisoned
    // lock.
    auto active =
        state.recording.with_lock(&RecordingControl::speech_session, [](WsSessionState& r) { return r.session_id; });
    if (!active) return fail(poisoned_text(active.error()));
    return *active;
}

// Resets the record when it still belongs to `id`; a poisoned record is skipped.
void reset_record_if_owned(const state::AppState& state, std::uint64_t id) {
    (void)state.recording.with_lock(&RecordingControl::speech_session, [&](WsSessionState& r) {
        // The ownership check leaves alone a record that a newer session has already begun.
        if (r.is_active_for(id)) r.reset();
    });
}

// Announces Idle straight to the pages, for the places that wrote Idle into the state under its
// own lock instead of going through set_recording_state_with_session.
void emit_direct_idle(shell::App& app, std::optional<std::uint64_t> session) {
    (void)app.emit(RECORDING_STATE_CHANGED_EVENT, state_event_json(Idle{}, session));
}

// Takes the slot's entry out and logs a poisoned slot with `poisoned_line`.
template <class T>
void empty_slot_or_log(SessionSlot<T>& slot, std::string_view poisoned_line) {
    // The taken entry is dropped at once; only a poisoned slot is reported.
    if (!take_any(slot)) VK_LOG_ERROR("{}", poisoned_line);
}

// Undoes a start whose capture thread failed to launch, in this order: the edit preparation, the
// Idle state, the cancel sender, the record, and finally the runtime's failure event.
void failed_start_cleanup(const state::AppState& state, shell::App& app, std::uint64_t id, bool edit,
                          const std::string& text) {
    RecordingControl& control = *state.recording;
    auto owned =
        state.recording.with_lock(&RecordingControl::speech_session, [&](WsSessionState& r) { return r.is_active_for(id); });
    // A poisoned record is treated like lost ownership: a newer session may hold the shared slots,
    // so nothing is cleaned.
    if (!owned || !*owned) {
        VK_LOG_INFO("⚡ 旧录音会话启动失败，当前已有新会话，跳过全局资源清理 (session={})", id);
        return;
    }
    if (edit) {
        // The preparation is cancelled only when the slot holds this id's entry; another session's
        // preparation keeps running.
        if (auto guard = control.edit_preparation_cancel.lock(); guard && **guard && (**guard)->first == id) {
            (**guard)->second->cancel();
        }
        clear_edit_preparation_if_owned(control, id);
    }
    // A failed return to Idle is only logged, so the remaining cleanup still runs.
    if (auto idle = set_recording_state_with_session(state, app, Idle{}, id); !idle) {
        VK_LOG_WARN("⚠️ 录音会话启动失败后恢复 Idle 失败: {}", idle.error());
    }
    session::clear_cancel_sender_for_session(control, id);
    reset_record_if_owned(state, id);
    runtime::apply_runtime_event(app, state.runtime, runtime::SessionFailed{text});
}

}  // namespace

// An absent or blank text means no expectation. One leading '+' is allowed, and anything else
// fails with the prefix followed by the trimmed text. For example, " +42 " gives 42, "4x" fails as
// "invalid stop session ID: 4x", and 18446744073709551616 fails because from_chars reports that it
// is out of range.
Result<std::optional<std::uint64_t>, std::string> parse_expected_session_id(const std::optional<std::string>& text,
                                                                            std::string_view invalid_prefix) {
    if (!text) return std::optional<std::uint64_t>{};
    const std::string_view trimmed = text::trim(*text);
    if (trimmed.empty()) return std::optional<std::uint64_t>{};
    std::string_view digits = trimmed;
    if (digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t value = 0;
    // The digit check rejects a bare "+", a sign after the '+', and inner spaces before from_chars
    // runs; from_chars then catches overflow.
    const bool all_digits =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (!all_digits || ec != std::errc{} || end != digits.data() + digits.size()) {
        return fail(std::string(invalid_prefix) + std::string(trimmed));
    }
    return std::optional<std::uint64_t>{value};
}

// ---------------------------------------------------------------- start

namespace {

// Whether a start may begin from the current state: from Idle, or from
// Draining as a fast restart (true).
Result<bool, AppError> start_allowed_from(RecordingControl& control) {
    RecordingState current;
    {
        // The state is copied and the lock released before anything is logged or refused.
        auto guard = control.state.lock();
        if (!guard) return fail(AppError::audio(poisoned_text(guard.error())));
        current = **guard;
    }
    // Draining counts as startable; the true result tells the caller to end that session first.
    const bool fast_restart = std::holds_alternative<Draining>(current);
    if (fast_restart) {
        VK_LOG_INFO("⚡ Draining 期间收到新的开始请求，执行快速重启");
    } else if (!std::holds_alternative<Idle>(current)) {
        VK_LOG_WARN("⚠️ 无法启动录音，当前状态: {}", state_debug_text(current));
        // Any other state, such as Listening, refuses the start without changing anything.
        return fail(AppError::audio(fmt::format("无法开始录音，当前状态: {}", state_label(current))));
    }
    return fast_restart;
}

// Revokes the previous session completely before the next one is named: its
// edit preparation, record, control slot, channels and tasks. The record's
// session before the reset.
Result<std::optional<std::uint64_t>, AppError> revoke_previous_session(const state::AppState& state) {
    RecordingControl& control = *state.recording;
    {
        // The edit preparation is taken out and cancelled first, before the record is reset.
        auto old = take_any(control.edit_preparation_cancel);
        if (!old) return fail(AppError::internal(poisoned_text(old.error())));
        if (*old) {
            (*old)->second->cancel();
            VK_LOG_INFO("⚡ 已撤销旧的编辑准备 session={}", (*old)->first);
        }
    }
    std::optional<std::uint64_t> old_session;
    {
        // The reset and the capture of the previous id happen under one lock, so the id returned
        // is exactly the one reset.
        auto reset = state.recording.with_lock(&RecordingControl::speech_session, [](WsSessionState& r) {
            const std::optional<std::uint64_t> was = r.session_id;
            r.reset();
            return was;
        });
        // Only a poisoned record or a poisoned edit slot refuses the start; the slot failures
        // below are logged, and revocation continues.
        if (!reset) return fail(AppError::audio(poisoned_text(reset.error())));
        old_session = *reset;
    }
    // Whatever entry the control slot holds gets the abort, even when its id differs from the
    // record's session; a send with no receivers is ignored.
    if (auto old = take_any(control.session_control); !old) {
        VK_LOG_ERROR("❌ 新录音启动前无法清理旧 cancel 槽");
    } else if (*old) {
        (void)(*old)->second.send(SessionControlSignal::abort);
        VK_LOG_INFO("🛑 已向旧会话发送 abort: slot_session={} old_session={}", (*old)->first, session_text(old_session));
    }
    empty_slot_or_log(control.done, "❌ 新录音启动前无法清理旧 done 槽");
    empty_slot_or_log(control.fatal_error, "❌ 新录音启动前无法清理旧 fatal-error 槽");
    if (auto guard = control.audio_duration.lock(); !guard) {
        VK_LOG_ERROR("❌ 新录音启动前无法清理旧云端音频时长");
    } else {
        // The duration slot is emptied so a late final publish from the old session does not show
        // up as the new session's duration.
        guard->get().reset();
    }
    // Tasks are aborted last, after every slot that could route results to them has been emptied.
    session::abort_all_session_tasks(state);
    return old_session;
}

// A fast restart ends the draining session at once: Idle, told to the pages
// and the runtime.
Result<void, AppError> end_draining_for_restart(shell::App& app, const state::AppState& state,
                                                std::optional<std::uint64_t> old_session) {
    {
        // Idle is written directly, without a session check, because the previous session has
        // already been revoked; the next two calls announce it.
        auto guard = state.recording->state.lock();
        if (!guard) return fail(AppError::audio(poisoned_text(guard.error())));
        **guard = Idle{};
    }
    emit_direct_idle(app, old_session);
    // The runtime is told the old session ended in Idle, before any new id exists.
    runtime::apply_runtime_event(app, state.runtime, runtime::RecordingStateChanged{old_session, Idle{}});
    return {};
}

// The new session's start as far as it is known before its state is
// published: the settings as they are now and this start's options.
Result<session::SessionStart, AppError> session_start_for(const state::AppState& state, const StartRecordingArgs& args,
                                                          const config::AppConfig& config, std::uint64_t id) {
    const bool edit = args.edit_mode.value_or(false);
    // Processing and dictionary settings are copied under their locks, so the session works from a
    // snapshot that later changes do not affect.
    auto processing = state.user_settings.with_lock(&state::UserSettings::processing,
                                                    [](state::ProcessingSettings& p) { return p; });
    if (!processing) return fail(AppError::audio(poisoned_text(processing.error())));
    auto dictionary = state.user_settings.with_lock(&state::UserSettings::dictionary,
                                                    [](state::DictionarySettings& d) { return d; });
    if (!dictionary) return fail(AppError::audio(poisoned_text(dictionary.error())));

    session::SessionOptions options;
    options.edit = edit;
    options.streaming = config.streaming_enabled;
    // Realtime is required only when streaming is on; for example, a requested realtime start with
    // streaming disabled gets false.
    options.require_realtime = args.require_realtime.value_or(false) && config.streaming_enabled;
    options.max_recording_duration_secs = config.max_recording_duration_secs;
    // An injection target is required unless the caller says otherwise.
    options.require_injection_target = args.require_injection_target.value_or(true);
    VK_LOG_INFO("🚀 开始录音: correction_mode={} edit={} require_realtime={} max_duration={}s",
                processing->correction_mode, edit, options.require_realtime, options.max_recording_duration_secs);

    session::SessionStart start;
    start.session_id = id;
    start.processing = std::move(*processing);
    start.dictionary = std::move(*dictionary);
    start.options = options;
    return start;
}

// Opens the record for the session and publishes its first state
// (PreparingEdit with its cancellation in the slot, or Ready); a start that
// cannot publish, or that a newer one replaced meanwhile, is undone and
// refused. The edit session's cancellation (none for voice).
Result<std::shared_ptr<selection::EditPreparationCancellation>, AppError> publish_session_start(
    shell::App& app, const state::AppState& state, std::uint64_t id, bool edit, bool require_injection_target) {
    RecordingControl& control = *state.recording;
    {
        auto begun = state.recording.with_lock(&RecordingControl::speech_session, [&](WsSessionState& r) {
            // With an injection target required, the final action permit starts as not_seen;
            // otherwise delivery is disabled from the start.
            r.begin_session(id, require_injection_target ? FinalActionPermit::not_seen : FinalActionPermit::disabled);
        });
        if (!begun) return fail(AppError::audio(poisoned_text(begun.error())));
    }

    std::shared_ptr<selection::EditPreparationCancellation> cancellation;
    // Three outcomes: an error means the state could not be published, false means a newer session
    // replaced this one, and true means the state was published.
    Result<bool, std::string> applied = false;
    if (edit) {
        // The cancellation is stored under this id in the edit slot before PreparingEdit is
        // published, and the same object is returned for the session's bootstrap.
        cancellation = std::make_shared<selection::EditPreparationCancellation>();
        {
            auto slot = control.edit_preparation_cancel.lock();
            if (!slot) return fail(AppError::internal(poisoned_text(slot.error())));
            **slot = std::pair{id, cancellation};
        }
        runtime::apply_runtime_event(app, state.runtime, runtime::EditPreparing{id});
        applied = set_recording_state_with_session(state, app, PreparingEdit{}, id);
    } else {
        runtime::apply_runtime_event(app, state.runtime, runtime::SessionStarting{id, runtime::RuntimeMode::voice});
        applied = set_recording_state_with_session(state, app, Ready{}, id);
    }
    // On a publish error the edit slot and the record are undone, and the runtime receives the
    // error text as a failure.
    if (!applied) {
        if (edit) clear_edit_preparation_if_owned(control, id);
        reset_record_if_owned(state, id);
        runtime::apply_runtime_event(app, state.runtime, runtime::SessionFailed{applied.error()});
        return fail(AppError::audio(applied.error()));
    }
    // When the session was replaced, only the voice path reports SessionFailed to the runtime; the
    // edit path just undoes its state and refuses.
    if (!*applied) {
        reset_record_if_owned(state, id);
        if (edit) {
            clear_edit_preparation_if_owned(control, id);
            return fail(AppError::audio(fmt::format("编辑准备在发布前已被新会话替换 (session={})", id)));
        }
        std::string text = fmt::format("录音会话在启动前已被新会话替换 (session={})", id);
        runtime::apply_runtime_event(app, state.runtime, runtime::SessionFailed{text});
        return fail(AppError::audio(std::move(text)));
    }
    return cancellation;
}

}  // namespace

async::Task<Result<std::string, AppError>> start_recording(shell::App& app, state::AppState state,
                                                           StartRecordingArgs args,
                                                           session::SessionLauncher launcher) {
    VK_LOG_INFO("🎙️ start_recording 命令被调用");
    // Starts are refused while the keyboard device admission is taken, such as during keyboard
    // maintenance, before any recording state is touched.
    auto admission = co_await state.keyboard_device_io_admission().acquire();
    if (!admission) {
        VK_LOG_INFO("Recording start discarded while keyboard maintenance is active: {}",
                    state::device_io_refusal_label(admission.error()));
        co_return fail(AppError::audio(std::string(state::device_io_refusal_message(admission.error()))));
    }
    const bool edit = args.edit_mode.value_or(false);
    const bool require_injection_target = args.require_injection_target.value_or(true);

    RecordingControl& control = *state.recording;
    std::shared_ptr<async::Mutex<>> lifecycle = control.lifecycle_lock;
    // The lifecycle guard lives in the coroutine frame, so the whole start up to co_return runs
    // without a stop or reset in between.
    auto lifecycle_guard = co_await lifecycle->lock();

    auto fast_restart = start_allowed_from(control);
    if (!fast_restart) co_return fail(std::move(fast_restart.error()));
    // The previous session's release guard is cleared before revocation, so its fallback stop
    // cannot fire against the new session.
    session::clear_release_guard(control);
    auto old_session = revoke_previous_session(state);
    if (!old_session) co_return fail(std::move(old_session.error()));
    // A fast restart ends the draining session only after revocation has removed its channels and
    // tasks.
    if (*fast_restart) {
        auto ended = end_draining_for_restart(app, state, *old_session);
        if (!ended) co_return fail(std::move(ended.error()));
    }

    // fetch_add returns the value before the increment, so each start gets a distinct id; for
    // example, a counter of 7 gives id 7 and leaves 8.
    const std::uint64_t id = control.session_counter.fetch_add(1, std::memory_order_seq_cst);
    VK_LOG_INFO("🎯 本次最终交付: {} (session={})",
                require_injection_target ? "completion_time_current_responder" : "recognition_only", id);
    // The configuration is loaded again on each start, so changed settings apply from the next
    // session.
    const config::AppConfig config = config::load_config();
    auto start = session_start_for(state, args, config, id);
    if (!start) co_return fail(std::move(start.error()));
    auto cancellation = publish_session_start(app, state, id, edit, require_injection_target);
    if (!cancellation) co_return fail(std::move(cancellation.error()));

    // The overlay is shown after the first state is published and before the capture thread
    // starts.
    if (launcher.show_overlay) launcher.show_overlay(app, state, id);
    // An edit session starts from a pending edit that carries its cancellation; a voice session
    // starts from an empty resolved context.
    if (edit) {
        start->bootstrap = session::PendingEdit{*cancellation};
    } else {
        start->bootstrap = session::ResolvedContext{};
    }
    auto started = session::start_recording_internal(app, state, std::move(*start), launcher);
    if (!started) {
        std::string text = "启动录音线程失败: " + started.error();
        // Cleanup undoes shared state only if the record still belongs to this id.
        failed_start_cleanup(state, app, id, edit, text);
        co_return fail(AppError::audio(std::move(text)));
    }
    // Only a shortcut's press carries its time stamp.
    if (args.hotkey_timestamp_ms) {
        // The guard uses the gesture's hotkey mode when one is given, and otherwise the configured
        // mode.
        session::begin_release_guard(app, state, id, edit ? session::EDIT_SHORTCUT_ID : session::VOICE_SHORTCUT_ID,
                                     *args.hotkey_timestamp_ms, args.gesture_hotkey_mode.value_or(config.hotkey_mode));
    }
    // The caller receives the new id as a decimal string, the form parse_expected_session_id
    // accepts back.
    co_return std::to_string(id);
}

// ---------------------------------------------------------------- stop

namespace {

// The stop itself; the caller holds the lifecycle lock.
Result<StopRecordingOutcome, AppError> stop_recording_locked(shell::App& app, const state::AppState& state,
                                                             std::optional<std::uint64_t> expected) {
    RecordingControl& control = *state.recording;
    auto active = active_session(state);
    if (!active) return fail(AppError::internal(std::move(active.error())));
    // A request naming another session, or naming one when none is active, is ignored; for
    // example, expected 5 with active 6 gives stale_ignored, and no expectation always goes on.
    if (expected && *active != *expected) {
        VK_LOG_INFO("⚡ 忽略过期的停止请求: expected={} active={}", *expected, session_text(*active));
        return StopRecordingOutcome::stale_ignored;
    }

    RecordingState current;
    {
        auto guard = control.state.lock();
        if (!guard) return fail(AppError::audio(poisoned_text(guard.error())));
        current = **guard;
    }
    // is_stoppable alone decides whether a stop applies to this state.
    const bool stoppable = is_stoppable(current);
    VK_LOG_INFO("当前状态: {} can_stop={}", state_debug_text(current), stoppable);
    if (!stoppable) {
        VK_LOG_WARN("⚠️ 无法停止，当前状态: {}", state_debug_text(current));
        return StopRecordingOutcome::no_active_session;
    }

    bool sent = false;
    {
        auto slot = control.session_control.lock();
        if (!slot) return fail(AppError::audio(poisoned_text(slot.error())));
        // An empty slot, a slot for another session, or a send with no receivers all leave sent
        // false.
        if (!**slot) {
            VK_LOG_WARN("⚠️ 没有找到取消信号发送器");
        } else if (!*active || (**slot)->first != **active) {
            VK_LOG_WARN("⚠️ 跳过其他会话的取消槽: slot_session={} active={}", (**slot)->first, session_text(*active));
        } else if (auto r = (**slot)->second.send(SessionControlSignal::stop); !r) {
            VK_LOG_WARN("⚠️ 取消信号发送失败: no receivers");
        } else {
            VK_LOG_INFO("✅ 已发送停止信号 session={}", (**slot)->first);
            sent = true;
        }
    }
    // Only a delivered stop signal moves the session to Draining, labelled manual_stop.
    if (sent) {
        auto drained = transition_to_draining(state, app, *active, "manual_stop");
        if (!drained) return fail(AppError::audio(std::move(drained.error())));
        return StopRecordingOutcome::draining_started;
    }
    // With no live receiver the state is forced to Idle, and the result reports no active session
    // even though the state looked stoppable.
    auto idle = set_recording_state_with_session(state, app, Idle{}, *active);
    if (!idle) return fail(AppError::audio(std::move(idle.error())));
    return StopRecordingOutcome::no_active_session;
}

}  // namespace

async::Task<Result<StopRecordingOutcome, AppError>> stop_recording(shell::App& app, state::AppState state,
                                                                   std::optional<std::string> expected_session_id) {
    VK_LOG_INFO("🛑 stop_recording 命令被调用");
    auto expected = parse_expected_session_id(expected_session_id, "invalid stop session ID: ");
    if (!expected) co_return fail(AppError::internal(std::move(expected.error())));

    RecordingControl& control = *state.recording;
    std::shared_ptr<async::Mutex<>> lifecycle = control.lifecycle_lock;
    auto lifecycle_guard = co_await lifecycle->lock();
    // A stop has come: the release guard has nothing left to do.
    session::clear_release_guard(control, *expected);
    co_return stop_recording_locked(app, state, *expected);
}

// ---------------------------------------------------------------- force reset

namespace {

// The reset itself; the caller holds the lifecycle lock.
Result<std::string, AppError> force_reset_locked(shell::App& app, const state::AppState& state,
                                                 std::optional<std::uint64_t> expected) {
    RecordingControl& control = *state.recording;
    // The release guard is cleared before the staleness check.
    session::clear_release_guard(control, expected);

    auto active = active_session(state);
    if (!active) return fail(AppError::internal(std::move(active.error())));
    if (expected && *active != *expected) {
        VK_LOG_INFO("⚡ 忽略过期的重置请求: expected={} active={}", *expected, session_text(*active));
        return std::string(STALE_RESET);
    }

    // When the active session has its edit preparation in the slot, the reset cancels only that
    // session and returns early.
    if (*active) {
        const std::uint64_t id = **active;
        std::shared_ptr<selection::EditPreparationCancellation> preparation;
        {
            auto slot = control.edit_preparation_cancel.lock();
            if (!slot) return fail(AppError::internal(poisoned_text(slot.error())));
            // The shared cancellation is copied out so cancel() runs after the slot lock is
            // released.
            if (**slot && (**slot)->first == id) preparation = (**slot)->second;
        }
        if (preparation) {
            preparation->cancel();
            // The abort goes to the control slot only if that slot belongs to this id.
            if (auto taken = take_if_owned(control.session_control, id); taken && *taken) {
                (void)(*taken)->send(SessionControlSignal::abort);
                VK_LOG_INFO("🛑 已向提前启动的编辑录音线程发送 abort session={}", id);
            }
            session::abort_session_tasks_for_session(state, id);
            clear_edit_preparation_if_owned(control, id);
            // In this branch the record is reset only after Idle is published, and the general
            // reset below is skipped.
            auto idle = set_recording_state_with_session(state, app, Idle{}, id);
            if (!idle) return fail(AppError::audio(std::move(idle.error())));
            reset_record_if_owned(state, id);
            (void)app.emit(OVERLAY_FORCE_RESET_EVENT, "null");
            VK_LOG_INFO("✅ 已取消编辑准备 session={}", id);
            return std::string(EDIT_PREPARATION_CANCELLED);
        }
    }

    {
        // On the general path the state is forced to Idle whatever it held, without a session
        // check.
        auto guard = control.state.lock();
        if (!guard) return fail(AppError::internal(poisoned_text(guard.error())));
        **guard = Idle{};
        VK_LOG_INFO("状态已重置为 Idle");
    }
    emit_direct_idle(app, *active);
    runtime::apply_runtime_event(app, state.runtime, runtime::Reset{});
    (void)app.emit(OVERLAY_FORCE_RESET_EVENT, "null");

    {
        auto slot = control.session_control.lock();
        if (!slot) return fail(AppError::internal(poisoned_text(slot.error())));
        std::optional<std::pair<std::uint64_t, async::BroadcastSender<SessionControlSignal>>> taken;
        // With an expectation only that session's entry is taken; without one, any entry is taken.
        // The exchange leaves the slot empty.
        if (**slot && (!expected || (**slot)->first == *expected)) taken = std::exchange(**slot, std::nullopt);
        // The slot lock is released before the abort is sent.
        slot->unlock();
        if (taken) {
            (void)taken->second.send(SessionControlSignal::abort);
            VK_LOG_INFO("🛑 强制重置已向会话发送 abort session={}", taken->first);
        }
    }
    // An expected id limits task aborts and slot clearing to that session; without one, every
    // session task is aborted and the record is reset unconditionally.
    if (expected) {
        session::abort_session_tasks_for_session(state, *expected);
        (void)take_if_owned(control.done, *expected);
        (void)take_if_owned(control.fatal_error, *expected);
        reset_record_if_owned(state, *expected);
    } else {
        session::abort_all_session_tasks(state);
        (void)take_any(control.done);
        (void)take_any(control.fatal_error);
        (void)state.recording.with_lock(&RecordingControl::speech_session, [](WsSessionState& r) { r.reset(); });
    }
    VK_LOG_INFO("✅ 录音状态已强制重置");
    return std::string(RESET_DONE);
}

}  // namespace

async::Task<Result<std::string, AppError>> force_reset_recording_state(
    shell::App& app, state::AppState state, std::optional<std::string> expected_session_id) {
    VK_LOG_WARN("⚠️ 强制重置录音状态");
    auto expected = parse_expected_session_id(expected_session_id, "invalid reset session ID: ");
    if (!expected) co_return fail(AppError::internal(std::move(expected.error())));

    std::shared_ptr<async::Mutex<>> lifecycle = state.recording->lifecycle_lock;
    auto lifecycle_guard = co_await lifecycle->lock();
    co_return force_reset_locked(app, state, *expected);
}

async::Task<void> stop_after_unanswered_release(shell::App& app, state::AppState state, std::uint64_t session_id) {
    RecordingControl& control = *state.recording;
    std::shared_ptr<async::Mutex<>> lifecycle = control.lifecycle_lock;
    auto lifecycle_guard = co_await lifecycle->lock();
    // A hold comes back only if the guard is still armed for this session.
    const std::optional<ShortcutHold> hold = session::take_armed_release_guard(control, session_id);
    if (!hold) {
        // A stop or reset came, or a newer session replaced it.
        VK_LOG_DEBUG("快捷键停止守护已解除: session={}", session_id);
        co_return;
    }
    auto active = active_session(state);
    // A poisoned record or a different active session ends the fallback silently.
    if (!active || *active != session_id) co_return;
    RecordingState current;
    {
        auto guard = control.state.lock();
        if (!guard) co_return;
        current = **guard;
    }
    // Only Ready, Listening and PreparingEdit count as still recording; any other state means a
    // stop or reset already took effect.
    const bool recording = std::holds_alternative<Ready>(current) || std::holds_alternative<Listening>(current) ||
                           std::holds_alternative<PreparingEdit>(current);
    if (!recording) co_return;
    // The shortcut's hold decides between a reset and a stop. Both use the locked variants because
    // this coroutine already holds the lifecycle lock.
    if (hold->resets) {
        VK_LOG_WARN("⏱️ 快捷键已要求取消，页面未及时重置录音，由录音端自行重置: session={} shortcut={} state={}",
                    session_id, hold->shortcut, state_debug_text(current));
        auto reset = force_reset_locked(app, state, session_id);
        if (!reset) {
            VK_LOG_WARN("⚠️ 快捷键要求取消后的自行重置失败 session={}: {}", session_id, reset.error().display_text());
        } else {
            VK_LOG_INFO("🛑 快捷键要求取消后的自行重置: session={} outcome={}", session_id, *reset);
        }
        co_return;
    }
    VK_LOG_WARN("⏱️ 快捷键已要求停止，页面未及时停止录音，由录音端自行停止: session={} shortcut={} state={}", session_id,
                hold->shortcut, state_debug_text(current));
    auto stopped = stop_recording_locked(app, state, session_id);
    if (!stopped) {
        VK_LOG_WARN("⚠️ 快捷键要求停止后的自行停止失败 session={}: {}", session_id, stopped.error().display_text());
    } else {
        VK_LOG_INFO("🛑 快捷键要求停止后的自行停止: session={} outcome={}", session_id,
                    json::write(*stopped));
    }
}

// ---------------------------------------------------------------- status and dispatch

Result<RecordingState, AppError> get_recording_status(const state::AppState& state) {
    // The caller receives a copy of the state taken under its lock.
    auto copy = state.recording.with_lock(&RecordingControl::state, [](RecordingState& s) { return s; });
    if (!copy) return fail(AppError::internal(poisoned_text(copy.error())));
    return std::move(*copy);
}

async::Task<Result<RuntimeActionResult, AppError>> dispatch_runtime_action(shell::App& app, state::AppState state,
                                                                           RuntimeActionArgs args,
                                                                           session::SessionLauncher launcher) {
    RuntimeActionResult result;
    // The two start actions differ only in edit_mode; their other options are passed through
    // unchanged.
    if (args.action == "start_voice" || args.action == "start_edit") {
        StartRecordingArgs start;
        start.edit_mode = args.action == "start_edit";
        start.require_realtime = args.require_realtime;
        start.hotkey_timestamp_ms = args.hotkey_timestamp_ms;
        start.gesture_hotkey_mode = args.hotkey_mode;
        start.require_injection_target = args.require_injection_target;
        auto id = co_await start_recording(app, state, std::move(start), std::move(launcher));
        if (!id) co_return fail(std::move(id.error()));
        result.session_id = std::move(*id);
    } else if (args.action == "stop_active") {
        auto outcome = co_await stop_recording(app, state, std::move(args.expected_session_id));
        if (!outcome) co_return fail(std::move(outcome.error()));
        result.stop_outcome = *outcome;
    } else if (args.action == "force_reset") {
        // The reset's outcome text is dropped; the caller sees only the snapshot.
        auto reset = co_await force_reset_recording_state(app, state, std::move(args.expected_session_id));
        if (!reset) co_return fail(std::move(reset.error()));
    } else {
        // An unknown action fails before any snapshot is taken.
        co_return fail(AppError::config("Unknown runtime action: " + args.action));
    }
    // The snapshot is read after the action has finished, so it reflects the action's effect.
    result.snapshot = runtime::current_snapshot(state.runtime);
    co_return result;
}

// ---------------------------------------------------------------- IPC handlers

async::Task<Result<StopRecordingOutcome, AppError>> stop_recording_command(
    const ipc::CommandContext& ctx, StatePtr state, std::optional<std::string> expected_session_id) {
    // Each handler passes the application from the command context and its own AppState value to
    // the coroutine.
    return stop_recording(ctx.application(), *state, std::move(expected_session_id));
}

async::Task<Result<std::string, AppError>> force_reset_recording_state_command(
    const ipc::CommandContext& ctx, StatePtr state, std::optional<std::string> expected_session_id) {
    return force_reset_recording_state(ctx.application(), *state, std::move(expected_session_id));
}

async::Task<Result<RecordingState, AppError>> get_recording_status_command(const ipc::CommandContext&,
                                                                           StatePtr state) {
    co_return get_recording_status(*state);
}

}  // namespace vk::recording
