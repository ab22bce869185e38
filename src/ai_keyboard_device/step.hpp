#pragma once
// One library step of a GATT transaction, bounded and named: the step's
// label appears in its time-out and failure texts.

#include "ai_keyboard_device/device_manager.hpp"

#include "base/async/time.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace vk::ai_keyboard_device {

// The adapter step, whose time-out means the system has not authorised Bluetooth.
inline constexpr std::string_view ADAPTER_STEP_LABEL = "读取蓝牙适配器";

// How a step's time-out reads. The device manager names the step only;
// keyboard management's own steps add, for the adapter step, what the user
// can do about a Bluetooth authorisation that never came.
enum class StepTimeoutText : std::uint8_t { plain, with_authorisation_hint };

[[nodiscard]] inline std::string ble_step_timeout_text(std::string_view label, StepTimeoutText text) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(BLE_STEP_TIMEOUT).count();
    if (text == StepTimeoutText::with_authorisation_hint && label == ADAPTER_STEP_LABEL) {
        return fmt::format("{} 超时（{} 秒）；macOS 未完成蓝牙授权。请使用正式签名版，或从终端启动本地调试版后重试。", label,
                           seconds);
    }
    return fmt::format("{} 超时（{} 秒）", label, seconds);
}

[[nodiscard]] inline std::string ble_step_failure_text(std::string_view label, std::string_view error) {
    return fmt::format("{} 失败: {}", label, error);
}

// Runs one library step for at most BLE_STEP_TIMEOUT. `label` is a literal.
template <class T>
async::Task<Result<T, AppError>> await_ble_step(time::Clock& clock, std::string_view label,
                                                async::Task<tidewire::Result<T>> step,
                                                StepTimeoutText text = StepTimeoutText::plain) {
    auto r = co_await async::timeout(clock, BLE_STEP_TIMEOUT, std::move(step));
    if (!r) co_return std::unexpected(AppError::config(ble_step_timeout_text(label, text)));
    auto value = std::move(*r);
    if (!value) co_return std::unexpected(AppError::config(ble_step_failure_text(label, value.error().display())));
    if constexpr (std::is_void_v<T>) {
        co_return Result<void, AppError>{};
    } else {
        co_return std::move(*value);
    }
}

}  // namespace vk::ai_keyboard_device
