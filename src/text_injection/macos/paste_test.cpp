#include "text_injection/macos/paste.hpp"

#include "base/text/text.hpp"

#include "text_injection/macos/test_support.hpp"
#include "text_injection/macos/text_injector.hpp"

#include <fmt/core.h>

#include <cctype>

namespace vk::text_injection::macos::testing {
namespace {

using namespace std::chrono_literals;
using platform::PasteboardItem;
using platform::plain_text_item;
using Fallback = ClipboardPreflightFallback;

constexpr std::uint64_t GENERIC_DELAY_MS = 130;
const std::string NOT_POSTED = "Failed to create key down event";
const std::string POSTED = "macOS key-down was already posted before target verification failed; delivery is "
                           "ambiguous: Cmd+V: macOS injection target lost focus or identity before Cmd+V (expected pid "
                           "4242, current pid 5151)";
const std::string RESTORE_REFUSED = "NSPasteboard writeObjects returned false while restoring all clipboard items";
const std::string CONSUMED = "macOS text injection: paste was dispatched, but clipboard ownership changed before "
                             "delivery could be treated as stable";

class PasteTest : public ClipboardDeskTest {
public:
    PasteTest() {
        desk().launch(OTHER);
        area = open_editor();
        context.diagnostic = [this](std::string_view line) { diagnostics.emplace_back(line); };
        pb().write_as_other_app({plain_text_item("mine")});
    }
    MacInjectionTarget current() { return capture_current_responder_target_macos("final text injection").value(); }
    MacInjectionTarget exact() {
        return capture_frontmost_injection_target_macos("edit source capture", cells).value();
    }
    MacResult<void> paste(std::string_view text, Fallback fallback = Fallback::Reject) {
        return inject_via_paste_mode_to_target_macos(text, GENERIC_DELAY_MS, current(), fallback, context);
    }
    std::u16string typed() { return desk().text(area)->value; }
    std::optional<std::string> first_text() { return pb().first_item_text(); }
    void switch_away() { desk().set_frontmost(OTHER.pid); }
    void refuse_writes() { faults().fail("pasteboard.write", "", "refused"); }
    // The second item type of the clipboard cannot be read.
    void make_unreadable() {
        pb().write_as_other_app({{{{"public.utf8-plain-text", "mine"}, {"public.html", "<b>mine</b>"}}}});
        pb().set_unreadable(0, "public.html");
    }
    // Another application writes before the n-th counter read from now.
    void writer_before_read(int n) {
        auto reads = std::make_shared<int>(0);
        faults().before("pasteboard.change_count", "", [this, reads, n] {
            if (++*reads == n) pb().write_as_other_app({plain_text_item("newer")});
        });
    }
    std::vector<json::Object> events(std::string_view kind) {
        std::vector<json::Object> out;
        for (auto& e : world.events().since(0).events) {
            if (const std::string* k = e.find("kind")->if_string(); k != nullptr && *k == kind) out.push_back(e);
        }
        return out;
    }

    AxNodeId area = 0;
    PasteContext context{&clock, {}};
    std::vector<std::string> diagnostics;
};

// The text of an error as a caller compares it: a typed error's detail.
std::string error_text(const MacError& e) { return e.kind() == MacErrorKind::plain ? e.message() : e.detail(); }

TEST_F(PasteTest, APastedTextArrivesAndTheClipboardComesBackWhole) {
    const auto user = user_clipboard(8 << 20);
    pb().write_as_other_app(user);
    const std::string sent = "第一行\n second 😀";
    ASSERT_TRUE(paste(sent));
    EXPECT_EQ(typed(), text::to_utf16(sent));
    EXPECT_EQ(pb().items(), user);
    EXPECT_EQ(cmd_v_posts(), 1u);
    const auto pasted = events("pasted");
    ASSERT_EQ(pasted.size(), 1u);
    EXPECT_EQ(*pasted[0].find("text")->if_string(), sent);
    // The temporary text's clear and write, then the restore's.
    const auto sets = events("clipboard_set");
    ASSERT_GE(sets.size(), 4u);
    const std::size_t n = sets.size();
    for (std::size_t i = n - 4; i < n; ++i) EXPECT_EQ(*sets[i].find("writer")->if_string(), "vellumkey");
    EXPECT_EQ(*sets[n - 3].find("items")->if_array()->at(0).find("text")->if_string(), sent);
    EXPECT_TRUE(sets[n - 2].find("items")->if_array()->empty()) << "the restore's clear";
    EXPECT_TRUE(logs.sink().contains("✅ 粘贴注入完成"));
    EXPECT_FALSE(logs.sink().contains("😀")) << "clipboard text is never logged";
    // The 10 ms hold, the 130 ms settle delay, then polls up to 500 ms.
    ASSERT_GE(clock.sleeps().size(), 2u);
    EXPECT_EQ(clock.sleeps()[0], 10ms);
    EXPECT_EQ(clock.sleeps()[1], 130ms);
    EXPECT_TRUE(diagnostics.empty());
}

TEST_F(PasteTest, ControlsAndDirectionalOverridesAreNeverPasted) {
    const std::string sent("one\r\ntwo\x1b]0;title\x07\u2066\0\u009b\x7f" "end", 28);
    const std::string clean = "one\ntwo]0;titleend";
    ASSERT_TRUE(paste(sent));
    EXPECT_EQ(typed(), text::to_utf16(clean));
    const auto pasted = events("pasted");
    ASSERT_EQ(pasted.size(), 1u);
    EXPECT_EQ(*pasted[0].find("text")->if_string(), clean);
    for (const auto& set : events("clipboard_set")) {
        for (const auto& item : *set.find("items")->if_array()) {
            if (const auto* t = item.find("text"); t != nullptr && t->if_string() != nullptr) {
                EXPECT_EQ(t->if_string()->find('\x1b'), std::string::npos) << "the clipboard never held the ESC";
            }
        }
    }
    EXPECT_TRUE(logs.sink().contains("road=paste dropped_chars=7"));
}

struct OutcomeCase {
    const char* name;
    std::function<void(PasteTest&)> arrange;
    Fallback fallback;
    MacErrorKind kind;       // plain with an empty text: success
    std::string text;        // the message, or a typed error's detail
    bool pasted;             // the application took Cmd+V
    std::optional<std::string> clipboard;  // the first item's text afterwards
    std::string log = {};
    bool degraded = false;   // the best-effort diagnostic line was written
};

class PasteOutcomeTest : public PasteTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(PasteOutcomeTest, IsClassifiedAndLeavesTheClipboardOwnedOrNewer) {
    const OutcomeCase& c = GetParam();
    c.arrange(*this);
    auto r = paste("hello", c.fallback);
    if (c.kind == MacErrorKind::plain && c.text.empty()) {
        EXPECT_TRUE(r) << r.error().message();
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(error_text(r.error()), c.text);
    }
    EXPECT_EQ(cmd_v_posts() > 0 && typed() == u"hello", c.pasted);
    faults().clear_rules();
    EXPECT_EQ(first_text(), c.clipboard);
    if (!c.log.empty()) {
        EXPECT_TRUE(logs.sink().contains(c.log)) << c.log;
    }
    EXPECT_EQ(diagnostics,
              c.degraded ? std::vector<std::string>{"clipboard_preservation.v1 platform=macos operation=text_delivery "
                                                    "policy=best_effort stage=restore result=degraded"}
                         : std::vector<std::string>{});
}

const auto NO_ARRANGE = [](PasteTest&) {};
const auto REFUSE_RESTORE = [](PasteTest& t) { t.after_paste_key_down([&t] { t.refuse_writes(); }); };
const auto SWITCH_AFTER_KEY_DOWN = [](PasteTest& t) { t.after_paste_key_down([&t] { t.switch_away(); }); };
// Cmd+V's key-down cannot be created (nothing posted).
const auto NO_KEY_DOWN = [](PasteTest& t) { t.faults().fail("keys.event", "9", "no event", 1); };

INSTANTIATE_TEST_SUITE_P(
    Paste, PasteOutcomeTest,
    ::testing::Values(
        OutcomeCase{"stable", NO_ARRANGE, Fallback::Reject, MacErrorKind::plain, "", true, "mine", "✅ 粘贴注入完成"},
        // The clear wiped the other writer's contents already; the user's come back.
        OutcomeCase{"writer before the clear", [](PasteTest& t) { t.other_writer_before("pasteboard.prepare"); },
                    Fallback::Reject, MacErrorKind::plain,
                    "Clipboard changed concurrently during setting temporary text (expected clear count 2, got 3)",
                    false, "mine", "❌ macOS 粘贴注入在写入临时文本时失败"},
        OutcomeCase{"writer between clear and write", [](PasteTest& t) { t.other_writer_before("pasteboard.write"); },
                    Fallback::Reject, MacErrorKind::plain,
                    "Clipboard changed concurrently during setting temporary text write (expected final count 2, got 3)",
                    false, "newer"},
        OutcomeCase{"writer right after Cmd+V",
                    [](PasteTest& t) {
                        t.after_paste_key_down([&t] { t.pb().write_as_other_app({plain_text_item("newer")}); });
                    },
                    Fallback::OverwriteAndPaste, MacErrorKind::paste_dispatch_ambiguous, CONSUMED, true, "newer"},
        OutcomeCase{"writer inside the window",
                    [](PasteTest& t) { t.after_paste_key_down([&t] { t.writer_before_read(3); }); }, Fallback::Reject,
                    MacErrorKind::paste_dispatch_ambiguous, CONSUMED, true, "newer"},
        OutcomeCase{"target lost before the clipboard is touched",
                    [](PasteTest& t) {
                        t.faults().before("pasteboard.change_count", "", [&t] { t.switch_away(); });
                    },
                    Fallback::Reject, MacErrorKind::text_insertion_target_unavailable,
                    "macOS injection target lost focus or identity before text injection before clipboard mutation "
                    "(expected pid 4242, current pid 5151)",
                    false, "mine"},
        OutcomeCase{"target lost after the text was written",
                    [](PasteTest& t) { t.faults().before("pasteboard.write", "", [&t] { t.switch_away(); }); },
                    Fallback::Reject, MacErrorKind::plain,
                    "macOS injection target lost focus or identity before text injection before paste shortcut "
                    "(expected pid 4242, current pid 5151)",
                    false, "mine", "❌ macOS 粘贴注入在最终目标校验时失败"},
        OutcomeCase{"temporary write refused",
                    [](PasteTest& t) { t.faults().fail("pasteboard.write", "", "refused", 1); }, Fallback::Reject,
                    MacErrorKind::plain, "NSPasteboard writeObjects returned false while setting temporary text", false,
                    "mine"},
        // Snapshot 3 reads, the temporary write 2, then the check before Cmd+V.
        OutcomeCase{"ownership lost before the shortcut", [](PasteTest& t) { t.writer_before_read(6); },
                    Fallback::Reject, MacErrorKind::plain,
                    "Clipboard changed before text injection before paste shortcut (expected 2, current 3)", false,
                    "newer", "❌ macOS 粘贴注入在最终剪贴板校验时失败"},
        OutcomeCase{"unreadable clipboard refused", [](PasteTest& t) { t.make_unreadable(); }, Fallback::Reject,
                    MacErrorKind::plain,
                    "Cannot perform current-responder paste because the macOS clipboard preflight failed before "
                    "mutation: clipboard is unreadable at stable changeCount 2: item=0, type='public.html', "
                    "access=default",
                    false, "mine"},
        OutcomeCase{"unreadable clipboard overwritten", [](PasteTest& t) { t.make_unreadable(); },
                    Fallback::OverwriteAndPaste, MacErrorKind::plain, "", true, "hello",
                    "macOS unbacked paste completed; generated text remains on clipboard"},
        OutcomeCase{"unbacked, writer inside the window",
                    [](PasteTest& t) {
                        t.make_unreadable();
                        t.after_paste_key_down([&t] { t.writer_before_read(2); });
                    },
                    Fallback::OverwriteAndPaste, MacErrorKind::paste_dispatch_ambiguous,
                    "macOS text injection: unbacked paste was dispatched, but clipboard ownership became Changed; "
                    "generated text was not restored or retried",
                    true, "newer"},
        OutcomeCase{"restore failing, best effort", REFUSE_RESTORE, Fallback::OverwriteAndPaste, MacErrorKind::plain,
                    "", true, std::nullopt,
                    "macOS text injection: paste completed, but restoring the previous clipboard failed; best-effort "
                    "delivery remains successful: " + RESTORE_REFUSED,
                    true},
        OutcomeCase{"restore failing, required", REFUSE_RESTORE, Fallback::Reject,
                    MacErrorKind::paste_dispatch_ambiguous,
                    "macOS text injection: paste was dispatched, but required clipboard restoration failed: " +
                        RESTORE_REFUSED,
                    true, std::nullopt},
        // Cmd+V failing: key-down posted or not × the cleanup.
        OutcomeCase{"shortcut failed before its key-down", NO_KEY_DOWN, Fallback::Reject, MacErrorKind::plain,
                    "Paste shortcut failed after temporary clipboard write: " + NOT_POSTED, false, "mine"},
        OutcomeCase{"shortcut failed before its key-down, cleanup failed",
                    [](PasteTest& t) {
                        NO_KEY_DOWN(t);
                        t.faults().before("keys.event", "9", [&t] { t.refuse_writes(); });
                    },
                    Fallback::Reject, MacErrorKind::plain,
                    "Paste shortcut failed after temporary clipboard write: " + NOT_POSTED +
                        "; clipboard cleanup also failed: " + RESTORE_REFUSED,
                    false, std::nullopt},
        OutcomeCase{"shortcut failed after its key-down", SWITCH_AFTER_KEY_DOWN, Fallback::Reject,
                    MacErrorKind::paste_dispatch_ambiguous, POSTED, true, "mine"},
        OutcomeCase{"shortcut failed after its key-down, cleanup failed",
                    [](PasteTest& t) {
                        t.after_paste_key_down([&t] {
                            t.switch_away();
                            t.refuse_writes();
                        });
                    },
                    Fallback::Reject, MacErrorKind::paste_dispatch_ambiguous,
                    POSTED + "; clipboard cleanup also failed: " + RESTORE_REFUSED, true, std::nullopt},
        OutcomeCase{"unbacked shortcut failed after its key-down",
                    [](PasteTest& t) {
                        t.make_unreadable();
                        SWITCH_AFTER_KEY_DOWN(t);
                    },
                    Fallback::OverwriteAndPaste, MacErrorKind::paste_dispatch_ambiguous,
                    POSTED + "; unbacked clipboard stability after the posted key-down was Stable; generated text "
                             "was not restored or retried",
                    true, "hello"},
        OutcomeCase{"unbacked shortcut failed before its key-down",
                    [](PasteTest& t) {
                        t.make_unreadable();
                        NO_KEY_DOWN(t);
                    },
                    Fallback::OverwriteAndPaste, MacErrorKind::plain,
                    "Paste shortcut failed after the generated text replaced the clipboard; no retry or clipboard "
                    "restoration was attempted: " + NOT_POSTED,
                    false, "hello"}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) {
        std::string name;
        for (const char ch : std::string_view(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

TEST_F(PasteTest, AReleaseBeforeTheFirstClearLeavesTheClipboardAlone) {
    faults().before("pasteboard.change_count", "", [this] { switch_away(); });
    ASSERT_FALSE(paste("hello"));
    EXPECT_EQ(calls("pasteboard.prepare"), 0u);
    EXPECT_EQ(calls("pasteboard.write"), 0u);
}

class ReplacementTest : public PasteTest {
public:
    ReplacementTest() { desk().set_text(area, {u"hello world", 6, 5}); }
    MacResult<void> replace(std::string_view token, MacInjectionTarget target) {
        return replace_verified_selection_via_paste_mode_to_target_macos("planet", token, GENERIC_DELAY_MS,
                                                                           std::move(target), context);
    }
    std::size_t pasteboard_calls() {
        std::size_t n = 0;
        for (const auto& call : faults().calls()) n += call.operation.starts_with("pasteboard.") ? 1 : 0;
        return n;
    }
};

TEST_F(ReplacementTest, ReplacesOnlyTheStillCapturedSelection) {
    ASSERT_TRUE(replace("world", exact()));
    EXPECT_EQ(typed(), u"hello planet");
    EXPECT_EQ(first_text(), "mine");
    ASSERT_FALSE(desk().posted().empty());
    EXPECT_EQ(desk().posted().back().to_pid, EDITOR_PID) << "Cmd+V to the control's process";
    EXPECT_TRUE(logs.sink().contains("✅ 当前选区粘贴替换完成"));
}

TEST_F(ReplacementTest, RefusalsLeaveTheClipboardAsItWas) {
    struct Case {
        const char* name;
        std::string token;
        std::function<void(ReplacementTest&)> arrange;
        bool exact_target;
        std::string message;
        bool touches_pasteboard;
    };
    const std::vector<Case> cases{
        {"whitespace token", " \n\t", [](ReplacementTest&) {}, true,
         "Verified selection replacement requires a non-empty local source token", false},
        {"application-level target", "world", [](ReplacementTest&) {}, false,
         "Protected macOS edit requires an exact AX control and a provable current selection; application-level Copy "
         "cannot distinguish an empty selection that copies a whole line",
         false},
        {"selection edited since capture", "world", [](ReplacementTest& t) { t.desk().set_text(t.area, {u"hello word", 6, 4}); },
         true, "Current macOS selection no longer matches the locally captured edit source", true},
        {"selection gone", "world", [](ReplacementTest& t) { t.desk().set_text(t.area, {u"hello world", 11, 0}); }, true,
         "Current macOS selection disappeared or cannot be proved immediately before replacement", true},
        {"selection changed once the text was written", "world",
         [](ReplacementTest& t) {
             t.faults().before("pasteboard.write", "", [&t] { t.desk().set_text(t.area, {u"hello world", 0, 5}); });
         },
         true, "Current macOS selection changed immediately before replacement", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        faults().clear_rules();
        faults().clear_calls();
        desk().set_text(area, {u"hello world", 6, 5});
        MacInjectionTarget target = c.exact_target ? exact() : current();
        c.arrange(*this);
        auto r = replace(c.token, std::move(target));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
        faults().clear_rules();
        EXPECT_EQ(first_text(), "mine");
        EXPECT_EQ(pasteboard_calls() > 0, c.touches_pasteboard);
        EXPECT_EQ(cmd_v_posts(), 0u);
    }
}

TEST_F(ReplacementTest, ATerminalInFrontIsRefusedBeforeAnyClipboardAccess) {
    const auto target = exact();
    desk().open_editor({"Terminal", "com.apple.Terminal", 777});
    auto r = replace("world", target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "macOS terminal selection editing is not supported during verified selection replacement: a terminal "
              "selection can represent output while paste still writes at the shell cursor");
    EXPECT_EQ(pasteboard_calls(), 0u);
}

TEST_F(ReplacementTest, ASnapshotFailureIsReportedAsItself) {
    make_unreadable();
    auto r = replace("world", exact());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), MacErrorKind::clipboard_snapshot_failure);
    ASSERT_TRUE(r.error().snapshot_failure());
    EXPECT_TRUE(std::holds_alternative<MacClipboardSnapshotFailure::Unreadable>(r.error().snapshot_failure()->variant()));
    EXPECT_EQ(calls("pasteboard.prepare"), 0u);
}

TEST_F(PasteTest, TheStrategyChoosesTypingOrPaste) {
    const TextInjector injector(clock);
    ASSERT_TRUE(injector.inject_with_strategy_to_target_macos("ab", SimulatedTypingStrategy{}, GENERIC_DELAY_MS, current()));
    EXPECT_EQ(calls("pasteboard.prepare"), 0u);
    EXPECT_EQ(cmd_v_posts(), 0u);
    ASSERT_TRUE(injector.inject_with_strategy_to_target_macos("cd", PasteStrategy{}, GENERIC_DELAY_MS, current()));
    EXPECT_EQ(cmd_v_posts(), 1u);
    EXPECT_EQ(typed(), u"abcd");
    EXPECT_EQ(first_text(), "mine");
}

}  // namespace
}  // namespace vk::text_injection::macos::testing
