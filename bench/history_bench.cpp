// The history in SQLite with 10,000 (and 100,000) stored entries: one add
// (its own connection, schema check, prune, insert, day upsert, count and
// commit), the first page and a page from a cursor in the middle. Log
// records are off (warn level), so the sink's cost is not part of it.

#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "storage/history.hpp"
#include "storage/sqlite.hpp"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

using namespace vk;

constexpr std::int64_t NOW_MS = 1'765'000'000'000;  // 2025-12-06

struct Store {
    std::filesystem::path root;
    time::ManualClock clock{time::ManualClock::Start{.wall = time::from_unix_ms(NOW_MS)}};
    storage::HistoryEnv env;

    explicit Store(std::int64_t entries) {
        log::set_level(log::Level::warn);
        std::string pattern = (std::filesystem::temp_directory_path() / "vk-history-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        root = pattern;
        env = storage::HistoryEnv{root / ".vellum-key", &clock, storage::HISTORY_BUSY_TIMEOUT};
        auto c = storage::open_history_connection(env);
        if (!c) throw std::runtime_error(c.error().chain_text());
        // One entry a minute back from now, each a sentence of dictation.
        auto filled = c->execute_batch(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(entries) +
            ") INSERT INTO history_entries(text, created_at, duration_ms, word_count) "
            "SELECT '这是第 ' || i || ' 条听写记录，内容大约有三十个字符左右。', " + std::to_string(NOW_MS) +
            " - i * 60000, 4000, 30 FROM n");
        if (!filled) throw std::runtime_error(filled.error().chain_text());
    }
    ~Store() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

void BM_Add(benchmark::State& state) {
    Store store(state.range(0));
    for (auto _ : state) {
        auto r = storage::add_history_entry_internal(store.env, "一条新的听写记录", 1200);
        if (!r) state.SkipWithError(r.error().chain_text().c_str());
        store.clock.set_wall(store.clock.wall_now() + std::chrono::milliseconds(1));
    }
}

void BM_FirstPage(benchmark::State& state) {
    Store store(state.range(0));
    for (auto _ : state) {
        auto p = storage::get_history_page_internal(store.env, std::nullopt, 50, std::nullopt, std::nullopt);
        if (!p || p->items.size() != 50) state.SkipWithError("page");
        benchmark::DoNotOptimize(p);
    }
}

void BM_MiddlePage(benchmark::State& state) {
    Store store(state.range(0));
    const std::uint64_t middle = static_cast<std::uint64_t>(state.range(0) / 2);
    const storage::HistoryCursor cursor{static_cast<std::uint64_t>(NOW_MS) - middle * 60000, middle};
    for (auto _ : state) {
        auto p = storage::get_history_page_internal(store.env, cursor, 50, std::nullopt, std::nullopt);
        if (!p || p->items.size() != 50) state.SkipWithError("page");
        benchmark::DoNotOptimize(p);
    }
}

}  // namespace

BENCHMARK(BM_Add)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_FirstPage)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_MiddlePage)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
