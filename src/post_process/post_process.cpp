/*
 * Cleans transcription text in a fixed order. User replacement rules run on UTF-8 bytes first.
 * Then, on decoded scalar values, come noise-marker removal in angle or other brackets, removal of
 * chosen filler words, punctuation conversion and whitespace collapse.
 * process_transcription_output chains these by the settings, and voice mode applies only the
 * rules. The public helpers run single steps, each decoding and re-encoding at its edge. The parse
 * functions turn the settings' line-based texts into rules and filler lists.
 */
#include "post_process/post_process.hpp"

#include "base/text/text.hpp"

#include <algorithm>
#include <array>

namespace vk::post_process {

namespace {

// The steps after the replacement rules work on scalar values; texts arrive as
// valid UTF-8 (they come out of the JSON reader), so the round trip is exact.
std::u32string decode(std::string_view text) { return text::to_utf32(text); }
std::string encode(std::u32string_view text) { return text::from_utf32(text); }
bool is_space(char32_t c) { return text::is_white_space(c); }

std::u32string_view trim(std::u32string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

bool is_cjk(char32_t c) {
    // These ranges decide both whether a rule ignores word boundaries and when Chinese style turns
    // an ASCII mark full-width.
    return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF);
}

// Word characters are ASCII only, so a byte test on UTF-8 is exact: bytes of a
// multi-byte sequence are all >= 0x80 and never count as word characters.
bool is_rule_word_byte(char b) {
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_' ||
           b == '\'';
}

// A rule containing a space or any CJK character replaces at every match; any other rule replaces
// only whole-word matches.
bool rule_replaces_everywhere(std::string_view from) {
    if (from.find(' ') != std::string_view::npos) return true;
    const std::u32string scalars = decode(from);
    return std::any_of(scalars.begin(), scalars.end(), is_cjk);
}

// Calls `line_fn` for every piece between line feeds, the last piece included.
template <class Fn>
void for_each_line(std::string_view text, Fn&& line_fn) {
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            line_fn(text.substr(start));
            return;
        }
        line_fn(text.substr(start, end - start));
        start = end + 1;
    }
}

std::string apply_one_rule(std::string_view text, const ReplacementRule& rule) {
    const std::string_view from = rule.from;
    const bool everywhere = rule_replaces_everywhere(from);
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t at = text.find(from, pos);
        if (at == std::string_view::npos) {
            out.append(text.substr(pos));
            return out;
        }
        const std::size_t end = at + from.size();
        // Example with from "cat": in "a cat." both neighbours are non-word bytes, so it is
        // replaced. In "cats" or "cat's" the next byte is a word byte, so the match is copied
        // unchanged.
        const bool whole_word = (at == 0 || !is_rule_word_byte(text[at - 1])) &&
                                (end == text.size() || !is_rule_word_byte(text[end]));
        if (everywhere || whole_word) {
            out.append(text.substr(pos, at - pos));
            out.append(rule.to);
        } else {
            out.append(text.substr(pos, end - pos));
        }
        // Scanning resumes after the match in the input, so matches never overlap and a
        // replacement is not rescanned by the same rule.
        pos = end;
    }
}

// --- noise markers ---------------------------------------------------------

constexpr std::array<MarkerPair, 1> XML_PAIRS{{{U'<', U'>'}}};
constexpr std::array<MarkerPair, 5> BRACKET_PAIRS{{
    {U'(', U')'},
    {U'[', U']'},
    {U'（', U'）'},
    {U'【', U'】'},
    {U'{', U'}'},
}};

// Normalised content must equal an entry exactly. The entries are lower-case because the content
// is lowercased before the lookup.
constexpr std::array<std::string_view, 39> NOISE_VOCABULARY{
    "noise",      "music",     "laugh",          "laughter",         "laughing", "cough",
    "coughing",   "sniff",     "sniffing",       "breath",           "breathing", "sigh",
    "sighing",    "silence",   "applause",       "clapping",         "inaudible", "unintelligible",
    "background noise",        "background_noise",                   "笑",       "笑声",
    "大笑",       "噪声",      "噪音",           "背景噪声",         "背景噪音", "音乐",
    "掌声",       "鼓掌",      "咳嗽",           "呼吸",             "呼吸声",   "静音",
    "沉默",       "叹气",      "叹息",           "听不清",           "无法辨认",
};

// No content with more non-space characters than the longest entry plus the two
// optional slashes can normalise to an entry; counting stops there, so a long
// bracketed passage is not normalised at every opening inside it.
std::size_t longest_noise_entry() {
    std::size_t longest = 0;
    for (std::string_view entry : NOISE_VOCABULARY) longest = std::max(longest, decode(entry).size());
    // Example: "background noise" has 16 scalars, the most of any entry, so the limit is 18.
    return longest + 2;
}

bool is_noise_content(std::u32string_view content) {
    static const std::size_t MAX_NON_SPACE = longest_noise_entry();
    std::size_t non_space = 0;
    for (char32_t c : content) {
        // Only non-space characters count, and the loop returns as soon as the limit is passed.
        if (!is_space(c) && ++non_space > MAX_NON_SPACE) return false;
    }

    std::u32string_view s = trim(content);
    // One leading and one trailing slash are dropped, so "/noise/" matches. The trailing one goes
    // only if something remains before it.
    if (!s.empty() && s.front() == U'/') s.remove_prefix(1);
    if (s.size() > 1 && s.back() == U'/') s.remove_suffix(1);
    s = trim(s);

    // Each run of white space becomes one space, so "Background \t noise" normalises to
    // "background noise".
    std::u32string joined;
    bool pending_space = false;
    for (char32_t c : s) {
        if (is_space(c)) {
            pending_space = true;
            continue;
        }
        if (pending_space) joined.push_back(U' ');
        pending_space = false;
        joined.push_back(c);
    }
    const std::string normalised = text::to_lower(encode(joined));
    return std::find(NOISE_VOCABULARY.begin(), NOISE_VOCABULARY.end(), normalised) != NOISE_VOCABULARY.end();
}

std::u32string strip_noise_markers(std::u32string_view t, std::span<const MarkerPair> pairs) {
    constexpr std::size_t NOT_SEARCHED = 0;
    // Where the next closing character of each pair lies, searched lazily; the
    // scan only moves forward, so an answer stays valid until passed.
    std::vector<std::size_t> next_close(pairs.size(), NOT_SEARCHED);
    std::u32string out;
    out.reserve(t.size());
    std::size_t i = 0;
    while (i < t.size()) {
        const char32_t c = t[i];
        const auto pair = std::find_if(pairs.begin(), pairs.end(), [c](const MarkerPair& p) { return p.first == c; });
        if (pair == pairs.end()) {
            out.push_back(c);
            ++i;
            continue;
        }
        std::size_t& close = next_close[static_cast<std::size_t>(pair - pairs.begin())];
        // A new search runs only when the cached closing lies at or before i, or is still 0,
        // meaning unsearched. Once it is npos, no later opening of this pair can close, so it
        // stays npos.
        if (close != std::u32string_view::npos && close <= i) {
            close = t.find(pair->second, i + 1);
        }
        // Example: "(a [noise])" keeps "(" because "a [noise]" is not noise. The rescan then drops
        // "[noise]", and the output is "(a )". The space left behind is removed later by collapse.
        if (close != std::u32string_view::npos && is_noise_content(t.substr(i + 1, close - i - 1))) {
            i = close + 1;
            continue;
        }
        // Not a marker: keep the opening character and rescan its content, so a
        // marker nested inside ordinary brackets is still found.
        out.push_back(c);
        ++i;
    }
    return out;
}

// --- filler words ----------------------------------------------------------

constexpr std::array<std::string_view, 10> SUPPORTED_FILLERS{
    "嗯", "呃", "um", "uh", "Um", "Uh", "erm", "hmm", "Erm", "Hmm",
};

bool is_filler_trailing_mark(char32_t c) {
    switch (c) {
        case U',': case U':': case U';': case U'，': case U'：': case U'；': case U'、':
            return true;
        default:
            return false;
    }
}

// Removes each standalone occurrence of word, with one following separator mark and the spaces
// after it; an occurrence glued to other text is kept. Example with "um": "um, so" becomes "so"
// and "umbrella" stays.
std::u32string remove_one_filler(std::u32string_view t, std::u32string_view word) {
    std::u32string out;
    out.reserve(t.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t at = t.find(word, pos);
        if (at == std::u32string_view::npos) {
            out.append(t.substr(pos));
            return out;
        }
        const std::size_t end = at + word.size();
        const bool alone = (at == 0 || is_filler_token_boundary(t[at - 1])) &&
                           (end == t.size() || is_filler_token_boundary(t[end]));
        if (!alone) {
            out.append(t.substr(pos, end - pos));
            pos = end;
            continue;
        }
        out.append(t.substr(pos, at - pos));
        // Space before the filler is kept, so "ok um yes" becomes "ok yes".
        std::size_t next = end;
        if (next < t.size() && is_filler_trailing_mark(t[next])) ++next;
        while (next < t.size() && is_space(t[next])) ++next;
        pos = next;
    }
}

std::u32string remove_fillers(std::u32string text32, std::string_view filler_words_text) {
    // Words are removed one at a time in the enabled order, each pass working on the previous
    // pass's output.
    for (const std::string& word : enabled_filler_words(filler_words_text)) {
        text32 = remove_one_filler(text32, decode(word));
    }
    return text32;
}

// --- punctuation -----------------------------------------------------------

char32_t chinese_form(char32_t c) {
    switch (c) {
        case U'!': return U'！';
        case U',': return U'，';
        case U'.': return U'。';
        case U':': return U'：';
        case U';': return U'；';
        case U'?': return U'？';
        default: return 0;
    }
}

std::u32string punctuate(std::u32string_view t, PunctuationStyle style) {
    std::u32string out;
    out.reserve(t.size());
    switch (style) {
        case PunctuationStyle::auto_:
            out.assign(t);
            break;
        case PunctuationStyle::chinese:
            // Neighbours are judged on the text before conversion.
            for (std::size_t i = 0; i < t.size(); ++i) {
                const char32_t wide = chinese_form(t[i]);
                const bool next_to_cjk = (i > 0 && is_cjk(t[i - 1])) || (i + 1 < t.size() && is_cjk(t[i + 1]));
                out.push_back(wide != 0 && next_to_cjk ? wide : t[i]);
            }
            break;
        case PunctuationStyle::english:
            // English style converts every listed full-width mark whatever its neighbours.
            for (char32_t c : t) {
                switch (c) {
                    case U'【': out.push_back(U'['); break;
                    case U'】': out.push_back(U']'); break;
                    case U'！': out.push_back(U'!'); break;
                    case U'（': out.push_back(U'('); break;
                    case U'）': out.push_back(U')'); break;
                    case U'，': out.push_back(U','); break;
                    case U'：': out.push_back(U':'); break;
                    case U'；': out.push_back(U';'); break;
                    case U'？': out.push_back(U'?'); break;
                    case U'、': out.push_back(U','); break;
                    case U'。': out.push_back(U'.'); break;
                    case U'—': out.push_back(U'-'); break;
                    case U'‘': case U'’': out.push_back(U'\''); break;
                    case U'“': case U'”': out.push_back(U'"'); break;
                    // The ellipsis becomes three characters, so this style can lengthen the text.
                    case U'…': out.append(U"..."); break;
                    default: out.push_back(c); break;
                }
            }
            break;
    }
    return out;
}

// --- whitespace ------------------------------------------------------------

std::u32string collapse(std::u32string_view t) {
    std::u32string out;
    out.reserve(t.size());
    std::size_t start = 0;
    while (true) {
        // Each line is handled on its own. Carriage returns and leading white space are dropped,
        // and inner runs become one space. Trailing white space vanishes because a pending space
        // is written only before a later character. Example: "  a \t b  \r\n" becomes "a b\n", and
        // line feeds are kept.
        const std::size_t end = std::min(t.find(U'\n', start), t.size());
        bool pending_space = false;
        bool line_has_text = false;
        for (std::size_t i = start; i < end; ++i) {
            const char32_t c = t[i];
            if (c == U'\r') continue;
            if (is_space(c)) {
                pending_space = line_has_text;
                continue;
            }
            if (pending_space) out.push_back(U' ');
            pending_space = false;
            line_has_text = true;
            out.push_back(c);
        }
        if (end == t.size()) return out;
        out.push_back(U'\n');
        start = end + 1;
    }
}

}  // namespace

std::span<const MarkerPair> xml_marker_pairs() { return XML_PAIRS; }
std::span<const MarkerPair> bracket_marker_pairs() { return BRACKET_PAIRS; }

std::vector<ReplacementRule> parse_replacement_rules(std::string_view rules_text) {
    // The first separator in this order that occurs in the line wins, even if another appears
    // earlier: "a->b=>c" splits into "a->b" and "c". A separator with nothing before it passes to
    // the next separator, and a line with none is ignored.
    static constexpr std::array<std::string_view, 3> SEPARATORS{"=>", "->", "\t"};
    std::vector<ReplacementRule> rules;
    for_each_line(rules_text, [&](std::string_view raw) {
        const std::string_view line = text::trim(raw);
        if (line.empty() || line.front() == '#') return;
        for (std::string_view sep : SEPARATORS) {
            const std::size_t at = line.find(sep);
            if (at == std::string_view::npos) continue;
            const std::string_view from = text::trim(line.substr(0, at));
            if (from.empty()) continue;
            // The replacement may be empty, which deletes each match.
            rules.push_back({std::string(from), std::string(text::trim(line.substr(at + sep.size())))});
            return;
        }
    });
    return rules;
}

std::string apply_replacement_rules(std::string_view text, std::span<const ReplacementRule> rules) {
    std::string out(text);
    // Rules apply in listed order, each to the previous output, so a later rule can rewrite an
    // earlier rule's replacement.
    for (const ReplacementRule& rule : rules) out = apply_one_rule(out, rule);
    return out;
}

std::string apply_explicit_replacement_rules(std::string_view text, std::string_view rules_text) {
    return apply_replacement_rules(text, parse_replacement_rules(rules_text));
}

std::string strip_asr_noise_markers(std::string_view text, std::span<const MarkerPair> pairs) {
    return encode(strip_noise_markers(decode(text), pairs));
}

std::vector<std::string> enabled_filler_words(std::string_view filler_words_text) {
    std::vector<std::string> words;
    for_each_line(filler_words_text, [&](std::string_view raw) {
        const std::string_view word = text::trim(raw);
        if (word.empty() || word.front() == '#') return;
        if (std::find(words.begin(), words.end(), word) != words.end()) return;
        words.emplace_back(word);
    });
    // Unsupported words are dropped after deduplication. The check is case-sensitive, so "UM" is
    // dropped while "Um" is kept.
    std::erase_if(words, [](const std::string& word) {
        return std::find(SUPPORTED_FILLERS.begin(), SUPPORTED_FILLERS.end(), word) == SUPPORTED_FILLERS.end();
    });
    return words;
}

std::string remove_filler_words(std::string_view text, std::string_view filler_words_text) {
    return encode(remove_fillers(decode(text), filler_words_text));
}

bool is_filler_token_boundary(char32_t c) {
    if (is_space(c)) return true;
    // ASCII printable characters other than letters and digits, followed by specific full-width
    // and CJK punctuation code points.
    if ((c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
        (c >= 0x7B && c <= 0x7E)) {
        return true;
    }
    switch (c) {
        case 0xFF01: case 0xFF08: case 0xFF09: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0xFF1F:
        case 0x2014: case 0x2018: case 0x2019: case 0x201C: case 0x201D: case 0x2026:
        case 0x3001: case 0x3002: case 0x300A: case 0x300B: case 0x3010: case 0x3011:
            return true;
        default:
            return false;
    }
}

std::string apply_punctuation_style(std::string_view text, PunctuationStyle style) {
    // The auto style returns the input without the decode round trip.
    if (style == PunctuationStyle::auto_) return std::string(text);
    return encode(punctuate(decode(text), style));
}

std::string collapse_whitespace(std::string_view text) { return encode(collapse(decode(text))); }

std::string process_transcription_output(std::string_view text, const PostProcessSettings& settings,
                                         CleanupMode mode) {
    // Voice mode runs only the rules, on the untrimmed text.
    if (mode == CleanupMode::voice) {
        return apply_explicit_replacement_rules(text, settings.replacement_rules_text);
    }
    // Other modes trim before the rules, run the later steps on scalars, and always collapse last.
    const std::string ruled = apply_explicit_replacement_rules(text::trim(text), settings.replacement_rules_text);
    std::u32string t = decode(ruled);
    if (settings.remove_xml_tags) t = strip_noise_markers(t, XML_PAIRS);
    if (settings.remove_bracketed_text) t = strip_noise_markers(t, BRACKET_PAIRS);
    if (settings.remove_filler_words) t = remove_fillers(std::move(t), settings.filler_words_text);
    if (settings.punctuation_style != PunctuationStyle::auto_) t = punctuate(t, settings.punctuation_style);
    return encode(collapse(t));
}

std::string strip_single_terminal_statement_period(std::string_view text) {
    const std::u32string t = decode(text);
    std::size_t last = t.size();
    while (last > 0 && is_space(t[last - 1])) --last;
    // Empty or all-space text is returned as is.
    if (last == 0) return std::string(text);
    const char32_t mark = t[last - 1];
    if (mark != U'.' && mark != U'。') return std::string(text);
    if (last >= 2) {
        const char32_t before = t[last - 2];
        if (before == U'.' || before == U'。' || before == U'…') return std::string(text);
    }
    std::u32string out = t;
    out.erase(last - 1, 1);
    return encode(out);
}

}  // namespace vk::post_process
