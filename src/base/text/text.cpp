/*
 * Converts between UTF-8, UTF-32, UTF-16 and UTF-16LE bytes, counts code points and grapheme
 * clusters, trims Unicode white space and lower-cases text, using binary searches over the sorted
 * tables of unicode_tables.hpp. The UTF-8 readers walk their input with decode_utf8_at. Each step
 * it returns is either one code point or one invalid maximal subpart of 1 to 3 bytes. Lossy
 * routines write such a subpart as one U+FFFD; the others copy it, skip it or stop at it.
 * append_utf8 is the one encoder, and it writes U+FFFD for any value that is not a scalar value.
 */
#include "base/text/text.hpp"

#include "base/text/graphemes.hpp"
#include "base/text/unicode_tables.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace vk::text {

namespace {

// Ranges must be sorted and disjoint for the binary search to work. c is inside only if the first
// range ending at or after c also starts at or before it. Example: with ranges 0x09–0x0D and
// 0x20–0x20, c = 0x10 lands on 0x20–0x20, whose first is above c, so the result is false.
bool in_ranges(const tables::Range* ranges, std::size_t size, char32_t c) {
    const tables::Range* end = ranges + size;
    // First range whose last >= c.
    const tables::Range* it =
        std::lower_bound(ranges, end, c, [](const tables::Range& r, char32_t v) { return r.last < v; });
    return it != end && it->first <= c;
}

bool is_high_surrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low_surrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

// ---- UTF-8 ------------------------------------------------------------------

std::string Utf8Error::message() const {
    // A set error_len means a bad sequence of that many bytes. An empty one means the input ended
    // inside a sequence that could still be completed.
    if (error_len) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
    }
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

// pos must be below bytes.size(), because the lead byte is read unchecked. A valid step returns
// the code point and its length. An invalid one returns U+FFFD with the length of the maximal
// subpart, which is at least 1, so every caller's loop always advances.
Utf8Step decode_utf8_at(std::string_view bytes, std::size_t pos) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    const unsigned char b0 = s[pos];
    if (b0 < 0x80) return {b0, 1, true};

    // lo and hi bound only the second byte. The leads E0, ED, F0 and F4 narrow it to shut out
    // overlong forms, surrogates and values past U+10FFFF; later bytes take the full continuation
    // range.
    std::size_t need = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        // Continuation bytes, C0, C1 and F5 to FF never start a sequence, so each one is a
        // one-byte subpart.
        return {REPLACEMENT_CHARACTER, 1, false};
    }

    std::size_t len = 1;
    for (std::size_t k = 0; k < need; ++k) {
        // Running out of input, or meeting a byte out of range, ends the subpart before that byte,
        // so the byte is read again as the start of the next step. Example: E2 82 'y' returns
        // length 2, and 'y' is decoded next.
        if (pos + len >= n) return {REPLACEMENT_CHARACTER, static_cast<std::uint8_t>(len), false};
        const unsigned char b = s[pos + len];
        const unsigned char min = k == 0 ? lo : 0x80;
        const unsigned char max = k == 0 ? hi : 0xBF;
        if (b < min || b > max) return {REPLACEMENT_CHARACTER, static_cast<std::uint8_t>(len), false};
        cp = (cp << 6) | (b & 0x3F);
        ++len;
    }
    return {cp, static_cast<std::uint8_t>(len), true};
}

Result<void, Utf8Error> validate_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // Fast path over ASCII.
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const Utf8Step step = decode_utf8_at(bytes, pos);
        if (!step.valid) {
            Utf8Error error{pos, step.length};
            // A valid start cut short by the end of input could still be completed.
            const auto lead = static_cast<unsigned char>(bytes[pos]);
            // Example: in "x" E2 82 the step at index 1 has length 2 and reaches the end, so
            // error_len is cleared. A lone FF at the end keeps error_len 1 because FF is no lead
            // byte.
            if (pos + step.length == bytes.size() && lead >= 0xC2 && lead <= 0xF4) error.error_len.reset();
            return fail(error);
        }
        pos += step.length;
    }
    return {};
}

bool is_valid_utf8(std::string_view bytes) { return validate_utf8(bytes).has_value(); }

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const Utf8Step step = decode_utf8_at(bytes, pos);
        if (step.valid) {
            // A valid step is copied as its original bytes. Each invalid subpart becomes exactly
            // one U+FFFD, so ED A0 80 yields three of them.
            out.append(bytes.substr(pos, step.length));
        } else {
            append_utf8(out, REPLACEMENT_CHARACTER);
        }
        pos += step.length;
    }
    return out;
}

bool is_scalar_value(char32_t c) { return c <= MAX_CODE_POINT && !(c >= 0xD800 && c <= 0xDFFF); }

void append_utf8(std::string& out, char32_t c) {
    // Example: 0x20AC takes the three-byte branch, where 0xE0|2, 0x80|0x02 and 0x80|0x2C give E2
    // 82 AC.
    if (!is_scalar_value(c)) c = REPLACEMENT_CHARACTER;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::size_t code_point_count(std::string_view utf8) {
    std::size_t count = 0;
    // An invalid subpart counts as one code point, the same count to_utf32 produces.
    for (std::size_t pos = 0; pos < utf8.size(); pos += decode_utf8_at(utf8, pos).length) ++count;
    return count;
}

// ---- Grapheme clusters ------------------------------------------------------

namespace {

using tables::GraphemeBreak;

// Code points missing from the table fall back to Other.
GraphemeBreak grapheme_break_of(char32_t c) {
    const tables::GraphemeBreakRange* begin = tables::GRAPHEME_BREAK;
    const tables::GraphemeBreakRange* end = begin + tables::GRAPHEME_BREAK_SIZE;
    const tables::GraphemeBreakRange* it = std::lower_bound(
        begin, end, c, [](const tables::GraphemeBreakRange& r, char32_t v) { return r.last < v; });
    return it != end && it->first <= c ? it->value : GraphemeBreak::Other;
}

bool is_control_like(GraphemeBreak g) {
    return g == GraphemeBreak::Control || g == GraphemeBreak::CR || g == GraphemeBreak::LF;
}

// What the rules need to know of the text before the current position.
struct ClusterContext {
    GraphemeBreak previous = GraphemeBreak::Other;
    std::size_t regional_run = 0;     // regional indicators just before
    bool pictographic_run = false;    // ends in Extended_Pictographic Extend*
    bool zwj_after_pictographic = false;  // the previous ZWJ followed such a run
};

// Decides whether the current code point stays in the cluster of the previous one. The checks run
// in a fixed order: CR LF is tested before the control rule, and the control rule before Extend,
// so an Extend after LF still starts a new cluster.
bool joins(const ClusterContext& ctx, GraphemeBreak c, bool pictographic) {
    const GraphemeBreak p = ctx.previous;
    using G = GraphemeBreak;
    if (p == G::CR && c == G::LF) return true;
    if (is_control_like(p) || is_control_like(c)) return false;
    if (p == G::L && (c == G::L || c == G::V || c == G::LV || c == G::LVT)) return true;
    if ((p == G::LV || p == G::V) && (c == G::V || c == G::T)) return true;
    if ((p == G::LVT || p == G::T) && c == G::T) return true;
    if (c == G::Extend || c == G::ZWJ || c == G::SpacingMark) return true;
    if (p == G::Prepend) return true;
    if (p == G::ZWJ && pictographic && ctx.zwj_after_pictographic) return true;
    // regional_run counts the indicators before this one, so an odd count means this one completes
    // a pair. Example: with three indicators the second joins at run 1 and the third breaks at run
    // 2, giving two clusters.
    if (p == G::Regional_Indicator && c == G::Regional_Indicator) return ctx.regional_run % 2 == 1;
    return false;
}

}  // namespace

// The first code point always opens a cluster; without the count check, the default context would
// let a leading Extend join a cluster that does not exist.
std::size_t grapheme_count(std::string_view utf8) {
    std::size_t count = 0;
    ClusterContext ctx;
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Utf8Step step = decode_utf8_at(utf8, pos);
        pos += step.length;
        const GraphemeBreak g = grapheme_break_of(step.code_point);
        const bool pictographic =
            in_ranges(tables::EXTENDED_PICTOGRAPHIC, tables::EXTENDED_PICTOGRAPHIC_SIZE, step.code_point);
        if (count == 0 || !joins(ctx, g, pictographic)) ++count;

        // The context is updated only after the join decision, and this line reads
        // pictographic_run before the current code point changes it. Example: in man ZWJ woman,
        // the ZWJ sees a true run and sets the flag, so the woman joins the cluster.
        ctx.zwj_after_pictographic = g == GraphemeBreak::ZWJ && ctx.pictographic_run;
        if (pictographic) ctx.pictographic_run = true;
        else if (g != GraphemeBreak::Extend) ctx.pictographic_run = false;
        // Any class other than Regional_Indicator resets the count, so pairing starts over after
        // it.
        ctx.regional_run = g == GraphemeBreak::Regional_Indicator ? ctx.regional_run + 1 : 0;
        ctx.previous = g;
    }
    return count;
}

// ---- UTF-32 -----------------------------------------------------------------

std::u32string to_utf32(std::string_view utf8) {
    std::u32string out;
    // The byte count bounds the number of code points, so one reservation is enough.
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Utf8Step step = decode_utf8_at(utf8, pos);
        out.push_back(step.code_point);
        pos += step.length;
    }
    return out;
}

std::string from_utf32(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

// ---- UTF-16 -----------------------------------------------------------------

std::size_t utf16_length(std::string_view utf8) {
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Utf8Step step = decode_utf8_at(utf8, pos);
        // Code points from U+10000 up need a surrogate pair. An invalid subpart counts as one
        // unit, for its U+FFFD.
        units += step.code_point >= 0x10000 ? 2 : 1;
        pos += step.length;
    }
    return units;
}

std::u16string to_utf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Utf8Step step = decode_utf8_at(utf8, pos);
        const char32_t c = step.code_point;
        if (c >= 0x10000) {
            // Example: U+1F600 gives v = 0xF600, a high unit of 0xD800 + 0x3D = 0xD83D and a low
            // unit of 0xDC00 + 0x200 = 0xDE00.
            const char32_t v = c - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
        pos += step.length;
    }
    return out;
}

std::string Utf16Error::message() const { return "invalid utf-16: lone surrogate found"; }

namespace {

// Decodes UTF-16; `on_lone` decides what a lone surrogate does (false stops).
template <class OnLone>
bool utf16_to_utf8(std::u16string_view text, std::string& out, OnLone on_lone) {
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        // A high surrogate pairs only with the unit right after it. A high at the end, or one
        // before a non-low unit, falls to the lone branch.
        if (is_high_surrogate(u) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
            const char32_t c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            append_utf8(out, c);
            ++i;
        } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
            // When on_lone returns false, the partial output stays in out and the caller discards
            // it.
            if (!on_lone(i)) return false;
            append_utf8(out, REPLACEMENT_CHARACTER);
        } else {
            append_utf8(out, u);
        }
    }
    return true;
}

}  // namespace

Result<std::string, Utf16Error> from_utf16(std::u16string_view text) {
    std::string out;
    std::size_t bad = 0;
    // The callback records the index of the first lone surrogate and stops the walk.
    if (!utf16_to_utf8(text, out, [&](std::size_t i) {
            bad = i;
            return false;
        })) {
        return fail(Utf16Error{bad});
    }
    return out;
}

std::string from_utf16_lossy(std::u16string_view text) {
    std::string out;
    utf16_to_utf8(text, out, [](std::size_t) { return true; });
    return out;
}

std::string encode_utf16le(std::string_view utf8) {
    const std::u16string units = to_utf16(utf8);
    std::string out;
    out.reserve(units.size() * 2);
    for (char16_t u : units) {
        // The low byte goes first, as little endian requires.
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

std::optional<std::string> decode_utf16le(std::string_view bytes) {
    // An odd byte count cannot hold whole units. Lone surrogates also give nullopt here rather
    // than U+FFFD.
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                              (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    auto decoded = from_utf16(units);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

// ---- Properties, trimming and case ------------------------------------------

bool is_white_space(char32_t c) { return in_ranges(tables::WHITE_SPACE, tables::WHITE_SPACE_SIZE, c); }
bool is_cased(char32_t c) { return in_ranges(tables::CASED, tables::CASED_SIZE, c); }
bool is_case_ignorable(char32_t c) { return in_ranges(tables::CASE_IGNORABLE, tables::CASE_IGNORABLE_SIZE, c); }

bool contains_white_space(std::string_view utf8) {
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Utf8Step step = decode_utf8_at(utf8, pos);
        // Invalid subparts are skipped, not tested as U+FFFD.
        if (step.valid && is_white_space(step.code_point)) return true;
        pos += step.length;
    }
    return false;
}

std::string_view trim_start(std::string_view utf8) {
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const Utf8Step step = decode_utf8_at(utf8, pos);
        // An invalid subpart stops trimming, just as a character that is not white space does.
        if (!step.valid || !is_white_space(step.code_point)) break;
        pos += step.length;
    }
    return utf8.substr(pos);
}

std::string_view trim_end(std::string_view utf8) {
    // Forward scan: the end is just after the last character that is not white
    // space. Decoding backwards would read invalid sequences differently.
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < utf8.size();) {
        const Utf8Step step = decode_utf8_at(utf8, pos);
        pos += step.length;
        // Invalid subparts count as content, so the end moves past them.
        if (!step.valid || !is_white_space(step.code_point)) end = pos;
    }
    return utf8.substr(0, end);
}

// Trimming the start first leaves trim_end less text to scan.
std::string_view trim(std::string_view utf8) { return trim_end(trim_start(utf8)); }

char32_t to_lower_simple(char32_t c) {
    // ASCII is mapped directly: only A to Z change, by 32.
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    const tables::Mapping* begin = tables::LOWER_SIMPLE;
    const tables::Mapping* end = begin + tables::LOWER_SIMPLE_SIZE;
    const tables::Mapping* it =
        std::lower_bound(begin, end, c, [](const tables::Mapping& m, char32_t v) { return m.from < v; });
    // LOWER_SIMPLE must be sorted by from. Code points absent from it map to themselves.
    return (it != end && it->from == c) ? it->to : c;
}

namespace {

// Looks up a mapping to several code points. It returns nullptr when the code point has none, and
// to_lower then falls back to the simple mapping.
const tables::SpecialMapping* special_lower(char32_t c) {
    const tables::SpecialMapping* begin = tables::LOWER_SPECIAL;
    const tables::SpecialMapping* end = begin + tables::LOWER_SPECIAL_SIZE;
    const tables::SpecialMapping* it =
        std::lower_bound(begin, end, c, [](const tables::SpecialMapping& m, char32_t v) { return m.from < v; });
    return (it != end && it->from == c) ? it : nullptr;
}

// Final_Sigma: a cased letter, then any case-ignorable characters, before the
// sigma; and not case-ignorable characters followed by a cased letter after it.
bool is_final_sigma(const std::u32string& text, std::size_t i) {
    // Scans back past case-ignorable code points; the first other one must be cased, and reaching
    // the start means there is no cased letter. Going forward, the first non-ignorable must not be
    // cased, and reaching the end counts as final. Example: in Α'Σ' the backward scan skips ' to
    // Α, and the forward scan reaches the end, so the sigma is final.
    std::size_t j = i;
    bool cased_before = false;
    while (j > 0) {
        const char32_t c = text[--j];
        if (is_case_ignorable(c)) continue;
        cased_before = is_cased(c);
        break;
    }
    if (!cased_before) return false;
    for (std::size_t k = i + 1; k < text.size(); ++k) {
        const char32_t c = text[k];
        if (is_case_ignorable(c)) continue;
        return !is_cased(c);
    }
    return true;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Only ASCII capitals change. Bytes of multi-byte sequences are never in A to Z, so they
        // stay as they are.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string megabytes(std::uint64_t bytes) {
    constexpr std::uint64_t MIB = 1024 * 1024;
    // Exact multiples print as whole numbers; anything else gets one decimal. Example: 1572864
    // bytes is 1.5 units of 1048576 bytes, so it prints 1.5 MB.
    if (bytes % MIB == 0) return fmt::format("{} MB", bytes / MIB);
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / static_cast<double>(MIB));
}

std::string to_lower(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    // ASCII needs no context; only the rare sigma needs the decoded text.
    std::u32string decoded;
    bool have_decoded = false;
    // index advances once per step, which is the same stepping to_utf32 uses, so decoded[index] is
    // the code point at pos, invalid subparts included.
    std::size_t index = 0;  // code point index of pos, kept for the sigma context
    for (std::size_t pos = 0; pos < utf8.size(); ++index) {
        const Utf8Step step = decode_utf8_at(utf8, pos);
        if (!step.valid) {
            // Invalid bytes are copied unchanged rather than replaced.
            out.append(utf8.substr(pos, step.length));
        } else if (step.code_point < 0x80) {
            out.push_back(static_cast<char>(to_lower_simple(step.code_point)));
        } else if (step.code_point == U'\u03A3') {
            if (!have_decoded) {
                // The whole text is decoded once, at the first sigma, and reused for any later
                // ones.
                decoded = to_utf32(utf8);
                have_decoded = true;
            }
            append_utf8(out, is_final_sigma(decoded, index) ? U'\u03C2' : U'\u03C3');
        } else if (const tables::SpecialMapping* special = special_lower(step.code_point)) {
            for (unsigned k = 0; k < special->length; ++k) append_utf8(out, special->to[k]);
        } else {
            append_utf8(out, to_lower_simple(step.code_point));
        }
        pos += step.length;
    }
    return out;
}

}  // namespace vk::text
