#include "recording/session/release_guard.hpp"

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "recording/session/commands.hpp"
#include "shell/shell.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

namespace vk::recording {

namespace session {

namespace {

async::Task<void> guard_release(shell::App& app, state::AppState state, std::uint64_t session_id,
                                time::Instant deadline) {
    co_await async::sleep_until(state.recording->time_source(), deadline);
    auto stop = stop_after_unanswered_release(app, std::move(state), session_id);
    co_await std::move(stop);
}

bool preparing_edit(const state::AppState& state) {
    auto current = state.recording->state.lock();
    return current && std::holds_alternative<PreparingEdit>(**current);
}

// Marks the hold armed and starts its timer; the caller holds the guard's lock
// and read `preparing` (whether an edit still prepares) before taking it: the
// recording state's lock is never taken under the guard's.
void arm(shell::App& app, const state::AppState& state, ShortcutHold& hold, const ShortcutEvent& event,
         time::Duration wait, bool preparing) {
    hold.armed = true;
    // An edit still preparing is not stoppable for the page: the voice key's
    // press gives it up there, so the guard does the same.
    hold.resets = event.shortcut == VOICE_SHORTCUT_ID && event.action == SHORTCUT_PRESSED && preparing;
    VK_LOG_INFO("⌛ 快捷键已要求{}，等待页面{}录音: session={} shortcut={} key={} action={} wait_ms={}",
                hold.resets ? "取消" : "停止", hold.resets ? "重置" : "停止", hold.session_id, hold.shortcut,
                event.shortcut, event.action, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    async::shared_runtime().spawn_detached(guard_release(app, state, hold.session_id, event.seen_at + wait));
}

}  // namespace

time::Duration release_guard_wait(double pressed_at_ms, double released_at_ms) {
    const double held_ms = released_at_ms - pressed_at_ms;
    const double page_wait_ms =
        std::isfinite(held_ms) ? std::clamp(static_cast<double>(PAGE_MINIMUM_HOLD.count()) - held_ms, 0.0,
                                            static_cast<double>(PAGE_MINIMUM_HOLD.count()))
                               : 0.0;
    return std::chrono::duration_cast<time::Duration>(std::chrono::duration<double, std::milli>(page_wait_ms)) +
           RELEASE_GUARD_GRACE;
}

std::optional<time::Duration> guard_wait_for(const ShortcutHold& hold, const ShortcutEvent& event) {
    // An event from before the press belongs to an earlier gesture (written so that NaN never passes).
    if (!(event.at_ms >= hold.pressed_at_ms)) return std::nullopt;
    const bool own = event.shortcut == hold.shortcut;
    if (event.shortcut == ENTER_SHORTCUT_ID) {
        if (event.action == SHORTCUT_PRESSED) return RELEASE_GUARD_GRACE;
        return std::nullopt;
    }
    // The page stops a cancelled voice shortcut at once, in either mode.
    if (own && event.shortcut == VOICE_SHORTCUT_ID && event.action == SHORTCUT_CANCELLED) return RELEASE_GUARD_GRACE;
    if (hold.toggle) {
        // The next press, not the one that started it; the voice shortcut stops any session.
        const bool stopping_key = own || event.shortcut == VOICE_SHORTCUT_ID;
        if (stopping_key && event.action == SHORTCUT_PRESSED && event.at_ms > hold.pressed_at_ms) {
            return RELEASE_GUARD_GRACE;
        }
        return std::nullopt;
    }
    if (own && event.action == SHORTCUT_RELEASED) return release_guard_wait(hold.pressed_at_ms, event.at_ms);
    return std::nullopt;
}

void begin_release_guard(shell::App& app, const state::AppState& state, std::uint64_t session_id,
                         std::string_view shortcut, double pressed_at_ms, config::HotkeyMode mode) {
    const bool preparing = preparing_edit(state);
    auto guard = state.recording->release_guard.lock();
    if (!guard) return;  // poisoned: no guard, the page's stop still works
    ReleaseGuardState& g = **guard;
    g.hold = ShortcutHold{session_id, std::string(shortcut), pressed_at_ms, mode == config::HotkeyMode::Toggle, false};
    // Of the events already seen, the one whose stop is due first.
    const ShortcutEvent* first = nullptr;
    time::Duration first_wait{};
    for (const ShortcutEvent& event : g.recent) {
        const std::optional<time::Duration> wait = guard_wait_for(*g.hold, event);
        if (wait && (first == nullptr || event.seen_at + *wait < first->seen_at + first_wait)) {
            first = &event;
            first_wait = *wait;
        }
    }
    if (first != nullptr) arm(app, state, *g.hold, *first, first_wait, preparing);
}

void note_shortcut_event(shell::App& app, const state::AppState& state, std::string_view shortcut,
                         std::string_view action, double at_ms) {
    const bool preparing = preparing_edit(state);
    auto guard = state.recording->release_guard.lock();
    if (!guard) return;
    ReleaseGuardState& g = **guard;
    ShortcutEvent event{std::string(shortcut), std::string(action), at_ms, state.recording->time_source().now()};
    auto same = std::find_if(g.recent.begin(), g.recent.end(), [&](const ShortcutEvent& e) {
        return e.shortcut == shortcut && e.action == action;
    });
    if (same != g.recent.end()) {
        *same = event;
    } else {
        g.recent.push_back(event);
    }
    if (!g.hold || g.hold->armed) return;
    if (const std::optional<time::Duration> wait = guard_wait_for(*g.hold, event)) {
        arm(app, state, *g.hold, event, *wait, preparing);
    }
}

void clear_release_guard(RecordingControl& control, std::optional<std::uint64_t> session_id) {
    auto guard = control.release_guard.lock();
    if (!guard) return;
    auto& hold = (**guard).hold;
    if (hold && (!session_id || hold->session_id == *session_id)) hold.reset();
}

std::optional<ShortcutHold> take_armed_release_guard(RecordingControl& control, std::uint64_t session_id) {
    auto guard = control.release_guard.lock();
    if (!guard) return std::nullopt;
    auto& hold = (**guard).hold;
    if (!hold || !hold->armed || hold->session_id != session_id) return std::nullopt;
    return std::exchange(hold, std::nullopt);
}

}  // namespace session

void note_hotkey_event(shell::App& app, std::string_view id, std::string_view action, double timestamp_ms) {
    if (id != session::VOICE_SHORTCUT_ID && id != session::EDIT_SHORTCUT_ID && id != session::ENTER_SHORTCUT_ID) return;
    if (action != session::SHORTCUT_PRESSED && action != session::SHORTCUT_RELEASED &&
        action != session::SHORTCUT_CANCELLED) {
        return;
    }
    auto state = app.state<state::AppState>();
    if (!state) return;
    session::note_shortcut_event(app, *state, id, action, timestamp_ms);
}

}  // namespace vk::recording
