#include "base/log/log.hpp"
#include "storage/history.hpp"
#include "storage/test_support.hpp"

#include <gtest/gtest.h>

namespace vk::storage {
namespace {

using testing::ScopedTimeZone;
using testing::TestHistory;
using testing::unix_ms;

TEST(HistoryWrites, WordCountsAreNonWhiteSpaceCharacters) {
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"hello world", 10}, {"a\tb\nc", 3}, {"Hello, world", 11}, {"你好 世界", 4},
        {" hi ", 2},         {"\u3000x\u00a0y\u2029", 2},          {"\x1c\x1f", 2}, {"👍🏽", 2},
    };
    for (const auto& [text, count] : cases) EXPECT_EQ(history_word_count(text), count) << text;
}

TEST(HistoryWrites, RetentionCutoffIsTheFirstOfTheSixthUtcMonthBack) {
    EXPECT_EQ(retention_cutoff_ms(unix_ms(2026, 12, 13, 21, 30)), 1'782'864'000'000);
    EXPECT_EQ(retention_cutoff_ms(unix_ms(2026, 3, 31)), unix_ms(2025, 10, 1));
    EXPECT_EQ(retention_cutoff_ms(unix_ms(2026, 8, 31, 10)), unix_ms(2026, 3, 1));
    EXPECT_EQ(retention_cutoff_ms(unix_ms(1970, 5, 31)).error().text(), INTEGER_CONVERSION_ERROR);
}

TEST(HistoryWrites, AddPrunesOutsideTheWindowKeepsTotalsAndCountsTheLocalDay) {
    ScopedTimeZone tz("<+08>-8");
    TestHistory h;
    h.insert_entry("old", unix_ms(2026, 6, 30, 23));  // already July 1st locally
    const auto kept = h.insert_entry("kept", unix_ms(2026, 7, 1));
    h.exec("INSERT INTO daily_stats VALUES ('2026-07-01', 2, 2, 0)");
    h.set_now(unix_ms(2026, 12, 13, 21, 30));

    log::ScopedCapture logs(log::Level::info);
    auto r = add_history_entry_internal(h.env, " hi ", 1500);
    ASSERT_TRUE(r) << r.error().chain_text();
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
    EXPECT_EQ(*again, (HistoryMutationResult{kept + 2, 3, false, 1}));
    EXPECT_EQ(h.daily().front(), (DailyStats{"2026-12-14", 2, 5, 1510}));
    EXPECT_EQ(get_last_history_entry_text(h.env).value(), std::optional<std::string>("abc"));
}

TEST(HistoryWrites, RefusedAddsChangeNothing) {
    TestHistory h;
    const auto old = h.insert_entry("old", unix_ms(2020, 1, 1));
    h.set_now(unix_ms(2026, 12, 13));
    auto blank = add_history_entry_internal(h.env, " \t\u3000", 0);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().text(), "history entry text is empty");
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
    h.exec("CREATE TRIGGER refuse BEFORE INSERT ON daily_stats BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END;");
    h.set_now(unix_ms(2026, 12, 13));
    auto r = add_history_entry_internal(h.env, "new", 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "refused by trigger");
    EXPECT_EQ(h.text_of("SELECT group_concat(text) FROM history_entries"), "old");

    h.exec("DROP TRIGGER refuse; CREATE TRIGGER refuse BEFORE DELETE ON daily_stats "
           "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END;");
    h.exec("INSERT INTO daily_stats VALUES ('2020-01-01', 1, 1, 0)");
    EXPECT_FALSE(clear_history_internal(h.env));
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM history_entries"), 1);
    EXPECT_TRUE(HISTORY_LOCK.try_lock());
}

TEST(HistoryWrites, DeleteTakesTheDayDownWithoutGoingBelowZero) {
    TestHistory h;
    h.set_now(unix_ms(2026, 12, 13, 9));
    auto a = *add_history_entry_internal(h.env, "alpha", 100);
    auto b = *add_history_entry_internal(h.env, "be", 50);
    h.exec("UPDATE daily_stats SET total_words = 1, total_duration_ms = 10");  // smaller than the entry's

    auto missing = delete_history_entry_internal(h.env, 99);
    EXPECT_EQ(missing, (HistoryMutationResult{99, 2, false, 0}));
    auto first = delete_history_entry_internal(h.env, *a.id);
    EXPECT_EQ(first, (HistoryMutationResult{a.id, 1, false, 1}));
    EXPECT_EQ(h.daily(), (std::vector<DailyStats>{{"2026-12-13", 1, 0, 0}}));
    EXPECT_EQ(delete_history_entry_internal(h.env, *b.id), (HistoryMutationResult{b.id, 0, false, 1}));
    EXPECT_TRUE(h.daily().empty());
    auto huge = delete_history_entry_internal(h.env, 9'223'372'036'854'775'808ULL);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().text(), "history id is too large");
}

TEST(HistoryWrites, ClearRemovesEntriesAndTotalsButKeepsTheMarkers) {
    TestHistory h;
    EXPECT_EQ(clear_history_internal(h.env), (HistoryMutationResult{std::nullopt, 0, true, 0}));
    h.set_now(unix_ms(2026, 12, 13));
    (void)add_history_entry_internal(h.env, "a", 0);
    (void)add_history_entry_internal(h.env, "b", 0);
    h.exec("INSERT INTO metadata VALUES ('legacy_history_json_v1', 'complete')");
    EXPECT_EQ(clear_history_internal(h.env), (HistoryMutationResult{std::nullopt, 0, true, 2}));
    EXPECT_TRUE(h.daily().empty());
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM metadata"), 2);
}

TEST(HistoryWrites, EventsAndResultsHaveTheirExactJson) {
    const HistoryMutationResult added{7, 3, true, 1};
    EXPECT_EQ(json::write(added), R"({"id":7,"total_count":3,"invalidated":true,"affected_count":1})");
    EXPECT_EQ(json::write(HistoryChangeEvent::added(added)),
              R"({"kind":"added","id":7,"total_count":3,"invalidated":true})");
    const HistoryMutationResult cleared{std::nullopt, 0, true, 0};
    EXPECT_EQ(json::write(HistoryChangeEvent::cleared(cleared)), R"({"kind":"cleared","total_count":0,"invalidated":true})");
}

}  // namespace
}  // namespace vk::storage
