#pragma once
// One library step of a GATT transaction, bounded and named: the step's
// label appears in its time-out and failure texts.

#include "ai_keyboard_device/device_manager.hpp"

#include "base/async/time.hpp"

#include <fmt/core.h>

#include <chrono>
#include <string_view>
#include <type_traits>

namespace vk::ai_keyboard_device {

// The adapter step, whose time-out means the system has not authorised Bluetooth.
inline constexpr std::string_view ADAPTER_STEP_LABEL = "读取蓝牙适配器";

// Runs one library step for at most BLE_STEP_TIMEOUT. `label` is a literal.
template <class T>
async::Task<Result<T, AppError>> await_ble_step(time::Clock& clock, std::string_view label,
                                                async::Task<tidewire::Result<T>> step) {
    auto r = co_await async::timeout(clock, BLE_STEP_TIMEOUT, std::move(step));
    if (!r) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(BLE_STEP_TIMEOUT).count();
        if (label == ADAPTER_STEP_LABEL) {
            co_return std::unexpected(AppError::config(fmt::format(
                "{} 超时（{} 秒）；macOS 未完成蓝牙授权。请使用正式签名版，或从终端启动本地调试版后重试。", label,
                seconds)));
        }
        co_return std::unexpected(AppError::config(fmt::format("{} 超时（{} 秒）", label, seconds)));
    }
    auto value = std::move(*r);
    if (!value) co_return std::unexpected(AppError::config(fmt::format("{} 失败: {}", label, value.error().display())));
    if constexpr (std::is_void_v<T>) {
        co_return Result<void, AppError>{};
    } else {
        co_return std::move(*value);
    }
}

}  // namespace vk::ai_keyboard_device
