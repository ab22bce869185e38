/*
 * Exercises the history read functions against fresh TestHistory databases filled through SQL or
 * insert_entry. The tests cover keyset paging while rows are added between pages, page-size
 * clamping and the exact validation messages, activity bins in a fixed time zone, daily totals,
 * JSON export compared with golden files, and the newest entry's text. The page helper forwards to
 * get_history_page_internal with every optional left empty unless a test sets it.
 */
#include "storage/history.hpp"
#include "storage/test_support.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vk::storage {
namespace {

using time::testing::ScopedProcessTimeZone;
using testing::TestHistory;
using testing::unix_ms;

ContextResult<HistoryPage> page(TestHistory& h, std::optional<HistoryCursor> cursor = {},
                                std::optional<std::uint32_t> limit = {}, std::optional<std::uint64_t> start = {},
                                std::optional<std::uint64_t> end = {}) {
    return get_history_page_internal(h.env, cursor, limit, start, end);
}

TEST(HistoryReads, AKeysetWalkReturnsEveryEntryOnceAndNeverWhatWasAddedMeanwhile) {
    TestHistory h;
    // 40 entries share each created_at.
    h.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 119) "
           "INSERT INTO history_entries(text, created_at, duration_ms, word_count) "
           "SELECT 'e' || i, 1000 + (i / 40) * 10, 0, 1 FROM n");
    // Created_at is 1000, 1010 and 1020 for 40 entries each, so the first page of 50 holds all 40
    // at 1020 and 10 at 1010; its cursor lands inside a tie where only the id separates pages.
    std::set<std::uint64_t> seen;
    std::optional<HistoryCursor> cursor;
    int pages = 0;
    for (;;) {
        auto p = page(h, cursor, 50);
        ASSERT_TRUE(p) << p.error().chain_text();
        // The late row, added after the first page, is counted from the second page on because the
        // count ignores the cursor, yet it is never returned since its time is newer than any
        // cursor.
        EXPECT_EQ(p->total_count, pages == 0 ? 120u : 121u);
        for (const HistoryEntry& e : p->items) {
            EXPECT_TRUE(seen.insert(e.id).second) << e.id;
            EXPECT_NE(e.text, "late");
        }
        if (pages++ == 0) h.insert_entry("late", 5000);
        if (!p->has_more) {
            EXPECT_EQ(p->next_cursor, std::nullopt);
            break;
        }
        EXPECT_EQ(p->next_cursor, (HistoryCursor{p->items.back().created_at, p->items.back().id}));
        cursor = p->next_cursor;
    }
    EXPECT_EQ(seen.size(), 120u);
    // Pages of 50, 50 and 20.
    EXPECT_EQ(pages, 3);
}

TEST(HistoryReads, PageSizesRangesAndTheirChecks) {
    TestHistory h;
    // Entry i gets created_at 1000 + i, so the range [1000, 1020) holds 20 entries, the newest at
    // 1019.
    h.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 119) "
           "INSERT INTO history_entries(text, created_at, duration_ms, word_count) SELECT 'e', 1000 + i, 0, 1 FROM n");
    // The default size, a limit of 0 clamped up to 1, and 500 clamped down to the maximum of 100.
    EXPECT_EQ(page(h)->items.size(), 50u);
    EXPECT_EQ(page(h, {}, 0)->items.size(), 1u);
    EXPECT_EQ(page(h, {}, 500)->items.size(), 100u);
    // Exactly a page left: no more.
    auto exact = page(h, {}, 20, 1000, 1020);
    EXPECT_EQ(exact->total_count, 20u);
    EXPECT_FALSE(exact->has_more);
    EXPECT_EQ(exact->items.front().created_at, 1019u);
    auto ranged = page(h, HistoryCursor{1010, 11}, 5, 1000, 1020);  // id 11 was created at 1010
    // total_count still covers the whole range despite the cursor.
    EXPECT_EQ(ranged->total_count, 20u);
    EXPECT_EQ(ranged->items.front().created_at, 1009u);

    // BIG is 2^63, one more than the largest signed 64-bit integer, so it trips each size check.
    constexpr std::uint64_t BIG = 9'223'372'036'854'775'808ULL;
    struct Bad {
        std::optional<HistoryCursor> cursor;
        std::optional<std::uint64_t> start, end;
        const char* text;
    };
    // With start BIG and end BIG + 1, both ends are too large, but the start is checked first;
    // with start 5 and end BIG, the order check passes and the end check fires.
    const Bad cases[] = {
        {{}, 5, {}, "history range requires both start and end"},
        {{}, {}, 5, "history range requires both start and end"},
        {{}, 5, 5, "history range must have an exclusive end after its start"},
        {{}, BIG, BIG + 1, "history range start is too large"},
        {{}, 5, BIG, "history range end is too large"},
        {HistoryCursor{BIG, 1}, {}, {}, "history cursor created_at is too large"},
        {HistoryCursor{1, BIG}, {}, {}, "history cursor id is too large"},
    };
    for (const Bad& c : cases) {
        auto r = page(h, c.cursor, {}, c.start, c.end);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.text);
    }
}

TEST(HistoryReads, OneRangeEndFailsBeforeTheDatabaseIsTouched) {
    TestHistory h;
    EXPECT_FALSE(page(h, {}, {}, 5, {}));
    // The data folder was never made, which shows the check runs before the database is opened.
    EXPECT_FALSE(std::filesystem::exists(h.env.data_dir));
}

TEST(HistoryReads, ActivityBinsByLocalTimeOfDay) {
    // A zone eight hours east of UTC makes the local times independent of the machine running the
    // test.
    ScopedProcessTimeZone tz("<+08>-8");
    TestHistory h;
    const std::int64_t day = unix_ms(2026, 12, 12, 16);  // local midnight of Dec 13
    auto at = [&](int hh, int mm, int ss) { return day + ((hh * 60 + mm) * 60 + ss) * 1000LL; };
    // Entries at 13:59:59 and 23:59:00 local time; the one at midnight has a negative count and
    // adds nothing to any bin.
    h.insert_entry("a", at(13, 59, 59), 0, 3);
    h.insert_entry("b", at(23, 59, 0), 0, 4);
    h.insert_entry("c", at(0, 0, 0), 0, -7);  // negative words count as none
    const auto end = static_cast<std::uint64_t>(day + 86'400'000);
    auto act = [&](std::uint32_t bins, std::uint64_t s, std::uint64_t e) {
        auto r = get_history_activity_internal(h.env, s, e, bins);
        EXPECT_TRUE(r);
        return r ? r->words : std::vector<std::uint64_t>{};
    };
    std::vector<std::uint64_t> hourly(24, 0);
    hourly[13] = 3;
    hourly[23] = 4;
    EXPECT_EQ(act(24, day, end), hourly);
    // Seven bins are about 3.43 hours wide, so hour 13.98 falls in bin 4 and hour 23.98 in bin 6.
    EXPECT_EQ(act(7, day, end), (std::vector<std::uint64_t>{0, 0, 0, 0, 3, 0, 4}));
    // 0 bins is clamped to 1 and 200 to 96, and an inverted range still returns zeroed bins.
    EXPECT_EQ(act(0, day, end), (std::vector<std::uint64_t>{7}));
    EXPECT_EQ(act(200, day, end).size(), 96u);
    EXPECT_EQ(act(8, end, day), std::vector<std::uint64_t>(8, 0));
    // Ending the range at 23:00 leaves out the 23:59 entry.
    EXPECT_EQ(act(8, day, at(23, 0, 0)), (std::vector<std::uint64_t>{0, 0, 0, 0, 3, 0, 0, 0}));
    auto r = get_history_activity_internal(h.env, 1, 9'223'372'036'854'775'808ULL, 8);
    EXPECT_EQ(r.error().text(), "activity end timestamp is too large");
    r = get_history_activity_internal(h.env, 9'223'372'036'854'775'808ULL, UINT64_MAX, 8);
    EXPECT_EQ(r.error().text(), "activity start timestamp is too large");
    const auto whole = get_history_activity_internal(h.env, day, end, 8);
    // With 8 bins of 3 hours each, 13:59 goes to bin 4 and 23:59 to bin 7.
    EXPECT_EQ(json::write(*whole), R"({"words":[0,0,0,0,3,0,0,4],"start_hour":0.0,"end_hour":24.0})");
}

TEST(HistoryReads, DailyTotalsNewestDateFirstWithNegativesAsZero) {
    TestHistory h;
    EXPECT_TRUE(h.daily().empty());
    // Negative stored values come back as 0, and rows sort by their date text, newest first.
    h.exec("INSERT INTO daily_stats VALUES ('2026-01-02', 1, 2, 3), ('2026-11-30', -1, -2, 5), ('2025-12-31', 9, 9, 9)");
    EXPECT_EQ(h.daily(), (std::vector<DailyStats>{
                             {"2026-11-30", 0, 0, 5}, {"2026-01-02", 1, 2, 3}, {"2025-12-31", 9, 9, 9}}));
}

TEST(HistoryReads, ExportsMatchTheGoldenFiles) {
    TestHistory h;
    const std::filesystem::path golden(VK_STORAGE_TESTDATA_DIR);
    const auto out = h.root() / "exports" / "nested" / "history.json";  // the folders do not exist yet
    ASSERT_TRUE(export_history_internal(h.env, out));
    EXPECT_EQ(testing::read_bytes(out), testing::read_bytes(golden / "export_empty.json"));
    // The text mixes quotes, a backslash, a line feed, a control character and non-ASCII
    // characters, so the golden file checks JSON escaping byte for byte.
    h.insert_entry("say \"hi\" \\ back\nline\x01 你好 😀", 1'765'000'000'000, 1200, 14);
    ASSERT_TRUE(export_history_internal(h.env, out));
    EXPECT_EQ(testing::read_bytes(out), testing::read_bytes(golden / "export_one.json"));
    h.insert_entry("second", 1'765'000'000'000, 0, 6);  // same time, larger id: first
    ASSERT_TRUE(export_history_internal(h.env, out));
    EXPECT_EQ(testing::read_bytes(out), testing::read_bytes(golden / "export_two.json"));

    // A regular file where a folder is needed makes the export fail.
    testing::write_bytes(h.root() / "file", "x");
    auto blocked = export_history_internal(h.env, h.root() / "file" / "history.json");
    ASSERT_FALSE(blocked);
}

TEST(HistoryReads, LastEntryTextPrefersTheLargerIdAtOneTime) {
    TestHistory h;
    EXPECT_EQ(get_last_history_entry_text(h.env).value(), std::optional<std::string>());
    h.insert_entry("first", 7);
    h.insert_entry("second", 7);
    // A later insert at an older time does not win, because the order is by created_at and then by
    // id.
    h.insert_entry("older", 6);
    EXPECT_EQ(get_last_history_entry_text(h.env).value(), std::optional<std::string>("second"));
    HistoryEnv broken = h.env;
    // A directory at the database's path makes opening fail, and the outer error text is the
    // context of the open stage.
    std::filesystem::create_directories(h.root() / "dir" / "history.db");
    broken.data_dir = h.root() / "dir";
    auto r = get_last_history_entry_text(broken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "open history database for last entry");
}

}  // namespace
}  // namespace vk::storage
