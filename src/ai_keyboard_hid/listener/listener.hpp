#pragma once
// The keyboard's own buttons: a reader thread ("ai-keyboard-app-command")
// keeps the vendor collection open (USB preferred, else Bluetooth), yields it
// to management operations within one read cycle, reconnects with a bounded
// back-off, and routes what the keyboard sends into the delivery queue; a
// delivery thread ("ai-keyboard-app-command-delivery") hands the commands, in
// order, to the hotkey engine, text delivery and the host actions.

#include "ai_keyboard_error/error.hpp"
#include "ai_keyboard_hid/open.hpp"
#include "ai_keyboard_hid/reports.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"
#include "error/app_error.hpp"
#include "state/app_state.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vk::shell {
class App;
}

namespace vk::ai_keyboard_hid {

inline constexpr std::string_view APP_COMMAND_LISTENER_LABEL = "app-command HID listener";
inline constexpr std::string_view LISTENER_THREAD_NAME = "ai-keyboard-app-command";
inline constexpr std::string_view DELIVERY_THREAD_NAME = "ai-keyboard-app-command-delivery";
inline constexpr auto READ_TIMEOUT = std::chrono::milliseconds(100);
inline constexpr auto REFRESH_INTERVAL = std::chrono::milliseconds(750);
inline constexpr auto ATTEMPT_RESET_AFTER = std::chrono::seconds(5);
inline constexpr auto YIELD_POLL = std::chrono::milliseconds(20);

enum class SessionEnd : std::uint8_t { Idle, Reconnect, Yield };
using SessionOutcome = Result<SessionEnd, error::AppError>;

// What the threads run on, handed to their start; tests give a manual clock,
// a seeded source and a thread starter that can fail.
struct ListenerEnvironment {
    time::Clock* clock = &time::system_clock();  // null: the system clock
    std::function<std::uint64_t()> random;  // none: the system's random source
    // A failure text for a thread that is not to start (tests of a failed start).
    std::function<std::optional<std::string>(std::string_view name)> thread_start_failure;
};

// The back-off before the next session: 250 ms × 2^attempt capped at 2 s,
// then ± a fifth, drawn from `random`, never above 2 s.
[[nodiscard]] time::Duration reconnect_delay(std::uint32_t attempt, std::uint64_t random);

// One session over the best keyboard collection. `stop` ends it at the next
// read cycle (as Yield).
[[nodiscard]] SessionOutcome run_app_command_hid_session(std::uint32_t& attempt, time::Clock& clock,
                                                         const std::atomic<bool>& stop);

// Delivers one command (the delivery thread's step).
void deliver_app_command(shell::App& app, const AppCommand& command);

// Starts both threads on `environment` once per process (later calls do nothing).
void spawn_app_command_listener(shell::App& app, ListenerEnvironment environment = {});
// Stops and joins both threads (the orderly exit); a later spawn starts them again.
void stop_app_command_listener();
[[nodiscard]] bool app_command_listener_running();

// The refusal of keyboard device work while firmware work holds the keyboard;
// nothing has been sent.
[[nodiscard]] ai_keyboard_error::AiKeyboardCommandError keyboard_device_io_blocked(
    ai_keyboard_error::AiKeyboardOperation operation, state::DeviceIoRefusal blocker);

}  // namespace vk::ai_keyboard_hid
