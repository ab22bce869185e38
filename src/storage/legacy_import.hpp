#pragma once
// The one-time import of the JSON files the history lived in before the
// database: "history.json" (entries) and "daily_stats.json" (daily totals),
// each with a ".bak" copy. Each import runs in its own transaction and ends by
// setting its marker in `metadata`; a set marker makes it a no-op, a failed
// import changes nothing and runs again at the next start. The files are only
// read. Both run inside initialize_history_storage, under HISTORY_LOCK.

#include "base/fs/fs.hpp"
#include "storage/history.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace vk::storage {

inline constexpr std::string_view LEGACY_HISTORY_MARKER = "legacy_history_json_v1";
inline constexpr std::string_view LEGACY_DAILY_STATS_MARKER = "legacy_daily_stats_json_v1";

struct LegacyHistoryEntry {
    std::uint64_t id = 0;  // read, not kept: the database assigns new ids
    std::string text;
    std::uint64_t created_at = 0;
    std::uint64_t duration_ms = 0;
    std::uint64_t word_count = 0;
};
struct HistoryStore {
    std::vector<LegacyHistoryEntry> entries;
};
struct DailyStatsStore {
    std::vector<DailyStats> entries;
};

inline auto describe(json::tag<LegacyHistoryEntry>) {
    using namespace json;
    return record<LegacyHistoryEntry>("HistoryEntry", field("id", &LegacyHistoryEntry::id),
                                      field("text", &LegacyHistoryEntry::text),
                                      field("created_at", &LegacyHistoryEntry::created_at),
                                      field("duration_ms", &LegacyHistoryEntry::duration_ms),
                                      field("word_count", &LegacyHistoryEntry::word_count));
}
inline auto describe(json::tag<HistoryStore>) {
    return json::record<HistoryStore>("HistoryStore", json::field("entries", &HistoryStore::entries));
}
inline auto describe(json::tag<DailyStatsStore>) {
    return json::record<DailyStatsStore>("DailyStatsStore", json::field("entries", &DailyStatsStore::entries));
}

struct LegacyPaths {
    fs::Path history;
    fs::Path history_backup;
    fs::Path daily_stats;
    fs::Path daily_stats_backup;
    [[nodiscard]] static LegacyPaths in(const fs::Path& data_dir);
};

// True when the marker holds exactly "complete".
[[nodiscard]] ContextResult<bool> migration_completed(sqlite::Connection& connection, std::string_view key);
// None: the file's metadata cannot be read (it is absent, for one).
[[nodiscard]] ContextResult<std::optional<HistoryStore>> read_legacy_store(const fs::Path& path);
[[nodiscard]] ContextResult<std::optional<DailyStatsStore>> read_legacy_daily_stats(const fs::Path& path);
// Totals per local date (SQLite's 'localtime') of every entry; the rows inserted.
[[nodiscard]] ContextResult<std::uint64_t> derive_daily_stats_from_history(sqlite::Connection& connection);

ContextResult<void> import_legacy_history(sqlite::Connection& connection, const LegacyPaths& paths);
ContextResult<void> import_legacy_daily_stats(sqlite::Connection& connection, const LegacyPaths& paths,
                                              bool history_complete);
// Success only when both succeeded.
ContextResult<void> combine_legacy_outcomes(ContextResult<void> history, ContextResult<void> daily);

}  // namespace vk::storage
