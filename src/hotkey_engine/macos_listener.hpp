#pragma once
// The event-tap listener: how the program sees the computer's own key presses.
// A tap on its own thread ("hotkey-cgeventtap") hands every key press, release
// and modifier change to the recogniser and swallows what the recogniser
// consumes, so a push-to-talk hotkey does not also reach the focused
// application.
//
// One listener is installed at a time (a process-wide slot); every start stops
// the previous one first and runs under a new generation, so an old tap thread
// never clears the flag of a newer listener. Three things keep the tap alive:
// the callback re-enables a tap the system disabled, the watchdog checks it
// every 5 s, and wake, lock and screensaver notifications rebuild it.
//
// Stopping never waits for a tap thread: it disables the tap and stops its run
// loop. The retired threads are kept and joined once they have ended (at the
// next start), and all of them at exit (shutdown_listener).
//
// Time is the hotkey part's clock and tasks run on its executor (HotkeyPart).

#include "base/result.hpp"
#include "base/sync/shared.hpp"
#include "hotkey_engine/state.hpp"
#include "platform/key_events.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vk::shell {
class App;
}

namespace vk::hotkey_engine {

using Hotkeys = sync::Shared<HotkeyPart>;

inline constexpr std::string_view LISTENER_THREAD_NAME = "hotkey-cgeventtap";

// Error texts.
inline constexpr std::string_view LISTENER_INIT_TIMEOUT = "listener init timeout";
inline constexpr std::string_view LISTENER_INIT_FAILED_PREFIX = "listener init failed: ";
inline constexpr std::string_view SPAWN_LISTENER_FAILED_PREFIX = "spawn listener thread failed: ";
inline constexpr std::string_view TAP_CREATE_FAILED =
    "Failed to create CGEventTap. Please grant Accessibility permission in System Settings.";
inline constexpr std::string_view RUN_LOOP_SOURCE_FAILED = "Failed to create CFRunLoop source for CGEventTap";
inline constexpr std::string_view LISTENER_NOT_RUNNING = "hotkey listener is not running";
inline constexpr std::string_view LISTENER_SHUT_DOWN = "hotkey listener is shut down";

// The tap's parameters: an active tap at the HID level, at the head, for left,
// right and other mouse down, key down, key up and flags changed.
inline constexpr std::uint64_t LISTENER_EVENT_MASK =
    platform::event_mask_bit(platform::EVENT_LEFT_MOUSE_DOWN) |
    platform::event_mask_bit(platform::EVENT_RIGHT_MOUSE_DOWN) | platform::event_mask_bit(platform::EVENT_KEY_DOWN) |
    platform::event_mask_bit(platform::EVENT_KEY_UP) | platform::event_mask_bit(platform::EVENT_FLAGS_CHANGED) |
    platform::event_mask_bit(platform::EVENT_OTHER_MOUSE_DOWN);
static_assert(LISTENER_EVENT_MASK == 0x2001C0A);

// Delays before the five rebuild attempts after a boundary notification.
inline constexpr std::array<std::uint64_t, 5> BOUNDARY_REBUILD_DELAYS_MS = {0, 500, 1500, 3000, 6000};

// The key a virtual key code stands for; absent for every code outside the
// program's table.
[[nodiscard]] std::optional<HotkeyKey> key_for_code(std::int64_t key_code);

// Starts the global listener unless the flag says one runs (then it succeeds
// at once). A failure clears the flag again and is logged.
Result<void, std::string> start_listener(shell::App& app, const Hotkeys& hotkeys);
// Stops the installed listener; none installed is a success.
Result<void, std::string> stop_listener();
// Every 5 s (the first tick at once), while Accessibility is trusted and a
// listener is installed: re-enables a disabled tap, and rebuilds it when that
// does not hold 50 ms later. Runs until shutdown_listener.
void spawn_listener_watchdog(shell::App& app, const Hotkeys& hotkeys);

namespace macos_listener {

struct ListenerStatus {
    bool enabled = false;
    std::uint64_t last_event_age_ms = 0;
    [[nodiscard]] bool operator==(const ListenerStatus&) const = default;
};

// Replaces any running listener with a new one; waits up to 2 s for its tap.
Result<void, std::string> start(shell::App& app, const Hotkeys& hotkeys);
// Absent when no listener is installed.
Result<std::optional<ListenerStatus>, std::string> status();
Result<void, std::string> reenable();

// The tap's callback; `context` is the tap thread's context.
platform::TapVerdict tap_callback(platform::EventType type, const platform::TapEvent& event, void* context);

// A callback context as a tap thread makes it (without a tap), so that the
// callback's cost can be measured on its own.
struct TapContext;
struct TapContextDeleter {
    void operator()(TapContext* context) const;
};
using TapContextPtr = std::unique_ptr<TapContext, TapContextDeleter>;
[[nodiscard]] TapContextPtr make_tap_context(shell::App& app, const Hotkeys& hotkeys);

// A wake, lock or screensaver notification: cancels the held hotkeys, empties
// the recogniser's transient state and spawns the rebuild schedule.
void handle_boundary_event(std::string_view label, shell::App& app, const Hotkeys& hotkeys);
// Up to five rebuilds (BOUNDARY_REBUILD_DELAYS_MS), skipping those without
// Accessibility trust, until one succeeds.
void spawn_boundary_rebuild(std::string label, shell::App& app, const Hotkeys& hotkeys);
// The three workspace and four distributed observers, once per process.
void install_boundary_observers(shell::App& app, const Hotkeys& hotkeys);

// The orderly exit: ends the watchdog and the rebuild schedules, refuses later
// starts, stops the listener and joins every tap thread. Before the
// application goes.
void shutdown_listener();
// The same for a process that runs one application after another (tests):
// afterwards the listener starts again, and the boundary observers are
// installed again, for the next application.
void shutdown_listener_for_next_application();

}  // namespace macos_listener

}  // namespace vk::hotkey_engine
