#pragma once
// The keyboard's push-to-talk hotkeys mirror the application's own: these
// functions rewrite an application hotkey ("ctrl+shift+space",
// "doubletap:rightmeta") in the keyboard's syntax ("Meta+Shift+Space",
// "DoubleTap:RightMeta") and re-derive the keyboard record's hotkeys for this
// host. None of them fails.

#include "config/app_config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::config {

// The host this program runs on, as the keyboard names it.
inline constexpr std::string_view AI_KEYBOARD_CURRENT_HOST_PLATFORM = "macos";

// One token of an application hotkey in keyboard syntax. The primary modifier
// and the right-alternate key depend on `target_platform` ("windows": Ctrl and
// AltGr, anything else: Meta and RightOption). Unknown tokens pass unchanged.
[[nodiscard]] std::string app_hotkey_token_to_ai_keyboard_token(std::string_view token,
                                                                std::string_view target_platform);

// The order of keyboard modifiers, 0 ("Ctrl") to 12 ("RightShift"); none for a
// token that is not a keyboard modifier. Exact, case-sensitive.
[[nodiscard]] std::optional<std::uint8_t> ai_keyboard_device_modifier_rank(std::string_view token);

// A whole application hotkey in keyboard syntax for this host: modifiers once
// each in rank order, then the other keys in input order, joined by "+". May be
// empty (no hotkey).
[[nodiscard]] std::string app_hotkey_to_ai_keyboard_hotkey(std::string_view hotkey);

// Re-derives the keyboard record's target platform, both push-to-talk hotkeys
// and their sources from the application's hotkeys; true when any of the five
// changed. Nothing else is touched.
bool normalize_ai_keyboard_for_current_host(AppConfig& config);

}  // namespace vk::config
