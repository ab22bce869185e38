#include "base/text/text.hpp"
#include "base/text/graphemes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace vk::text {
namespace {

std::string hex(char32_t c) {
    std::ostringstream s;
    s << "U+" << std::hex << std::uppercase << static_cast<std::uint32_t>(c);
    return s.str();
}

std::string u8(char32_t c) {
    std::string s;
    append_utf8(s, c);
    return s;
}

TEST(TextUtf8, ValidationReportsWhereAndHowLong) {
    struct Case {
        std::string bytes;
        std::size_t valid_up_to;
        std::optional<std::size_t> error_len;
    };
    const std::vector<Case> cases = {
        {"ab\x80", 2, 1},                  // lone continuation byte
        {"\xC0\x80", 0, 1},                // overlong NUL: C0 is never a lead byte
        {"\xC1\xBF", 0, 1},
        {"\xE0\x80\x80", 0, 1},            // overlong three-byte form
        {"\xED\xA0\x80", 0, 1},            // surrogate U+D800
        {"\xF4\x90\x80\x80", 0, 1},        // above U+10FFFF
        {"\xF5\x80\x80\x80", 0, 1},
        {"x\xE2\x82y", 1, 2},              // cut by a non-continuation byte
        {"\xF0\x9F\x98z", 0, 3},
        {"x\xE2\x82", 1, std::nullopt},    // cut by the end: could still be completed
        {"\xF0\x9F", 0, std::nullopt},
        {"\xC3", 0, std::nullopt},
        {"\xFF", 0, 1},
    };
    for (const auto& c : cases) {
        auto r = validate_utf8(c.bytes);
        ASSERT_FALSE(r.has_value()) << c.bytes;
        EXPECT_EQ(r.error().valid_up_to, c.valid_up_to) << c.bytes;
        EXPECT_EQ(r.error().error_len, c.error_len) << c.bytes;
    }
    for (std::string ok : {"", "plain", "\xC2\x80", "\xE2\x82\xAC", "\xEF\xBF\xBF", "\xF0\x90\x80\x80",
                           "\xF4\x8F\xBF\xBF", "中文 ✓ 😀"}) {
        EXPECT_TRUE(is_valid_utf8(ok)) << ok;
    }
    EXPECT_EQ((Utf8Error{5, 1}.message()), "invalid utf-8 sequence of 1 bytes from index 5");
    EXPECT_EQ((Utf8Error{3, std::nullopt}.message()), "incomplete utf-8 byte sequence from index 3");
}

TEST(TextUtf8, LossyDecodeReplacesEachMaximalSubpart) {
    // The example of the Unicode standard's "U+FFFD substitution of maximal subparts".
    EXPECT_EQ(decode_utf8_lossy("\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"),
              "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd");
    EXPECT_EQ(decode_utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
    EXPECT_EQ(decode_utf8_lossy("ok \xE2\x82"), "ok \uFFFD");
    EXPECT_EQ(decode_utf8_lossy("中文"), "中文");
    EXPECT_EQ(code_point_count("a\xE2\x82" "b中"), 4u);
}

TEST(TextUtf8, EncodesScalarValuesAndReplacesOthers) {
    EXPECT_EQ(u8(U'A'), "A");
    EXPECT_EQ(u8(0x7FF), "\xDF\xBF");
    EXPECT_EQ(u8(0xFFFF), "\xEF\xBF\xBF");
    EXPECT_EQ(u8(0x10FFFF), "\xF4\x8F\xBF\xBF");
    EXPECT_EQ(u8(0xD800), "\uFFFD");
    EXPECT_EQ(u8(0x110000), "\uFFFD");
    EXPECT_EQ(from_utf32(to_utf32("a€😀")), "a€😀");
}

TEST(TextUtf16, LengthAndConversion) {
    EXPECT_EQ(utf16_length(""), 0u);
    EXPECT_EQ(utf16_length("a€😀"), 4u);      // 1 + 1 + 2 units
    EXPECT_EQ(utf16_length("x\xFFy"), 3u);     // the invalid byte is one U+FFFD
    EXPECT_EQ(to_utf16("a€😀"), (std::u16string{u'a', 0x20AC, 0xD83D, 0xDE00}));

    EXPECT_EQ(from_utf16(u"a€\xD83D\xDE00").value(), "a€😀");
    auto lone = from_utf16(std::u16string{u'a', 0xDC00, u'b'});
    ASSERT_FALSE(lone.has_value());
    EXPECT_EQ(lone.error().index, 1u);
    EXPECT_FALSE(from_utf16(std::u16string{0xD800}).has_value());
    EXPECT_EQ(from_utf16_lossy(std::u16string{0xD800, u'b'}), "\uFFFDb");

    const std::string le = encode_utf16le("A😀");
    EXPECT_EQ(le, std::string("\x41\x00\x3D\xD8\x00\xDE", 6));
    EXPECT_EQ(decode_utf16le(le), "A😀");
    EXPECT_EQ(decode_utf16le(std::string("\x41", 1)), std::nullopt);          // odd byte count
    EXPECT_EQ(decode_utf16le(std::string("\x00\xD8\x41\x00", 4)), std::nullopt);  // lone high surrogate
}

TEST(TextWhiteSpace, ExactlyTheUnicodeSet) {
    const std::set<char32_t> expected = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                         0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                         0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                         0x2029, 0x202F, 0x205F, 0x3000};
    std::set<char32_t> found;
    for (char32_t c = 0; c <= MAX_CODE_POINT; ++c) {
        if (is_white_space(c)) found.insert(c);
    }
    EXPECT_EQ(found, expected);
    // Look-alikes that are not White_Space.
    for (char32_t c : {0x200B, 0x200E, 0xFEFF, 0x180E, 0x1C, 0x1F}) EXPECT_FALSE(is_white_space(c)) << hex(c);
}

TEST(TextWhiteSpace, TrimmingUsesTheUnicodeSet) {
    struct Case {
        std::string in, both, start, end;
    };
    const std::vector<Case> cases = {
        {"", "", "", ""},
        {" \t\n", "", "", ""},
        {"\u3000a b\u00A0", "a b", "a b\u00A0", "\u3000a b"},
        {"\u2028\u0085x\u205F\u202F", "x", "x\u205F\u202F", "\u2028\u0085x"},
        {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},  // zero width space stays
        {" \xFF ", "\xFF", "\xFF ", " \xFF"},                                  // invalid bytes stop trimming
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.in), c.both) << c.in;
        EXPECT_EQ(trim_start(c.in), c.start) << c.in;
        EXPECT_EQ(trim_end(c.in), c.end) << c.in;
    }
    EXPECT_TRUE(contains_white_space("ab\u3000"));
    EXPECT_FALSE(contains_white_space("ab\u200B"));
}

// Blocks of the character set where a capital and its small letter are a
// fixed distance apart, and the alternating upper/lower pairs of Latin
// Extended-A; several hundred code points whose mapping is known without the
// generated table.
TEST(TextLowerCase, SimpleMappingOverKnownBlocks) {
    struct Block {
        char32_t first, last;
        std::int32_t delta;
        char32_t skip = 0;
    };
    const std::vector<Block> blocks = {
        {U'A', U'Z', 32},
        {0xC0, 0xDE, 32, 0xD7},     // À..Þ without ×
        {0x391, 0x3A9, 32, 0x3A2},  // Greek capitals (no capital final sigma)
        {0x410, 0x42F, 32},         // Cyrillic А..Я
        {0x400, 0x40F, 80},         // Ѐ..Џ
        {0x531, 0x556, 48},         // Armenian
        {0x10A0, 0x10C5, 7264},     // Georgian Asomtavruli to Nuskhuri
        {0x13A0, 0x13EF, 38864},    // Cherokee to the small letters at U+AB70
        {0x2160, 0x216F, 16},       // Roman numerals
        {0x24B6, 0x24CF, 26},       // circled letters
        {0x2C00, 0x2C2F, 48},       // Glagolitic
        {0xFF21, 0xFF3A, 32},       // full-width Latin
        {0x10400, 0x10427, 40},     // Deseret
        {0x1E900, 0x1E921, 34},     // Adlam
    };
    std::size_t checked = 0;
    for (const auto& b : blocks) {
        for (char32_t c = b.first; c <= b.last; ++c) {
            if (c == b.skip) continue;
            EXPECT_EQ(to_lower_simple(c), static_cast<char32_t>(static_cast<std::int32_t>(c) + b.delta)) << hex(c);
            ++checked;
        }
    }
    for (char32_t c = 0x100; c <= 0x12F; c += 2) {  // Ā ā … Į į
        EXPECT_EQ(to_lower_simple(c), c + 1) << hex(c);
        EXPECT_EQ(to_lower_simple(c + 1), c + 1) << hex(c);
        checked += 2;
    }
    EXPECT_GE(checked, 400u);

    // Irregular ones, and characters with no lower-case mapping.
    const std::vector<std::pair<char32_t, char32_t>> singles = {
        {0x130, 0x69},   {0x178, 0xFF},   {0x212A, U'k'}, {0x212B, 0xE5},  {0x2126, 0x3C9},
        {0x1E9E, 0xDF},  {0x3F4, 0x3B8},  {0x1C4, 0x1C6}, {0x1C5, 0x1C6},  {0x49, 0x69},
        {0xDF, 0xDF},    {0x131, 0x131},  {0x3C2, 0x3C2}, {U'7', U'7'},    {0x4E2D, 0x4E2D},
        {0xD7, 0xD7},    {0x10FFFF, 0x10FFFF},
    };
    for (auto [from, to] : singles) EXPECT_EQ(to_lower_simple(from), to) << hex(from);
}

TEST(TextLowerCase, FullMappingOfStrings) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Terminal", "terminal"},
        {"COM.APPLE.TERMINAL", "com.apple.terminal"},
        {"İstanbul", "i\u0307stanbul"},  // one code point becomes two
        {"ÀÉÎÕÜ ĀĒ", "àéîõü āē"},
        {"ΑΣ", "ας"},                    // final sigma at the end of a word
        {"ΑΣ Β", "ας β"},
        {"ΑΣΑ", "ασα"},                  // inside a word
        {"Σ", "σ"},                      // no cased letter before it
        {"ΑΣ.", "ας."},
        {"Α'Σ'", "α'ς'"},                // case-ignorable characters are skipped both ways
        {"ΑΣ'Α", "ασ'α"},
        {"ẞ K Å Ω", "ß k å ω"},
        {"中文 Ｈｅｌｌｏ", "中文 ｈｅｌｌｏ"},
        {"a\xFF" "B", "a\xFF" "b"},      // invalid bytes pass through
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(to_lower(in), out) << in;
}

// Cross-checks the committed tables against the installed character database
// when it is there (the unicode-data package); the build does not need it.
TEST(TextLowerCase, AgreesWithInstalledUnicodeData) {
    std::ifstream file("/usr/share/unicode/UnicodeData.txt");
    if (!file) GTEST_SKIP() << "UnicodeData.txt not installed";
    std::string line;
    std::size_t compared = 0;
    while (std::getline(file, line)) {
        std::vector<std::string> fields;
        std::stringstream ss(line);
        std::string f;
        while (std::getline(ss, f, ';')) fields.push_back(f);
        if (fields.size() < 14 || fields[1].ends_with(", First>") || fields[1].ends_with(", Last>")) continue;
        const auto cp = static_cast<char32_t>(std::stoul(fields[0], nullptr, 16));
        const char32_t lower = fields[13].empty() ? cp : static_cast<char32_t>(std::stoul(fields[13], nullptr, 16));
        ASSERT_EQ(to_lower_simple(cp), lower) << hex(cp);
        ++compared;
    }
    EXPECT_GT(compared, 30000u);
}

TEST(TextGraphemes, CountsUserPerceivedCharacters) {
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"", 0},
        {"abc", 3},
        {"\r\n", 1},
        {"中文字", 3},
        {"e\u0301", 1},                                  // e + combining acute
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},  // family: ZWJ sequence
        {"\U0001F1E8\U0001F1F3\U0001F1EF", 2},             // a flag and a lone regional indicator
        {"\uD55C\u1100\u1161\u11A8", 2},                  // a syllable, then conjoining jamo
        {"a\xFF" "b", 3},                                // an invalid byte counts as one
    };
    for (const auto& [in, n] : cases) EXPECT_EQ(grapheme_count(in), n) << in;
}

// Every line of the Unicode test file: the count of each prefix puts every
// boundary where the file does.
TEST(TextGraphemes, AgreesWithTheUnicodeBreakTest) {
    std::ifstream file("/usr/share/unicode/auxiliary/GraphemeBreakTest.txt");
    if (!file) GTEST_SKIP() << "GraphemeBreakTest.txt not installed";
    std::string line;
    std::size_t lines = 0;
    while (std::getline(file, line)) {
        line = line.substr(0, line.find('#'));
        std::stringstream ss(line);
        std::string token;
        std::string text;
        std::size_t breaks = 0;
        bool pending_break = false;
        while (ss >> token) {
            if (token == "÷") {
                pending_break = true;
            } else if (token == "×") {
                pending_break = false;
            } else {
                if (pending_break) ++breaks;
                pending_break = false;
                append_utf8(text, static_cast<char32_t>(std::stoul(token, nullptr, 16)));
                ASSERT_EQ(grapheme_count(text), breaks) << line;
            }
        }
        if (text.empty()) continue;
        ++lines;
    }
    EXPECT_GE(lines, 600u);
}

TEST(TextLowerCase, CasePropertiesForTheSigmaContext) {
    EXPECT_TRUE(is_cased(U'A'));
    EXPECT_TRUE(is_cased(0x3B1));
    EXPECT_FALSE(is_cased(U'1'));
    EXPECT_FALSE(is_cased(0x4E2D));
    EXPECT_TRUE(is_case_ignorable(U'\''));
    EXPECT_TRUE(is_case_ignorable(U'.'));
    EXPECT_TRUE(is_case_ignorable(0x301));  // combining acute accent
    EXPECT_FALSE(is_case_ignorable(U' '));
}

}  // namespace
}  // namespace vk::text
