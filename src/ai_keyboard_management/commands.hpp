#pragma once
// The keyboard page's commands: push the configuration, read the status (each
// admitted only while no firmware work holds the keyboard, bounded by one
// deadline, over USB when it is plugged in, else Bluetooth LE), and open the
// system's Bluetooth settings.

#include "ai_keyboard_device/device_manager.hpp"
#include "ai_keyboard_error/error.hpp"
#include "ai_keyboard_management/summary.hpp"
#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"
#include "error/app_error.hpp"
#include "state/app_state.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vk::ai_keyboard_management {

inline constexpr std::chrono::seconds PUSH_DEADLINE{300};
inline constexpr std::chrono::seconds READ_DEADLINE{30};
inline constexpr std::chrono::seconds BLE_READINESS{15};
inline constexpr std::string_view BLUETOOTH_SETTINGS_URL = "x-apple.systempreferences:com.apple.BluetoothSettings";

using PushOutcome = Result<AiKeyboardPushSummary, ai_keyboard_error::AiKeyboardCommandError>;
using ReadOutcome = Result<AiKeyboardStatusSummary, ai_keyboard_error::AiKeyboardCommandError>;

// What the commands work with: the GATT session manager they acquire from
// and the clock of their deadlines, waits and pauses. The application binds
// program_management(); a test gives its own manager over its own simulated
// world, and its manual clock.
struct ManagementContext {
    std::shared_ptr<ai_keyboard_device::AiKeyboardDeviceManager> devices;
    time::Clock* clock = nullptr;
    // The budgets of the system tools the commands run (the presence probe,
    // the system's Bluetooth record), kept apart so that a test can hold a
    // command's deadline on its manual clock while the tools run in real time.
    time::Clock* tools_clock = &time::system_clock();
};
// The process's device manager and the system clock.
[[nodiscard]] ManagementContext program_management();

[[nodiscard]] async::Task<PushOutcome> push_ai_keyboard_config(std::string config_json, std::string preferred_device_name,
                                                               std::shared_ptr<state::AppState> state,
                                                               ManagementContext context);
[[nodiscard]] async::Task<ReadOutcome> read_ai_keyboard_status(std::string preferred_device_name,
                                                               std::shared_ptr<state::AppState> state,
                                                               ManagementContext context);
[[nodiscard]] async::Task<Result<void, error::AppError>> open_bluetooth_settings();

// The carrier choice and the work, without admission and deadline.
[[nodiscard]] async::Task<PushOutcome> push_config_for_command(std::string preferred_device_name, std::string config_json,
                                                               ManagementContext context);
[[nodiscard]] async::Task<ReadOutcome> read_config_status_for_command(std::string preferred_device_name,
                                                                      ManagementContext context);

// The system's Bluetooth record of the keyboard (system_profiler), within `limit` on `clock`.
[[nodiscard]] async::Task<std::optional<AiKeyboardStatusSummary>> read_macos_bluetooth_status(
    std::string preferred_device_name, time::Duration limit, time::Clock& clock = time::system_clock());
// The first device name of `list_key` in one controller entry that is the
// wanted name or a known keyboard name.
[[nodiscard]] std::optional<std::string> find_macos_bluetooth_named_device(const json::Value& controller,
                                                                           std::string_view list_key,
                                                                           std::string_view wanted_name);

}  // namespace vk::ai_keyboard_management
