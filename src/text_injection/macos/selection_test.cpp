/*
 * Tests the selected-text probe against the simulated desktop provided by DesktopTest. A table of
 * ProbeCase entries sets an editor's text and selection, then lets a script override attributes or
 * inject read errors. Each case then probes a freshly captured exact target and compares either
 * the variant result or the exact error message. Further tests move focus just before the
 * selected-text read, and check that the replacement read returns text or nullopt. They also check
 * that it refuses application-level targets, and refuses a terminal before any accessibility read.
 */
#include "text_injection/macos/selection.hpp"

#include "text_injection/macos/test_support.hpp"
#include "text_injection/macos/text_injector.hpp"

#include <fmt/core.h>

#include <limits>

namespace vk::text_injection::macos::testing {
namespace {

using platform::AxArray;
using platform::AxBoxedValue;
using platform::AxRange;
using platform::AxValue;
using platform::sim::TextControlState;

// Builds a boxed range value in the shape the decoder reaches its range checks with; scripts use
// it to replace what the simulated control reports.
AxValue range(std::int64_t location, std::int64_t length) { return AxBoxedValue{4, AxRange{location, length}}; }

class SelectionTest : public DesktopTest {
protected:
    // Captures whatever editor is frontmost as a target; the test assumes capture succeeds.
    MacInjectionTarget exact() {
        return capture_frontmost_injection_target_macos("edit source capture", cells).value();
    }
    // Each call captures a new target, so the probe sees the control state set just before it.
    MacResult<AxSelectionProbe> probe() { return TextInjector(clock).ax_probe_selected_text_to_target_macos(exact()); }
};

// What the control reports, and what the probe makes of it.
struct ProbeCase {
    const char* name;
    // Text of the control; location and length give the selection in UTF-16 units, so in the emoji
    // cases "😀" spans units 1 and 2.
    std::u16string value;
    std::size_t location, length;
    // Runs after the text is set and may override attributes or inject read errors on the editor
    // node.
    std::function<void(Desktop&, AxNodeId)> script;
    // Either the expected probe result or the exact error message; the variant alternative chooses
    // which assertion runs.
    std::variant<AxSelectionProbe, std::string> expected;
};

TEST_F(SelectionTest, ProbeOutcomes) {
    // Leaves the attributes the simulated control derives from its text state.
    const auto none = [](Desktop&, AxNodeId) {};
    const auto set = [](const char* attribute, AxValue v) {
        return [attribute, v](Desktop& d, AxNodeId n) { d.set_attribute(n, attribute, v); };
    };
    const auto error = [](const char* attribute, platform::AxErrorCode code) {
        return [attribute, code](Desktop& d, AxNodeId n) { d.set_read_error(n, attribute, code); };
    };
    const auto only_range = [](Desktop& d, AxNodeId n) {
        // The plural read reports unsupported, so the probe falls back to the singular attribute,
        // still derived from the control state (1, 3 gives "ell").
        d.set_read_error(n, "AXSelectedTextRanges", platform::AX_ERROR_ATTRIBUTE_UNSUPPORTED);
    };
    // With length 1 this makes location + length overflow while both parts stay non-negative.
    constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
    const ProbeCase cases[] = {
        {"one range", u"hello world", 6, 5, none, SelectedText{"world"}},
        {"empty range", u"hello", 5, 0, none, ProvenNoSelection{}},
        {"no ranges at all", u"hello", 0, 0, set("AXSelectedTextRanges", AxArray{}), ProvenNoSelection{}},
        {"two ranges", u"hello", 0, 2, set("AXSelectedTextRanges", AxArray{range(0, 1), range(2, 1)}),
         std::string("AXSelectedTextRanges must contain exactly one range for protected editing (count=2)")},
        {"single range attribute only (-25205)", u"hello", 1, 3, only_range, SelectedText{"ell"}},
        {"ranges without a value (-25212)", u"hello", 1, 3, error("AXSelectedTextRanges", platform::AX_ERROR_NO_VALUE),
         SelectedText{"ell"}},
        {"neither attribute", u"hello", 0, 0,
         [](Desktop& d, AxNodeId n) {
             // Both attributes report an absence code, so the range probe yields no proof and the
             // outcome is NoSelectionProof rather than an error.
             d.set_read_error(n, "AXSelectedTextRanges", platform::AX_ERROR_NO_VALUE);
             d.set_read_error(n, "AXSelectedTextRange", platform::AX_ERROR_ATTRIBUTE_UNSUPPORTED);
         },
         NoSelectionProof{}},
        {"emoji counted as two units", u"a😀b", 1, 2, none, SelectedText{"😀"}},
        {"emoji counted as one unit", u"a😀b", 1, 2, set("AXSelectedTextRanges", AxArray{range(1, 1)}),
         std::string("AXSelectedText UTF-16 length does not match the proved selection range (text=2, range=1)")},
        {"time-out", u"hello", 0, 1, error("AXSelectedTextRanges", platform::AX_ERROR_CANNOT_COMPLETE),
         std::string("AXSelectedTextRanges read failed (AXError=-25204)")},
        {"success without a value", u"hello", 0, 1, set("AXSelectedTextRanges", AxValue{}),
         std::string("AXSelectedTextRanges returned success without an accessibility value")},
        {"not an array", u"hello", 0, 1, set("AXSelectedTextRanges", range(0, 1)),
         std::string("AXSelectedTextRanges is not a CFArray")},
        {"entry not boxed", u"hello", 0, 1, set("AXSelectedTextRanges", AxArray{AxValue("0..1")}),
         std::string("AXSelectedTextRanges[0] is not an AXValue")},
        {"boxed point", u"hello", 0, 1, set("AXSelectedTextRanges", AxArray{AxBoxedValue{1, std::nullopt}}),
         std::string("AXSelectedTextRanges[0] has AXValue type 1, expected CFRange")},
        {"undecodable range", u"hello", 0, 1, set("AXSelectedTextRanges", AxArray{AxBoxedValue{4, std::nullopt}}),
         std::string("AXSelectedTextRanges[0] CFRange could not be decoded")},
        {"negative range", u"hello", 0, 1,
         [](Desktop& d, AxNodeId n) {
             // The plural attribute must report absence first; otherwise the bad singular value
             // would never be read.
             d.set_read_error(n, "AXSelectedTextRanges", platform::AX_ERROR_NO_VALUE);
             d.set_attribute(n, "AXSelectedTextRange", range(-1, 2));
         },
         std::string("AXSelectedTextRange contains an invalid selection range (location=-1, length=2)")},
        {"overflowing range", u"hello", 0, 1, set("AXSelectedTextRanges", AxArray{range(MAX, 1)}),
         std::string("AXSelectedTextRanges[0] contains an overflowing CFRange")},
        {"selected text not a string", u"hello", 0, 1, set("AXSelectedText", AxValue(true)),
         std::string("AXSelectedText 不是字符串属性")},
        {"selected text unreadable", u"hello", 0, 1, error("AXSelectedText", platform::AX_ERROR_FAILURE),
         std::string("AXSelectedText 读取失败 (err=-25200)")},
    };
    for (const ProbeCase& c : cases) {
        // Each case opens its editor and sets its text before its script runs, so the script's
        // overrides apply on top of that state.
        const AxNodeId area = open_editor();
        desk().set_text(area, TextControlState{c.value, c.location, c.length, true});
        c.script(desk(), area);
        auto r = probe();
        if (const auto* text = std::get_if<std::string>(&c.expected)) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), *text) << c.name;
        } else {
            // On an unexpected failure the case name and the error message are printed before the
            // test stops.
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            EXPECT_EQ(*r, std::get<AxSelectionProbe>(c.expected)) << c.name;
        }
    }
}

TEST_F(SelectionTest, FocusChangeBeforeTheFinalCheckDiscardsTheText) {
    const AxNodeId area = open_editor();
    desk().set_text(area, TextControlState{u"secret", 0, 6, true});
    auto target = exact();
    // The hook fires just before AXSelectedText is copied and moves focus to a new text field in
    // the same process. The focus check made after the read must then discard the text already
    // read.
    faults().before("ax.copy", "AXSelectedText", [this] {
        const AxNodeId other = desk().add_node(EDITOR_PID, "AXTextField");
        desk().set_focus(EDITOR_PID, other);
    });
    auto r = TextInjector(clock).ax_probe_selected_text_to_target_macos(std::move(target));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              fmt::format("Mac focus anchor changed before after AX selected-text proof (pid={}, exact AX element "
                          "mismatch)",
                          EDITOR_PID));
}

TEST_F(SelectionTest, SelectedTextForReplacement) {
    const AxNodeId area = open_editor();
    desk().set_text(area, TextControlState{u"abc", 0, 3, true});
    // A full selection returns its text; a caret at the end (length 0) returns nullopt rather than
    // an empty string.
    EXPECT_EQ(TextInjector(clock).ax_get_selected_text_to_target_macos(exact()).value(), "abc");
    desk().set_text(area, TextControlState{u"abc", 3, 0, true});
    EXPECT_EQ(TextInjector(clock).ax_get_selected_text_to_target_macos(exact()).value(), std::nullopt);

    // An application-level target has no exact element to read.
    EXPECT_TRUE(TextInjector(clock)
                    .ax_get_selected_text_to_target_macos(capture_current_responder_target_macos("s").value())
                    .error()
                    .message()
                    .starts_with("macOS target only has application-level responder assurance before AX selected-text read"));

    // A terminal in front is refused before any AX read.
    desk().open_editor({"Terminal", "com.apple.Terminal", 777});
    auto target = exact();
    // Resets the recorded calls so ax_reads counts only what the read below makes; zero shows the
    // terminal is refused before any accessibility access.
    faults().clear_calls();
    EXPECT_EQ(TextInjector(clock).ax_get_selected_text_to_target_macos(std::move(target)).error().message(),
              "macOS terminal selection editing is not supported during AX selected-text read: a terminal selection "
              "can represent output while paste still writes at the shell cursor");
    EXPECT_EQ(ax_reads(), 0u);
}

}  // namespace
}  // namespace vk::text_injection::macos::testing
