#include "base/time/manual_clock.hpp"
#include "storage/history.hpp"
#include "storage/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vk::storage {
namespace {

using testing::TestHistory;
using testing::unix_ms;

TEST(HistoryDatabase, FirstOpeningCreatesFoldersAndSchemaAndEveryOpeningWritesTheVersion) {
    TestHistory h;
    ASSERT_FALSE(std::filesystem::exists(h.env.data_dir.parent_path()));
    h.exec("UPDATE metadata SET value = '7' WHERE key = 'schema_version'");
    EXPECT_TRUE(std::filesystem::exists(h.env.database_path()));
    EXPECT_EQ(h.text_of("SELECT value FROM metadata WHERE key = 'schema_version'"), "2");
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                       "('history_entries','daily_stats','metadata','idx_history_cursor')"),
              4);
}

TEST(HistoryDatabase, AFolderInTheWayFailsWithTheSystemsErrorAndAnUnopenableFileNamesThePath) {
    TestHistory h;
    testing::write_bytes(h.env.data_dir.parent_path() / "blocker", "x");
    HistoryEnv blocked = h.env;
    blocked.data_dir = h.env.data_dir.parent_path() / "blocker" / ".vellum-key";
    auto r = open_history_connection(blocked);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().depth(), 1u);
    EXPECT_NE(r.error().text().find("Not a directory"), std::string_view::npos) << r.error().chain_text();

    std::filesystem::create_directories(h.env.database_path());  // a folder where the file belongs
    auto folder = open_history_connection(h.env);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text(), "open history database: " + h.env.database_path().string());
}

TEST(HistoryDatabase, LocalDatesFollowTheClocksZoneAtTheInstant) {
    struct Case {
        int offset_seconds;
        std::uint64_t ms;
        const char* date;
    };
    const Case cases[] = {
        {8 * 3600, static_cast<std::uint64_t>(unix_ms(2026, 12, 12, 16, 30)), "2026-12-13"},  // 00:30 local
        {-5 * 3600, 0, "1969-12-31"},
        {0, 253'402'300'799'999ULL, "9999-12-31"},
        {-5 * 3600, 253'402'300'800'000ULL, "1969-12-31"},  // past the calendar: the epoch
        {8 * 3600, UINT64_MAX, "1970-01-01"},
    };
    for (const Case& c : cases) {
        time::ManualClock clock(time::ManualClock::Start{.zone = time::TimeZone::fixed(c.offset_seconds)});
        EXPECT_EQ(format_local_date(clock, c.ms), c.date) << c.ms;
    }
    // Far beyond the clock's own range the zone's rule for that season still holds.
    const auto summer = time::TimeZone::with_transitions(
        3600, {{unix_ms(2026, 3, 29) / 1000, 7200}, {unix_ms(2026, 10, 25) / 1000, 3600}});
    time::ManualClock zoned(time::ManualClock::Start{.zone = summer});
    EXPECT_EQ(format_local_date(zoned, static_cast<std::uint64_t>(unix_ms(2026, 7, 1, 22, 30))), "2026-07-02");
}

TEST(HistoryDatabase, RowsReadNegativesAsZeroAndRefuseColumnsOfTheWrongType) {
    TestHistory h;
    h.exec("INSERT INTO history_entries VALUES (1, 'a', 5, -3, -9)");
    auto page = get_history_page_internal(h.env, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->items, (std::vector<HistoryEntry>{{1, "a", 5, 0, 0}}));

    h.exec("INSERT INTO history_entries VALUES (2, 'b', 6, 'long', 1)");
    auto bad = get_history_page_internal(h.env, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "history row column duration_ms is not an integer");
    h.exec("UPDATE history_entries SET duration_ms = 0, text = x'00' WHERE id = 2");
    bad = get_history_page_internal(h.env, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "history row column text is not text");
}

TEST(HistoryDatabase, AnotherConnectionHoldingTheFileMakesWritesAndReadsFailAfterTheBusyTimeOut) {
    TestHistory h;
    h.set_now(unix_ms(2026, 12, 13, 12));
    ASSERT_TRUE(add_history_entry_internal(h.env, "kept", 0));
    auto other = h.connect();
    ASSERT_TRUE(other.execute_batch("BEGIN EXCLUSIVE"));

    const auto started = std::chrono::steady_clock::now();
    auto add = add_history_entry_internal(h.env, "blocked", 0);
    ASSERT_FALSE(add);
    EXPECT_EQ(add.error().text(), "database is locked");
    auto read = load_daily_stats(h.env);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "database is locked");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2 * h.env.busy_timeout);
    // The lock of the process is free again.
    EXPECT_TRUE(HISTORY_LOCK.try_lock());

    ASSERT_TRUE(other.execute_batch("ROLLBACK"));
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM history_entries"), 1);
}

TEST(HistoryDatabase, OpeningsFromTwoThreadsAtOnceBothSucceed) {
    TestHistory h(std::chrono::milliseconds(5000));
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 10; ++j) ok += open_history_connection(h.env).has_value() ? 1 : 0;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 40);
}

}  // namespace
}  // namespace vk::storage
