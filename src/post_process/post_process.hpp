#pragma once
// Local, rule-based clean-up of recognised text before it reaches the pages and
// the focused application. Everything here is a pure text function: no state,
// no locks, no failure. Texts are UTF-8; the steps work on Unicode scalar values.

#include "post_process/settings.hpp"

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vk::post_process {

// How much of the clean-up a final result gets. Plain dictation keeps the text
// as spoken apart from the user's own rules; an edit result gets the whole
// pipeline. Assistant results are never passed here (the transport forwards
// them untouched), so they would be treated like an edit.
enum class CleanupMode : std::uint8_t {
    voice = 0,
    edit = 1,
    assistant = 2,
};

// One parsed replacement rule. `from` is trimmed and never empty; `to` is
// trimmed and may be empty (the rule then deletes `from`).
struct ReplacementRule {
    std::string from;
    std::string to;

    [[nodiscard]] bool operator==(const ReplacementRule&) const = default;
};

// An opening and a closing character of one kind of noise-marker bracket.
using MarkerPair = std::pair<char32_t, char32_t>;

// ("<", ">"): angle-bracket markers such as "<noise>" or "</noise>".
[[nodiscard]] std::span<const MarkerPair> xml_marker_pairs();
// ("(", ")"), ("[", "]"), ("（", "）"), ("【", "】"), ("{", "}"), in this order.
[[nodiscard]] std::span<const MarkerPair> bracket_marker_pairs();

// The pipeline. Voice: only the replacement rules, not even a trim. Any other
// mode: trim, rules, angle markers, bracket markers, fillers, punctuation style,
// whitespace collapse (each step only when its setting asks for it).
[[nodiscard]] std::string process_transcription_output(std::string_view text,
                                                       const PostProcessSettings& settings,
                                                       CleanupMode mode);

// One rule per line: "from => to", "from -> to" or "from<TAB>to"; blank lines
// and lines starting with "#" are skipped, as are lines whose `from` is empty
// under every separator.
[[nodiscard]] std::vector<ReplacementRule> parse_replacement_rules(std::string_view rules_text);

// Parses `rules_text` and applies every rule in order, each to the output of
// the one before. A `from` holding a CJK character or an ASCII space replaces
// every occurrence; any other `from` replaces whole words only.
[[nodiscard]] std::string apply_explicit_replacement_rules(std::string_view text,
                                                           std::string_view rules_text);
[[nodiscard]] std::string apply_replacement_rules(std::string_view text,
                                                  std::span<const ReplacementRule> rules);

// Removes bracketed spans whose content normalises to a noise-vocabulary entry
// ("[ Background  Noise ]", "<noise/>", "(笑)"); other brackets stay.
[[nodiscard]] std::string strip_asr_noise_markers(std::string_view text,
                                                  std::span<const MarkerPair> pairs);

// The enabled filler words of a filler list text, in list order: trimmed,
// deduplicated, restricted to the fixed set the remover supports.
[[nodiscard]] std::vector<std::string> enabled_filler_words(std::string_view filler_words_text);

// Removes each enabled filler word where it stands alone between boundaries,
// together with one following comma-like mark and the whitespace after it.
[[nodiscard]] std::string remove_filler_words(std::string_view text, std::string_view filler_words_text);

// Whitespace, ASCII punctuation and the common CJK and typographic marks.
[[nodiscard]] bool is_filler_token_boundary(char32_t c);

[[nodiscard]] std::string apply_punctuation_style(std::string_view text, PunctuationStyle style);

// Per line (line feeds kept, even empty lines): carriage returns dropped, every
// other whitespace run made one space, the line trimmed.
[[nodiscard]] std::string collapse_whitespace(std::string_view text);

// Removes one final "." or "。" (ignoring trailing whitespace, which is kept)
// unless it ends a run of periods or follows an ellipsis. The speech transport
// applies it to voice results when `remove_voice_terminal_period` is on.
[[nodiscard]] std::string strip_single_terminal_statement_period(std::string_view text);

}  // namespace vk::post_process
