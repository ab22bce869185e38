/*
 * Converts PunctuationStyle to and from its three exact lowercase texts.
 */
#include "post_process/settings.hpp"

namespace vk::post_process {

std::string_view punctuation_style_text(PunctuationStyle style) {
    switch (style) {
        case PunctuationStyle::auto_: return "auto";
        case PunctuationStyle::chinese: return "chinese";
        case PunctuationStyle::english: return "english";
    }
    // Reached only for a value outside the three enumerators.
    return "auto";
}

// Matching is case-sensitive, so "Chinese" gives nullopt.
std::optional<PunctuationStyle> parse_punctuation_style(std::string_view text) {
    if (text == "auto") return PunctuationStyle::auto_;
    if (text == "chinese") return PunctuationStyle::chinese;
    if (text == "english") return PunctuationStyle::english;
    return std::nullopt;
}

}  // namespace vk::post_process
