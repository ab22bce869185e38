/*
 * Exercises the macOS clipboard transaction against the simulated pasteboard of the
 * ClipboardDeskTest fixture: snapshots, temporary writes, restores, and the release on
 * destruction. Results are checked through pasteboard contents, change counters, fault-injection
 * call counts and log text. The counter keeps growing across table cases, so each case resets its
 * state through start_from_mine or a fresh World and states its expectations relative to a base
 * counter. Fault hooks inject another application's write just before a named pasteboard
 * operation, which is how races with the ownership checks are staged. Timing runs on the fixture
 * clock, and the lock is tested with a second thread and a child process.
 */
#include "text_injection/macos/clipboard.hpp"

#include "base/sync/testing.hpp"
#include "text_injection/macos/test_support.hpp"

#include <fmt/core.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <thread>

namespace vk::text_injection::macos::testing {
namespace {

using namespace std::chrono_literals;
using platform::PasteboardItem;
using platform::plain_text_item;

class ClipboardTest : public ClipboardDeskTest {
protected:
    // Takes the lock before capturing, so the snapshot is read under it as the transaction
    // constructor requires. The guard then moves into the transaction and stays held until that
    // transaction is destroyed or finished.
    ClipboardTransactionMac begin() {
        auto guard = lock_clipboard_transaction();
        EXPECT_TRUE(guard);
        auto snapshot = capture_clipboard_snapshot_macos();
        EXPECT_TRUE(snapshot) << snapshot.error().message();
        return ClipboardTransactionMac(std::move(*snapshot), std::move(*guard));
    }
    // One plain-text item by "another application"; answers its counter.
    std::int64_t start_from_mine() {
        // Drops the fault rules and any pinned counter an earlier case left behind, so each case
        // starts from one known item and returns its own base counter.
        faults().clear_rules();
        pb().set_reported_change_count(std::nullopt);
        pb().write_as_other_app({plain_text_item("mine")});
        return pb().current_change_count();
    }
    std::optional<std::string> first_text() { return pb().first_item_text(); }
};

// Per the counts checked here, a clear raises the counter by one and a write does not. The
// temporary text takes it from before to before+1, and the restore's clear takes it to before+2.
TEST_F(ClipboardTest, EveryItemAndTypeComesBackByteForByte) {
    pb().write_as_other_app(user_clipboard());
    const std::int64_t before = pb().current_change_count();
    auto tx = begin();
    EXPECT_EQ(tx.snapshot().items, user_clipboard());
    EXPECT_EQ(tx.snapshot().change_count, before);

    ASSERT_TRUE(tx.set_text("临时 text"));
    const std::vector<PasteboardItem> temporary{{{{"public.utf8-plain-text", "临时 text"},
                                                  {"org.nspasteboard.TransientType", ""},
                                                  {"org.nspasteboard.ConcealedType", ""}}}};
    EXPECT_EQ(pb().items(), temporary);
    EXPECT_EQ(tx.expected_change_count(), before + 1);

    EXPECT_EQ(finish_paste_clipboard_transaction(std::move(tx), ClipboardStabilityMac::Stable),
              ClipboardRestoreOutcomeMac::Restored);
    EXPECT_EQ(pb().items(), user_clipboard());
    EXPECT_EQ(pb().current_change_count(), before + 2);
    // The two prepare calls are the two clears: one for the temporary text, one for the restore.
    EXPECT_EQ(faults().count("pasteboard.prepare"), 2u);
    EXPECT_EQ(faults().count("pasteboard.prepare", "current_host_only"), 2u) << "every clear stays on this host";
    // try_lock succeeding shows that finishing the transaction freed the lock.
    EXPECT_TRUE(CLIPBOARD_TRANSACTION_LOCK.try_lock()) << "released";
}

// With no items to put back, the restore only clears, so the temporary text stays the single write
// call.
TEST_F(ClipboardTest, AnEmptyClipboardIsRestoredByAClearAlone) {
    auto tx = begin();
    EXPECT_TRUE(tx.snapshot().items.empty());
    ASSERT_TRUE(tx.set_text("x"));
    EXPECT_EQ(tx.restore_if_owned(), ClipboardRestoreOutcomeMac::Restored);
    EXPECT_TRUE(pb().items().empty());
    EXPECT_EQ(calls("pasteboard.write"), 1u) << "only the temporary text was written";
}

// Another application writes when the next matching call of `world` begins (once).
void write_before(platform::sim::World& world, std::string operation) {
    // The flag is shared because the hook is copied into the fault rules. std::exchange returns
    // the old value, which is false only on the first call, so the write happens once. The world
    // is captured by reference and must outlive the hook.
    auto done = std::make_shared<bool>(false);
    world.faults().before(std::move(operation), "", [&world, done] {
        if (std::exchange(*done, true)) return;
        world.pasteboard_sim().write_as_other_app({plain_text_item("newer")});
    });
}

TEST_F(ClipboardTest, SnapshotFailuresSayWhyBeforeAnythingIsWritten) {
    using World = platform::sim::World;
    struct Case {
        const char* name;
        std::function<void(World&)> arrange;
        std::string message;
    };
    // Each case first writes one item, giving counter 1. The item-without-types case writes again,
    // hence counter 2 in its message.
    const std::vector<Case> cases{
        {"no item list", [](World& w) { w.pasteboard_sim().set_item_list_available(false); },
         "clipboard is unreadable at stable changeCount 1: NSPasteboard returned no item array (access=default)"},
        {"item without types",
         [](World& w) { w.pasteboard_sim().write_as_other_app({plain_text_item("a"), PasteboardItem{}}); },
         "clipboard cannot be losslessly materialized at changeCount 2: clipboard item 1 declared no materializable "
         "types"},
        {"unreadable data, no access answer",
         [](World& w) {
             w.pasteboard_sim().set_unreadable(0, "public.utf8-plain-text");
             w.pasteboard_sim().set_access_behavior(std::nullopt);
         },
         "clipboard is unreadable at stable changeCount 1: item=0, type='public.utf8-plain-text', "
         "access=legacy_or_unavailable"},
        {"unreadable data, access denied",
         [](World& w) {
             w.pasteboard_sim().set_unreadable(0, "public.utf8-plain-text");
             w.pasteboard_sim().set_access_behavior(3);
         },
         "clipboard is unreadable at stable changeCount 1: item=0, type='public.utf8-plain-text', access=always_deny"},
        {"unreadable data, unknown access",
         [](World& w) {
             w.pasteboard_sim().set_unreadable(0, "public.utf8-plain-text");
             w.pasteboard_sim().set_access_behavior(7);
         },
         "clipboard is unreadable at stable changeCount 1: item=0, type='public.utf8-plain-text', access=unknown"},
        {"counter moves while reading, an item unreadable too",
         [](World& w) {
             w.pasteboard_sim().set_unreadable(0, "public.utf8-plain-text");
             // Item 0 is also unreadable, yet the message reports the other writer's change during
             // the data read.
             write_before(w, "pasteboard.data");
         },
         "clipboard changed concurrently while reading clipboard items (changeCount 1 -> 2)"},
        {"counter moves during the restore preflight", [](World& w) { write_before(w, "pasteboard.set_data"); },
         "clipboard changed concurrently while validating the clipboard restore representation (changeCount 1 -> 2)"},
        {"data refused when preparing the restore",
         [](World& w) { w.faults().fail("pasteboard.set_data", "public.utf8-plain-text", "refused"); },
         "clipboard cannot be losslessly materialized at changeCount 1: Failed to prepare clipboard item 0 type "
         "'public.utf8-plain-text'"},
        {"counter unreadable",
         [](World& w) { w.faults().fail("pasteboard.change_count", "", "no pasteboard server", 1); },
         "clipboard infrastructure failed while reading changeCount before snapshot: no pasteboard server"},
        {"negative counter", [](World& w) { w.pasteboard_sim().set_reported_change_count(-3); },
         "clipboard infrastructure failed while reading changeCount before snapshot: NSPasteboard returned invalid "
         "changeCount -3"},
    };
    // A fresh World is installed for each case's scope, so a fault or pinned value from one case
    // cannot reach the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w(World::Options{.home = "/tmp/vk-typing-test-home", .clock = &clock});
        platform::ScopedInstall installed(w);
        w.pasteboard_sim().write_as_other_app({plain_text_item("mine")});
        c.arrange(w);
        auto snapshot = capture_clipboard_snapshot_macos();
        ASSERT_FALSE(snapshot);
        EXPECT_EQ(snapshot.error().message(), c.message);
        // Only materialization and readability failures carry the counter at which the contents
        // were stable. Concurrent changes and counter read failures carry none.
        EXPECT_EQ(snapshot.error().stable_change_count().has_value(),
                  c.message.starts_with("clipboard cannot") || c.message.starts_with("clipboard is unreadable"));
        // Every snapshot failure must happen before any clear or write.
        EXPECT_EQ(w.faults().count("pasteboard.prepare") + w.faults().count("pasteboard.write"), 0u);
    }
}

// Each case runs set_text and then drops the transaction without a paste, so the destructor
// decides the restore. base is the counter right after "mine" was written.
TEST_F(ClipboardTest, TemporaryWritesFollowTheCounterAndTheReleaseRestoresOnlyWhatIsOwned) {
    struct Case {
        const char* name;
        std::function<void(ClipboardTest&)> arrange;
        // True when the arrangement must come before begin(), so the snapshot itself already sees
        // it.
        bool before_snapshot;
        // The error for a counter at `base` when the snapshot was taken (empty: written).
        std::function<std::string(std::int64_t)> error;
        // The first item's text after the release, or nullopt when there is none.
        std::optional<std::string> first_after_release;
    };
    const std::vector<Case> cases{
        {"clear +1, write +0", [](ClipboardTest&) {}, false, [](std::int64_t) { return std::string(); }, "mine"},
        {"another writer before the ownership check",
         [](ClipboardTest& t) { t.pb().write_as_other_app({plain_text_item("newer")}); }, false,
         [](std::int64_t b) {
             // The other write moved the counter from b to b+1 before any clear. set_text
             // therefore fails with the pasteboard untouched, and the release has nothing to
             // restore.
             return fmt::format("Clipboard changed before setting temporary text (expected {}, current {})", b, b + 1);
         },
         "newer"},
        // The clear wiped the other writer's contents already; the user's come back.
        {"another writer just before the clear", [](ClipboardTest& t) { t.other_writer_before("pasteboard.prepare"); },
         false,
         [](std::int64_t b) {
             // The other write lands first (b+1), so the clear yields b+2 where b+1 was expected.
             return fmt::format(
                 "Clipboard changed concurrently during setting temporary text (expected clear count {}, got {})", b + 1,
                 b + 2);
         },
         "mine"},
        {"another writer between clear and write",
         [](ClipboardTest& t) { t.other_writer_before("pasteboard.write"); }, false,
         [](std::int64_t b) {
             // Here the clear matched b+1 and the other write then raised the counter to b+2. The
             // release finds contents it did not write and leaves "newer".
             return fmt::format("Clipboard changed concurrently during setting temporary text write (expected final "
                                "count {}, got {})",
                                b + 1, b + 2);
         },
         "newer"},
        {"a write refused", [](ClipboardTest& t) { t.faults().fail("pasteboard.write", "", "refused", 1); }, false,
         [](std::int64_t) { return std::string("NSPasteboard writeObjects returned false while setting temporary text"); },
         "mine"},
        {"a clear count at the largest counter", [](ClipboardTest& t) { t.pb().set_reported_change_count(std::numeric_limits<std::int64_t>::max()); },
         true,
         [](std::int64_t b) {
             // The reported counter is pinned at the int64 maximum before the snapshot. The
             // expected clear count is named as that maximum while the count read back is b+1, and
             // no item text is left after the release.
             return fmt::format("Clipboard changed concurrently during setting temporary text (expected clear count "
                                "9223372036854775807, got {})",
                                b + 1);
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t base = start_from_mine();
        // Early arrangements run before the lock and snapshot; the rest run between begin() and
        // set_text.
        if (c.before_snapshot) c.arrange(*this);
        {
            auto tx = begin();
            if (!c.before_snapshot) c.arrange(*this);
            auto written = tx.set_text("temporary");
            const std::string expected = c.error(base);
            // An empty expected message marks a case where set_text must succeed.
            if (expected.empty()) {
                EXPECT_TRUE(written);
                EXPECT_EQ(first_text(), "temporary");
            } else {
                ASSERT_FALSE(written);
                EXPECT_EQ(written.error().message(), expected);
            }
        }  // released without a paste
        // Unpins the counter the largest-counter case left in place, so the result is read from
        // the real counter.
        pb().set_reported_change_count(std::nullopt);
        EXPECT_EQ(first_text(), c.first_after_release);
    }
}

// Nothing was cleared yet, so destroying the transaction neither restores nor logs a drop-guard
// message, and the other application's write stays.
TEST_F(ClipboardTest, AReleaseBeforeAnyClearLeavesThePasteboardAlone) {
    pb().write_as_other_app({plain_text_item("mine")});
    {
        auto tx = begin();
        pb().write_as_other_app({plain_text_item("newer")});
    }
    EXPECT_EQ(first_text(), "newer");
    EXPECT_EQ(calls("pasteboard.prepare"), 0u);
    EXPECT_FALSE(logs.sink().contains("Clipboard drop guard"));
}

// The stability value is passed in directly, so every finish outcome is reached without waiting.
// The write count taken before finish proves that a skipped restore writes nothing.
TEST_F(ClipboardTest, ClosingAfterAPasteKeepsNewerContents) {
    struct Case {
        const char* name;
        ClipboardStabilityMac stability;
        bool other_writer;  // after the temporary write
        ClipboardRestoreOutcomeMac outcome;
        std::string first;
        std::string log;
    };
    const std::vector<Case> cases{
        {"stable", ClipboardStabilityMac::Stable, false, ClipboardRestoreOutcomeMac::Restored, "mine", ""},
        {"stable but overtaken at the restore", ClipboardStabilityMac::Stable, true,
         ClipboardRestoreOutcomeMac::SkippedChanged, "newer", "Clipboard restore skipped: expected changeCount"},
        {"changed", ClipboardStabilityMac::Changed, true, ClipboardRestoreOutcomeMac::SkippedChanged, "newer",
         "Clipboard restore skipped: clipboard changed after paste; preserving newer external content"},
        {"unverifiable", ClipboardStabilityMac::Unverifiable, false, ClipboardRestoreOutcomeMac::SkippedUnverifiable,
         "temporary", "Clipboard restore skipped: clipboard ownership became unverifiable after paste"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_from_mine();
        auto tx = begin();
        ASSERT_TRUE(tx.set_text("temporary"));
        // The write after the temporary text leaves the counter away from what the transaction
        // expects. Even with Stable, the restore attempt notices this and skips.
        if (c.other_writer) pb().write_as_other_app({plain_text_item("newer")});
        const std::size_t writes = calls("pasteboard.write");
        EXPECT_EQ(finish_paste_clipboard_transaction(std::move(tx), c.stability), c.outcome);
        EXPECT_EQ(first_text(), c.first);
        if (c.outcome != ClipboardRestoreOutcomeMac::Restored) {
            EXPECT_EQ(calls("pasteboard.write"), writes);
        }
        if (!c.log.empty()) {
            EXPECT_TRUE(logs.sink().contains(c.log));
        }
    }
}

// With one refusal, the first attempt fails and the second restores. With two, both fail, the
// error is returned and the transaction stays unresolved. Its destructor then tries again after
// the fault is used up, and "mine" comes back.
TEST_F(ClipboardTest, ARestoreIsTriedTwiceThenReported) {
    for (const int refusals : {1, 2}) {
        SCOPED_TRACE(refusals);
        start_from_mine();
        {
            auto tx = begin();
            ASSERT_TRUE(tx.set_text("temporary"));
            faults().fail("pasteboard.write", "", "refused", refusals);
            auto restored = tx.restore_if_owned();
            EXPECT_TRUE(logs.sink().contains("Clipboard restore attempt 1/2 failed: NSPasteboard writeObjects returned "
                                             "false while restoring all clipboard items"));
            if (refusals == 1) {
                EXPECT_EQ(restored, ClipboardRestoreOutcomeMac::Restored);
                // Once resolved, any further restore reports NotModified.
                EXPECT_EQ(tx.restore_if_owned(), ClipboardRestoreOutcomeMac::NotModified) << "resolved";
            } else {
                ASSERT_FALSE(restored);
                EXPECT_EQ(restored.error().message(),
                          "NSPasteboard writeObjects returned false while restoring all clipboard items");
                EXPECT_TRUE(logs.sink().contains("Clipboard restore attempt 2/2 failed"));
                EXPECT_FALSE(tx.resolved()) << "still owned: the release tries once more";
            }
        }
        EXPECT_EQ(first_text(), "mine");
    }
    // Logged by the release in the two-refusal round.
    EXPECT_TRUE(logs.sink().contains("Clipboard restored by transaction drop guard"));
}

// Durations are compared exactly. After the first sleep, counter reads fall every 20 ms, and a
// stable wait ends at the first read at or past the maximum.
TEST_F(ClipboardTest, TheStabilityWindowSleepsOnceThenPolls) {
    struct Case {
        const char* name;
        std::uint64_t minimum_ms;
        std::uint64_t maximum_ms;
        std::int64_t expected;             // -1: the current counter
        std::optional<int> writer_at_read;  // another writer before this counter read (1 = the first)
        bool read_fails = false;
        ClipboardStabilityMac stability;
        time::Duration slept;
    };
    // Stable: reads at 130, 150, … 490, 510, the first at or past 500. Minimum above maximum: the
    // sleep is capped at 500, which ends the wait. Changed: reads at 50, 70, 90, and the third
    // sees the write. A failed read and a negative expectation both end Unverifiable after the 50
    // ms sleep alone.
    const std::vector<Case> cases{
        {"stable to the maximum", 130, 500, -1, std::nullopt, false, ClipboardStabilityMac::Stable, 510ms},
        {"a minimum above the maximum", 600, 500, -1, std::nullopt, false, ClipboardStabilityMac::Stable, 500ms},
        {"changed at the third read", 50, 500, -1, 3, false, ClipboardStabilityMac::Changed, 90ms},
        {"read failure", 50, 500, -1, std::nullopt, true, ClipboardStabilityMac::Unverifiable, 50ms},
        {"negative expectation", 50, 500, -5, std::nullopt, false, ClipboardStabilityMac::Unverifiable, 50ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t base = start_from_mine();
        if (c.read_fails) faults().fail("pasteboard.change_count", "", "gone");
        if (c.writer_at_read) {
            auto reads = std::make_shared<int>(0);
            // Counts the counter reads, so the other write lands just before the chosen read.
            faults().before("pasteboard.change_count", "", [this, reads, at = *c.writer_at_read] {
                if (++*reads == at) pb().write_as_other_app({plain_text_item("newer")});
            });
        }
        const time::Instant started = clock.now();
        // -1 selects the base counter, which the pasteboard keeps unless a writer is staged.
        EXPECT_EQ(wait_clipboard_stability_macos(c.expected == -1 ? base : c.expected, c.minimum_ms, c.maximum_ms, clock),
                  c.stability);
        EXPECT_EQ(clock.now() - started, c.slept);
    }
    EXPECT_TRUE(logs.sink().contains("📋 wait_paste_restore_window: clipboard ownership is unverifiable"));
}

// The second thread blocks in lock_clipboard_transaction. The 20 ms real sleep gives it time to
// try, and the checks show the lock held across set_text and the stability wait.
TEST_F(ClipboardTest, ASecondTransactionWaitsForTheFirst) {
    std::atomic<bool> second_locked{false};
    auto first = begin();
    std::thread second([&] {
        auto guard = lock_clipboard_transaction();
        second_locked = guard.has_value();
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(second_locked) << "held through the first one's whole life";
    ASSERT_TRUE(first.set_text("temporary"));
    (void)wait_clipboard_stability_macos(first.expected_change_count(), 50, 100, clock);
    EXPECT_FALSE(second_locked);
    // Finishing consumes the transaction and frees the lock, letting the second thread acquire it
    // and end before the join.
    EXPECT_EQ(finish_paste_clipboard_transaction(std::move(first), ClipboardStabilityMac::Stable),
              ClipboardRestoreOutcomeMac::Restored);
    second.join();
    EXPECT_TRUE(second_locked);
}

// Poisoning lasts for the rest of the process, hence the child process from EXPECT_EXIT. Exit code
// 0 only when locking fails with exactly the poison message.
TEST(ClipboardLock, APoisonedLockRefusesEveryTransaction) {
    // In a child process: the lock stays poisoned for the rest of the process.
    EXPECT_EXIT(
        {
            sync::testing::poison(CLIPBOARD_TRANSACTION_LOCK);
            auto guard = lock_clipboard_transaction();
            std::exit(!guard && guard.error().message() == "Clipboard transaction lock is poisoned" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vk::text_injection::macos::testing
