#pragma once
// The keyboard's configuration push and status read over its Bluetooth LE
// management service, on a session from the keyboard link's GATT session
// manager, and the mappings of their failures into the command error.

#include "ai_keyboard_device/device_manager.hpp"
#include "ai_keyboard_error/error.hpp"
#include "ai_keyboard_management/rules.hpp"
#include "ai_keyboard_management/summary.hpp"
#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"
#include "error/app_error.hpp"

#include <string>
#include <string_view>

namespace vk::ai_keyboard_management {

inline constexpr std::string_view PUSH_PURPOSE = "配置";
inline constexpr std::string_view READ_PURPOSE = "状态读取";
inline constexpr std::string_view READ_RECOVERY_PURPOSE = "状态读取恢复";

// The push on an acquired session. `write_started` is set just before the
// first write to the keyboard; it decides how a failure is reported. Every
// wait and pause is on `clock`.
[[nodiscard]] async::Task<Result<AiKeyboardPushSummary, error::AppError>> push_config_json_inner(
    std::string preferred_name, std::string purpose, std::string config_json, ai_keyboard_device::AiKeyboardBleSession& session,
    bool* write_started, time::Clock& clock);

// The read on an acquired session (given away: a stale lifecycle replaces it
// once), the session's readiness deadline bounding that one recovery.
[[nodiscard]] async::Task<Result<AiKeyboardStatusSummary, ConfigStatusReadFailure>> read_config_status_json_inner(
    std::string preferred_name, ai_keyboard_device::AiKeyboardBleSession session, time::Instant readiness_deadline,
    time::Clock& clock);

[[nodiscard]] ai_keyboard_error::AiKeyboardCommandError map_ble_acquire_failure(
    ai_keyboard_error::AiKeyboardOperation operation, const ai_keyboard_device::AiKeyboardAcquireError& failure);
[[nodiscard]] ai_keyboard_error::AiKeyboardCommandError map_ble_config_failure(const error::AppError& error,
                                                                             bool write_started);
[[nodiscard]] ai_keyboard_error::AiKeyboardCommandError map_ble_operation_failure(
    ai_keyboard_error::AiKeyboardOperation operation, const error::AppError& error);
[[nodiscard]] ai_keyboard_error::AiKeyboardCommandError map_ble_status_read_failure(const ConfigStatusReadFailure& failure);

}  // namespace vk::ai_keyboard_management
