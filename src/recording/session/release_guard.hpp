#pragma once
// The guard behind a hold-mode shortcut. The page turns the shortcut's release
// into the stop; a page that is stalled (a huge event, a hung renderer) never
// sends it, and the microphone would stay on until the next press. So, for a
// hold-mode session started by a shortcut press, once the hotkey engine has
// seen that shortcut's release, the recording side waits for the page's stop
// as long as the page itself may wait (it holds every press 800 ms) plus
// RELEASE_GUARD_GRACE, and then stops the session itself. Any stop or reset
// from the page, and every new start, disarm it.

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
inline constexpr std::string_view SHORTCUT_RELEASED = "released";
// How long the page holds a press at least before it stops.
inline constexpr std::chrono::milliseconds PAGE_MINIMUM_HOLD{800};
inline constexpr std::chrono::milliseconds RELEASE_GUARD_GRACE{1000};

// The wait after the release: the page's own wait (the rest of its minimum
// hold) and then the grace.
[[nodiscard]] time::Duration release_guard_wait(double pressed_at_ms, double released_at_ms);

// A started hold-mode session of a shortcut press at `pressed_at_ms` (its
// hotkey time stamp). A release of that shortcut seen since the press arms the
// guard at once.
void begin_release_guard(shell::App& app, const state::AppState& state, std::uint64_t session_id,
                         std::string_view shortcut, double pressed_at_ms);

// The hotkey engine's release of `shortcut` at `released_at_ms` (the time
// stamp the pages get), seen now on the recording clock.
void note_shortcut_release(shell::App& app, const state::AppState& state, std::string_view shortcut,
                           double released_at_ms);

// Disarms the guard (a stop, a reset, a new start), only for `session_id`
// when one is named (a stop or reset that names another session is no answer
// to this release); the caller holds the lifecycle lock. The last release
// stays known: a start may still be on its way.
void clear_release_guard(RecordingControl& control, std::optional<std::uint64_t> session_id = std::nullopt);

// The armed guard of `session_id`, taken out; none when it was disarmed or
// belongs to another session.
[[nodiscard]] std::optional<ShortcutHold> take_armed_release_guard(RecordingControl& control, std::uint64_t session_id);

}  // namespace session

// What the hotkey engine tells about every "hotkey-event" it sends the pages.
void note_hotkey_event(shell::App& app, std::string_view id, std::string_view action, double timestamp_ms);

}  // namespace vk::recording
