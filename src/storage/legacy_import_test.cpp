/*
 * Checks the one-time legacy import end to end by writing JSON files into a fresh test data
 * directory and running initialize_history_storage. The fixture fixes the process zone, which the
 * daily derivation's 'localtime' depends on, and captures info-level logs. The tests compare
 * stored rows, the sorted legacy markers and counts of log lines. They cover a new installation,
 * import-once behaviour, backups standing in for primaries, range and unique-key failures, and the
 * gate that stops derivation before history is complete.
 */
#include "base/log/log.hpp"
#include "storage/history.hpp"
#include "storage/legacy_import.hpp"
#include "storage/test_support.hpp"

#include <gtest/gtest.h>

namespace vk::storage {
namespace {

using time::testing::ScopedProcessTimeZone;
using testing::TestHistory;
using testing::unix_ms;

// The second entry is a positional array in field order, which the parser also accepts; the file
// ids 9 and 10 are read but discarded.
constexpr const char* TWO_ENTRIES =
    R"({"entries":[{"id":9,"text":"one","created_at":1765000000000,"duration_ms":100,"word_count":3},)"
    R"([10,"two",1765090000000,50,99]]})";
constexpr const char* DAILY = R"({"entries":[{"date":"2025-12-06","entry_count":2,"total_words":5,"total_duration_ms":150}]})";

struct Legacy : ::testing::Test {
    ScopedProcessTimeZone tz{"<+08>-8"};
    TestHistory h;
    log::ScopedCapture logs{log::Level::info};

    void put(const char* name, const std::string& bytes) { testing::write_bytes(h.env.data_dir / name, bytes); }
    ContextResult<void> start() { return initialize_history_storage(h.env); }
    // Lists the legacy markers sorted by key as "key=value", joined by commas; the result is an
    // empty string when none is set.
    std::string markers() {
        return h.text_of("SELECT COALESCE(group_concat(key || '=' || value, ','), '') FROM "
                         "(SELECT * FROM metadata WHERE key LIKE 'legacy%' ORDER BY key)");
    }
    // Unlike the level-filtered counter in the write tests, this counts matching lines at any
    // level.
    std::size_t count(std::string_view fragment) {
        std::size_t n = 0;
        for (const auto& line : logs.sink().lines()) n += line.text.find(fragment) != std::string::npos ? 1 : 0;
        return n;
    }
};

// With no files, an empty history import still sets its marker, and the Missing daily files derive
// zero rows from an empty table, so no "Migrated" line is logged.
TEST_F(Legacy, ANewInstallationSetsBothMarkersAndDerivesNothing) {
    ASSERT_TRUE(start());
    EXPECT_EQ(markers(), "legacy_daily_stats_json_v1=complete,legacy_history_json_v1=complete");
    EXPECT_EQ(count("Legacy daily stats are missing; deriving daily aggregates from migrated history"), 1u);
    EXPECT_EQ(count("Migrated"), 0u);
    EXPECT_TRUE(h.daily().empty());
}

TEST_F(Legacy, EntriesAndTotalsAreImportedOnceAndTheFilesStayAsTheyWere) {
    put("history.json", TWO_ENTRIES);
    put("daily_stats.json", DAILY);
    ASSERT_TRUE(start());
    EXPECT_EQ(h.text_of("SELECT group_concat(id || ':' || text || ':' || word_count, ',') FROM history_entries"),
              "1:one:3,2:two:99");  // new ids, stored counts
    EXPECT_EQ(h.daily(), (std::vector<DailyStats>{{"2025-12-06", 2, 5, 150}}));
    EXPECT_EQ(count("Migrated 2 legacy history entries to history.db; legacy files retained"), 1u);
    EXPECT_EQ(count("Migrated 1 legacy daily aggregate rows to history.db; legacy files retained"), 1u);

    // The history marker is set, so the new file is never read: the count stays 2 and the daily
    // file's bytes are unchanged.
    put("history.json", R"({"entries":[{"id":1,"text":"new","created_at":1,"duration_ms":1,"word_count":1}]})");
    ASSERT_TRUE(start());
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM history_entries"), 2);
    EXPECT_EQ(testing::read_bytes(h.env.data_dir / "daily_stats.json"), DAILY);
}

TEST_F(Legacy, BackupsStandInForInvalidOrMissingPrimaries) {
    put("history.json", "{not json");
    put("history.json.bak", TWO_ENTRIES);
    ASSERT_TRUE(start());
    EXPECT_EQ(count("history.json is unavailable for migration; trying backup: parse legacy history: "), 1u);
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM history_entries"), 2);
    // Derived in the zone: 1765000000000 is 2025-12-06T05:46Z, 1765090000000 the 7th.
    EXPECT_EQ(h.daily(), (std::vector<DailyStats>{{"2025-12-07", 1, 99, 50}, {"2025-12-06", 1, 3, 100}}));
}

TEST_F(Legacy, AMissingPrimaryHistoryTakesTheBackupSilently) {
    put("history.json.bak", TWO_ENTRIES);
    put("daily_stats.json.bak", DAILY);
    ASSERT_TRUE(start());
    EXPECT_EQ(count("trying backup"), 0u);
    // A missing daily primary with a present backup is logged at info level, unlike the history
    // case.
    EXPECT_EQ(count("daily_stats.json is missing; migrating daily_stats.json.bak"), 1u);
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM history_entries"), 2);
    EXPECT_EQ(h.daily().size(), 1u);
}

TEST_F(Legacy, BothDailyFilesInvalidDeriveFromTheImportedEntries) {
    put("history.json", TWO_ENTRIES);
    // The primary record lacks required fields and "[" is not JSON, so the daily files are
    // Unrecoverable; derivation from the two imported entries gives one row for each of the two
    // local days.
    put("daily_stats.json", R"({"entries":[{"date":"x"}]})");
    put("daily_stats.json.bak", "[");
    ASSERT_TRUE(start());
    const auto lines = logs.sink().lines();
    std::vector<std::string> warnings;
    for (const auto& l : lines)
        if (l.level == log::Level::warn) warnings.push_back(l.text);
    // Exactly two warnings, both from the daily files; the history import emits none.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(warnings[0].starts_with("daily_stats.json is unavailable for migration; trying backup: parse legacy daily stats: "));
    EXPECT_TRUE(warnings[1].starts_with("Legacy daily stats cannot be recovered (primary invalid: parse legacy daily stats: "));
    EXPECT_TRUE(warnings[1].ends_with("); deriving aggregates from migrated history"));
    EXPECT_EQ(h.daily().size(), 2u);
    EXPECT_EQ(markers(), "legacy_daily_stats_json_v1=complete,legacy_history_json_v1=complete");
}

TEST_F(Legacy, AnEntryTooLargeForSqliteFailsTheHistoryImportAlone) {
    put("history.json", R"({"entries":[{"id":1,"text":"a","created_at":1,"duration_ms":1,"word_count":1},)"
                        R"({"id":2,"text":"b","created_at":9223372036854775808,"duration_ms":1,"word_count":1}]})");
    put("daily_stats.json", DAILY);
    auto r = start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(),
              "legacy history migration failed: legacy created_at exceeds SQLite INTEGER: "
              "out of range integral type conversion attempted");
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM history_entries"), 0);
    // The daily document is non-empty, so the history failure does not gate it, and it is imported
    // on its own.
    EXPECT_EQ(h.daily().size(), 1u);
    EXPECT_EQ(markers(), "legacy_daily_stats_json_v1=complete");
}

TEST_F(Legacy, WithoutDailyRowsAFailedHistoryImportStopsTheDailyImportAtTheGate) {
    // A repeated "id" key makes the primary invalid, and "[]" does not parse as a store either, so
    // both history files are invalid.
    put("history.json", R"({"entries":[{"id":1,"text":"a","created_at":1,"duration_ms":1,"word_count":1,"id":2}]})");
    put("history.json.bak", "[]");
    // This pre-existing row survives, showing that the gate refuses before fill_daily deletes
    // anything.
    h.exec("INSERT INTO daily_stats VALUES ('2026-01-01', 1, 1, 1)");
    auto r = start();
    ASSERT_FALSE(r);
    const std::string text = r.error().chain_text();
    EXPECT_TRUE(text.starts_with("history and daily stats migration failed: history=legacy history and backup are "
                                 "both invalid: primary=parse legacy history: "))
        << text;
    EXPECT_NE(text.find("duplicate field `id`"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(
        "; daily_stats=daily stats require history derivation, but legacy history migration is not complete"));
    EXPECT_EQ(h.daily().size(), 1u);  // untouched
    EXPECT_EQ(markers(), "");
}

TEST_F(Legacy, ADateGivenTwiceFailsTheDailyImportAtEveryStartUntilMended) {
    put("history.json", TWO_ENTRIES);
    // Two rows share one date, so the second insert breaks the unique key; no marker is set, so
    // every start tries and fails again.
    put("daily_stats.json", R"({"entries":[["2025-12-06",1,1,1],["2025-12-06",2,2,2]]})");
    for (int i = 0; i < 2; ++i) {
        auto r = start();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain_text(),
                  "legacy daily stats migration failed: UNIQUE constraint failed: daily_stats.date");
    }
    EXPECT_EQ(markers(), "legacy_history_json_v1=complete");
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM history_entries"), 2);
    // An empty document is replaced by derivation from the two imported entries.
    put("daily_stats.json", R"({"entries":[]})");
    ASSERT_TRUE(start());
    EXPECT_EQ(count("Legacy daily stats are empty; deriving daily aggregates from migrated history"), 1u);
    EXPECT_EQ(h.daily().size(), 2u);
}

TEST_F(Legacy, ABackupMissingBehindAnInvalidPrimaryIsNamed) {
    // "entries" given as an object is invalid and no backup exists, so the history error names the
    // missing backup; the daily import fails at the gate as well, hence the combined message.
    put("history.json", R"({"entries":{}})");
    auto r = start();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().chain_text().starts_with("history and daily stats migration failed: history=legacy history "
                                                   "backup is missing: parse legacy history: "))
        << r.error().chain_text();
}

}  // namespace
}  // namespace vk::storage
