#pragma once
// The other roads into the recogniser besides the event tap: the main page's
// revisioned desired state of shortcuts, the shortcut-capture mode, and the
// hardware keyboard's own hotkeys (skipped when the computer's keyboard has
// just delivered the same key event through the tap).

#include "base/result.hpp"
#include "hotkey_engine/macos_listener.hpp"
#include "hotkey_engine/types.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vk::shell {
class App;
}

namespace vk::hotkey_engine {

inline constexpr std::string_view REVISION_ZERO = "hotkey desired revision must be greater than zero";
inline constexpr std::string_view DISABLED_WITH_CONFIGS = "disabled hotkey desired state must have an empty config list";
inline constexpr std::string_view SAVED_BUT_UNTRUSTED =
    "快捷键 desired state 已保存，但辅助功能未授权，native listener 尚未就绪";
inline constexpr std::string_view CAPTURE_UNTRUSTED =
    "请先在系统设置中授予 Vellum Key“辅助功能”权限，然后再录入自定义快捷键";
inline constexpr std::string_view HARDWARE_UNKNOWN_KEY_PREFIX = "RE Dedizoda 不支持的硬件快捷键: ";
inline constexpr std::string_view HARDWARE_UNKNOWN_ACTION_PREFIX = "RE Dedizoda 不支持的硬件快捷键动作: ";
// "hotkey revision conflict at 2: equal revisions must carry the same desired state"
[[nodiscard]] std::string revision_conflict_text(std::uint64_t revision);

// Applies the desired state when its revision is above the applied one (stale
// below, idempotent or a conflict at the same revision), then makes sure the
// listener runs while the state is enabled.
Result<HotkeySyncResult, std::string> sync_hotkey_registration(std::uint64_t revision, bool enabled,
                                                               std::vector<HotkeyConfig> configs, shell::App& app,
                                                               const Hotkeys& hotkeys);
Result<void, std::string> start_hotkey_capture(shell::App& app, const Hotkeys& hotkeys);
Result<void, std::string> stop_hotkey_capture(const Hotkeys& hotkeys);

// Waits 40 ms on the calling thread first, always. `action` is "down" or
// "pressed" (a press), "up" or "released" (a release).
Result<void, std::string> inject_hardware_hotkey(shell::App& app, const Hotkeys& hotkeys, std::string_view name,
                                                 std::string_view action);
}  // namespace vk::hotkey_engine
