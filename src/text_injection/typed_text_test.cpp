/*
 * Checks typed_text against a table of inputs, each with its expected text and drop count, then
 * checks the warning from deliverable_text through a log capture. The table probes each dropped
 * range at its first and last member, the code points just outside each range, and multi-byte
 * sequences cut off at the end of the input, which must be kept. The second test checks that the
 * warning carries only the road and the counts, and that nothing is logged when no character is
 * dropped.
 */
#include "text_injection/typed_text.hpp"

#include "base/log/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vk::text_injection {
namespace {

TEST(TypedText, DropsControlsAndDirectionalFormattingOnly) {
    struct Case {
        std::string name;
        std::string in;
        std::string out;
        std::size_t dropped;
    };
    // Counts are characters, not bytes: "a\r\nb\x07\x08\x1f" drops CR, BEL, BS and US for four,
    // and the line feed stays; the nine-way case drops the five U+202A..U+202E plus the four
    // U+2066..U+2069, one each, though each is three bytes.
    const std::vector<Case> cases = {
        {"plain text stays", "hello, 世界", "hello, 世界", 0},
        {"tab and line feed stay", "a\tb\nc", "a\tb\nc", 0},
        {"NUL", std::string("ab\0cd", 5), "abcd", 1},
        {"an ESC sequence loses its ESC", "x\x1b[2Jy", "x[2Jy", 1},
        {"carriage return, bell, backspace, US", "a\r\nb\x07\x08\x1f", "a\nb", 4},
        {"right-to-left override", "abc\u202Etxt.exe", "abctxt.exe", 1},
        {"every embedding, override and isolate",
         "\u202A1\u202B2\u202C3\u202D4\u202E5\u20666\u20677\u20688\u20699", "123456789", 9},
        {"neighbours of the ranges stay", "\u2029\u202F\u2065\u206A\u200E\u200F", "\u2029\u202F\u2065\u206A\u200E\u200F",
         0},
        {"DEL", "a\x7f" "b", "ab", 1},
        {"the one-character CSI loses its CSI", "x\u009b" "2Jy", "x2Jy", 1},
        {"first and last C1 control, NEL", "\u0080a\u0085b\u009f", "ab", 3},
        {"neighbours of DEL and C1 stay", "~\u00a0\u00a9\u0100", "~\u00a0\u00a9\u0100", 0},
        {"a C1 lead byte cut off at the end stays", "a\xC2", "a\xC2", 0},
        {"a cut-off sequence at the end stays", "a\xE2\x80", "a\xE2\x80", 0},
        {"only controls", "\x1b\x1b\u202E\x7f\u009b", "", 5},
    };
    // The case name is streamed into each expectation so that a failure says which row broke.
    for (const auto& c : cases) {
        const TypedText got = typed_text(c.in);
        EXPECT_EQ(got.text, c.out) << c.name;
        EXPECT_EQ(got.dropped, c.dropped) << c.name;
    }
}

TEST(TypedText, DeliverableTextWarnsWithCountsOnlyWhenSomethingWasLeftOut) {
    log::ScopedCapture logs{log::Level::debug};
    const TypedText clean = deliverable_text("secret\u202Etxt", "typing");
    EXPECT_EQ(clean.text, "secrettxt");
    EXPECT_EQ(clean.dropped, 1u);
    // kept_bytes=9 is "secret" (six bytes) plus "txt" (three); the three-byte U+202E counts as one
    // dropped character.
    EXPECT_TRUE(logs.sink().contains("road=typing dropped_chars=1 kept_bytes=9"));
    EXPECT_FALSE(logs.sink().contains("secret")) << "the text itself is never logged";

    // Emptied so that the next check only sees output from the second call, since the capture
    // spans the whole test.
    logs.sink().clear();
    EXPECT_EQ(deliverable_text("plain", "paste").text, "plain");
    EXPECT_FALSE(logs.sink().contains("road=")) << "nothing left out, nothing said";
}

}  // namespace
}  // namespace vk::text_injection
