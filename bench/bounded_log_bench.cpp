// Records per second through the bounded log writer (open, append, close per
// record, under the in-process mutex and the folder's advisory lock) beside
// spdlog's own rotating file sink writing the same records with the same caps
// (10 MiB, live file + 3 archives): buffered as spdlog runs by default, and
// flushed after every record as the bounded writer effectively is.

#include "bounded_log/test_support.hpp"
#include "bounded_log/writer.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <memory>
#include <string>

namespace {

using vk::bounded_log::testing::TempDir;

// A typical diagnostic record, without its line feed (spdlog adds its own).
const std::string RECORD_TEXT =
    "[2025-03-07 14:05:09.031 +08:00] text_delivery.v1 platform=macos session=1842 stage=paste_commit "
    "result=ok strategy=clipboard_paste chars=37";

void BM_BoundedLogWriter(benchmark::State& state) {
    TempDir dir;
    auto writer = vk::bounded_log::BoundedLogWriter::create(dir.path(), vk::bounded_log::APP_LOG_POLICY);
    if (!writer) {
        state.SkipWithError(writer.error().text.c_str());
        return;
    }
    const std::string record = RECORD_TEXT + "\n";
    for (auto _ : state) {
        if (!writer->write_record(record)) {
            state.SkipWithError("write_record failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(record.size()));
}
BENCHMARK(BM_BoundedLogWriter)->MinTime(2.0);

void spdlog_rotating(benchmark::State& state, bool flush_each) {
    TempDir dir;
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        (dir.path() / "app.log").string(), vk::bounded_log::APP_LOG_POLICY.max_file_bytes,
        vk::bounded_log::APP_LOG_POLICY.max_files - 1);
    spdlog::logger logger("bench", sink);
    logger.set_pattern("%v");
    logger.set_level(spdlog::level::trace);
    if (flush_each) logger.flush_on(spdlog::level::trace);
    for (auto _ : state) logger.info(RECORD_TEXT);
    logger.flush();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(RECORD_TEXT.size() + 1));
}

void BM_SpdlogRotatingBuffered(benchmark::State& state) { spdlog_rotating(state, false); }
void BM_SpdlogRotatingFlushEach(benchmark::State& state) { spdlog_rotating(state, true); }
BENCHMARK(BM_SpdlogRotatingBuffered)->MinTime(2.0);
BENCHMARK(BM_SpdlogRotatingFlushEach)->MinTime(2.0);

}  // namespace
