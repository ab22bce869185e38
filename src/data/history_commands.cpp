/*
 * Implements the history commands. Each one captures HistoryEnv::process() and its arguments in a
 * lambda and hands it to run_storage, which runs it on the blocking pool and maps its ContextError
 * into a FileCommandError. After a successful change, delete and clear announce it to the pages
 * and then reload the daily totals, all before replying. Export spawns on the pool directly
 * because its storage call fails with a UserFileError, which maps through export_failed. The
 * clipboard command runs inline against the platform pasteboard.
 */
#include "data/history_commands.hpp"

#include "base/log/log.hpp"
#include "data/run_storage.hpp"
#include "platform/pasteboard.hpp"
#include "platform/platform.hpp"
#include "shell/shell.hpp"

namespace vk::data {

namespace {

using storage::HistoryEnv;

// The emit result is discarded, so a page that misses the event never fails the command.
void announce(shell::App& app, const storage::HistoryChangeEvent& event) {
    (void)app.emit(storage::HISTORY_CHANGED_EVENT, json::write(event));
}

void announce_daily(shell::App& app, const std::vector<storage::DailyStats>& stats) {
    (void)app.emit(storage::DAILY_STATS_UPDATED_EVENT, json::write(stats));
}

// After a delete or clear: the new totals, or nothing when they cannot be read.
async::Task<void> refresh_daily_stats(shell::App& app, HistoryEnv env) {
    // The environment is captured by value, so the lambda owns everything it needs on the pool
    // thread while this coroutine is suspended.
    auto op = [env] { return storage::load_daily_stats(env); };
    auto task = run_storage(std::move(op));
    auto stats = co_await std::move(task);
    // A failed reload is dropped without an event, and the command that called this still
    // succeeds.
    if (stats) announce_daily(app, *stats);
}

}  // namespace

async::Task<Result<storage::HistoryPage, FileCommandError>> get_history_page(const ipc::CommandContext&,
                                                                     std::optional<storage::HistoryCursor> cursor,
                                                                     std::optional<std::uint32_t> limit,
                                                                     std::optional<std::uint64_t> start_ms,
                                                                     std::optional<std::uint64_t> end_ms) {
    auto op = [env = HistoryEnv::process(), cursor, limit, start_ms, end_ms] {
        return storage::get_history_page_internal(env, cursor, limit, start_ms, end_ms);
    };
    auto task = run_storage(std::move(op));
    co_return co_await std::move(task);
}

async::Task<Result<storage::HistoryActivity, FileCommandError>> get_history_activity(const ipc::CommandContext&,
                                                                             std::uint64_t start_ms,
                                                                             std::uint64_t end_ms, std::uint32_t bins) {
    auto op = [env = HistoryEnv::process(), start_ms, end_ms, bins] {
        return storage::get_history_activity_internal(env, start_ms, end_ms, bins);
    };
    auto task = run_storage(std::move(op));
    co_return co_await std::move(task);
}

async::Task<Result<std::vector<storage::DailyStats>, FileCommandError>> get_daily_stats(const ipc::CommandContext&) {
    auto op = [env = HistoryEnv::process()] { return storage::load_daily_stats(env); };
    auto task = run_storage(std::move(op));
    co_return co_await std::move(task);
}

async::Task<Result<storage::HistoryMutationResult, FileCommandError>> delete_history_entry(const ipc::CommandContext& ctx,
                                                                                   std::uint64_t id) {
    // The environment is taken once and shared by the delete and the reload, so both work on the
    // same history.
    const HistoryEnv env = HistoryEnv::process();
    auto op = [env, id] { return storage::delete_history_entry_internal(env, id); };
    auto task = run_storage(std::move(op));
    auto result = co_await std::move(task);
    // If nothing was deleted (affected_count 0, e.g. an id that is already gone), nothing changed,
    // so there is no event and no reload. The result is still returned as a success.
    if (!result || result->affected_count == 0) co_return result;
    announce(ctx.application(), storage::HistoryChangeEvent::deleted(*result));
    auto refresh = refresh_daily_stats(ctx.application(), env);
    // Awaiting the reload here puts "daily-stats-updated" ahead of the reply.
    co_await std::move(refresh);
    co_return result;
}

async::Task<Result<storage::HistoryMutationResult, FileCommandError>> clear_history(const ipc::CommandContext& ctx) {
    const HistoryEnv env = HistoryEnv::process();
    auto op = [env] { return storage::clear_history_internal(env); };
    auto task = run_storage(std::move(op));
    auto result = co_await std::move(task);
    // Unlike delete, clear announces and reloads even when it removed zero entries.
    if (!result) co_return result;
    announce(ctx.application(), storage::HistoryChangeEvent::cleared(*result));
    auto refresh = refresh_daily_stats(ctx.application(), env);
    co_await std::move(refresh);
    co_return result;
}

async::Task<Result<std::string, FileCommandError>> export_history(const ipc::CommandContext&, std::string path) {
    // The path is converted for the storage call, and the original string is kept so the reply
    // echoes it unchanged.
    auto op = [env = HistoryEnv::process(), target = fs::Path(path)] {
        return storage::export_history_internal(env, target);
    };
    auto job = async::shared_runtime().blocking().spawn(std::move(op));
    auto join = job.join();
    auto joined = co_await std::move(join);
    // A job that faulted or was cancelled becomes an Internal error with the same prefix
    // run_storage uses.
    if (!joined) {
        co_return std::unexpected(AppError::internal(std::string(STORAGE_TASK_FAILED_PREFIX) + joined.error().text));
    }
    // The outer result is the join and the inner one is the export's own. An inner failure gets
    // the user's sentence through export_failed.
    if (!*joined) co_return std::unexpected(export_failed(joined->error()));
    co_return path;
}

Result<void, AppError> copy_text_to_clipboard(const ipc::CommandContext&, const std::string& text) {
    platform::Pasteboard& pasteboard = platform::pasteboard();
    // Connecting and writing use different prefixes, so the technical text shows which step
    // failed.
    if (auto connected = pasteboard.connect(); !connected)
        return fail(AppError::internal(std::string(CLIPBOARD_ACCESS_FAILED_PREFIX) + connected.error()));
    auto write_failed = [](const std::string& e) {
        return fail(AppError::internal(std::string(CLIPBOARD_WRITE_FAILED_PREFIX) + e));
    };
    // The existing contents are cleared first, limited to the current host, so the previous
    // clipboard is not kept.
    if (auto cleared = pasteboard.prepare_for_new_contents(platform::PasteboardClear::current_host_only); !cleared)
        return write_failed(cleared.error());
    const platform::PasteboardItem item = platform::plain_text_item(text);
    // The single item is passed as a span of length one.
    if (auto written = pasteboard.write_items(std::span(&item, 1)); !written) return write_failed(written.error());
    return {};
}

}  // namespace vk::data
