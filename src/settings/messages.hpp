#pragma once
// The texts of the settings service and its commands, in one place: error
// texts (logs only: the pages see the fixed message of the error code), the
// commands' replies and log lines, and the names of the events.

#include "settings/url/platform_url.hpp"

#include <string_view>

namespace vk::settings {

// ---- errors of the write protocol ---------------------------------------------------
inline constexpr std::string_view LOAD_FAILED_PREFIX = "读取应用设置失败: ";
inline constexpr std::string_view SAVE_FAILED_PREFIX = "保存配置失败: ";
inline constexpr std::string_view REVISION_EXHAUSTED = "应用设置版本号已耗尽，请重启应用";
// A step of the protocol ended by an exception (a fault, already reported).
inline constexpr std::string_view UPDATE_FAULTED_PREFIX = "settings update failed: ";

// ---- patch reading ------------------------------------------------------------------
inline constexpr std::string_view SLEEP_MINUTES_INVALID = "休眠时长只能是 5、10、15、30、60 分钟或从不（0）。";

// ---- the hotkey set a patch leaves (technical texts, for the log) --------------------
inline constexpr std::string_view HOTKEY_UNKNOWN_NAME = "hotkey {} names a key the key table does not know: '{}'";
inline constexpr std::string_view HOTKEY_REQUIRED = "hotkey {} must have a key";
inline constexpr std::string_view HOTKEY_SHARED = "hotkeys {} and {} share one key: '{}'";
inline constexpr std::string_view KEY_ACTION_UNKNOWN_NAME =
    "keyboard {} of profile {} sends a shortcut the keyboard does not know: '{}'";

// ---- events -------------------------------------------------------------------------
inline constexpr std::string_view EVENT_SETTINGS_CHANGED = "app-settings-changed";
inline constexpr std::string_view EVENT_MICROPHONE_REFRESH_REQUESTED = "computer-microphone-refresh-requested";
inline constexpr std::string_view EMIT_SETTINGS_CHANGED_FAILED = "⚠️ emit app-settings-changed 失败: ";
// The reason of the refresh request a reset sends (the stopped test's event
// carries the same reason).
inline constexpr std::string_view REASON_SETTINGS_RESET = "settings_reset";

// ---- settings commands --------------------------------------------------------------
inline constexpr std::string_view LOG_SETTINGS_UPDATED = "🔧 应用设置已更新";
inline constexpr std::string_view LOG_SETTINGS_RESET = "🔄 用户设置已重置为默认值";
inline constexpr std::string_view CORRECTION_MODE_SWITCHED = "纠错模式已切换为: ";
inline constexpr std::string_view INPUT_MODE_SWITCHED = "注入模式已切换为: ";
inline constexpr std::string_view LOG_PREFIX_TOOL = "🔧 ";

// Display names of the input modes (reply and log line of set_input_mode).
inline constexpr std::string_view INPUT_MODE_DISPLAY_AUTO = "智能兼容";
inline constexpr std::string_view INPUT_MODE_DISPLAY_SIMULATED_TYPING = "Unicode 直输（仅单行）";
inline constexpr std::string_view INPUT_MODE_DISPLAY_CLIPBOARD_PASTE = "始终系统粘贴";

// ---- platform address and post-processing commands ----------------------------------
inline constexpr std::string_view PLATFORM_URL_EMPTY = "平台地址不能为空";
inline constexpr std::string_view PLATFORM_CONFIG_UPDATED = "配置已更新";
inline constexpr std::string_view LOG_PLATFORM_URL_UPDATED = "平台地址已更新: ";
inline constexpr std::string_view RECONNECT_REASON_PLATFORM_CONFIG_CHANGED = "platform_config_changed";
inline constexpr std::string_view SAVE_POST_PROCESS_FAILED_PREFIX = "保存后处理设置失败: ";

}  // namespace vk::settings
