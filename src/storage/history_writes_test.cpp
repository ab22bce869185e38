/*
 * Tests the history write paths against a test database whose clock and local time zone the tests
 * control. The simple cases call the add, delete and clear functions directly and check the
 * returned HistoryMutationResult, the stored rows, the daily totals and the log lines. The lock
 * tests run add_history_entry_retrying on another thread while a second connection holds an
 * exclusive transaction. The main thread then drives the retry pauses by advancing the manual
 * clock. The write-log tests check that each failure cause gets one warning, and that no entry
 * text ever reaches the log.
 */
#include "base/log/log.hpp"
#include "storage/history.hpp"
#include "storage/test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

namespace vk::storage {
namespace {

using time::testing::ScopedProcessTimeZone;
using testing::TestHistory;
using testing::unix_ms;
using namespace std::chrono_literals;

// Waits (real time, with a deadline) until a thread sleeps on the manual
// clock, then moves it to that sleeper's deadline.
bool wake_sleeper(time::ManualClock& clock, std::chrono::milliseconds pause) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        // Only a sleeper whose deadline is exactly one pause ahead is woken, so a try that is
        // still running or a sleep of another length is left alone; advancing by the pause lands
        // the clock on that deadline.
        if (clock.next_deadline() == clock.now() + pause) {
            clock.advance(pause);
            return true;
        }
        // Polls in real time every millisecond; after 20 seconds it gives up and returns false, so
        // a stuck add fails the test instead of hanging it.
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Only warn-level lines count, and the fragment may sit anywhere in the text, so a count of 1
// means exactly one warning with that cause.
std::size_t warnings_with(const log::CaptureSink& sink, std::string_view fragment) {
    std::size_t n = 0;
    for (const auto& line : sink.lines())
        if (line.level == log::Level::warn && line.text.find(fragment) != std::string::npos) ++n;
    return n;
}

// Each expected count is the number of characters that are not whitespace: "hello world" has 11
// characters, one of them a space, giving 10; punctuation counts, and the two-code-point emoji
// counts 2, so counting is per code point rather than per visible glyph.
TEST(HistoryWrites, WordCountsAreNonWhiteSpaceCharacters) {
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"hello world", 10}, {"a\tb\nc", 3}, {"Hello, world", 11}, {"你好 世界", 4},
        {" hi ", 2},         {"\u3000x\u00a0y\u2029", 2},          {"\x1c\x1f", 2}, {"👍🏽", 2},
    };
    for (const auto& [text, count] : cases) EXPECT_EQ(history_word_count(text), count) << text;
}

TEST(HistoryWrites, RetentionCutoffIsTheFirstOfTheSixthUtcMonthBack) {
    // The cutoff is UTC midnight on the first of the month five calendar months before the current
    // one: 2026-12-13 21:30 gives 2026-07-01, which is 1'782'864'000'000 ms; the day and time play
    // no part, as 31 March gives 1 October of the year before.
    EXPECT_EQ(retention_cutoff_ms(unix_ms(2026, 12, 13, 21, 30)), 1'782'864'000'000);
    EXPECT_EQ(retention_cutoff_ms(unix_ms(2026, 3, 31)), unix_ms(2025, 10, 1));
    EXPECT_EQ(retention_cutoff_ms(unix_ms(2026, 8, 31, 10)), unix_ms(2026, 3, 1));
    // From May 1970 the cutoff would fall in December 1969, before the epoch, so the value cannot
    // be converted and the conversion error comes back instead of a time.
    EXPECT_EQ(retention_cutoff_ms(unix_ms(1970, 5, 31)).error().text(), INTEGER_CONVERSION_ERROR);
}

TEST(HistoryWrites, AddPrunesOutsideTheWindowKeepsTotalsAndCountsTheLocalDay) {
    // The zone is eight hours ahead of UTC. "old" at 23:00 UTC on 30 June is 1 July locally but
    // still before the UTC cutoff, so it is pruned. "kept" sits exactly on the cutoff and
    // survives, so the cutoff itself lies inside the window.
    ScopedProcessTimeZone tz("<+08>-8");
    TestHistory h;
    h.insert_entry("old", unix_ms(2026, 6, 30, 23));  // already July 1st locally
    const auto kept = h.insert_entry("kept", unix_ms(2026, 7, 1));
    // A daily row for the pruned day, which pruning leaves as it is.
    h.exec("INSERT INTO daily_stats VALUES ('2026-07-01', 2, 2, 0)");
    h.set_now(unix_ms(2026, 12, 13, 21, 30));

    log::ScopedCapture logs(log::Level::info);
    // 21:30 UTC on 13 December is 05:30 on the 14th in this zone, so the new entry's totals go to
    // "2026-12-14"; " hi " counts 2 words.
    auto r = add_history_entry_internal(h.env, " hi ", 1500);
    ASSERT_TRUE(r) << r.error().chain_text();
    // The fields read id, total_count, invalidated, affected_count: the total is 2 ("kept" plus
    // the new entry), and invalidated is true on this add, the one that pruned.
    EXPECT_EQ(*r, (HistoryMutationResult{kept + 1, 2, true, 1}));
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM history_entries WHERE text = 'old'"), 0);
    EXPECT_EQ(h.text_of("SELECT text FROM history_entries WHERE id = " + std::to_string(kept + 1)), " hi ");
    EXPECT_EQ(h.daily(), (std::vector<DailyStats>{{"2026-12-14", 1, 2, 1500}, {"2026-07-01", 2, 2, 0}}));
    EXPECT_TRUE(logs.sink().contains("History retention pruned 1 entries outside the 6-month window"));
    EXPECT_TRUE(logs.sink().contains(fmt::format("History entry saved: id=Some({}), total_count=2, invalidated=true",
                                                 kept + 1)));

    // The same day again adds to its totals; the same millisecond gets the newer id.
    auto again = add_history_entry_internal(h.env, "abc", 10);
    ASSERT_TRUE(again);
    // Nothing is pruned this time and invalidated is false; the day's row grows to 2 entries, 2+3
    // = 5 words and 1500+10 = 1510 ms.
    EXPECT_EQ(*again, (HistoryMutationResult{kept + 2, 3, false, 1}));
    EXPECT_EQ(h.daily().front(), (DailyStats{"2026-12-14", 2, 5, 1510}));
    // Both entries share one created_at, and the last text is the one with the higher id.
    EXPECT_EQ(get_last_history_entry_text(h.env).value(), std::optional<std::string>("abc"));
}

TEST(HistoryWrites, RefusedAddsChangeNothing) {
    TestHistory h;
    const auto old = h.insert_entry("old", unix_ms(2020, 1, 1));
    h.set_now(unix_ms(2026, 12, 13));
    // Text made only of whitespace has zero words and is refused; the 2020 entry, though outside
    // the window, is still there afterwards, so the refusal comes before any pruning.
    auto blank = add_history_entry_internal(h.env, " \t\u3000", 0);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().text(), "history entry text is empty");
    // 2^63 is one above SQLITE_INTEGER_MAX, the smallest duration that fails the conversion.
    auto huge = add_history_entry_internal(h.env, "x", 9'223'372'036'854'775'808ULL);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().text(), INTEGER_CONVERSION_ERROR);
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM history_entries WHERE id = " + std::to_string(old)), 1);
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM history_entries"), 1);
    EXPECT_TRUE(h.daily().empty());
}

TEST(HistoryWrites, AStatementFailingInsideTheWriteRollsAllBackAndFreesTheLock) {
    TestHistory h;
    h.insert_entry("old", unix_ms(2020, 1, 1));
    // The trigger fails any daily_stats insert made during the add; afterwards only "old" remains,
    // so neither the new entry nor the pruning of the 2020 entry was kept.
    h.exec("CREATE TRIGGER refuse BEFORE INSERT ON daily_stats BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END;");
    h.set_now(unix_ms(2026, 12, 13));
    auto r = add_history_entry_internal(h.env, "new", 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "refused by trigger");
    EXPECT_EQ(h.text_of("SELECT group_concat(text) FROM history_entries"), "old");

    h.exec("DROP TRIGGER refuse; CREATE TRIGGER refuse BEFORE DELETE ON daily_stats "
           "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END;");
    // A daily row gives the clear something to delete, so the delete trigger fires.
    h.exec("INSERT INTO daily_stats VALUES ('2020-01-01', 1, 1, 0)");
    EXPECT_FALSE(clear_history_internal(h.env));
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM history_entries"), 1);
    // try_lock can succeed only if the failed add and the failed clear both released HISTORY_LOCK
    // on their error paths.
    EXPECT_TRUE(HISTORY_LOCK.try_lock());
}

TEST(HistoryWrites, DeleteTakesTheDayDownWithoutGoingBelowZero) {
    TestHistory h;
    h.set_now(unix_ms(2026, 12, 13, 9));
    // "alpha" is 5 words and 100 ms, "be" is 2 words and 50 ms, both on 2026-12-13.
    auto a = *add_history_entry_internal(h.env, "alpha", 100);
    auto b = *add_history_entry_internal(h.env, "be", 50);
    h.exec("UPDATE daily_stats SET total_words = 1, total_duration_ms = 10");  // smaller than the entry's

    auto missing = delete_history_entry_internal(h.env, 99);
    // A missing id changes nothing: affected_count is 0, the total stays 2, and the requested id
    // is echoed back.
    EXPECT_EQ(missing, (HistoryMutationResult{99, 2, false, 0}));
    auto first = delete_history_entry_internal(h.env, *a.id);
    // Taking 5 words and 100 ms from totals of 1 and 10 stops at 0 instead of going negative;
    // entry_count drops from 2 to 1.
    EXPECT_EQ(first, (HistoryMutationResult{a.id, 1, false, 1}));
    EXPECT_EQ(h.daily(), (std::vector<DailyStats>{{"2026-12-13", 1, 0, 0}}));
    // When a day's entry_count reaches 0 its row is removed, not kept with zeros.
    EXPECT_EQ(delete_history_entry_internal(h.env, *b.id), (HistoryMutationResult{b.id, 0, false, 1}));
    EXPECT_TRUE(h.daily().empty());
    auto huge = delete_history_entry_internal(h.env, 9'223'372'036'854'775'808ULL);
    ASSERT_FALSE(huge);
    // Delete checks the id against the SQLite range and has its own error text, not
    // INTEGER_CONVERSION_ERROR.
    EXPECT_EQ(huge.error().text(), "history id is too large");
}

TEST(HistoryWrites, ClearRemovesEntriesAndTotalsButKeepsTheMarkers) {
    TestHistory h;
    // Clearing an empty history still reports invalidated, with no id and an affected_count of 0.
    EXPECT_EQ(clear_history_internal(h.env), (HistoryMutationResult{std::nullopt, 0, true, 0}));
    h.set_now(unix_ms(2026, 12, 13));
    (void)add_history_entry_internal(h.env, "a", 0);
    (void)add_history_entry_internal(h.env, "b", 0);
    h.exec("INSERT INTO metadata VALUES ('legacy_history_json_v1', 'complete')");
    // affected_count is the two removed entries; the metadata rows, including the marker just
    // inserted, stay in place.
    EXPECT_EQ(clear_history_internal(h.env), (HistoryMutationResult{std::nullopt, 0, true, 2}));
    EXPECT_TRUE(h.daily().empty());
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM metadata"), 2);
}

TEST(HistoryWrites, EventsAndResultsHaveTheirExactJson) {
    const HistoryMutationResult added{7, 3, true, 1};
    // A HistoryMutationResult writes all four fields, in this order.
    EXPECT_EQ(json::write(added), R"({"id":7,"total_count":3,"invalidated":true,"affected_count":1})");
    // An event starts with its kind and leaves out affected_count.
    EXPECT_EQ(json::write(HistoryChangeEvent::added(added)),
              R"({"kind":"added","id":7,"total_count":3,"invalidated":true})");
    const HistoryMutationResult cleared{std::nullopt, 0, true, 0};
    // With no id, the "id" key is left out rather than written as null.
    EXPECT_EQ(json::write(HistoryChangeEvent::cleared(cleared)), R"({"kind":"cleared","total_count":0,"invalidated":true})");
}

// Waits (real time, with a deadline) until the add sleeps between two tries.
bool wait_for_pause(time::ManualClock& clock) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    // Unlike wake_sleeper this only waits and never advances the clock, so the caller can change
    // state while the add is asleep.
    while (clock.next_deadline() != clock.now() + HISTORY_ADD_RETRY_PAUSE) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A final's entry that meets another program's lock waits for it, try after
// try, and is kept once the lock goes, however many busy time-outs that took
// within its bound; the pauses between tries run on the clock.
TEST(HistoryWrites, AnAddedEntryOutlastsALongLock) {
    TestHistory h(20ms);
    HistoryWriteLog write_log;
    // With a write log attached, failures are reported as "history_write.v1" warnings; this test
    // expects none.
    h.env.write_log = &write_log;
    h.set_now(unix_ms(2026, 12, 13, 12));
    log::ScopedCapture capture(log::Level::trace);
    auto other = h.connect();
    ASSERT_TRUE(other.execute_batch("BEGIN EXCLUSIVE"));
    auto add = std::async(std::launch::async, [&] { return add_history_entry_retrying(h.env, "kept", 0); });
    // A minute of tries on the clock, each waiting out SQLite's busy time-out.
    for (int pause = 0; pause < 60; ++pause) ASSERT_TRUE(wake_sleeper(h.clock(), HISTORY_ADD_RETRY_PAUSE)) << pause;
    // The lock is released only while the add sleeps between tries, so the release cannot race a
    // running try, and the next wake starts the try that succeeds.
    ASSERT_TRUE(wait_for_pause(h.clock()));
    ASSERT_TRUE(other.execute_batch("ROLLBACK"));
    ASSERT_TRUE(wake_sleeper(h.clock(), HISTORY_ADD_RETRY_PAUSE));
    auto stored = add.get();
    ASSERT_TRUE(stored) << stored.error().chain_text();
    EXPECT_EQ(h.text_of("SELECT group_concat(text) FROM history_entries"), "kept");
    EXPECT_EQ(warnings_with(capture.sink(), "history_write.v1"), 0u) << "nothing was lost";
}

// Locked past the bound, the entry is given up; the failure is logged once per
// cause until a write succeeds, with SQLite's text. Other causes are not tried
// again.
TEST(HistoryWrites, ALockPastTheBoundLosesTheEntryAndIsLoggedOncePerCause) {
    TestHistory h(20ms);
    HistoryWriteLog write_log;
    h.env.write_log = &write_log;
    // The add gives up once its retry bound runs out; the test wakes exactly `pauses` sleeps and
    // then expects the failure to be returned.
    h.env.add_retry_for = 10s;
    const int pauses = 10;
    h.set_now(unix_ms(2026, 12, 13, 12));
    log::ScopedCapture capture(log::Level::trace);
    auto other = h.connect();
    // The warning carries SQLite's message and never the entry text.
    const std::string cause = "history_write.v1 operation=add result=failed error=database is locked";

    ASSERT_TRUE(other.execute_batch("BEGIN EXCLUSIVE"));
    // Both rounds meet the same held lock; the second failure has the same cause, so it must not
    // add a second warning.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto add = std::async(std::launch::async, [&] { return add_history_entry_retrying(h.env, "lost", 0); });
        for (int pause = 0; pause < pauses; ++pause)
            ASSERT_TRUE(wake_sleeper(h.clock(), HISTORY_ADD_RETRY_PAUSE)) << "pause " << pause;
        auto failed = add.get();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().text(), "database is locked");
        EXPECT_EQ(warnings_with(capture.sink(), cause), 1u) << "the same cause is logged once";
        // An empty next_deadline shows that the add returned without scheduling another sleep.
        EXPECT_FALSE(h.clock().next_deadline()) << "no try after the last";
    }
    ASSERT_TRUE(other.execute_batch("ROLLBACK"));
    // This success resets the write log's once-per-cause memory, as the next block checks.
    ASSERT_TRUE(add_history_entry_retrying(h.env, "kept", 0));

    // After a success the same cause is news again.
    ASSERT_TRUE(other.execute_batch("BEGIN EXCLUSIVE"));
    auto again = std::async(std::launch::async, [&] { return add_history_entry_retrying(h.env, "lost", 0); });
    for (int pause = 0; pause < pauses; ++pause) ASSERT_TRUE(wake_sleeper(h.clock(), HISTORY_ADD_RETRY_PAUSE));
    EXPECT_FALSE(again.get());
    EXPECT_EQ(warnings_with(capture.sink(), cause), 2u);
    ASSERT_TRUE(other.execute_batch("ROLLBACK"));
    EXPECT_EQ(h.text_of("SELECT group_concat(text) FROM history_entries"), "kept");

    // Recreating daily_stats with CHECK (0) makes every insert into it fail with a constraint
    // error, a cause other than a lock.
    h.exec("DROP TABLE daily_stats; CREATE TABLE daily_stats (date TEXT PRIMARY KEY CHECK (0), entry_count INTEGER, "
           "total_words INTEGER, total_duration_ms INTEGER)");
    // This call returns without any clock wake, which shows a constraint failure is not retried.
    auto refused = add_history_entry_retrying(h.env, "constraint", 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(warnings_with(capture.sink(), "history_write.v1 operation=add result=failed error=CHECK constraint failed"),
              1u);
    // No log line may hold an entry text: "lost" could only come from an entry, and "constraint"
    // followed by a quote separates the entry text from SQLite's "CHECK constraint failed".
    for (const auto& line : capture.sink().lines()) {
        EXPECT_EQ(line.text.find("lost"), std::string::npos) << "never the transcript: " << line.text;
        EXPECT_EQ(line.text.find("constraint\""), std::string::npos) << line.text;
    }
}

// A corrupt page of the file is no lock: it is not tried again, and it is
// logged with SQLite's text.
TEST(HistoryWrites, ACorruptPageIsLoggedAtOnce) {
    TestHistory h;
    HistoryWriteLog write_log;
    h.env.write_log = &write_log;
    h.set_now(unix_ms(2026, 12, 13, 12));
    // Two hundred 100-byte entries spread the table over several pages, so the overwritten pages
    // hold live data.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(add_history_entry_internal(h.env, std::string(100, 'a'), 0));
    {
        // Every page after the schema's gets garbage in place of its b-tree header.
        std::fstream file(h.env.database_path(), std::ios::in | std::ios::out | std::ios::binary);
        // Offsets are multiples of 4096, the page size this layout assumes; the pages at offsets
        // 4096 through 7*4096 each get 64 bytes of garbage.
        const std::string garbage(64, '\x7f');
        for (std::streamoff page = 1; page < 8; ++page) {
            file.seekp(page * 4096);
            file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
        }
    }
    log::ScopedCapture capture(log::Level::trace);
    auto added = add_history_entry_retrying(h.env, "more", 0);
    ASSERT_FALSE(added);
    EXPECT_FALSE(h.clock().next_deadline()) << "not tried again";
    EXPECT_EQ(warnings_with(capture.sink(), "history_write.v1 operation=add result=failed error="), 1u);
    EXPECT_TRUE(capture.sink().contains("malformed")) << added.error().chain_text();
}

// Deletes and clears that fail are logged the same way; their callers keep
// answering with the error.
TEST(HistoryWrites, FailedDeletesAndClearsAreLogged) {
    TestHistory h;
    HistoryWriteLog write_log;
    h.env.write_log = &write_log;
    log::ScopedCapture capture(log::Level::trace);
    auto other = h.connect();
    ASSERT_TRUE(other.execute_batch("BEGIN EXCLUSIVE"));
    // Two failed deletes with the same cause produce one warning; the clear is a different
    // operation and gets its own.
    EXPECT_FALSE(delete_history_entry_internal(h.env, 1));
    EXPECT_FALSE(clear_history_internal(h.env));
    EXPECT_FALSE(delete_history_entry_internal(h.env, 1));
    ASSERT_TRUE(other.execute_batch("ROLLBACK"));
    EXPECT_EQ(warnings_with(capture.sink(), "history_write.v1 operation=delete result=failed error=database is locked"), 1u);
    EXPECT_EQ(warnings_with(capture.sink(), "history_write.v1 operation=clear result=failed error=database is locked"), 1u);
    // This successful write comes between the failures; the too-large id is a different cause and
    // is logged once.
    EXPECT_TRUE(clear_history_internal(h.env));
    EXPECT_FALSE(delete_history_entry_internal(h.env, SQLITE_INTEGER_MAX + 1));
    EXPECT_EQ(warnings_with(capture.sink(), "operation=delete result=failed error=history id is too large"), 1u);
}

}  // namespace
}  // namespace vk::storage
