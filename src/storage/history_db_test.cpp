/*
 * Exercises the opening of the history database and its row and date helpers: the folder, file and
 * schema being made, the errors a blocked path or a missing SQLite library gives, local dates at
 * zone offsets and calendar limits, row decoding, waits on another connection's locks, owner-only
 * modes, and openings that race. Each test builds its own TestHistory and reads the results
 * through fresh connections.
 */
#include "base/dynlib/test_support.hpp"
#include "base/time/manual_clock.hpp"
#include "storage/history.hpp"
#include "storage/sqlite_library.hpp"
#include "storage/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

namespace vk::storage {
namespace {

using testing::TestHistory;
using testing::unix_ms;

TEST(HistoryDatabase, FirstOpeningCreatesFoldersAndSchemaAndAnOpeningMendsAnotherVersion) {
    TestHistory h;
    ASSERT_FALSE(std::filesystem::exists(h.env.data_dir.parent_path()));
    // The opening after this one finds "7", not "2", so prepare_connection writes the version
    // back; the next query sees that repair.
    h.exec("UPDATE metadata SET value = '7' WHERE key = 'schema_version'");
    EXPECT_TRUE(std::filesystem::exists(h.env.database_path()));
    EXPECT_EQ(h.text_of("SELECT value FROM metadata WHERE key = 'schema_version'"), "2");
    // Three tables and the cursor index, all from the schema batch.
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                       "('history_entries','daily_stats','metadata','idx_history_cursor')"),
              4);
}

TEST(HistoryDatabase, AFolderInTheWayFailsWithTheSystemsErrorAndAnUnopenableFileNamesThePath) {
    TestHistory h;
    // A regular file where a folder must go makes create_directories fail with the system's "Not a
    // directory".
    testing::write_bytes(h.env.data_dir.parent_path() / "blocker", "x");
    HistoryEnv blocked = h.env;
    blocked.data_dir = h.env.data_dir.parent_path() / "blocker" / ".vellum-key";
    auto r = open_history_connection(blocked);
    ASSERT_FALSE(r);
    // The file-system error is returned without added context, so the chain holds one message.
    EXPECT_EQ(r.error().depth(), 1u);
    EXPECT_NE(r.error().text().find("Not a directory"), std::string_view::npos) << r.error().chain_text();

    // create_exclusive reports already_exists for the folder and is let through, so SQLite's own
    // open is what fails and gets the path as context.
    std::filesystem::create_directories(h.env.database_path());  // a folder where the file belongs
    auto folder = open_history_connection(h.env);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().text(), "open history database: " + h.env.database_path().string());
    EXPECT_FALSE(folder.error().is_library_missing());
}

TEST(HistoryDatabase, WithoutSqliteTheOpeningNamesItAndTheFileStaysAsItWas) {
    TestHistory h;
    // The file exists before the library is hidden, so create_private_database makes nothing and
    // nothing else can touch the bytes.
    h.exec("SELECT 1");
    const auto before = testing::read_bytes(h.env.database_path());
    dynlib::testing::HiddenLibrary hide(sqlite::SQLITE_SONAME);
    auto r = open_history_connection(h.env);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().chain_text().find("SQLite is unavailable: libvk-absent-libsqlite3.so.0"), std::string::npos)
        << r.error().chain_text();
    EXPECT_TRUE(r.error().is_library_missing());
    EXPECT_EQ(testing::read_bytes(h.env.database_path()), before);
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
    // non_negative turns -3 and -9 into 0.
    h.exec("INSERT INTO history_entries VALUES (1, 'a', 5, -3, -9)");
    auto page = get_history_page_internal(h.env, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->items, (std::vector<HistoryEntry>{{1, "a", 5, 0, 0}}));

    // 'long' does not look numeric, so the INTEGER column keeps it as text and the type check
    // refuses it.
    h.exec("INSERT INTO history_entries VALUES (2, 'b', 6, 'long', 1)");
    auto bad = get_history_page_internal(h.env, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "history row column duration_ms is not an integer");
    // x'00' is stored as a blob, which is not text.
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
    // Both the add and the read wait out the busy time-out against the exclusive lock, so at least
    // two time-outs pass in all.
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
    // After the other connection rolls back, only the first entry is in the file.
    EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM history_entries"), 1);
}

// Another program (a database browser, a backup) holding a write lock on the
// file: a reader of a current file writes nothing and answers at once; under
// an exclusive lock it fails after the short busy time-out, not after seconds.
TEST(HistoryDatabase, ReadsAnswerWhileAnotherConnectionHoldsAWriteLock) {
    TestHistory h(HISTORY_BUSY_TIMEOUT);
    h.set_now(unix_ms(2026, 12, 13, 12));
    ASSERT_TRUE(add_history_entry_internal(h.env, "kept", 0));
    auto other = h.connect();
    // BEGIN IMMEDIATE takes a reserved lock that still lets other connections read, and a current
    // file's schema version means the opening writes nothing.
    ASSERT_TRUE(other.execute_batch("BEGIN IMMEDIATE; INSERT INTO history_entries(text, created_at, duration_ms, "
                                    "word_count) VALUES ('pending', 1, 0, 1)"));
    auto page = get_history_page_internal(h.env, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(page) << page.error().chain_text();
    EXPECT_EQ(page->total_count, 1u) << "the other connection's entry is not committed";
    auto stats = load_daily_stats(h.env);
    ASSERT_TRUE(stats) << stats.error().chain_text();
    auto last = get_last_history_entry_text(h.env);
    ASSERT_TRUE(last) << last.error().chain_text();
    EXPECT_EQ(*last, "kept");
    ASSERT_TRUE(other.execute_batch("ROLLBACK"));

    // An exclusive lock shuts readers out too, so this read waits only the short busy time-out.
    ASSERT_TRUE(other.execute_batch("BEGIN EXCLUSIVE"));
    const auto started = std::chrono::steady_clock::now();
    auto blocked = get_history_page_internal(h.env, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().text(), "database is locked");
    EXPECT_GE(waited, HISTORY_BUSY_TIMEOUT);
    EXPECT_LT(waited, std::chrono::seconds(2)) << "a quarter of a second, with room for a loaded machine";
    ASSERT_TRUE(other.execute_batch("ROLLBACK"));
}

// The file holds every dictation: the folder and the file are the owner's
// alone whatever the umask, the journal follows the file, and an older
// version's loose modes are tightened at start.
TEST(HistoryDatabase, TheFolderTheFileAndItsJournalAreOwnerOnly) {
    const auto mode_of = [](const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        // Only the permission bits, without the file-type bits.
        return st.st_mode & 07777;
    };
    // Under umask 022 a file left to the default would get 0644 and a folder 0755, so the modes
    // asserted below come from the code.
    const mode_t umask_was = ::umask(022);
    {
        TestHistory h;
        auto writer = h.connect();
        EXPECT_EQ(mode_of(h.env.data_dir), 0700u);
        EXPECT_EQ(mode_of(h.env.database_path()), 0600u);
        // An open write transaction makes SQLite create the journal, which takes the database
        // file's mode.
        ASSERT_TRUE(writer.execute_batch("BEGIN IMMEDIATE; INSERT INTO history_entries(text, created_at, "
                                         "duration_ms, word_count) VALUES ('secret', 1, 0, 6)"));
        ASSERT_TRUE(std::filesystem::exists(h.env.data_dir / HISTORY_JOURNAL_FILE_NAME));
        EXPECT_EQ(mode_of(h.env.data_dir / HISTORY_JOURNAL_FILE_NAME), 0600u);
        ASSERT_TRUE(writer.execute_batch("COMMIT"));
    }
    {
        TestHistory h;
        ASSERT_TRUE(initialize_history_storage(h.env));  // the legacy markers: later starts write nothing
        const auto journal = h.env.data_dir / HISTORY_JOURNAL_FILE_NAME;
        // An empty journal left by a crash must also be found and tightened.
        testing::write_bytes(journal, "");  // as a crash may leave it
        std::filesystem::permissions(h.env.data_dir, std::filesystem::perms(0755));
        std::filesystem::permissions(h.env.database_path(), std::filesystem::perms(0644));
        std::filesystem::permissions(journal, std::filesystem::perms(0644));
        // The second start-up finds the loose modes and narrows each to owner-only.
        ASSERT_TRUE(initialize_history_storage(h.env));
        EXPECT_EQ(mode_of(h.env.data_dir), 0700u);
        EXPECT_EQ(mode_of(h.env.database_path()), 0600u);
        ASSERT_TRUE(std::filesystem::exists(journal));
        EXPECT_EQ(mode_of(journal), 0600u);
    }
    ::umask(umask_was);
}

TEST(HistoryDatabase, OpeningsFromTwoThreadsAtOnceBothSucceed) {
    // The long busy time-out lets the racing schema-version writes wait for each other rather than
    // fail.
    TestHistory h(std::chrono::milliseconds(5000));
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            // Four threads of ten openings each should give 40 successes; create_exclusive's
            // already_exists is tolerated when another thread made the file first.
            for (int j = 0; j < 10; ++j) ok += open_history_connection(h.env).has_value() ? 1 : 0;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 40);
}

}  // namespace
}  // namespace vk::storage
