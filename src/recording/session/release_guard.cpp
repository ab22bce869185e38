#include "recording/session/release_guard.hpp"

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "recording/session/commands.hpp"
#include "shell/shell.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vk::recording {

namespace session {

namespace {

bool releases(const ShortcutHold& hold, const ShortcutRelease& release) {
    return !hold.armed && hold.shortcut == release.shortcut && release.released_at_ms >= hold.pressed_at_ms;
}

async::Task<void> guard_release(shell::App& app, state::AppState state, std::uint64_t session_id,
                                time::Instant deadline) {
    co_await async::sleep_until(state.recording->time_source(), deadline);
    auto stop = stop_after_unanswered_release(app, std::move(state), session_id);
    co_await std::move(stop);
}

// Marks the hold armed and starts its timer; the caller holds the guard's lock.
void arm(shell::App& app, const state::AppState& state, ShortcutHold& hold, const ShortcutRelease& release) {
    hold.armed = true;
    const time::Duration wait = release_guard_wait(hold.pressed_at_ms, release.released_at_ms);
    VK_LOG_INFO("⌛ 按住模式快捷键已松开，等待页面停止录音: session={} shortcut={} wait_ms={}", hold.session_id,
                hold.shortcut, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    async::shared_runtime().spawn_detached(guard_release(app, state, hold.session_id, release.seen_at + wait));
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

void begin_release_guard(shell::App& app, const state::AppState& state, std::uint64_t session_id,
                         std::string_view shortcut, double pressed_at_ms) {
    auto guard = state.recording->release_guard.lock();
    if (!guard) return;  // poisoned: no guard, the page's stop still works
    ReleaseGuardState& g = **guard;
    g.hold = ShortcutHold{session_id, std::string(shortcut), pressed_at_ms, false};
    if (g.last_release && releases(*g.hold, *g.last_release)) arm(app, state, *g.hold, *g.last_release);
}

void note_shortcut_release(shell::App& app, const state::AppState& state, std::string_view shortcut,
                           double released_at_ms) {
    auto guard = state.recording->release_guard.lock();
    if (!guard) return;
    ReleaseGuardState& g = **guard;
    g.last_release = ShortcutRelease{std::string(shortcut), released_at_ms, state.recording->time_source().now()};
    if (g.hold && releases(*g.hold, *g.last_release)) arm(app, state, *g.hold, *g.last_release);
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
    if (action != session::SHORTCUT_RELEASED) return;
    if (id != session::VOICE_SHORTCUT_ID && id != session::EDIT_SHORTCUT_ID) return;
    auto state = app.state<state::AppState>();
    if (!state) return;
    session::note_shortcut_release(app, *state, id, timestamp_ms);
}

}  // namespace vk::recording
