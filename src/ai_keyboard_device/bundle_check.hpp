#pragma once
// Whether the running executable sits in an application bundle that may use
// Bluetooth: X.app/Contents/MacOS/<exe>, with X.app/Contents/Info.plist a
// dictionary holding a non-empty "NSBluetoothAlwaysUsageDescription" text.

#include "base/result.hpp"

#include <filesystem>
#include <string>

namespace vk::ai_keyboard_device {

// Success, or the reason as a text ("读取 {path} 失败: {error}",
// "{path} 的根节点不是字典", ...).
[[nodiscard]] Result<void, std::string> ensure_bluetooth_capable_app_bundle(const std::filesystem::path& executable);

}  // namespace vk::ai_keyboard_device
