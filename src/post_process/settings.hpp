#pragma once
// The user's transcript clean-up settings, stored under "post_process" in
// "config.json" and passed whole as the "settings" argument of the save command.
// The JSON form is described here once, so every reader and writer (the
// configuration file, the IPC argument, the IPC reply) follows the same rules.

#include "base/json/json.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vk::post_process {

// In memory the variant number; on the wire one of the three exact texts.
enum class PunctuationStyle : std::uint8_t {
    auto_ = 0,    // "auto": leave punctuation as it is
    chinese = 1,  // "chinese": ASCII marks next to CJK text become full-width
    english = 2,  // "english": Chinese and typographic marks become ASCII
};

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

// Only the three exact, case-sensitive texts: unlike other enumerations of
// the settings, the {"text": null} form is not read.
class PunctuationStyleTexts {
public:
    json::Status read(const json::Value& v, PunctuationStyle& out, const json::ReadOptions& o) const {
        if (!v.if_string()) return std::unexpected(json::errors::invalid_type(v, "a string"));
        return m_texts.read(v, out, o);
    }
    void write(json::Writer& w, PunctuationStyle x) const { m_texts.write(w, x); }
    [[nodiscard]] std::string_view text(PunctuationStyle x) const { return m_texts.text(x); }

private:
    json::Enumeration<PunctuationStyle> m_texts = json::enumeration<PunctuationStyle>({
        {"auto", PunctuationStyle::auto_},
        {"chinese", PunctuationStyle::chinese},
        {"english", PunctuationStyle::english},
    });
};

inline auto describe(json::tag<PunctuationStyle>) { return PunctuationStyleTexts{}; }

// An object (unknown keys skipped, every key optional) or an array of up to
// seven values in member order. A missing key always takes the default of a
// new record, whatever the value being read into held before; a value of the
// wrong type (null included) fails the whole record.
inline auto describe(json::tag<PostProcessSettings>) {
    using S = PostProcessSettings;
    const S d{};
    return json::record<S>(
        "PostProcessSettings",
        json::field("replacement_rules_text", &S::replacement_rules_text).missing(d.replacement_rules_text),
        json::field("remove_xml_tags", &S::remove_xml_tags).missing(d.remove_xml_tags),
        json::field("remove_bracketed_text", &S::remove_bracketed_text).missing(d.remove_bracketed_text),
        json::field("remove_filler_words", &S::remove_filler_words).missing(d.remove_filler_words),
        json::field("filler_words_text", &S::filler_words_text).missing(d.filler_words_text),
        json::field("remove_voice_terminal_period", &S::remove_voice_terminal_period)
            .missing(d.remove_voice_terminal_period),
        json::field("punctuation_style", &S::punctuation_style).missing(d.punctuation_style));
}

}  // namespace vk::post_process
