/*
 * Reads the history database for callers: pages of entries newest first within an optional time
 * window, word totals binned by local time of day, the daily_stats rows, a JSON array export
 * written to a user-chosen file, and the newest entry's text. Each function that takes an env
 * opens its own connection through open_history_connection. The paging work lives in
 * get_history_page_in_range_from_connection, so a caller that already holds a connection can reuse
 * it. Paging, export and the last-entry read share one order, created_at then id, both descending,
 * which lets a (created_at, id) cursor resume exactly where a page stopped. The export streams
 * rows through BufferedFile inside the content callback it hands to write_user_file.
 */
#include "base/time/clock.hpp"
#include "storage/history.hpp"
#include "storage/local_time.hpp"
#include "storage/sqlite.hpp"
#include "storage/user_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vk::storage {

namespace {

// Paging and export both select these columns and pass each row to history_entry_from_row.
constexpr std::string_view ENTRY_COLUMNS = "SELECT id, text, created_at, duration_ms, word_count FROM history_entries";
// The id tiebreak makes the order total, so entries that share a created_at keep one stable order
// across pages and exports.
constexpr std::string_view NEWEST_FIRST = " ORDER BY created_at DESC, id DESC";
constexpr std::size_t EXPORT_BUFFER_BYTES = 8 * 1024;

using sqlite::non_negative;

// Writes through a fixed buffer.
class BufferedFile {
public:
    // Reserving the full size up front means appends that stay within the limit never reallocate.
    explicit BufferedFile(fs::File& file) : m_file(file) { m_buffer.reserve(EXPORT_BUFFER_BYTES); }
    // Appends while the held total stays within EXPORT_BUFFER_BYTES; otherwise it flushes what is
    // held first, and a chunk of at least the buffer size then goes straight to the file. Example:
    // with 8000 bytes held, a 500-byte write flushes the 8000 and keeps the 500; a 9000-byte write
    // flushes and then writes all 9000 directly.
    fs::Result<void> write(std::string_view bytes) {
        if (m_buffer.size() + bytes.size() > EXPORT_BUFFER_BYTES) {
            VK_TRY(flush());
            if (bytes.size() >= EXPORT_BUFFER_BYTES) return m_file.write_all(bytes);
        }
        m_buffer.append(bytes);
        return {};
    }
    // Clears the buffer whatever write_all returns and passes that result on; a caller must flush
    // once at the end or the last bytes held never reach the file.
    fs::Result<void> flush() {
        if (m_buffer.empty()) return {};
        auto r = m_file.write_all(m_buffer);
        m_buffer.clear();
        return r;
    }

private:
    fs::File& m_file;
    std::string m_buffer;
};

// One entry as an element of the exported array: the pretty object, its lines
// indented one level further.
std::string export_element(const HistoryEntry& entry) {
    // Example: a pretty object such as "{\n  \"id\": 1\n}" becomes "  {\n    \"id\": 1\n  }"; the
    // leading two spaces indent its first line, and each raw line feed gains two more.
    const std::string object = json::write(entry, json::WriteOptions{json::Style::pretty});
    std::string out = "  ";
    out.reserve(object.size() + 16);
    for (char c : object) {
        out.push_back(c);
        // Strings escape their line feeds, so every raw one is layout.
        if (c == '\n') out.append("  ");
    }
    return out;
}


}  // namespace

// Checks that the range has both ends or neither before opening the database, then delegates with
// the pair folded into one HistoryRange.
ContextResult<HistoryPage> get_history_page_internal(const HistoryEnv& env, std::optional<HistoryCursor> cursor,
                                                     std::optional<std::uint32_t> limit,
                                                     std::optional<std::uint64_t> start_ms,
                                                     std::optional<std::uint64_t> end_ms) {
    if (start_ms.has_value() != end_ms.has_value())
        return fail(ContextError("history range requires both start and end"));
    auto connection = VK_TRY(open_history_connection(env));
    std::optional<HistoryRange> range;
    if (start_ms) range = HistoryRange{*start_ms, *end_ms};
    return get_history_page_in_range_from_connection(connection, cursor, limit, range);
}

// Counts the matching rows, then reads page_size + 1 rows in one query; the extra row only signals
// that more remain and is dropped.
ContextResult<HistoryPage> get_history_page_in_range_from_connection(sqlite::Connection& connection,
                                                                     std::optional<HistoryCursor> cursor,
                                                                     std::optional<std::uint32_t> limit,
                                                                     std::optional<HistoryRange> range) {
    // A missing limit takes the default, and any limit is clamped into 1..HISTORY_MAX_PAGE_SIZE,
    // so a limit of 0 still yields one entry.
    const std::uint32_t page_size = std::clamp<std::uint32_t>(limit.value_or(HISTORY_DEFAULT_PAGE_SIZE), 1,
                                                              HISTORY_MAX_PAGE_SIZE);
    // Only fixed fragments go into the text; every value is a parameter.
    std::vector<std::string_view> conditions;
    std::vector<std::int64_t> values;
    if (range) {
        // The range is half-open, [start, end), so equal ends would select nothing and are
        // rejected; both ends must fit a signed SQLite integer before the casts below.
        if (range->end_ms <= range->start_ms)
            return fail(ContextError("history range must have an exclusive end after its start"));
        if (range->start_ms > SQLITE_INTEGER_MAX) return fail(ContextError("history range start is too large"));
        if (range->end_ms > SQLITE_INTEGER_MAX) return fail(ContextError("history range end is too large"));
        conditions.push_back("created_at >= ? AND created_at < ?");
        values.push_back(static_cast<std::int64_t>(range->start_ms));
        values.push_back(static_cast<std::int64_t>(range->end_ms));
    }

    // The count uses only the range condition, built before the cursor condition is added, so
    // total_count is the size of the whole range on every page, not what is left after the cursor.
    std::string count_sql = "SELECT COUNT(*) FROM history_entries";
    if (range) count_sql.append(" WHERE ").append(conditions.front());
    auto count = VK_TRY(connection.prepare(count_sql));
    for (std::size_t i = 0; i < values.size(); ++i) VK_TRY(count.bind(static_cast<int>(i + 1), values[i]));
    HistoryPage page;
    page.total_count = VK_TRY(count.step()) ? non_negative(count.column_int64(0)) : 0;

    if (cursor) {
        if (cursor->created_at > SQLITE_INTEGER_MAX) return fail(ContextError("history cursor created_at is too large"));
        if (cursor->id > SQLITE_INTEGER_MAX) return fail(ContextError("history cursor id is too large"));
        // Row-value comparison: an older created_at, or the same created_at with a smaller id.
        // This matches NEWEST_FIRST, so the next page starts just after the cursor's entry, and
        // entries added later with newer times never appear.
        conditions.push_back("(created_at, id) < (?, ?)");
        values.push_back(static_cast<std::int64_t>(cursor->created_at));
        values.push_back(static_cast<std::int64_t>(cursor->id));
    }
    std::string rows_sql(ENTRY_COLUMNS);
    for (std::size_t i = 0; i < conditions.size(); ++i) rows_sql.append(i == 0 ? " WHERE " : " AND ").append(conditions[i]);
    rows_sql.append(NEWEST_FIRST).append(" LIMIT ?");
    auto rows = VK_TRY(connection.prepare(rows_sql));
    for (std::size_t i = 0; i < values.size(); ++i) VK_TRY(rows.bind(static_cast<int>(i + 1), values[i]));
    // Placeholders are numbered by position, so LIMIT takes the slot after the last value; with a
    // range and a cursor, the four values bind ?1 to ?4 and the limit binds ?5.
    VK_TRY(rows.bind(static_cast<int>(values.size() + 1), static_cast<std::int64_t>(page_size) + 1));
    while (VK_TRY(rows.step())) page.items.push_back(VK_TRY(history_entry_from_row(rows)));

    // Example: with page_size 50 and 51 rows read, the 51st is dropped, has_more is set and the
    // cursor points at the 50th row; with exactly 50 rows, has_more and next_cursor keep their
    // defaults.
    if (page.items.size() > page_size) {
        page.items.resize(page_size);
        page.has_more = true;
        page.next_cursor = HistoryCursor{page.items.back().created_at, page.items.back().id};
    }
    return page;
}

// Sums word_count per local time-of-day bin over entries created in [start_ms, end_ms); the day is
// split into n equal slices of 24 / n hours, whatever dates the range spans.
ContextResult<HistoryActivity> get_history_activity_internal(const HistoryEnv& env, std::uint64_t start_ms,
                                                             std::uint64_t end_ms, std::uint32_t bins) {
    auto connection = VK_TRY(open_history_connection(env));
    // The vector always has n slots, even when the range is empty or inverted and zeros are
    // returned before the timestamp size checks run.
    const std::uint32_t n = std::clamp<std::uint32_t>(bins, 1, HISTORY_MAX_ACTIVITY_BINS);
    HistoryActivity activity;
    activity.words.assign(n, 0);
    if (start_ms >= end_ms) return activity;
    if (start_ms > SQLITE_INTEGER_MAX) return fail(ContextError("activity start timestamp is too large"));
    if (end_ms > SQLITE_INTEGER_MAX) return fail(ContextError("activity end timestamp is too large"));

    auto rows = VK_TRY(connection.prepare(
        "SELECT created_at, word_count FROM history_entries WHERE created_at >= ?1 AND created_at < ?2 "
        "ORDER BY created_at ASC"));
    VK_TRY(rows.bind(1, static_cast<std::int64_t>(start_ms)));
    VK_TRY(rows.bind(2, static_cast<std::int64_t>(end_ms)));
    // Example with n = 7: width is about 3.43 hours, so an entry at 13:59 (hour 13.98) lands in
    // bin 4 and one at 23:59 (hour 23.98) in bin 6. Seconds play no part, and the clamp keeps any
    // rounding at the day's edges inside the first and last bins.
    const double width = 24.0 / static_cast<double>(n);
    while (VK_TRY(rows.step())) {
        auto local = detail::local_minute(*env.clock, non_negative(rows.column_int64(0)));
        // Timestamps the clock cannot turn into a local time are skipped rather than failing the
        // whole read.
        if (!local) continue;
        const double hour = static_cast<double>(local->hour) + static_cast<double>(local->minute) / 60.0;
        const auto bin = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(hour / width)), 0, n - 1);
        std::uint64_t& sum = activity.words[static_cast<std::size_t>(bin)];
        // Negative stored counts become 0 through non_negative, and the sum saturates at the
        // largest uint64 instead of wrapping.
        const std::uint64_t words = non_negative(rows.column_int64(1));
        sum = words > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                      : sum + words;
    }
    return activity;
}

// Returns every daily_stats row, latest date first; negative stored values become 0, and
// entry_count is capped at UINT32_MAX to fit its field.
ContextResult<std::vector<DailyStats>> load_daily_stats(const HistoryEnv& env) {
    auto connection = VK_TRY(open_history_connection(env));
    auto rows = VK_TRY(connection.prepare(
        "SELECT date, entry_count, total_words, total_duration_ms FROM daily_stats ORDER BY date DESC"));
    std::vector<DailyStats> out;
    while (VK_TRY(rows.step())) {
        const std::uint64_t count = non_negative(rows.column_int64(1));
        out.push_back(DailyStats{rows.column_text(0),
                                 static_cast<std::uint32_t>(std::min<std::uint64_t>(count, UINT32_MAX)),
                                 non_negative(rows.column_int64(2)), non_negative(rows.column_int64(3))});
    }
    return out;
}

ContextResult<std::vector<DailyStats>> load_daily_stats() { return load_daily_stats(HistoryEnv::process()); }

// Writes every entry, newest first, as a pretty JSON array: "[" then "]" when there are none,
// otherwise "[\n" plus the indented elements joined by ",\n" and closed by "\n]". A failure to
// open the database keeps the library-missing case apart from all others so the caller can report
// it.
Result<void, UserFileError> export_history_internal(const HistoryEnv& env, const fs::Path& path) {
    auto connection = open_history_connection(env);
    if (!connection) {
        const ContextError& e = connection.error();
        if (e.is_library_missing()) return fail(UserFileError{UserFileProblem::library_missing, e.chain_text()});
        return fail(UserFileError{UserFileProblem::other, std::string(e.text())});
    }
    auto rows = connection->prepare(std::string(ENTRY_COLUMNS).append(NEWEST_FIRST));
    if (!rows) return fail(UserFileError{UserFileProblem::other, std::string(rows.error().text())});

    // The rows stream into the temporary file; a database error stops the
    // write and is what the caller hears.
    std::optional<ContextError> read_failed;
    auto content = [&](fs::File& file) -> fs::Result<void> {
        BufferedFile out(file);
        auto stopped = [&](ContextError e) {
            read_failed = std::move(e);
            return fs::Error::make(fs::ErrorKind::other, "history read failed");
        };
        VK_TRY(out.write("["));
        bool first = true;
        for (;;) {
            auto more = rows->step();
            if (!more) return fail(stopped(std::move(more).error()));
            if (!*more) break;
            auto entry = history_entry_from_row(*rows);
            if (!entry) return fail(stopped(std::move(entry).error()));
            VK_TRY(out.write(first ? "\n" : ",\n"));
            VK_TRY(out.write(export_element(*entry)));
            first = false;
        }
        VK_TRY(out.write(first ? "]" : "\n]"));
        // This final flush is required; without it, up to the last 8 KiB of the array would stay
        // in the buffer.
        return out.flush();
    };
    auto written = write_user_file(path, content, MissingFolder::create, env.data_dir);
    // read_failed takes precedence over the result of write_user_file, because the file error made
    // for it carries only a generic text.
    if (read_failed) return fail(UserFileError{UserFileProblem::other, std::string(read_failed->text())});
    return written;
}

ContextResult<std::optional<std::string>> get_last_history_entry_text(const HistoryEnv& env) {
    auto connection = open_history_connection(env);
    // Each failure is wrapped with a context naming its stage, opening or reading, so the outer
    // error text tells which stage failed.
    if (!connection) return fail(std::move(connection).error().context("open history database for last entry"));
    auto read = [&]() -> ContextResult<std::optional<std::string>> {
        auto row = VK_TRY(connection->prepare(
            "SELECT text FROM history_entries ORDER BY created_at DESC, id DESC LIMIT 1"));
        // An empty table yields an empty optional rather than an error, while a NULL or other
        // non-text value in the column is an error.
        if (!VK_TRY(row.step())) return std::optional<std::string>{};
        if (row.column_type(0) != sqlite::ColumnType::text)
            return fail(ContextError("history row column text is not text"));
        return std::optional<std::string>(row.column_text(0));
    };
    auto text = read();
    if (!text) return fail(std::move(text).error().context("read last history entry"));
    return text;
}

ContextResult<std::optional<std::string>> get_last_history_entry_text() {
    return get_last_history_entry_text(HistoryEnv::process());
}

}  // namespace vk::storage
