#pragma once
// The user's transcript clean-up settings, stored under "post_process" in
// "config.json" and passed whole as the "settings" argument of the save command.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::post_process {

// In memory the variant number; on the wire one of the three exact texts.
enum class PunctuationStyle : std::uint8_t {
    auto_ = 0,   // leave punctuation as it is
    chinese = 1, // ASCII marks next to CJK text become full-width
    english = 2, // Chinese and typographic marks become ASCII
};

[[nodiscard]] std::string_view punctuation_style_text(PunctuationStyle style);
// Exact, case-sensitive: "auto", "chinese", "english".
[[nodiscard]] std::optional<PunctuationStyle> parse_punctuation_style(std::string_view text);

inline constexpr std::string_view DEFAULT_FILLER_WORDS_TEXT = "嗯\n呃\num\nuh\nerm\nhmm";

// Members in the order the writer emits them; the defaults are both the value
// of a new record and the value of a key missing from a stored one.
struct PostProcessSettings {
    std::string replacement_rules_text;
    bool remove_xml_tags = true;
    bool remove_bracketed_text = true;
    bool remove_filler_words = false;
    std::string filler_words_text{DEFAULT_FILLER_WORDS_TEXT};
    bool remove_voice_terminal_period = false;
    PunctuationStyle punctuation_style = PunctuationStyle::auto_;

    [[nodiscard]] bool operator==(const PostProcessSettings&) const = default;
};

}  // namespace vk::post_process
