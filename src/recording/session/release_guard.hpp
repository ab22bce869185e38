#pragma once
// The guard behind the push-to-talk shortcuts. The page turns the key event
// that ends a recording into the stop: the release in hold mode, the next
// press in toggle mode, a cancelled voice shortcut, the Enter key. A page that
// is stalled (a huge event, a hung renderer) never sends it, and the
// microphone would stay on until the page answers. So, for a session started
// by a shortcut press, once the hotkey engine has reported such an event, the
// recording side waits for the page's stop as long as the page itself may
// wait (in hold mode it holds every press 800 ms) plus RELEASE_GUARD_GRACE,
// and then stops the session itself. Any stop or reset from the page, and
// every new start, disarm it. An edit shortcut's cancel is the page's to
// answer: it gives the edit up rather than stopping it. The voice key pressed
// while an edit still prepares is given up by the page too: for it the guard
// resets the session instead of stopping it.

#include "config/app_config.hpp"
#include "recording/control.hpp"
#include "state/app_state.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::shell {
class App;
}

namespace vk::recording {

namespace session {

// The hotkey ids whose presses start voice and edit sessions.
inline constexpr std::string_view VOICE_SHORTCUT_ID = "unified";
inline constexpr std::string_view EDIT_SHORTCUT_ID = "edit";
inline constexpr std::string_view ENTER_SHORTCUT_ID = "enter";
inline constexpr std::string_view SHORTCUT_PRESSED = "pressed";
inline constexpr std::string_view SHORTCUT_RELEASED = "released";
inline constexpr std::string_view SHORTCUT_CANCELLED = "cancelled";
// How long the page holds a press at least before it stops.
inline constexpr std::chrono::milliseconds PAGE_MINIMUM_HOLD{800};
inline constexpr std::chrono::milliseconds RELEASE_GUARD_GRACE{1000};

// The wait after the release: the page's own wait (the rest of its minimum
// hold) and then the grace.
[[nodiscard]] time::Duration release_guard_wait(double pressed_at_ms, double released_at_ms);

// How long after `event` was seen the page's stop may take, when the event
// ends the guarded session; none when the page does not stop it for that.
[[nodiscard]] std::optional<time::Duration> guard_wait_for(const ShortcutHold& hold, const ShortcutEvent& event);

// A started session of a shortcut press at `pressed_at_ms` (its hotkey time
// stamp) in `mode`. An ending event seen since the press arms the guard at once.
void begin_release_guard(shell::App& app, const state::AppState& state, std::uint64_t session_id,
                         std::string_view shortcut, double pressed_at_ms, config::HotkeyMode mode);

// The hotkey engine's `action` of `shortcut` at `at_ms` (the time stamp the
// pages get), seen now on the recording clock.
void note_shortcut_event(shell::App& app, const state::AppState& state, std::string_view shortcut,
                         std::string_view action, double at_ms);

// Disarms the guard (a stop, a reset, a new start), only for `session_id`
// when one is named (a stop or reset that names another session is no answer
// to its key event); the caller holds the lifecycle lock. The recent key
// events stay known: a start may still be on its way.
void clear_release_guard(RecordingControl& control, std::optional<std::uint64_t> session_id = std::nullopt);

// The armed guard of `session_id`, taken out; none when it was disarmed or
// belongs to another session.
[[nodiscard]] std::optional<ShortcutHold> take_armed_release_guard(RecordingControl& control, std::uint64_t session_id);

}  // namespace session

// What the hotkey engine tells about every "hotkey-event" it sends the pages.
void note_hotkey_event(shell::App& app, std::string_view id, std::string_view action, double timestamp_ms);

}  // namespace vk::recording
