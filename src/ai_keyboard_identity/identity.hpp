#pragma once
// Whether a device name is one of the keyboard's own.

#include <string_view>

namespace vk::ai_keyboard_identity {

// Trimmed of white space and ASCII-lower-cased, the name contains one of the
// brand forms, or is exactly "ai keyboard".
[[nodiscard]] bool is_known_ai_keyboard_name(std::string_view name);

}  // namespace vk::ai_keyboard_identity
