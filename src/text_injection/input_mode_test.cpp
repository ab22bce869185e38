/*
 * Tests how InputMode is read from and written to JSON, and the names log lines print. A mode is
 * read from a bare string or from a one-key map whose value is null. The older
 * "apple_script_paste" text reads as ClipboardPaste, but writing always yields the current text.
 * Refusals are checked by their exact error wording.
 */
#include "text_injection/input_mode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vk::text_injection {
namespace {

TEST(InputModeJson, ReadsTextsAndTheOlderPasteName) {
    struct Case {
        std::string text;
        InputMode expected;
    };
    const std::vector<Case> cases = {
        {R"("auto")", InputMode::Auto},
        {R"("simulated_typing")", InputMode::SimulatedTyping},
        {R"("clipboard_paste")", InputMode::ClipboardPaste},
        {R"("apple_script_paste")", InputMode::ClipboardPaste},
        {R"({"simulated_typing":null})", InputMode::SimulatedTyping},
    };
    for (const auto& c : cases) {
        const auto read = json::parse<InputMode>(c.text);
        ASSERT_TRUE(read) << c.text << ": " << read.error().text;
        EXPECT_EQ(*read, c.expected) << c.text;
    }
}

TEST(InputModeJson, WritesOnlyTheCurrentTexts) {
    EXPECT_EQ(json::write(InputMode::Auto), R"("auto")");
    EXPECT_EQ(json::write(InputMode::SimulatedTyping), R"("simulated_typing")");
    // Round trip of the older text: it parses to ClipboardPaste and is written back as
    // "clipboard_paste", so saving a config updates the stored name.
    EXPECT_EQ(json::write(*json::parse<InputMode>(R"("apple_script_paste")")), R"("clipboard_paste")");
}

TEST(InputModeJson, RefusesOtherValues) {
    // The accepted list follows the order of the describe() table, the read-only older name
    // included, so reordering that table changes this message.
    const std::string accepted = "expected one of `auto`, `simulated_typing`, `apple_script_paste`, `clipboard_paste`";
    struct Case {
        std::string text;
        std::string error;
    };
    // Matching is exact and case-sensitive, so "Auto" and " auto" are unknown variants. In the map
    // form the value must be null, so true is refused as not being a unit.
    const std::vector<Case> cases = {
        {R"("Auto")", "unknown variant `Auto`, " + accepted},
        {R"(" auto")", "unknown variant ` auto`, " + accepted},
        {R"({"auto":true})", "invalid type: boolean `true`, expected unit"},
        {"null", "invalid type: null, expected string or map"},
        {"0", "invalid type: integer `0`, expected string or map"},
    };
    for (const auto& c : cases) {
        const auto read = json::parse<InputMode>(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error().text, c.error) << c.text;
    }
}

TEST(InputModeName, LogNames) {
    EXPECT_EQ(input_mode_name(InputMode::Auto), "Auto");
    EXPECT_EQ(input_mode_name(InputMode::SimulatedTyping), "SimulatedTyping");
    EXPECT_EQ(input_mode_name(InputMode::ClipboardPaste), "ClipboardPaste");
}

}  // namespace
}  // namespace vk::text_injection
