/*
 * Gives each test its own history under a fresh temporary root, which the destructor deletes; the
 * environment points at a fake home inside that root. Every helper opens a new connection through
 * open_history_connection, runs one statement and closes it, so one helper's writes are committed
 * before the next helper reads. Failures are thrown as std::runtime_error carrying the chain text,
 * so a test stops at the first broken step. The byte helpers read and write whole files outside
 * the database.
 */
#pragma once
// A history in a temporary folder for tests: a manual clock in the process's
// zone (set with time::testing::ScopedProcessTimeZone so that SQLite's
// 'localtime' agrees), short busy time-outs, and helpers that read and write
// rows directly.

#include "base/time/manual_clock.hpp"
#include "base/time/process_zone_testing.hpp"
#include "storage/history.hpp"
#include "storage/sqlite.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vk::storage::testing {

// Days are counted in UTC from the epoch, with no zone applied: unix_ms(1970, 1, 2, 1) is
// 86'400'000 + 3'600'000 = 90'000'000.
inline std::int64_t unix_ms(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
    using namespace std::chrono;
    const sys_days day = year(y) / month(m) / std::chrono::day(d);
    return duration_cast<milliseconds>((day + hours(hh) + minutes(mm) + seconds(ss)).time_since_epoch()).count();
}

class TestHistory {
public:
    explicit TestHistory(std::chrono::milliseconds busy = std::chrono::milliseconds(200))
        : m_clock(time::ManualClock::Start{.zone = time::TimeZone::process()}) {
        std::string pattern = (std::filesystem::temp_directory_path() / "vk-history-XXXXXX").string();
        // mkdtemp replaces the trailing six X characters in place, which is why the pattern is a
        // writable std::string.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        m_root = pattern;
        // env keeps a pointer to m_clock, so it is assigned here in the body, after every member
        // has been constructed.
        env = HistoryEnv{m_root / "home" / ".vellum-key", &m_clock, busy};
        env.add_busy_timeout = busy;  // SQLite waits on the real clock
    }
    ~TestHistory() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(m_root, ec);
    }
    TestHistory(const TestHistory&) = delete;
    TestHistory& operator=(const TestHistory&) = delete;

    [[nodiscard]] const std::filesystem::path& root() const { return m_root; }
    time::ManualClock& clock() { return m_clock; }
    void set_now(std::int64_t ms) { m_clock.set_wall(time::from_unix_ms(ms)); }

    // Each call opens a separate connection with the same settings the program uses. It closes
    // when the returned object is destroyed.
    sqlite::Connection connect() {
        auto c = open_history_connection(env);
        if (!c) throw std::runtime_error(c.error().chain_text());
        return std::move(*c);
    }
    void exec(const std::string& sql) {
        auto c = connect();
        if (auto r = c.execute_batch(sql); !r) throw std::runtime_error(r.error().chain_text() + " in " + sql);
    }
    // One integer (or the text of one value) of the first row.
    std::int64_t scalar(const std::string& sql) {
        auto c = connect();
        auto s = c.prepare(sql);
        // Throws both when the query does not compile and when it yields no row.
        if (!s || !*s->step()) throw std::runtime_error("no row: " + sql);
        return s->column_int64(0);
    }
    std::string text_of(const std::string& sql) {
        auto c = connect();
        auto s = c.prepare(sql);
        if (!s || !*s->step()) throw std::runtime_error("no row: " + sql);
        return s->column_text(0);
    }
    // A hand-written entry; answers its id.
    std::int64_t insert_entry(const std::string& text, std::int64_t created_at, std::int64_t duration_ms = 0,
                              std::int64_t word_count = 1) {
        // Writes straight to the table, so a test can place entries with any created_at, duration
        // and word count it chooses.
        auto c = connect();
        auto s = c.prepare("INSERT INTO history_entries(text, created_at, duration_ms, word_count) VALUES (?1, ?2, ?3, ?4)");
        (void)s->bind(1, std::string_view(text));
        (void)s->bind(2, created_at);
        (void)s->bind(3, duration_ms);
        (void)s->bind(4, word_count);
        if (!s->execute()) throw std::runtime_error("insert");
        // Read on the same connection that inserted, because SQLite keeps the last row id per
        // connection.
        return c.last_insert_rowid();
    }
    std::vector<DailyStats> daily() {
        // Goes through the module's own loader, using env and the manual clock as they stand at
        // the call.
        auto r = load_daily_stats(env);
        if (!r) throw std::runtime_error(r.error().chain_text());
        return *r;
    }

    // Public so that a test can change paths or timeouts before its next call.
    HistoryEnv env;

private:
    std::filesystem::path m_root;
    time::ManualClock m_clock;
};

inline std::string read_bytes(const std::filesystem::path& p) {
    // Binary mode returns the bytes as stored, with no newline translation.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
    // Missing parent folders are made first, and an existing file is truncated.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace vk::storage::testing
