/*
 * Drives capture_edit_selection against a simulated world: a desktop with AX editors, a
 * pasteboard, recorded events and fault hooks that run callbacks before named operations. The
 * fixture wires a stepping clock, a diagnostic collector and its own once cells into the capture
 * context, and the binary doubles as the isolated reader child. The cases cover the Accessibility
 * route and the Copy route, restoring the earlier text when a Copy changes nothing, and rejected
 * attribution when another writer interferes. They also cover failures reported by kind, and
 * cancellation timed at each pasteboard counter read and at the keystroke.
 */
#include "selection/capture.hpp"

#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "clipboard_reader_helper/helper_mode.hpp"
#include "clipboard_reader_helper/reader.hpp"
#include "clipboard_reader_helper/reader_child_main.hpp"
#include "platform/pasteboard.hpp"
#include "platform/platform.hpp"
#include "platform/sim/test_support.hpp"
#include "platform/sim/world.hpp"
#include "text_injection/macos/ax.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The test program is its own clipboard reader child.
int main(int argc, char** argv) {
    // Runs before gtest sees the arguments, so a launch of this binary as the isolated reader is
    // served as one.
    vk::clipboard_reader_helper::testing::serve_reader_mode_if_asked(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace vk::selection {
namespace {

using namespace std::chrono_literals;
using platform::AxArray;
using platform::AxBoxedValue;
using platform::AxRange;
using platform::AxValue;
using platform::sim::AppSpec;
using platform::sim::AxNodeId;
using platform::sim::CopyBehaviour;
using platform::sim::TextControlState;
using transport::protocol::SelectionMeta;
using transport::protocol::SelectionSource;
using transport::protocol::SelectionWriteMode;
using Kind = EditSourceCaptureErrorKind;

// Sleeping moves time to the deadline at once.
class SteppingClock final : public time::Clock {
public:
    [[nodiscard]] time::Instant now() const override { return m_now.load(); }
    [[nodiscard]] time::WallInstant wall_now() const override { return m_wall; }
    [[nodiscard]] int utc_offset_at(time::WallInstant) const override { return 0; }
    // Only moves time forward, so waits on a copy delay or a deadline finish at once without real
    // sleeping.
    void sleep_until(time::Instant deadline) override {
        if (deadline > m_now.load()) m_now.store(deadline);
    }
    // Fixed wall time; its nanosecond count appears in the sentinel text expected by the no-Copy
    // test.
    time::WallInstant m_wall{std::chrono::nanoseconds(1'735'689'600'123'456'789)};

private:
    std::atomic<time::Instant> m_now{time::Instant{} + std::chrono::hours(1)};
};

constexpr std::int32_t EDITOR_PID = 4242;
const AppSpec EDITOR{"Notes", "com.example.notes", EDITOR_PID};

// Boxes a location and length as a CF range value, the shape of an AXSelectedTextRanges entry.
AxValue range(std::int64_t location, std::int64_t length) {
    return AxBoxedValue{platform::AX_VALUE_TYPE_CF_RANGE, AxRange{location, length}};
}

class CaptureTest : public ::testing::Test {
protected:
    // Members initialise in declaration order, so clock and home exist before world is built from
    // them, and install follows world.
    CaptureTest() : world({.home = home.path(), .clock = &clock}) {}

    platform::sim::Desktop& desk() { return world.desktop(); }
    platform::sim::PasteboardSim& pb() { return world.pasteboard_sim(); }
    platform::sim::Faults& faults() { return world.faults(); }

    // The editor in front with its text control focused; `attributes` false:
    // the control reports no selection attributes at all.
    AxNodeId editor(std::u16string value, std::size_t location, std::size_t length, bool attributes = true) {
        const AxNodeId node = desk().open_editor(EDITOR, "AXTextArea", attributes);
        desk().set_text(node, TextControlState{std::move(value), location, length, attributes});
        return node;
    }
    // Session 7 only appears in log lines.
    CaptureResult<EditSourcePreparation> capture() { return capture_edit_selection(7, cancellation, context); }
    // Counts both prepare and write calls, so any pasteboard mutation makes the total nonzero.
    std::size_t pasteboard_writes() { return faults().count("pasteboard.prepare") + faults().count("pasteboard.write"); }
    std::string events() {
        std::string out;
        // Serialises each recorded event to one JSON line, so tests can search for the sentinel's
        // text.
        for (const auto& event : world.events().since(0).events) out += json::write(json::Value(event)) + "\n";
        return out;
    }
    // Takes the same mutex as the context's diagnostic callback, which runs on the capture thread.
    bool diagnosed(std::string_view line) {
        std::lock_guard lock(m_mutex);
        return std::find(m_diagnostics.begin(), m_diagnostics.end(), line) != m_diagnostics.end();
    }

    SteppingClock clock;
    platform::sim::testing::TempDir home;
    platform::sim::World world;
    platform::ScopedInstall install{world};
    text_injection::macos::MacOnceCells cells;
    log::ScopedCapture logs{log::Level::debug};
    std::mutex m_mutex;
    std::vector<std::string> m_diagnostics;
    // Stepping clock, collected diagnostics, default reader program, and the fixture's own once
    // cells.
    EditCaptureContext context{&clock,
                               [this](std::string_view line) {
                                   std::lock_guard lock(m_mutex);
                                   m_diagnostics.emplace_back(line);
                               },
                               {},
                               &cells};
    // Replaced for each cancellation point in the last test, since a cancelled flag stays set.
    std::shared_ptr<EditPreparationCancellation> cancellation = std::make_shared<EditPreparationCancellation>();
};

const std::string COPIED_LINE =
    "clipboard_preservation.v1 platform=macos operation=edit_source_copy policy=best_effort stage=finished "
    "result=copied_text_left_on_clipboard context=selection_captured";

TEST_F(CaptureTest, TheAccessibilityRouteFreezesOrProvesTheSelectionWithoutThePasteboard) {
    // One range of length 0: nothing is selected, and the pasteboard is never asked.
    editor(u"hello", 5, 0);
    // Range 5 with length 0 in "hello" is a proven empty selection, so no change count is read at
    // all.
    EXPECT_EQ(capture(), EditSourcePreparation(NoSelection{}));
    EXPECT_EQ(faults().count("pasteboard.change_count"), 0u);

    // An emoji counts 2 in the range; the text matches and is the source.
    editor(u"a\U0001F600b", 1, 2);
    EXPECT_EQ(capture(), EditSourcePreparation(CapturedSource{
                             "\U0001F600", SelectionMeta{SelectionSource::ax, SelectionWriteMode::replace_selection}}));
    EXPECT_EQ(pasteboard_writes(), 0u);
}

TEST_F(CaptureTest, TheCopyRouteLeavesTheCopiedTextOnThePasteboard) {
    struct Case {
        const char* name;
        bool attributes;
        bool two_ranges;
        time::Duration copy_delay;
    };
    // Without selection attributes, or with two ranges, the AX probe cannot prove one range, so
    // each case takes the Copy route. The 300 ms copy delay passes at once on the stepping clock.
    for (const Case& c : {Case{"no range support", false, false, 0ms}, Case{"two ranges", true, true, 0ms},
                          Case{"an application that copies late", false, false, 300ms}}) {
        pb().write_as_other_app({platform::plain_text_item("earlier")});
        // "keep " is 5 and "the " is 4 units, so location 9 with length 6 selects "middle".
        const AxNodeId node = editor(u"keep the middle part", 9, 6, c.attributes);
        if (c.two_ranges) desk().set_attribute(node, "AXSelectedTextRanges", AxArray{range(0, 1), range(9, 6)});
        desk().set_copy_behaviour(EDITOR_PID, CopyBehaviour{.delay = c.copy_delay});
        EXPECT_EQ(capture(), EditSourcePreparation(CapturedSource{
                                 "middle", SelectionMeta{SelectionSource::clipboard, SelectionWriteMode::replace_selection}}))
            << c.name;
        EXPECT_EQ(pb().plain_text(), std::optional<std::string>("middle")) << c.name;
        EXPECT_TRUE(diagnosed(COPIED_LINE)) << c.name;
    }
    // Six code points are counted for "middle".
    EXPECT_TRUE(logs.sink().contains("📝 edit_mode: 通过系统 Cmd+C 冻结编辑原文（6 字符）"));
}

TEST_F(CaptureTest, ACopyThatChangesNothingPutsTheEarlierTextBackInPlaceOfTheSentinel) {
    pb().write_as_other_app({platform::plain_text_item("earlier")});
    // A zero-length selection without attributes leaves the Copy nothing to copy, so the probe
    // observes NoCopy.
    editor(u"nothing selected", 3, 0, false);
    const auto captured = capture();
    EXPECT_EQ(captured.error(), EditSourceCaptureError::required("系统 Copy 未返回原文，无法确认当前是否有选区"));
    // The earlier plain text, as a temporary item.
    ASSERT_EQ(pb().items().size(), 1u);
    // The restored item carries the transient and concealed markers beside the earlier text.
    EXPECT_EQ(pb().items()[0], (platform::PasteboardItem{{{"public.utf8-plain-text", "earlier"},
                                                          {"org.nspasteboard.TransientType", ""},
                                                          {"org.nspasteboard.ConcealedType", ""}}}));
    // The sentinel's pid and nanosecond parts come from getpid and the stepping clock's fixed wall
    // time.
    EXPECT_NE(events().find("\"text\":\"__VELLUM_KEY_EDIT_SOURCE_COPY_" + std::to_string(::getpid()) +
                            "_1735689600123456789__\""),
              std::string::npos)
        << events();
    // The context is the finish reason with spaces turned into underscores.
    EXPECT_TRUE(diagnosed("clipboard_preservation.v1 platform=macos operation=edit_source_copy policy=best_effort "
                          "stage=cleanup result=completed context=edit_source_capture_observed_no_Copy_result"));

    // Without earlier text the sentinel is emptied.
    pb().write_as_other_app({platform::PasteboardItem{{{"public.png", "x"}}}});
    EXPECT_EQ(capture().error().kind, Kind::Required);
    EXPECT_EQ(pb().plain_text(), std::optional<std::string>(""));
}

TEST_F(CaptureTest, ACopyThatCannotBeAttributedToExactlyOneChangeIsRejectedAndNothingWritesOverIt) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* warning;
    };
    const auto other_writer_after_copy = [this] {
        auto done = std::make_shared<bool>(false);
        desk().add_post_observer([this, done](const platform::sim::PostedKey& key) {
            // exchange makes the observer write "newer" only on the first C key-down.
            if (key.down && key.key_code == platform::KEY_CODE_C && !std::exchange(*done, true)) {
                pb().write_as_other_app({platform::plain_text_item("newer")});
            }
        });
    };
    const auto writer_while_settling = [this] {
        // The Copy's step, then another application's step at the first settle read.
        auto reads = std::make_shared<int>(0);
        auto copied = std::make_shared<bool>(false);
        const std::size_t posted_before = desk().posted().size();
        faults().before("pasteboard.change_count", "", [this, reads, copied, posted_before] {
            if (!*copied && desk().posted().size() >= posted_before + 2 && ++*reads == 2) {
                *copied = true;
                pb().write_as_other_app({platform::plain_text_item("newer")});
            }
        });
    };
    for (const Case& c :
         {Case{"another writer right after the Copy", other_writer_after_copy,
               "📋 edit source capture Cmd+C: frontmost target changed while attributing copy"},
          Case{"another writer while the Copy settles", writer_while_settling,
               "📋 edit source capture Cmd+C: clipboard changed more than once while copy was settling"}}) {
        // Fault rules and call counts are cleared so each case's hooks and counts start fresh.
        faults().clear_rules();
        faults().clear_calls();
        editor(u"some selected text", 5, 8, false);
        c.arrange();
        const auto captured = capture();
        EXPECT_EQ(captured.error(), rejected_macos_copy_error()) << c.name;
        // "newer" survives, so neither the rejection nor the skipped cleanup wrote over the other
        // writer's text.
        EXPECT_EQ(pb().plain_text(), std::optional<std::string>("newer")) << c.name;
        EXPECT_TRUE(diagnosed("clipboard_preservation.v1 platform=macos operation=edit_source_copy "
                              "policy=best_effort stage=cleanup result=skipped_unverifiable_or_changed"))
            << c.name;
        EXPECT_TRUE(logs.sink().contains(c.warning)) << c.name;
    }
}

TEST_F(CaptureTest, FailuresOfTheRouteAreReportedByKind) {
    // Nothing external in front.
    desk().set_frontmost(std::nullopt);
    EXPECT_EQ(capture().error().kind, Kind::TargetUnavailable);

    // The reader child fails: the copied text cannot be read.
    editor(u"some selected text", 5, 8, false);
    const auto script = home.path() / "failing-reader";
    {
        std::FILE* f = std::fopen(script.c_str(), "w");
        // The script's exit status is reported through the reader's error message.
        std::fputs("#!/bin/sh\nexit 74\n", f);
        std::fclose(f);
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    {
        context.reader = {script, {}};
        EXPECT_EQ(capture().error(),
                  EditSourceCaptureError::unavailable("isolated clipboard reader exited with status 74"));
        // Copied and left as it is: the failure writes nothing over it.
        EXPECT_EQ(pb().plain_text(), std::optional<std::string>("selected"));
        context.reader = {};
    }

}

TEST_F(CaptureTest, ACancelDuringTheCopyReturnsOnlyOnceTheProbeHasFinished) {
    pb().write_as_other_app({platform::plain_text_item("earlier")});
    editor(u"nothing selected", 3, 0, false);
    std::atomic<bool> cancel_returned{false};
    std::atomic<bool> written_after_cancel{false};
    std::thread canceller;
    // On the first key post a thread cancels while the capture holds the gate. The hook spins
    // until the flag is set, so the cancel lands during the Copy.
    faults().before("keys.post", "", [&] {
        if (canceller.joinable()) return;
        canceller = std::thread([&] {
            cancellation->cancel();
            // Set only after cancel() returns, which the gate delays until the probe has finished.
            cancel_returned = true;
        });
        // The flag is set before the gate is waited for.
        while (!cancellation->is_cancelled()) std::this_thread::yield();
    });
    // Any pasteboard write seen after cancel() returned marks the run as failed.
    for (const char* op : {"pasteboard.prepare", "pasteboard.write"}) {
        faults().before(op, "", [&] {
            if (cancel_returned) written_after_cancel = true;
        });
    }
    const auto captured = capture();
    canceller.join();
    EXPECT_EQ(captured.error().kind, Kind::Cancelled);
    EXPECT_EQ(captured.error().message, "edit source capture was cancelled by its owning generation");
    EXPECT_FALSE(written_after_cancel) << "the probe wrote after cancel() had returned";
    // The cleanup of the sentinel still ran, before cancel() returned.
    EXPECT_EQ(pb().plain_text(), std::optional<std::string>("earlier"));
}

TEST_F(CaptureTest, ACancellationAtAnyPointYieldsCancelledAndNeverASource) {
    // Every pasteboard counter read of a successful Copy capture is a point
    // where the session may cancel, from another thread.
    editor(u"keep the middle part", 9, 6, false);
    // A clean run first counts the change-count reads, which gives the points to cancel at below.
    ASSERT_TRUE(capture());
    const std::size_t reads = faults().count("pasteboard.change_count");
    ASSERT_GT(reads, 5u);
    // For each point from 1 to the count, the cancel fires at that read and the capture must end
    // Cancelled.
    for (std::size_t point = 1; point <= reads; ++point) {
        faults().clear_rules();
        faults().clear_calls();
        editor(u"keep the middle part", 9, 6, false);
        cancellation = std::make_shared<EditPreparationCancellation>();
        auto seen = std::make_shared<std::size_t>(0);
        std::thread canceller;
        faults().before("pasteboard.change_count", "", [&, seen, point] {
            if (++*seen != point) return;
            // Captures the current cancellation by value, so the next iteration's replacement does
            // not reach this thread.
            canceller = std::thread([c = cancellation] { c->cancel(); });
            while (!cancellation->is_cancelled()) std::this_thread::yield();
        });
        const auto captured = capture();
        // Joined only if the hook started the thread.
        if (canceller.joinable()) canceller.join();
        ASSERT_FALSE(captured) << "a source after a cancellation at read " << point;
        EXPECT_EQ(captured.error().kind, Kind::Cancelled) << point << ": " << captured.error().message;
    }
    // Cancelled before it began: not even the target is captured.
    faults().clear_rules();
        faults().clear_calls();
    // A cancel before capture stops it before the frontmost target is even queried.
    cancellation->cancel();
    EXPECT_EQ(capture().error().kind, Kind::Cancelled);
    EXPECT_EQ(faults().count("workspace.frontmost"), 0u);
}

}  // namespace
}  // namespace vk::selection
