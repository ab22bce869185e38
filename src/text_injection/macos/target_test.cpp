#include "text_injection/macos/target.hpp"

#include "text_injection/macos/test_support.hpp"

#include <fmt/core.h>

namespace vk::text_injection::macos::testing {
namespace {

using platform::AxArray;
using platform::AxValue;

class CaptureTest : public DesktopTest {
protected:
    // The editor in front; its focus is a group around the given children.
    AxNodeId group_with(const std::vector<AxNodeId>& children) {
        const AxNodeId group = desk().add_node(EDITOR_PID, "AXGroup");
        desk().set_children(group, children);
        desk().set_focus(EDITOR_PID, group);
        return group;
    }
    AxNodeId field() {
        const AxNodeId node = desk().add_node(EDITOR_PID, "AXTextField");
        desk().make_text_control(node, {});
        return node;
    }
    void blind_system_wide() {
        for (const char* a : {"AXFocusedUIElement", "AXFocusedApplication"}) {
            desk().set_read_error(desk().system_wide_node(), a, platform::AX_ERROR_CANNOT_COMPLETE);
        }
    }
    MacResult<AxElement> resolve(AxNodeId anchor) {
        return resolve_exact_editable_element_macos(el(anchor), EDITOR_PID, "test", cells);
    }
};

TEST_F(CaptureTest, OwnWindowInFrontFailsBothCapturesAndIsIgnoredAsSystemWideFocus) {
    const std::int32_t own = desk().own_pid();
    desk().open_editor({"Vellumkey", "com.vellumkey.app", own});
    const std::string text = fmt::format("Frontmost application is not a verifiable external target (pid={})", own);
    EXPECT_EQ(capture_frontmost_injection_target_macos("s", cells).error().message(), text);
    auto current = capture_current_responder_target_macos("s");
    ASSERT_FALSE(current);
    EXPECT_EQ(current.error().kind(), MacErrorKind::current_responder_capture_unavailable);
    EXPECT_EQ(current.error().reason(), MacTargetCaptureFailureReason::FrontmostApplicationUnavailable);
    EXPECT_EQ(current.error().message(),
              "macOS current-responder capture was unavailable (reason=frontmost_application_unavailable): " + text);

    // The editor's anchor is a plain group; the system-wide focus is this program's.
    open_editor();
    const AxNodeId own_field = desk().add_node(own, "AXTextField");
    desk().set_attribute(desk().system_wide_node(), "AXFocusedUIElement", el(own_field));
    const AxNodeId only = field();
    desk().set_attribute(only, "AXFocused", true);
    group_with({only});
    auto target = capture_frontmost_injection_target_macos("s", cells);
    ASSERT_TRUE(target);
    ASSERT_TRUE(target->is_exact_editable());
    EXPECT_EQ(target->exact()->element, el(only));
    EXPECT_TRUE(logs.sink().contains("📐 systemwide 焦点是本应用，忽略并回退 pid 链路"));
}

TEST_F(CaptureTest, EditableAnchorIsItsOwnExactElement) {
    const AxNodeId area = open_editor();
    auto target = capture_frontmost_injection_target_macos("s", cells);
    ASSERT_TRUE(target);
    ASSERT_TRUE(target->is_exact_editable());
    EXPECT_EQ(target->exact()->anchor, el(area));
    EXPECT_EQ(target->exact()->element, el(area));
    EXPECT_EQ(target->pid(), EDITOR_PID);
    EXPECT_EQ(target->foreground_app_info(), (ForegroundAppInfo{"Notes", "com.example.notes"}));
    EXPECT_TRUE(target->ensure_exact_editable_focus("later"));
}

TEST_F(CaptureTest, ResolvesThroughSystemWideFocusNestedChainOrUniqueDescendant) {
    open_editor();
    // System-wide focus on a field two levels beneath the anchor.
    const AxNodeId deep = field();
    const AxNodeId inner = desk().add_node(EDITOR_PID, "AXScrollArea");
    desk().set_children(inner, {deep});
    const AxNodeId anchor = group_with({inner});
    desk().set_attribute(desk().system_wide_node(), "AXFocusedUIElement", el(deep));
    EXPECT_EQ(resolve(anchor).value(), el(deep));
    EXPECT_TRUE(logs.sink().contains("resolved through system-wide AX focus"));

    // A system-wide focus outside the anchor is not taken; the nested chain is.
    const AxNodeId elsewhere = field();
    desk().set_attribute(desk().system_wide_node(), "AXFocusedUIElement", el(elsewhere));
    desk().set_attribute(anchor, "AXFocusedUIElement", el(inner));
    desk().set_attribute(inner, "AXFocusedUIElement", el(deep));
    EXPECT_EQ(resolve(anchor).value(), el(deep));
    EXPECT_TRUE(logs.sink().contains("resolved through nested AXFocusedUIElement"));

    // Without either, the one focused editable descendant.
    blind_system_wide();
    desk().remove_attribute(anchor, "AXFocusedUIElement");
    desk().set_attribute(deep, "AXFocused", true);
    EXPECT_EQ(resolve(anchor).value(), el(deep));
    EXPECT_TRUE(logs.sink().contains("resolved through a unique focused editable descendant"));
}

TEST_F(CaptureTest, TwoFocusedDescendantsFallBackToApplicationResponder) {
    open_editor();
    blind_system_wide();
    const AxNodeId a = field();
    const AxNodeId b = field();
    desk().set_attribute(a, "AXFocused", true);
    desk().set_attribute(b, "AXFocused", true);
    const AxNodeId anchor = group_with({a, b});
    EXPECT_EQ(resolve(anchor).error().message(),
              fmt::format("Multiple focused editable Mac descendants were exposed beneath the captured focus anchor "
                          "before test (pid={}, candidates=2)",
                          EDITOR_PID));
    auto target = capture_frontmost_injection_target_macos("s", cells);
    ASSERT_TRUE(target);
    EXPECT_FALSE(target->is_exact_editable());
    EXPECT_EQ(target->ensure_exact_editable_focus("Cmd+C").error().message(),
              fmt::format("macOS target only has application-level responder assurance before Cmd+C (pid={}); exact "
                          "editable control is unavailable",
                          EDITOR_PID));
}

TEST_F(CaptureTest, CyclesEndAndTheDescendantSearchStopsAtItsSafetyLimit) {
    open_editor();
    blind_system_wide();
    // A focus chain and a child list that loop back.
    const AxNodeId a = desk().add_node(EDITOR_PID, "AXGroup");
    const AxNodeId b = desk().add_node(EDITOR_PID, "AXGroup");
    desk().set_attribute(a, "AXFocusedUIElement", el(b));
    desk().set_attribute(b, "AXFocusedUIElement", el(a));
    desk().set_attribute(a, "AXChildren", AxArray{el(b)});
    desk().set_attribute(b, "AXChildren", AxArray{el(a)});
    EXPECT_EQ(resolve(a).error().message(),
              fmt::format("No unique focused editable Mac descendant beneath the captured focus anchor before test "
                          "(pid={})",
                          EDITOR_PID));

    // The anchor and 255 children are 256 nodes and searched whole; one more is too many.
    auto anchor_with = [&](std::size_t n) {
        std::vector<AxNodeId> children;
        for (std::size_t i = 0; i < n; ++i) children.push_back(desk().add_node(EDITOR_PID, "AXStaticText"));
        return group_with(children);
    };
    EXPECT_TRUE(resolve(anchor_with(255)).error().message().starts_with("No unique focused editable"));
    EXPECT_EQ(resolve(anchor_with(256)).error().message(),
              fmt::format("Mac accessibility focus traversal exceeded its safety limit before test (pid={}, "
                          "max_nodes=256)",
                          EDITOR_PID));
    // Elements of another process are not part of the search.
    const AxNodeId foreign_anchor = anchor_with(255);
    const AxNodeId foreign = desk().add_node(OTHER.pid, "AXTextField");
    AxArray children = *desk().copy_attribute_value(el(foreign_anchor), "AXChildren")->if_array();
    children.emplace_back(el(foreign));
    desk().set_attribute(foreign_anchor, "AXChildren", std::move(children));
    EXPECT_TRUE(resolve(foreign_anchor).error().message().starts_with("No unique focused editable"));
}

TEST_F(CaptureTest, QuitAndReusedPidFailReverification) {
    open_editor();
    auto target = capture_current_responder_target_macos("s");
    ASSERT_TRUE(target);
    desk().launch(EDITOR, Desktop::Previous::still_reporting);
    desk().set_frontmost(EDITOR_PID);
    EXPECT_EQ(target->ensure_frontmost("Cmd+V").error().message(),
              fmt::format("Saved macOS process identity was replaced before Cmd+V (pid={})", EDITOR_PID));

    auto again = capture_current_responder_target_macos("s");
    ASSERT_TRUE(again);
    desk().quit(EDITOR_PID);
    EXPECT_EQ(again->ensure_frontmost("Cmd+V").error().message(),
              fmt::format("Saved macOS process identity is no longer valid before Cmd+V (pid={})", EDITOR_PID));

    // Another application in front.
    open_editor();
    auto third = capture_current_responder_target_macos("s");
    ASSERT_TRUE(third);
    desk().open_editor(OTHER);
    EXPECT_EQ(third->ensure_frontmost("Enter shortcut").error().message(),
              fmt::format("macOS injection target lost focus or identity before Enter shortcut (expected pid {}, "
                          "current pid {})",
                          EDITOR_PID, OTHER.pid));
}

TEST_F(CaptureTest, CurrentResponderCaptureReadsNoAccessibilityAtAll) {
    open_editor();
    auto target = capture_current_responder_target_macos("final text injection");
    ASSERT_TRUE(target);
    EXPECT_FALSE(target->is_exact_editable());
    EXPECT_EQ(faults().count("ax.copy") + faults().count("ax.set_timeout") + faults().count("ax.pid"), 0u);
}

TEST_F(CaptureTest, WithoutTheMessagingDeadlineNoAttributeIsRead) {
    open_editor();
    faults().fail("ax.set_timeout", "", "-25200");
    for (int i = 0; i < 2; ++i) {
        auto target = capture_frontmost_injection_target_macos("s", cells);
        ASSERT_TRUE(target);
        EXPECT_FALSE(target->is_exact_editable());
    }
    EXPECT_EQ(ax_reads(), 0u);
    EXPECT_EQ(faults().count("ax.set_timeout"), 1u) << "computed once per process";
    EXPECT_TRUE(logs.sink().contains("AXUIElementSetMessagingTimeout failed with AXError=-25200"));
}

TEST_F(CaptureTest, UnreadableOrForeignFocusLowersTheAssurance) {
    const AxNodeId area = open_editor();
    desk().set_read_error(desk().app_node(EDITOR_PID), "AXFocusedUIElement", platform::AX_ERROR_CANNOT_COMPLETE);
    auto timed_out = capture_frontmost_injection_target_macos("s", cells);
    ASSERT_TRUE(timed_out);
    EXPECT_FALSE(timed_out->is_exact_editable());

    desk().clear_read_error(desk().app_node(EDITOR_PID), "AXFocusedUIElement");
    desk().set_node_pid(area, OTHER.pid);
    auto foreign = capture_frontmost_injection_target_macos("s", cells);
    ASSERT_TRUE(foreign);
    EXPECT_FALSE(foreign->is_exact_editable());
    EXPECT_TRUE(logs.sink().contains("Focused macOS accessibility element belongs to another process before s"));
}

TEST_F(CaptureTest, ExactFocusReverificationCatchesAChangedControl) {
    const AxNodeId area = open_editor();
    auto target = capture_frontmost_injection_target_macos("s", cells);
    ASSERT_TRUE(target);
    const AxNodeId other = field();
    desk().set_focus(EDITOR_PID, other);
    EXPECT_EQ(target->ensure_exact_editable_focus("Cmd+C").error().message(),
              fmt::format("Mac focus anchor changed before Cmd+C (pid={}, exact AX element mismatch)", EDITOR_PID));
    desk().set_focus(EDITOR_PID, std::nullopt);
    EXPECT_EQ(target->ensure_exact_editable_focus("Cmd+C").error().message(),
              fmt::format("No focused Mac control for pid={} before Cmd+C", EDITOR_PID));
    desk().set_focus(EDITOR_PID, area);
    EXPECT_TRUE(target->ensure_exact_editable_focus("Cmd+C"));
}

// ---------------------------------------------------------------- editability

struct EditabilityCase {
    const char* name;
    const char* role;
    std::optional<AxValue> enabled;
    std::optional<AxValue> editable;
    bool value, selected_text, range;
    bool expected;
};

class EditabilityTest : public DesktopTest {};

TEST_F(EditabilityTest, RuleTable) {
    open_editor();
    const EditabilityCase cases[] = {
        {"text field, only AXValue settable", "AXTextField", {}, {}, true, false, false, true},
        {"text area, only AXSelectedText settable", "AXTextArea", {}, {}, false, true, false, true},
        {"combo box, nothing settable", "AXComboBox", {}, {}, false, false, false, false},
        {"other role, AXValue settable", "AXGroup", {}, {}, true, true, false, false},
        {"other role, range settable", "AXWebArea", {}, {}, false, false, true, true},
        {"disabled field", "AXTextField", AxValue(false), true, true, true, true, false},
        {"explicitly not editable", "AXTextField", {}, false, true, true, true, false},
        {"explicitly editable other role", "AXGroup", {}, true, false, false, false, true},
        {"non-boolean AXEnabled counts as absent", "AXTextField", AxValue("no"), {}, true, false, false, true},
        {"non-boolean AXEditable counts as absent", "AXGroup", {}, AxValue("yes"), true, false, false, false},
    };
    for (const auto& c : cases) {
        const AxNodeId node = desk().add_node(EDITOR_PID, c.role);
        if (c.enabled) desk().set_attribute(node, "AXEnabled", *c.enabled);
        if (c.editable) desk().set_attribute(node, "AXEditable", *c.editable);
        desk().set_settable(node, "AXValue", c.value);
        desk().set_settable(node, "AXSelectedText", c.selected_text);
        desk().set_settable(node, "AXSelectedTextRange", c.range);
        EXPECT_EQ(validate_editable_focused_element_macos(el(node), EDITOR_PID, "s").has_value(), c.expected) << c.name;
    }
}

TEST_F(EditabilityTest, RefusalShowsRoleAndEvidence) {
    open_editor();
    const AxNodeId node = desk().add_node(EDITOR_PID, "AXTextField");
    desk().set_read_error(node, "AXRole", platform::AX_ERROR_CANNOT_COMPLETE);
    desk().set_attribute(node, "AXEnabled", false);
    desk().set_settable(node, "AXSelectedTextRange", true);
    EXPECT_EQ(validate_editable_focused_element_macos(el(node), EDITOR_PID, "Cmd+V").error().message(),
              fmt::format("Focused Mac control is not provably editable before Cmd+V (pid={}, role=<unavailable>, "
                          "evidence=MacEditableEvidence {{ role: Other, enabled: Some(false), explicitly_editable: "
                          "None, value_settable: false, selected_text_settable: false, selected_text_range_settable: "
                          "true }})",
                          EDITOR_PID));
    desk().set_node_pid(node, OTHER.pid);
    EXPECT_EQ(validate_editable_focused_element_macos(el(node), EDITOR_PID, "Cmd+V").error().message(),
              fmt::format("Focused macOS accessibility element belongs to another process before Cmd+V (expected pid "
                          "{}, actual pid {}, AXError=0)",
                          EDITOR_PID, OTHER.pid));
}

}  // namespace
}  // namespace vk::text_injection::macos::testing
