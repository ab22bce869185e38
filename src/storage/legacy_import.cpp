/*
 * Imports the pre-database JSON history and daily totals into SQLite, each at most once per
 * marker. The history import reads the primary file or its backup, inserts every entry and sets
 * its marker in one transaction. The daily import sorts the two daily files into a usable
 * document, Missing or Unrecoverable. Anything other than a non-empty document is replaced by
 * totals derived from history_entries, and that path is refused until the history import is
 * complete. Markers are written in the same transaction as the rows, so a failure returns before
 * commit and the import runs again next time; combine_legacy_outcomes merges both results into
 * one.
 */
#include "storage/legacy_import.hpp"

#include "base/log/log.hpp"
#include "storage/sqlite.hpp"

#include <fmt/format.h>

#include <variant>

namespace vk::storage {

namespace {

// An upsert: an existing marker row with another value is overwritten to 'complete', the only
// value migration_completed accepts.
constexpr std::string_view SET_MARKER =
    "INSERT INTO metadata(key, value) VALUES (?1, 'complete') "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";

template <class Doc>
ContextResult<std::optional<Doc>> read_document(const fs::Path& path, std::string_view read_context,
                                                std::string_view parse_context) {
    // Any failure to read the file's metadata counts as absence and gives an empty optional, not
    // an error; only a file that exists but cannot be read or parsed fails.
    if (!fs::metadata(path)) return std::optional<Doc>{};
    auto text = fs::read_file(path);
    // The context is a prefix joined directly to the path, e.g. "parse legacy history: " followed
    // by the path.
    if (!text) return fail(ContextError::from(text.error()).context(fmt::format("{}{}", read_context, path.string())));
    auto doc = json::parse<Doc>(*text);
    if (!doc) return fail(ContextError(doc.error().text).context(fmt::format("{}{}", parse_context, path.string())));
    return std::optional<Doc>(std::move(*doc));
}

ContextResult<void> set_marker(sqlite::Connection& connection, std::string_view key) {
    auto statement = VK_TRY(connection.prepare(SET_MARKER));
    VK_TRY(statement.bind(1, key));
    VK_TRY(statement.execute());
    return {};
}

ContextResult<std::int64_t> fits_integer(std::uint64_t value, std::string_view context) {
    // Values above SQLITE_INTEGER_MAX fail with INTEGER_CONVERSION_ERROR under the caller's
    // context, which names the field; everything else fits the signed cast.
    if (value > SQLITE_INTEGER_MAX) return fail(ContextError(std::string(INTEGER_CONVERSION_ERROR)).context(std::string(context)));
    return static_cast<std::int64_t>(value);
}

// A valid primary wins. An absent primary hands the decision to the backup without a warning. An
// invalid primary logs a warning and then needs a backup that is both present and valid.
ContextResult<std::optional<HistoryStore>> choose_history_document(const LegacyPaths& paths) {
    auto primary = read_legacy_store(paths.history);
    if (primary) {
        if (*primary) return primary;
        // No primary: the backup alone decides, and its error stands as it is.
        return read_legacy_store(paths.history_backup);
    }
    VK_LOG_WARN("history.json is unavailable for migration; trying backup: {}", primary.error().text());
    auto backup = read_legacy_store(paths.history_backup);
    if (!backup) {
        return fail(ContextError(fmt::format("legacy history and backup are both invalid: primary={}; backup={}",
                                             primary.error().chain_text(), backup.error().chain_text())));
    }
    // The backup read cleanly but is absent, so the primary's own error is returned with that
    // context added.
    if (!*backup) return fail(std::move(primary).error().context("legacy history backup is missing"));
    return backup;
}

ContextResult<std::uint64_t> insert_history(sqlite::Connection& connection, const HistoryStore& store) {
    auto tx = VK_TRY(sqlite::Transaction::begin(connection));
    auto insert = VK_TRY(connection.prepare(
        "INSERT INTO history_entries(text, created_at, duration_ms, word_count) VALUES (?1, ?2, ?3, ?4)"));
    // The file's ids are never bound, so the database assigns fresh ids in file order.
    std::uint64_t imported = 0;
    for (const LegacyHistoryEntry& e : store.entries) {
        // All three values are range-checked before anything is bound; a bad entry returns before
        // commit, so none of this import's rows and no marker get committed.
        const auto created_at = VK_TRY(fits_integer(e.created_at, "legacy created_at exceeds SQLite INTEGER"));
        const auto duration = VK_TRY(fits_integer(e.duration_ms, "legacy duration exceeds SQLite INTEGER"));
        const auto words = VK_TRY(fits_integer(e.word_count, "legacy word count exceeds SQLite INTEGER"));
        // reset lets the one prepared statement run again for each entry.
        insert.reset();
        VK_TRY(insert.bind(1, e.text));
        VK_TRY(insert.bind(2, created_at));
        VK_TRY(insert.bind(3, duration));
        VK_TRY(insert.bind(4, words));
        VK_TRY(insert.execute());
        ++imported;
    }
    // An empty store still reaches this point, so an installation without legacy files is marked
    // done too.
    VK_TRY(set_marker(connection, LEGACY_HISTORY_MARKER));
    VK_TRY(tx.commit());
    return imported;
}

struct Missing {};
// Carries the read or parse errors, so the warning logged before derivation can explain why the
// files were passed over.
struct Unrecoverable {
    std::string reason;
};
using DailyClass = std::variant<DailyStatsStore, Missing, Unrecoverable>;

// Missing only when both files are absent. Any invalid file with nothing valid behind it is
// Unrecoverable. A missing primary with an invalid backup counts as well.
DailyClass classify_daily(const LegacyPaths& paths) {
    auto primary = read_legacy_daily_stats(paths.daily_stats);
    if (primary && *primary) return std::move(**primary);
    if (!primary) {
        const std::string primary_text = primary.error().chain_text();
        VK_LOG_WARN("daily_stats.json is unavailable for migration; trying backup: {}", primary_text);
        auto backup = read_legacy_daily_stats(paths.daily_stats_backup);
        if (!backup)
            return Unrecoverable{
                fmt::format("primary invalid: {}; backup invalid: {}", primary_text, backup.error().chain_text())};
        // A present but invalid primary with no backup is Unrecoverable, not Missing, so the
        // warning path is taken.
        if (!*backup) return Unrecoverable{"primary invalid and backup missing: " + primary_text};
        return std::move(**backup);
    }
    auto backup = read_legacy_daily_stats(paths.daily_stats_backup);
    if (!backup) return Unrecoverable{"primary missing; backup invalid: " + backup.error().chain_text()};
    if (!*backup) return Missing{};
    VK_LOG_INFO("daily_stats.json is missing; migrating daily_stats.json.bak");
    return std::move(**backup);
}

ContextResult<std::uint64_t> fill_daily(sqlite::Connection& connection, const DailyClass& source) {
    auto tx = VK_TRY(sqlite::Transaction::begin(connection));
    // All existing rows go first, so imported or derived totals replace what the table held; the
    // gate in import_legacy_daily_stats runs before this, so a refused import leaves the table
    // untouched.
    VK_TRY(sqlite::execute(connection, "DELETE FROM daily_stats"));
    std::uint64_t rows = 0;
    // Only a non-empty document is copied row by row; an empty one is handled like missing or
    // unrecoverable data.
    if (const auto* doc = std::get_if<DailyStatsStore>(&source); doc && !doc->entries.empty()) {
        auto insert = VK_TRY(connection.prepare(
            "INSERT INTO daily_stats(date, entry_count, total_words, total_duration_ms) VALUES (?1, ?2, ?3, ?4)"));
        for (const DailyStats& d : doc->entries) {
            const auto words = VK_TRY(fits_integer(d.total_words, "legacy daily total_words exceeds SQLite INTEGER"));
            const auto duration =
                VK_TRY(fits_integer(d.total_duration_ms, "legacy daily duration exceeds SQLite INTEGER"));
            insert.reset();
            VK_TRY(insert.bind(1, d.date));
            VK_TRY(insert.bind(2, static_cast<std::int64_t>(d.entry_count)));
            VK_TRY(insert.bind(3, words));
            VK_TRY(insert.bind(4, duration));
            VK_TRY(insert.execute());
            ++rows;
        }
    } else {
        if (const auto* lost = std::get_if<Unrecoverable>(&source)) {
            VK_LOG_WARN("Legacy daily stats cannot be recovered ({}); deriving aggregates from migrated history",
                        lost->reason);
        } else if (std::holds_alternative<Missing>(source)) {
            VK_LOG_INFO("Legacy daily stats are missing; deriving daily aggregates from migrated history");
        } else {
            VK_LOG_INFO("Legacy daily stats are empty; deriving daily aggregates from migrated history");
        }
        rows = VK_TRY(derive_daily_stats_from_history(connection));
    }
    // The marker shares the transaction with the rows, so a failed insert or derivation sets no
    // marker.
    VK_TRY(set_marker(connection, LEGACY_DAILY_STATS_MARKER));
    VK_TRY(tx.commit());
    return rows;
}

}  // namespace

LegacyPaths LegacyPaths::in(const fs::Path& data_dir) {
    return LegacyPaths{data_dir / "history.json", data_dir / "history.json.bak", data_dir / "daily_stats.json",
                       data_dir / "daily_stats.json.bak"};
}

ContextResult<bool> migration_completed(sqlite::Connection& connection, std::string_view key) {
    auto query = VK_TRY(connection.prepare("SELECT value FROM metadata WHERE key = ?1"));
    VK_TRY(query.bind(1, key));
    const bool row = VK_TRY(query.step());
    // Both the type and the value must match, so no row, a non-text value or any text other than
    // "complete" all give false.
    return row && query.column_type(0) == sqlite::ColumnType::text && query.column_text(0) == "complete";
}

ContextResult<std::optional<HistoryStore>> read_legacy_store(const fs::Path& path) {
    return read_document<HistoryStore>(path, "read legacy history: ", "parse legacy history: ");
}

ContextResult<std::optional<DailyStatsStore>> read_legacy_daily_stats(const fs::Path& path) {
    return read_document<DailyStatsStore>(path, "read legacy daily stats: ", "parse legacy daily stats: ");
}

ContextResult<std::uint64_t> derive_daily_stats_from_history(sqlite::Connection& connection) {
    auto derive = VK_TRY(connection.prepare(
        "INSERT INTO daily_stats(date, entry_count, total_words, total_duration_ms) "
        "SELECT COALESCE(strftime('%Y-%m-%d', created_at / 1000, 'unixepoch', 'localtime'), '1970-01-01') AS day, "
        "COUNT(*), COALESCE(SUM(word_count), 0), COALESCE(SUM(duration_ms), 0) "
        "FROM history_entries GROUP BY day"));
    const std::int64_t rows = VK_TRY(derive.execute());
    // A negative count from execute is clamped to 0.
    return static_cast<std::uint64_t>(rows < 0 ? 0 : rows);
}

ContextResult<void> import_legacy_history(sqlite::Connection& connection, const LegacyPaths& paths) {
    // A set marker returns before the files are even read.
    if (VK_TRY(migration_completed(connection, LEGACY_HISTORY_MARKER))) return {};
    const std::optional<HistoryStore> store = VK_TRY(choose_history_document(paths));
    // With no document at all, an empty store is imported, which still sets the marker.
    const std::uint64_t imported = VK_TRY(insert_history(connection, store.value_or(HistoryStore{})));
    if (imported != 0) VK_LOG_INFO("Migrated {} legacy history entries to history.db; legacy files retained", imported);
    return {};
}

ContextResult<void> import_legacy_daily_stats(sqlite::Connection& connection, const LegacyPaths& paths,
                                              bool history_complete) {
    if (VK_TRY(migration_completed(connection, LEGACY_DAILY_STATS_MARKER))) return {};
    // Classification runs before the gate, so its warnings are logged even when the gate then
    // refuses.
    const DailyClass source = classify_daily(paths);
    const auto* doc = std::get_if<DailyStatsStore>(&source);
    // Derivation reads history_entries, so it is allowed only after a complete history import; a
    // non-empty document needs no history and goes ahead regardless.
    if (!history_complete && (doc == nullptr || doc->entries.empty()))
        return fail(ContextError("daily stats require history derivation, but legacy history migration is not complete"));
    const std::uint64_t rows = VK_TRY(fill_daily(connection, source));
    if (rows != 0) VK_LOG_INFO("Migrated {} legacy daily aggregate rows to history.db; legacy files retained", rows);
    return {};
}

ContextResult<void> combine_legacy_outcomes(ContextResult<void> history, ContextResult<void> daily) {
    if (history && daily) return {};
    // With both failing, one error holds both chains, history first.
    if (!history && !daily) {
        return fail(ContextError(fmt::format("history and daily stats migration failed: history={}; daily_stats={}",
                                             history.error().chain_text(), daily.error().chain_text())));
    }
    if (!history) return fail(std::move(history).error().context("legacy history migration failed"));
    return fail(std::move(daily).error().context("legacy daily stats migration failed"));
}

}  // namespace vk::storage
