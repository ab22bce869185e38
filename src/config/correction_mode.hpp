#pragma once
// Correction modes: the canonical texts "raw", "smart" and "custom", and the
// aliases stored settings and the speech service may use for them. Matching is
// exact (case-sensitive, no trimming).

#include <optional>
#include <string>
#include <string_view>

namespace vk::config {

inline constexpr std::string_view CORRECTION_MODE_RAW = "raw";
inline constexpr std::string_view CORRECTION_MODE_SMART = "smart";
inline constexpr std::string_view CORRECTION_MODE_CUSTOM = "custom";

// The canonical mode of a known text ("tidy", "light", "structured" and "smart"
// are "smart"), or none for any other text.
[[nodiscard]] std::optional<std::string_view> canonical_correction_mode(std::string_view text);

// The same, but an unknown text becomes "raw".
[[nodiscard]] std::string_view validate_correction_mode(std::string_view text);

// The mode of a new configuration: "raw".
[[nodiscard]] std::string default_correction_mode();

}  // namespace vk::config
