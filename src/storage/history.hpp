#pragma once
// The transcript history: "history.db" in the per-user data folder. Every
// operation opens its own connection and closes it before it returns; the
// writers (initialisation, add, delete, clear) run under HISTORY_LOCK inside
// one transaction, the readers take no lock and rely on SQLite's file locks and
// the busy time-out. All operations block: call them from a worker thread (the
// start-up stage is the one caller on the main thread).
//
// Errors are ContextErrors: text() is the outermost message, chain_text() the
// whole chain ("open history database: /h/.vellum-key/history.db: unable to open
// database file").

#include "base/fs/fs.hpp"
#include "base/json/json.hpp"
#include "base/sync/mutex.hpp"
#include "error/context_error.hpp"
#include "storage/user_file.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::time {
class Clock;
}

namespace vk::storage {

namespace sqlite {
class Connection;
class Statement;
}  // namespace sqlite

using error::ContextError;
using error::ContextResult;

inline constexpr std::string_view HISTORY_DB_FILE_NAME = "history.db";
// SQLite's rollback journal beside it, while a write runs or after a crash.
inline constexpr std::string_view HISTORY_JOURNAL_FILE_NAME = "history.db-journal";
// How long a read (and a delete or clear) waits for another connection's
// lock. Another program may hold the file for minutes (a database browser, a
// backup); the pages must keep answering meanwhile.
inline constexpr std::chrono::milliseconds HISTORY_BUSY_TIMEOUT{250};
// The add of a final waits longer: it runs apart from the final's delivery,
// and an entry given up is a dictation lost from the history. Each try waits
// this long for the file; while it stays locked the add is tried again after
// a pause (the process's history lock released, so a delete or clear can go
// between), until this long has passed since the first try, which covers a
// backup or a transaction left open in a database shell for a minute or two.
// Then the entry is given up (and logged).
inline constexpr std::chrono::milliseconds HISTORY_ADD_BUSY_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds HISTORY_ADD_RETRY_PAUSE{1000};
inline constexpr std::chrono::seconds HISTORY_ADD_RETRY_FOR{120};
// The largest value SQLite's INTEGER holds.
inline constexpr std::uint64_t SQLITE_INTEGER_MAX = 9'223'372'036'854'775'807ULL;
// What a number that does not fit the other side of a conversion reports.
inline constexpr std::string_view INTEGER_CONVERSION_ERROR = "out of range integral type conversion attempted";

// Failed writes are logged at warning level once per operation and cause (the
// error's whole chain, SQLite's text included) until a write succeeds again,
// so a locked or broken file leaves a trace without a line for every dictation.
class HistoryWriteLog {
public:
    void failed(std::string_view operation, const ContextError& error);
    void succeeded();

private:
    static constexpr std::size_t MAX_CAUSES = 16;
    sync::Mutex<std::vector<std::string>> m_logged;
};

// Where and when the history lives: the data folder, the clock whose time and
// zone date the entries (and times the tries of an add), how long a connection
// waits for SQLite's locks, where failed writes are noted, and how long an add
// waits for the file on each try and tries in all.
struct HistoryEnv {
    fs::Path data_dir;
    time::Clock* clock = nullptr;
    std::chrono::milliseconds busy_timeout = HISTORY_BUSY_TIMEOUT;
    HistoryWriteLog* write_log = nullptr;  // none: failures are not logged
    std::chrono::milliseconds add_busy_timeout = HISTORY_ADD_BUSY_TIMEOUT;
    std::chrono::milliseconds add_retry_for = HISTORY_ADD_RETRY_FOR;

    // The program's: config::get_app_data_dir(), the system clock, the time-outs
    // above, the process's write log.
    [[nodiscard]] static HistoryEnv process();
    [[nodiscard]] fs::Path database_path() const { return data_dir / HISTORY_DB_FILE_NAME; }
};

inline constexpr std::string_view HISTORY_WRITE_FAILED_LOG = "history_write.v1 operation={} result=failed error={}";

// The process-wide lock of the writers. It guards no data: a holder that
// faulted leaves it usable (writers take it with lock_ignoring_poison()).
extern sync::Mutex<> HISTORY_LOCK;

// ---------------------------------------------------------------- records

struct HistoryEntry {
    std::uint64_t id = 0;
    std::string text;
    std::uint64_t created_at = 0;  // Unix milliseconds
    std::uint64_t duration_ms = 0;
    std::uint64_t word_count = 0;
    [[nodiscard]] bool operator==(const HistoryEntry&) const = default;
};

struct DailyStats {
    std::string date;  // local "%Y-%m-%d"
    std::uint32_t entry_count = 0;
    std::uint64_t total_words = 0;
    std::uint64_t total_duration_ms = 0;
    [[nodiscard]] bool operator==(const DailyStats&) const = default;
};

// A keyset position: entries strictly older in (created_at, id) follow it.
struct HistoryCursor {
    std::uint64_t created_at = 0;
    std::uint64_t id = 0;
    [[nodiscard]] bool operator==(const HistoryCursor&) const = default;
};

struct HistoryPage {
    std::vector<HistoryEntry> items;
    std::optional<HistoryCursor> next_cursor;
    bool has_more = false;
    std::uint64_t total_count = 0;
    [[nodiscard]] bool operator==(const HistoryPage&) const = default;
};

struct HistoryActivity {
    std::vector<std::uint64_t> words;
    double start_hour = 0.0;
    double end_hour = 24.0;
    [[nodiscard]] bool operator==(const HistoryActivity&) const = default;
};

struct HistoryMutationResult {
    std::optional<std::uint64_t> id;
    std::uint64_t total_count = 0;
    bool invalidated = false;
    std::uint64_t affected_count = 0;
    [[nodiscard]] bool operator==(const HistoryMutationResult&) const = default;
};

// The payload of "history-changed".
struct HistoryChangeEvent {
    std::string kind;  // "added", "deleted", "cleared"
    std::optional<std::uint64_t> id;
    std::uint64_t total_count = 0;
    bool invalidated = false;

    [[nodiscard]] static HistoryChangeEvent added(const HistoryMutationResult& r) { return of("added", r); }
    [[nodiscard]] static HistoryChangeEvent deleted(const HistoryMutationResult& r) { return of("deleted", r); }
    [[nodiscard]] static HistoryChangeEvent cleared(const HistoryMutationResult& r) { return of("cleared", r); }
    [[nodiscard]] bool operator==(const HistoryChangeEvent&) const = default;

private:
    static HistoryChangeEvent of(std::string kind, const HistoryMutationResult& r) {
        return HistoryChangeEvent{std::move(kind), r.id, r.total_count, r.invalidated};
    }
};

inline constexpr std::string_view HISTORY_CHANGED_EVENT = "history-changed";
inline constexpr std::string_view DAILY_STATS_UPDATED_EVENT = "daily-stats-updated";

// ---------------------------------------------------------------- database (history_db.cpp)

// Creates the data folder (0700) and the file (0600) when missing, opens it,
// sets the busy time-out, creates the schema and writes "schema_version" when
// it is not "2" already: a reader of a current file writes nothing, so it is
// not held up by another program's write lock.
[[nodiscard]] ContextResult<sqlite::Connection> open_history_connection(const HistoryEnv& env);
// Once per process, at start-up: the data folder, the database and its journal
// made owner-only where an older version left them readable by others, then
// the legacy import under the lock.
ContextResult<void> initialize_history_storage(const HistoryEnv& env);
ContextResult<void> initialize_history_storage();
// Rows of history_entries on the caller's connection (inside its transaction).
[[nodiscard]] ContextResult<std::uint64_t> history_count(sqlite::Connection& connection);
// The local "%Y-%m-%d" of an instant in the clock's zone; an instant past the
// calendar's range (year 9999) is dated as the epoch.
[[nodiscard]] std::string format_local_date(const time::Clock& clock, std::uint64_t unix_ms);
// Columns id, text, created_at, duration_ms, word_count; negative numbers read as 0.
[[nodiscard]] ContextResult<HistoryEntry> history_entry_from_row(const sqlite::Statement& row);

// ---------------------------------------------------------------- writes (history_writes.cpp)

[[nodiscard]] ContextResult<HistoryMutationResult> add_history_entry_internal(const HistoryEnv& env,
                                                                              std::string_view text,
                                                                              std::uint64_t duration_ms);
[[nodiscard]] ContextResult<HistoryMutationResult> add_history_entry_internal(std::string_view text,
                                                                              std::uint64_t duration_ms);
// The add of an admitted final: tried again after HISTORY_ADD_RETRY_PAUSE
// while SQLite reports the file locked, until env.add_retry_for has passed
// since the first try; the last failure is noted in the write log.
[[nodiscard]] ContextResult<HistoryMutationResult> add_history_entry_retrying(const HistoryEnv& env,
                                                                              std::string_view text,
                                                                              std::uint64_t duration_ms);
[[nodiscard]] ContextResult<HistoryMutationResult> delete_history_entry_internal(const HistoryEnv& env,
                                                                                 std::uint64_t id);
[[nodiscard]] ContextResult<HistoryMutationResult> clear_history_internal(const HistoryEnv& env);
// The first day of the sixth UTC calendar month back from `unix_ms` (this month
// included), as Unix milliseconds: entries before it are pruned by an add.
[[nodiscard]] ContextResult<std::int64_t> retention_cutoff_ms(std::uint64_t unix_ms);
// Characters of the text that are not White_Space.
[[nodiscard]] std::uint64_t history_word_count(std::string_view text);

// ---------------------------------------------------------------- reads (history_reads.cpp)

inline constexpr std::uint32_t HISTORY_DEFAULT_PAGE_SIZE = 50;
inline constexpr std::uint32_t HISTORY_MAX_PAGE_SIZE = 100;
inline constexpr std::uint32_t HISTORY_MAX_ACTIVITY_BINS = 96;

[[nodiscard]] ContextResult<HistoryPage> get_history_page_internal(const HistoryEnv& env,
                                                                   std::optional<HistoryCursor> cursor,
                                                                   std::optional<std::uint32_t> limit,
                                                                   std::optional<std::uint64_t> start_ms,
                                                                   std::optional<std::uint64_t> end_ms);
struct HistoryRange {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
};
[[nodiscard]] ContextResult<HistoryPage> get_history_page_in_range_from_connection(
    sqlite::Connection& connection, std::optional<HistoryCursor> cursor, std::optional<std::uint32_t> limit,
    std::optional<HistoryRange> range);
[[nodiscard]] ContextResult<HistoryActivity> get_history_activity_internal(const HistoryEnv& env,
                                                                           std::uint64_t start_ms,
                                                                           std::uint64_t end_ms, std::uint32_t bins);
[[nodiscard]] ContextResult<std::vector<DailyStats>> load_daily_stats(const HistoryEnv& env);
[[nodiscard]] ContextResult<std::vector<DailyStats>> load_daily_stats();
// Written whole or not at all (write_user_file()); a database error is a
// failure of problem "other" with its text.
[[nodiscard]] Result<void, UserFileError> export_history_internal(const HistoryEnv& env, const fs::Path& path);
[[nodiscard]] ContextResult<std::optional<std::string>> get_last_history_entry_text(const HistoryEnv& env);
[[nodiscard]] ContextResult<std::optional<std::string>> get_last_history_entry_text();

// ---------------------------------------------------------------- JSON forms

inline auto describe(json::tag<HistoryEntry>) {
    using namespace json;
    return record<HistoryEntry>("HistoryEntry", field("id", &HistoryEntry::id), field("text", &HistoryEntry::text),
                                field("created_at", &HistoryEntry::created_at),
                                field("duration_ms", &HistoryEntry::duration_ms),
                                field("word_count", &HistoryEntry::word_count));
}
inline auto describe(json::tag<DailyStats>) {
    using namespace json;
    return record<DailyStats>("DailyStats", field("date", &DailyStats::date),
                              field("entry_count", &DailyStats::entry_count),
                              field("total_words", &DailyStats::total_words),
                              field("total_duration_ms", &DailyStats::total_duration_ms));
}
inline auto describe(json::tag<HistoryCursor>) {
    using namespace json;
    return record<HistoryCursor>("HistoryCursor", field("created_at", &HistoryCursor::created_at),
                                 field("id", &HistoryCursor::id))
        .duplicates(Duplicates::refuse);
}
inline auto describe(json::tag<HistoryPage>) {
    using namespace json;
    return record<HistoryPage>("HistoryPage", field("items", &HistoryPage::items),
                               field("next_cursor", &HistoryPage::next_cursor),
                               field("has_more", &HistoryPage::has_more),
                               field("total_count", &HistoryPage::total_count));
}
inline auto describe(json::tag<HistoryActivity>) {
    using namespace json;
    return record<HistoryActivity>("HistoryActivity", field("words", &HistoryActivity::words),
                                   field("start_hour", &HistoryActivity::start_hour),
                                   field("end_hour", &HistoryActivity::end_hour));
}
inline auto describe(json::tag<HistoryMutationResult>) {
    using namespace json;
    return record<HistoryMutationResult>("HistoryMutationResult",
                                         field("id", &HistoryMutationResult::id).omit_if_absent(),
                                         field("total_count", &HistoryMutationResult::total_count),
                                         field("invalidated", &HistoryMutationResult::invalidated),
                                         field("affected_count", &HistoryMutationResult::affected_count));
}
inline auto describe(json::tag<HistoryChangeEvent>) {
    using namespace json;
    return record<HistoryChangeEvent>("HistoryChangeEvent", field("kind", &HistoryChangeEvent::kind),
                                      field("id", &HistoryChangeEvent::id).omit_if_absent(),
                                      field("total_count", &HistoryChangeEvent::total_count),
                                      field("invalidated", &HistoryChangeEvent::invalidated));
}

}  // namespace vk::storage
