#include "storage/history.hpp"

#include "base/log/log.hpp"
#include "base/time/clock.hpp"
#include "config/save.hpp"
#include "storage/legacy_import.hpp"
#include "storage/local_time.hpp"
#include "storage/sqlite.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace vk::storage {

sync::Mutex<> HISTORY_LOCK;

namespace {

constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS history_entries (
    id INTEGER PRIMARY KEY,
    text TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    duration_ms INTEGER NOT NULL,
    word_count INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_history_cursor ON history_entries(created_at DESC, id DESC);
CREATE TABLE IF NOT EXISTS daily_stats (
    date TEXT PRIMARY KEY,
    entry_count INTEGER NOT NULL,
    total_words INTEGER NOT NULL,
    total_duration_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS metadata (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql";

constexpr std::string_view SCHEMA_VERSION = "2";
constexpr std::string_view READ_SCHEMA_VERSION = "SELECT value FROM metadata WHERE key = 'schema_version'";
constexpr std::string_view UPSERT_SCHEMA_VERSION =
    "INSERT INTO metadata(key, value) VALUES ('schema_version', '2') "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// The schema batch only reads a file that has its tables; the version is
// written only when it differs, since a write waits for every other program's
// write lock.
ContextResult<void> prepare_connection(sqlite::Connection& connection, const HistoryEnv& env) {
    VK_TRY(connection.set_busy_timeout(env.busy_timeout));
    VK_TRY(connection.execute_batch(std::string(SCHEMA)));
    auto current = VK_TRY(connection.prepare(READ_SCHEMA_VERSION));
    if (VK_TRY(current.step()) && current.column_type(0) == sqlite::ColumnType::text &&
        current.column_text(0) == SCHEMA_VERSION)
        return {};
    current = sqlite::Statement();
    auto upsert = VK_TRY(connection.prepare(UPSERT_SCHEMA_VERSION));
    VK_TRY(upsert.execute());
    return {};
}

using sqlite::non_negative;

// The file holds every dictation: created for the owner alone before SQLite
// opens it (SQLite would use 0644, and its journal copies the file's mode).
ContextResult<void> create_private_database(const fs::Path& path) {
    // SQLite refuses such a name itself; the system would cut it short.
    if (path.native().find('\0') != std::string::npos) return {};
    auto created = fs::File::create_exclusive(path, 0600);
    if (created || created.error().is(fs::ErrorKind::already_exists)) return {};
    return fail(ContextError::from(created.error()).context("create history database: " + path.string()));
}

// An entry of an older version's making that others may read is made
// owner-only; symbolic links and odd files are left as they are.
void tighten(const fs::Path& path, fs::FileType type, mode_t private_mode) {
    auto meta = fs::symlink_metadata(path);
    if (!meta || meta->type != type || (meta->mode & 077) == 0) return;
    if (auto r = fs::set_permissions(path, private_mode); !r) {
        VK_LOG_WARN("history storage: cannot make {} private: {}", path.string(), r.error().text);
        return;
    }
    VK_LOG_INFO("history storage: {} made private (mode {:o} to {:o})", path.string(), meta->mode, private_mode);
}

HistoryWriteLog& process_write_log() {
    static HistoryWriteLog log;  // the process's causes logged since the last successful write
    return log;
}

}  // namespace

void HistoryWriteLog::failed(std::string_view operation, const ContextError& error) {
    const std::string cause = error.chain_text();
    std::string key = fmt::format("{} {}", operation, cause);
    {
        auto logged = m_logged.lock_ignoring_poison();
        if (std::find(logged->begin(), logged->end(), key) != logged->end()) return;
        if (logged->size() == MAX_CAUSES) logged->erase(logged->begin());
        logged->push_back(std::move(key));
    }
    VK_LOG_WARN(HISTORY_WRITE_FAILED_LOG, operation, cause);
}

void HistoryWriteLog::succeeded() { m_logged.lock_ignoring_poison()->clear(); }

HistoryEnv HistoryEnv::process() {
    return HistoryEnv{config::get_app_data_dir(), &time::system_clock(), HISTORY_BUSY_TIMEOUT, &process_write_log(),
                      HISTORY_ADD_BUSY_TIMEOUT, HISTORY_ADD_RETRY_FOR};
}

ContextResult<sqlite::Connection> open_history_connection(const HistoryEnv& env) {
    const fs::Path path = env.database_path();
    if (auto parent = fs::parent_directory(path)) {
        if (auto made = fs::create_directories(*parent, 0700); !made) return fail(ContextError::from(made.error()));
    }
    VK_TRY(create_private_database(path));
    auto opened = sqlite::Connection::open(path);
    if (!opened) return fail(std::move(opened).error().context("open history database: " + path.string()));
    // A failure below drops (closes) the connection.
    VK_TRY(prepare_connection(*opened, env));
    return std::move(*opened);
}

ContextResult<void> initialize_history_storage(const HistoryEnv& env) {
    auto held = HISTORY_LOCK.lock_ignoring_poison();
    tighten(env.data_dir, fs::FileType::directory, 0700);
    tighten(env.database_path(), fs::FileType::regular, 0600);
    tighten(env.data_dir / HISTORY_JOURNAL_FILE_NAME, fs::FileType::regular, 0600);
    auto connection = VK_TRY(open_history_connection(env));
    const LegacyPaths paths = LegacyPaths::in(env.data_dir);
    auto history = import_legacy_history(connection, paths);
    auto daily = import_legacy_daily_stats(connection, paths, history.has_value());
    return combine_legacy_outcomes(std::move(history), std::move(daily));
}

ContextResult<void> initialize_history_storage() { return initialize_history_storage(HistoryEnv::process()); }

ContextResult<std::uint64_t> history_count(sqlite::Connection& connection) {
    auto count = VK_TRY(connection.prepare("SELECT COUNT(*) FROM history_entries"));
    const bool row = VK_TRY(count.step());
    return row ? non_negative(count.column_int64(0)) : 0;
}

namespace detail {

// Through 9999-12-31T23:59:59.999Z, the range strftime dates too.
constexpr std::uint64_t MAX_DATED_MS = 253'402'300'799'999ULL;
// The Gregorian calendar (and a zone's yearly rules) repeat every 400 years.
constexpr std::int64_t CYCLE_MS = 146'097LL * 86'400'000LL;
// The clock's instants are signed nanoseconds and end in April 2262.
constexpr std::int64_t MAX_WALL_MS = std::numeric_limits<std::int64_t>::max() / 1'000'000;

std::optional<LocalMinute> local_minute(const time::Clock& clock, std::uint64_t unix_ms) {
    if (unix_ms > MAX_DATED_MS) return std::nullopt;
    const auto ms = static_cast<std::int64_t>(unix_ms);
    // Past the clock's range the zone is asked about the same moment whole
    // calendar cycles earlier.
    std::int64_t probe = ms;
    while (probe > MAX_WALL_MS) probe -= CYCLE_MS;
    const int offset = clock.utc_offset_at(time::from_unix_ms(probe));
    const std::chrono::sys_time<std::chrono::milliseconds> local{std::chrono::milliseconds(ms + offset * 1000LL)};
    const auto day = std::chrono::floor<std::chrono::days>(local);
    const std::chrono::year_month_day ymd{day};
    const auto in_day = std::chrono::duration_cast<std::chrono::minutes>(local - day);
    return LocalMinute{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()), static_cast<unsigned>(in_day.count() / 60),
                       static_cast<unsigned>(in_day.count() % 60)};
}

}  // namespace detail

std::string format_local_date(const time::Clock& clock, std::uint64_t unix_ms) {
    auto local = detail::local_minute(clock, unix_ms);
    if (!local) local = detail::local_minute(clock, 0);
    return fmt::format("{:04}-{:02}-{:02}", local->year, local->month, local->day);
}

ContextResult<HistoryEntry> history_entry_from_row(const sqlite::Statement& row) {
    constexpr std::string_view NAMES[] = {"id", "text", "created_at", "duration_ms", "word_count"};
    auto integer = [&](int column) -> ContextResult<std::uint64_t> {
        if (row.column_type(column) != sqlite::ColumnType::integer)
            return fail(ContextError(fmt::format("history row column {} is not an integer", NAMES[column])));
        return non_negative(row.column_int64(column));
    };
    HistoryEntry entry;
    entry.id = VK_TRY(integer(0));
    if (row.column_type(1) != sqlite::ColumnType::text)
        return fail(ContextError(fmt::format("history row column {} is not text", NAMES[1])));
    entry.text = row.column_text(1);
    entry.created_at = VK_TRY(integer(2));
    entry.duration_ms = VK_TRY(integer(3));
    entry.word_count = VK_TRY(integer(4));
    return entry;
}

}  // namespace vk::storage
