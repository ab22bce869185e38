/*
 * Changes the history database by adding an entry, deleting one, or clearing everything, each
 * inside one transaction while HISTORY_LOCK is held, so that daily_stats stays in step with
 * history_entries. An add first prunes entries older than the retention window, then inserts the
 * entry, adds it into its local date's daily_stats row, and reports the new id and row count. A
 * delete looks up the entry so its words and duration can be taken back off its day; a clear
 * empties both tables. The delete, clear and retrying-add entry points report each final outcome
 * to the optional write log through noted.
 */
#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "base/time/clock.hpp"
#include "storage/history.hpp"
#include "storage/sqlite.hpp"

#include <fmt/format.h>

#include <chrono>

namespace vk::storage {

namespace {

constexpr int RETENTION_MONTHS = 6;

ContextError conversion_error() { return ContextError(std::string(INTEGER_CONVERSION_ERROR)); }

// Values above SQLITE_INTEGER_MAX would turn negative in the cast, so they fail with the shared
// conversion error instead.
ContextResult<std::int64_t> as_integer(std::uint64_t v) {
    if (v > SQLITE_INTEGER_MAX) return fail(conversion_error());
    return static_cast<std::int64_t>(v);
}

using sqlite::non_negative;

// A wall time before the epoch becomes 0.
std::uint64_t now_ms(const time::Clock& clock) { return non_negative(time::to_unix_ms(clock.wall_now())); }

// A write's outcome in the write log.
ContextResult<HistoryMutationResult> noted(const HistoryEnv& env, std::string_view operation,
                                           ContextResult<HistoryMutationResult> outcome) {
    // The log is optional; success and failure each make one call, and the outcome is returned
    // unchanged.
    if (env.write_log != nullptr) {
        if (outcome) {
            env.write_log->succeeded();
        } else {
            env.write_log->failed(operation, outcome.error());
        }
    }
    return outcome;
}

// pruned feeds only the log line; the result itself carries only whether anything was pruned.
struct Added {
    HistoryMutationResult result;
    std::uint64_t pruned = 0;
};

ContextResult<Added> add_in_transaction(sqlite::Connection& connection, const HistoryEnv& env, std::string_view text,
                                        std::uint64_t now, std::uint64_t duration_ms, std::uint64_t words) {
    // Pruning, insert, daily totals and count share one transaction; any error returns before the
    // commit, so none of these steps is committed.
    auto tx = VK_TRY(sqlite::Transaction::begin(connection));
    // Pruning runs before the insert and the count, so total reflects the table after old entries
    // are gone, and any prune marks the result invalidated.
    const std::int64_t cutoff = VK_TRY(retention_cutoff_ms(now));
    auto prune = VK_TRY(connection.prepare("DELETE FROM history_entries WHERE created_at < ?1"));
    VK_TRY(prune.bind(1, cutoff));
    const std::uint64_t pruned = non_negative(VK_TRY(prune.execute()));

    const std::int64_t created_at = VK_TRY(as_integer(now));
    const std::int64_t duration = VK_TRY(as_integer(duration_ms));
    const std::int64_t word_count = VK_TRY(as_integer(words));
    auto insert = VK_TRY(connection.prepare(
        "INSERT INTO history_entries(text, created_at, duration_ms, word_count) VALUES (?1, ?2, ?3, ?4)"));
    VK_TRY(insert.bind(1, text));
    VK_TRY(insert.bind(2, created_at));
    VK_TRY(insert.bind(3, duration));
    VK_TRY(insert.bind(4, word_count));
    VK_TRY(insert.execute());
    // This is read right after the insert, because the daily_stats upsert that follows can itself
    // insert a row and change the last inserted rowid.
    const std::uint64_t id = non_negative(connection.last_insert_rowid());

    // The first entry of a local date creates its row with a count of 1; later entries add to that
    // row, with excluded holding the values this statement tried to insert.
    auto upsert = VK_TRY(connection.prepare(
        "INSERT INTO daily_stats(date, entry_count, total_words, total_duration_ms) VALUES (?1, 1, ?2, ?3) "
        "ON CONFLICT(date) DO UPDATE SET entry_count = entry_count + 1, "
        "total_words = total_words + excluded.total_words, "
        "total_duration_ms = total_duration_ms + excluded.total_duration_ms"));
    VK_TRY(upsert.bind(1, format_local_date(*env.clock, now)));
    VK_TRY(upsert.bind(2, word_count));
    VK_TRY(upsert.bind(3, duration));
    VK_TRY(upsert.execute());

    const std::uint64_t total = VK_TRY(history_count(connection));
    VK_TRY(tx.commit());
    // affected is always 1 for an add.
    return Added{HistoryMutationResult{id, total, pruned != 0, 1}, pruned};
}

}  // namespace

// Counts code points that are not white space, with each invalid UTF-8 step counting as one, so
// "ab c" gives 3 rather than a count of space-separated words.
std::uint64_t history_word_count(std::string_view text) {
    std::uint64_t count = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const text::Utf8Step step = text::decode_utf8_at(text, pos);
        if (!step.valid || !text::is_white_space(step.code_point)) ++count;
        pos += step.length;
    }
    return count;
}

ContextResult<std::int64_t> retention_cutoff_ms(std::uint64_t unix_ms) {
    using namespace std::chrono;
    // The time is clamped to SQLite's range, cut to its UTC day, and taken back to the first day
    // of the month RETENTION_MONTHS - 1 months earlier. Example: any time in August 2026 gives
    // 2026-03-01 00:00 UTC, which keeps the current month and the five before it. A cutoff before
    // 1970 fails.
    const sys_time<milliseconds> now{milliseconds(static_cast<std::int64_t>(std::min(unix_ms, SQLITE_INTEGER_MAX)))};
    const year_month_day today{floor<days>(now)};
    const year_month first = year_month(today.year(), today.month()) - months(RETENTION_MONTHS - 1);
    const sys_days cutoff{first / day(1)};
    const std::int64_t ms = duration_cast<milliseconds>(cutoff.time_since_epoch()).count();
    if (ms < 0) return fail(conversion_error());
    return ms;
}

ContextResult<HistoryMutationResult> add_history_entry_internal(const HistoryEnv& env, std::string_view text,
                                                                std::uint64_t duration_ms) {
    HistoryEnv adding = env;
    // Adds use their own busy timeout; the copy leaves the caller's env untouched.
    adding.busy_timeout = env.add_busy_timeout;
    // The lock is taken before opening, so adds, deletes and clears that hold HISTORY_LOCK run one
    // at a time.
    auto held = HISTORY_LOCK.lock_ignoring_poison();
    auto connection = VK_TRY(open_history_connection(adding));
    const std::uint64_t now = now_ms(*env.clock);
    // Text that is blank after trimming fails, but only after the connection has opened, so an
    // open error is reported first.
    if (text::trim(text).empty()) return fail(ContextError("history entry text is empty"));
    const std::uint64_t words = history_word_count(text);
    const Added added = VK_TRY(add_in_transaction(connection, env, text, now, duration_ms, words));
    if (added.pruned != 0) {
        VK_LOG_INFO("History retention pruned {} entries outside the {}-month window", added.pruned, RETENTION_MONTHS);
    }
    VK_LOG_INFO("History entry saved: id=Some({}), total_count={}, invalidated={}", *added.result.id,
                added.result.total_count, added.result.invalidated);
    return added.result;
}

ContextResult<HistoryMutationResult> add_history_entry_internal(std::string_view text, std::uint64_t duration_ms) {
    return add_history_entry_internal(HistoryEnv::process(), text, duration_ms);
}

// Retries only while the error is a locked database and less than add_retry_for has passed since
// the first try; the final outcome, success or failure, is noted once.
ContextResult<HistoryMutationResult> add_history_entry_retrying(const HistoryEnv& env, std::string_view text,
                                                                std::uint64_t duration_ms) {
    const time::Instant first_try = env.clock->now();
    for (;;) {
        auto added = add_history_entry_internal(env, text, duration_ms);
        if (added || !sqlite::is_locked_error(added.error()) || env.clock->now() - first_try >= env.add_retry_for)
            return noted(env, "add", std::move(added));
        // The lock is not held during the pause: a delete or clear may go first.
        env.clock->sleep_for(HISTORY_ADD_RETRY_PAUSE);
    }
}

namespace {

ContextResult<HistoryMutationResult> delete_once(const HistoryEnv& env, std::uint64_t id) {
    auto held = HISTORY_LOCK.lock_ignoring_poison();
    auto connection = VK_TRY(open_history_connection(env));
    auto tx = VK_TRY(sqlite::Transaction::begin(connection));
    // This check runs inside the transaction, so a too-large id fails with nothing changed.
    if (id > SQLITE_INTEGER_MAX) return fail(ContextError("history id is too large"));
    const auto key = static_cast<std::int64_t>(id);

    auto lookup = VK_TRY(connection.prepare("SELECT created_at, word_count, duration_ms FROM history_entries WHERE id = ?1"));
    VK_TRY(lookup.bind(1, key));
    std::uint64_t affected = 0;
    // A missing id changes nothing, yet the transaction still commits and the current count is
    // returned with affected left at 0.
    if (VK_TRY(lookup.step())) {
        const std::uint64_t created_at = non_negative(lookup.column_int64(0));
        const auto words = static_cast<std::int64_t>(non_negative(lookup.column_int64(1)));
        const auto duration = static_cast<std::int64_t>(non_negative(lookup.column_int64(2)));
        // Replacing the statement releases the lookup before the row it read is deleted.
        lookup = sqlite::Statement();

        auto remove = VK_TRY(connection.prepare("DELETE FROM history_entries WHERE id = ?1"));
        VK_TRY(remove.bind(1, key));
        VK_TRY(remove.execute());
        // The day comes from the entry's own created_at, the same date its add was credited to.
        const std::string day = format_local_date(*env.clock, created_at);
        // MAX keeps each total from going below 0 when it no longer matches the entries; the next
        // statement then drops a day left with no entries.
        auto lower = VK_TRY(connection.prepare(
            "UPDATE daily_stats SET entry_count = MAX(entry_count - 1, 0), total_words = MAX(total_words - ?2, 0), "
            "total_duration_ms = MAX(total_duration_ms - ?3, 0) WHERE date = ?1"));
        VK_TRY(lower.bind(1, day));
        VK_TRY(lower.bind(2, words));
        VK_TRY(lower.bind(3, duration));
        VK_TRY(lower.execute());
        auto drop = VK_TRY(connection.prepare("DELETE FROM daily_stats WHERE date = ?1 AND entry_count <= 0"));
        VK_TRY(drop.bind(1, day));
        VK_TRY(drop.execute());
        affected = 1;
    }
    const std::uint64_t total = VK_TRY(history_count(connection));
    VK_TRY(tx.commit());
    // invalidated is false for a delete.
    return HistoryMutationResult{id, total, false, affected};
}

ContextResult<HistoryMutationResult> clear_once(const HistoryEnv& env) {
    auto held = HISTORY_LOCK.lock_ignoring_poison();
    auto connection = VK_TRY(open_history_connection(env));
    auto tx = VK_TRY(sqlite::Transaction::begin(connection));
    // removed is the number of deleted entries; the result has no id, a total of 0, and
    // invalidated set.
    const std::uint64_t removed = non_negative(VK_TRY(sqlite::execute(connection, "DELETE FROM history_entries")));
    VK_TRY(sqlite::execute(connection, "DELETE FROM daily_stats"));
    VK_TRY(tx.commit());
    return HistoryMutationResult{std::nullopt, 0, true, removed};
}

}  // namespace

ContextResult<HistoryMutationResult> delete_history_entry_internal(const HistoryEnv& env, std::uint64_t id) {
    return noted(env, "delete", delete_once(env, id));
}

ContextResult<HistoryMutationResult> clear_history_internal(const HistoryEnv& env) {
    return noted(env, "clear", clear_once(env));
}

}  // namespace vk::storage
