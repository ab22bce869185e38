#pragma once
// Is the keyboard there, and over which bus. An observation runs the HID probe
// and, when that finds no connected collection, the system Bluetooth
// inventory (system_profiler, cached 30 s), within 2.2 s in all; concurrent
// observations queue on one coordinator and share a result younger than
// 750 ms for the same preferred name. The latest observation is kept for the
// quick questions (the Bluetooth microphone admission), and the presence
// questions of management and speaker assets ask the probe alone.

#include "ai_keyboard_connection/observation.hpp"
#include "base/async/task_fwd.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vk::ai_keyboard_connection {

inline constexpr std::string_view LOG_TARGET = "vellumkey::ai_keyboard_connection";
inline constexpr std::chrono::milliseconds OBSERVATION_LIMIT{2200};
inline constexpr std::chrono::milliseconds QUERY_REUSE{750};
inline constexpr std::chrono::seconds INVENTORY_CACHE{30};
inline constexpr std::chrono::seconds INVENTORY_LIMIT{2};
inline constexpr std::size_t INVENTORY_STDOUT_LIMIT = 4 * 1024 * 1024;
inline constexpr std::size_t INVENTORY_STDERR_LIMIT = 64 * 1024;

enum class BluetoothMicrophoneAdmission : std::uint8_t { Admitted, NotConnected, Undetermined };

// Each question's deadlines, reuse and cache ages are on the `clock` it is
// given, which outlives it (a background refresh included).

// The observation (never fails), published as the latest.
[[nodiscard]] async::Task<AiKeyboardConnectionState> observe_ai_keyboard_connection(
    std::string preferred_name, time::Clock& clock = time::system_clock());
// Starts one observation on the shared runtime unless one is running.
void refresh_ai_keyboard_connection_state_in_background(std::string preferred_name,
                                                         time::Clock& clock = time::system_clock());
// From the latest observation, without waiting.
[[nodiscard]] BluetoothMicrophoneAdmission bluetooth_microphone_admission(std::string_view preferred_name);

// The probe's collections, or its error text.
[[nodiscard]] async::Task<Result<std::vector<DeviceObservation>, std::string>> query_connected_hid_observations(
    time::Clock& clock = time::system_clock());
// A connected keyboard collection on USB, or the probe's error text.
[[nodiscard]] async::Task<Result<bool, std::string>> query_present_ai_keyboard_usb(
    time::Clock& clock = time::system_clock());
// USB before Bluetooth, none when neither, or the probe's error text.
[[nodiscard]] async::Task<Result<std::optional<AiKeyboardConnectionTransport>, std::string>>
query_present_ai_keyboard_transport(time::Clock& clock = time::system_clock());

// The system's Bluetooth record as system_profiler writes it, read within
// `limit` (the child killed and reaped when it runs out or the read is
// abandoned), or the failure's text.
[[nodiscard]] async::Task<Result<json::Value, std::string>> read_system_bluetooth_record(
    time::Duration limit, time::Clock& clock = time::system_clock());

// The system Bluetooth inventory, from its cache when at most 30 s old.
[[nodiscard]] async::Task<Result<std::vector<DeviceObservation>, std::string>> query_platform_bluetooth_devices(
    time::Clock& clock = time::system_clock());

namespace testing {
// Forgets the coordinator's last query, the inventory cache and the latest observation.
void reset_connection_state();
[[nodiscard]] bool background_refresh_running();
}  // namespace testing

}  // namespace vk::ai_keyboard_connection
