/*
 * Exercises the macOS key senders against a simulated desktop. KeysTest captures current-responder
 * or exact-editable targets, reads posted events and field text back, and can run a change right
 * after the first key-down to move focus mid-dispatch. The tests cover one event pair per typed
 * text and the dropping of control characters. They cover refusals and creation failures that post
 * nothing, and ambiguous errors that still post the key-up. They also check the Command flag and
 * 10 ms hold, Enter's 50 ms hold and pid routing, and a single trust prompt per cells.
 */
#include "text_injection/macos/keys.hpp"

#include "text_injection/macos/test_support.hpp"
#include "text_injection/macos/text_injector.hpp"

#include <fmt/core.h>

namespace vk::text_injection::macos::testing {
namespace {

using platform::sim::PostedKey;
using namespace std::chrono_literals;

class KeysTest : public DesktopTest {
protected:
    // Each call captures afresh, so the target reflects whatever is focused at that moment;
    // value() assumes the capture succeeds.
    MacInjectionTarget current() { return capture_current_responder_target_macos("final text injection").value(); }
    MacInjectionTarget exact() {
        // Uses the fixture's cells, the same ones the trust test consumes.
        auto t = capture_frontmost_injection_target_macos("edit source capture", cells).value();
        EXPECT_TRUE(t.is_exact_editable());
        return t;
    }
    std::vector<PostedKey> posted() { return desk().posted(); }
    std::u16string typed(AxNodeId node) { return desk().text(node)->value; }
    // Runs `change` right after the first key-down reaches the desktop.
    void after_key_down(std::function<void()> change) {
        // done is the lambda's own mutable copy, so change runs once per registration even though
        // the observer sees every later key.
        desk().add_post_observer([this, change = std::move(change), done = false](const PostedKey& key) mutable {
            if (key.down && !done) {
                done = true;
                change();
            }
        });
    }
};

TEST_F(KeysTest, WholeTextTravelsInOneEventPair) {
    std::string many;
    // 100,000 emoji, each 2 UTF-16 units and 1 code point, which gives the 200,000 and 100,000
    // expected below.
    for (int i = 0; i < 100'000; ++i) many += "😀";
    struct Case {
        std::string text;
        std::size_t units;
        std::size_t chars;
    };
    for (const Case& c : {Case{"a", 1, 1}, Case{many, 200'000, 100'000}}) {
        const AxNodeId area = open_editor();
        // Counting from before lets the second case ignore the pair posted by the first.
        const std::size_t before = posted().size();
        ASSERT_TRUE(inject_unicode_text_to_current_responder_macos(c.text, current()));
        const auto keys = posted();
        // Exactly two events per text, whatever its length.
        ASSERT_EQ(keys.size(), before + 2);
        const PostedKey& down = keys[before];
        const PostedKey& up = keys[before + 1];
        EXPECT_TRUE(down.down);
        EXPECT_FALSE(up.down);
        EXPECT_EQ(down.text.size(), c.units);
        EXPECT_EQ(up.text, down.text);
        EXPECT_EQ(down.flags, 0u);
        EXPECT_EQ(down.key_code, 0u);
        EXPECT_FALSE(down.to_pid) << "posted at the session tap";
        EXPECT_EQ(down.inserted, true);
        EXPECT_EQ(typed(area).size(), c.units);
        EXPECT_TRUE(logs.sink().contains(
            fmt::format("Unicode 批量发送: chars={}, utf16_units={}, pid={}", c.chars, c.units, EDITOR_PID)));
    }
    // The injected clock records no sleeps, so neither text paused between key-down and key-up.
    EXPECT_TRUE(clock.sleeps().empty()) << "typing never pauses";
}

TEST_F(KeysTest, ControlsAndDirectionalOverridesAreNeverTyped) {
    const AxNodeId area = open_editor();
    // A lone carriage return no longer counts as a line break once it is dropped.
    ASSERT_TRUE(inject_unicode_text_to_current_responder_macos(std::string("ok\x1b[2J\0\r\u202E\u009b\x7f" "exe.txt", 21),
                                                               current()));
    EXPECT_EQ(typed(area), u"ok[2Jexe.txt");
    const auto keys = posted();
    ASSERT_GE(keys.size(), 2u);
    EXPECT_EQ(keys.back().text, u"ok[2Jexe.txt");
    // The 6 dropped characters are ESC, NUL, CR, U+202E, U+009B and DEL. The 12 kept bytes are
    // "ok", "[2J" and "exe.txt".
    EXPECT_TRUE(logs.sink().contains("road=typing dropped_chars=6 kept_bytes=12"));
    EXPECT_FALSE(logs.sink().contains("exe.txt")) << "the text itself is never logged";
}

TEST_F(KeysTest, RefusalsAndFailuresBeforeTheKeyDownPostNothing) {
    open_editor();
    // A line break is refused before any call.
    auto target = current();
    // Cleared after capture so that calls() below reflects only the multiline attempt.
    faults().clear_calls();
    auto multiline = inject_unicode_text_to_current_responder_macos("one\r\ntwo", std::move(target));
    ASSERT_FALSE(multiline);
    EXPECT_EQ(multiline.error().kind(), MacErrorKind::plain);
    EXPECT_TRUE(multiline.error().message().starts_with("Clipboard-free macOS simulated typing refuses multiline"));
    // No platform call was made at all, not even the setup check.
    EXPECT_TRUE(faults().calls().empty());

    // Empty text passes the setup check and creates nothing.
    EXPECT_TRUE(inject_unicode_text_to_current_responder_macos("", current()));
    // An empty payload never reaches create_pair, so no event source is requested.
    EXPECT_EQ(faults().count("keys.source"), 0u);

    // The target gone before the setup check: nothing sent, safe to retry.
    auto stale = current();
    // Bringing OTHER forward makes the previously captured target stale.
    desk().open_editor(OTHER);
    auto gone = inject_unicode_text_to_current_responder_macos("hi", std::move(stale));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind(), MacErrorKind::text_insertion_target_unavailable);
    EXPECT_TRUE(gone.error().message().starts_with(
        "macOS completion-time foreground target changed before delivery began: macOS injection target lost focus"));

    // Creation failures.
    open_editor();
    struct Case {
        const char* op;
        const char* subject;
        int times;
        const char* text;
    };
    for (const Case& c : {Case{"keys.source", "", 1, "Failed to create CGEventSource"},
                          Case{"keys.event", "0", 1, "Failed to create Unicode batch key-down event"}}) {
        // Arms a single failure for the named creation step before each attempt.
        faults().fail(c.op, c.subject, "refused", c.times);
        auto r = inject_unicode_text_to_current_responder_macos("hi", current());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.text);
    }
    // Hooks are copied per call, so the count lives outside.
    auto calls = std::make_shared<int>(0);
    faults().before("keys.event", "0", [this, calls] {
        // The key-down is the first event created and the key-up the second. Arming the fault on
        // the second call fails only the key-up.
        if (++*calls == 2) faults().fail("keys.event", "0", "refused", 1);
    });
    EXPECT_EQ(inject_unicode_text_to_current_responder_macos("hi", current()).error().message(),
              "Failed to create Unicode batch key-up event");
    // Every attempt in this test failed before a key-down, so the desktop received nothing.
    EXPECT_TRUE(posted().empty());
}

TEST_F(KeysTest, FocusLostBetweenKeyDownAndKeyUpIsAmbiguousAndStillPostsTheKeyUp) {
    const AxNodeId area = open_editor();
    auto target = current();
    after_key_down([this] { desk().open_editor(OTHER); });
    auto r = inject_unicode_text_to_current_responder_macos("héllo", std::move(target));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), MacErrorKind::unicode_dispatch_ambiguous);
    EXPECT_TRUE(r.error().is_ambiguous());
    EXPECT_TRUE(r.error().detail().starts_with(
        "the single batched payload (5 UTF-16 units) was already posted before foreground identity became "
        "unverifiable: macOS injection target lost focus or identity before current-responder Unicode batch key up"));
    const auto keys = posted();
    // Two events means the key-up was still posted after the check failed.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_FALSE(keys[1].down);
    // The key-up goes to the session tap, so it lands on OTHER now in front.
    EXPECT_EQ(keys[1].app->pid, OTHER.pid) << "the key-up follows whatever is in front now";
    // The text did land, which is exactly why the error cannot claim nothing was delivered.
    EXPECT_EQ(typed(area), u"héllo");
}

TEST_F(KeysTest, CommandShortcutsCarryTheCommandFlagAndHoldTenMilliseconds) {
    open_editor();
    ASSERT_TRUE(send_cmd_v_to_target_macos(current(), MacCommandFocusRequirement::CurrentResponderWrite, clock));
    ASSERT_TRUE(send_command_key_to_target_macos(exact(), platform::KEY_CODE_C, "Cmd+C",
                                                 MacCommandFocusRequirement::ExactEditable,
                                                 MacKeyEventTransport::TargetProcess, clock));
    ASSERT_TRUE(send_cmd_v_to_target_macos(exact(), MacCommandFocusRequirement::ExactEditable, clock));
    const auto keys = posted();
    // Three shortcuts, two events each.
    ASSERT_EQ(keys.size(), 6u);
    for (const PostedKey& k : keys) EXPECT_EQ(k.flags, platform::EVENT_FLAG_MASK_COMMAND);
    EXPECT_EQ(platform::sim::shortcut_name(keys[0]), "Cmd+V");
    EXPECT_FALSE(keys[0].to_pid) << "application-level Cmd+V goes to the session";
    EXPECT_EQ(platform::sim::shortcut_name(keys[2]), "Cmd+C");
    EXPECT_EQ(keys[2].to_pid, EDITOR_PID);
    EXPECT_EQ(keys[4].to_pid, EDITOR_PID) << "exact Cmd+V goes to the pid";
    // Down and up of every pair are exactly SHORTCUT_HOLD apart on the injected clock.
    for (std::size_t i = 0; i < keys.size(); i += 2) EXPECT_EQ(keys[i + 1].at - keys[i].at, 10ms);
    EXPECT_TRUE(logs.sink().contains(
        fmt::format("⌨️ 发送 Cmd+V (目标 pid={}, focus=ExactEditable, transport=TargetProcess)", EDITOR_PID)));
}

TEST_F(KeysTest, ShortcutOutcomes) {
    open_editor();
    // Checked before anything is created or posted.
    auto stale = current();
    desk().open_editor(OTHER);
    auto before = send_cmd_v_to_target_macos(std::move(stale), MacCommandFocusRequirement::CurrentResponderRead, clock);
    ASSERT_FALSE(before);
    // The stale target is caught by the first check, before any source exists, so the error stays
    // plain.
    EXPECT_EQ(before.error().kind(), MacErrorKind::plain);
    EXPECT_EQ(faults().count("keys.source"), 0u);

    open_editor();
    // With this fault armed the Cmd+V key-down cannot be created, so nothing is posted.
    faults().fail("keys.event", "9", "refused", 1);
    EXPECT_EQ(send_cmd_v_to_target_macos(current(), MacCommandFocusRequirement::CurrentResponderWrite, clock)
                  .error()
                  .message(),
              "Failed to create key down event");
    EXPECT_TRUE(posted().empty());

    // The control changing during the hold: ambiguous, key-up posted.
    auto target = exact();
    after_key_down([this] {
        // A new field in the same process keeps the application check passing but fails the
        // exact-control check.
        const AxNodeId other = desk().add_node(EDITOR_PID, "AXTextField");
        desk().set_focus(EDITOR_PID, other);
    });
    auto held = send_command_key_to_target_macos(std::move(target), platform::KEY_CODE_C, "Cmd+C",
                                                 MacCommandFocusRequirement::ExactEditable,
                                                 MacKeyEventTransport::TargetProcess, clock);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().kind(), MacErrorKind::key_dispatch_ambiguous);
    EXPECT_EQ(held.error().detail(),
              fmt::format("Cmd+C: Mac focus anchor changed before Cmd+C (pid={}, exact AX element mismatch)", EDITOR_PID));
    // Both the key-down and the key-up were posted despite the failure.
    EXPECT_EQ(posted().size(), 2u);
}

TEST_F(KeysTest, EnterHoldsFiftyMillisecondsAndGoesToThePidOnlyForAnExactTarget) {
    open_editor();
    TextInjector injector(clock);
    // A current-responder target goes to the session tap; the exact target below goes to the pid.
    ASSERT_TRUE(injector.inject_enter_to_target_macos(current()));
    ASSERT_TRUE(injector.inject_enter_to_target_macos(exact()));
    const auto keys = posted();
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(platform::sim::shortcut_name(keys[0]), "Return");
    EXPECT_FALSE(keys[0].to_pid);
    EXPECT_FALSE(keys[1].to_pid);
    EXPECT_EQ(keys[2].to_pid, EDITOR_PID);
    EXPECT_EQ(keys[3].to_pid, EDITOR_PID);
    EXPECT_EQ(keys[1].at - keys[0].at, 50ms);
    EXPECT_EQ(keys[3].at - keys[2].at, 50ms);

    auto target = current();
    after_key_down([this] { desk().open_editor(OTHER); });
    auto lost = injector.inject_enter_to_target_macos(std::move(target));
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().kind(), MacErrorKind::key_dispatch_ambiguous);
    EXPECT_TRUE(lost.error().detail().starts_with("Enter: macOS injection target lost focus or identity before Enter key up posting"));
    // Four events from the first two Enters, plus a down and an up from this ambiguous one.
    EXPECT_EQ(posted().size(), 6u);
}

TEST_F(KeysTest, TrustPromptsOncePerProcess) {
    // The prompt does not grant trust, so both calls below answer false.
    world.accessibility_sim().set_grant_on_prompt(false);
    EXPECT_FALSE(ensure_ax_trusted(cells));
    EXPECT_FALSE(ensure_ax_trusted(cells));
    // Two calls on the same cells produced a single prompt.
    EXPECT_EQ(world.accessibility_sim().prompt_requests(), 1);
    EXPECT_TRUE(logs.sink().contains("⚠️ AXIsProcessTrusted = false"));
    // Granting trust later is picked up without prompting again.
    world.accessibility_sim().set_trusted(true);
    EXPECT_TRUE(ensure_ax_trusted(cells));
    EXPECT_EQ(world.accessibility_sim().prompt_requests(), 1);
    EXPECT_TRUE(logs.sink().contains("✅ AXIsProcessTrusted = true"));
}

}  // namespace
}  // namespace vk::text_injection::macos::testing
