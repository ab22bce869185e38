/*
 * Maps correction-mode texts to a canonical form by scanning a fixed alias table in order.
 * Validation falls back to raw for any text that matches no alias, so callers always get one of
 * the three canonical values.
 */
#include "config/correction_mode.hpp"

#include <array>
#include <utility>

namespace vk::config {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> CORRECTION_MODE_ALIASES = {{
    {"raw", CORRECTION_MODE_RAW},
    {"smart", CORRECTION_MODE_SMART},
    {"tidy", CORRECTION_MODE_SMART},
    {"light", CORRECTION_MODE_SMART},
    {"structured", CORRECTION_MODE_SMART},
    {"custom", CORRECTION_MODE_CUSTOM},
}};

}  // namespace

std::optional<std::string_view> canonical_correction_mode(std::string_view text) {
    for (const auto& [alias, canonical] : CORRECTION_MODE_ALIASES) {
        if (text == alias) return canonical;
    }
    return std::nullopt;
}

std::string_view validate_correction_mode(std::string_view text) {
    // For example "Tidy" matches no alias because matching is case-sensitive, so it becomes raw.
    return canonical_correction_mode(text).value_or(CORRECTION_MODE_RAW);
}

std::string default_correction_mode() { return std::string(CORRECTION_MODE_RAW); }

}  // namespace vk::config
