#pragma once
// The history commands of the pages. All but copy_text_to_clipboard are task
// commands whose storage work runs on the blocking pool. Delete (when an entry
// went) and clear emit "history-changed", then "daily-stats-updated" with the
// reloaded totals (a failed reload sends nothing and the command still
// succeeds), both before the reply; emit failures are ignored.

#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "data/file_errors.hpp"
#include "error/app_error.hpp"
#include "ipc/context.hpp"
#include "storage/history.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vk::shell {
class App;
}

namespace vk::data {

using error::AppError;

[[nodiscard]] async::Task<Result<storage::HistoryPage, FileCommandError>> get_history_page(
    const ipc::CommandContext& ctx, std::optional<storage::HistoryCursor> cursor, std::optional<std::uint32_t> limit,
    std::optional<std::uint64_t> start_ms, std::optional<std::uint64_t> end_ms);
[[nodiscard]] async::Task<Result<storage::HistoryActivity, FileCommandError>> get_history_activity(
    const ipc::CommandContext& ctx, std::uint64_t start_ms, std::uint64_t end_ms, std::uint32_t bins);
[[nodiscard]] async::Task<Result<std::vector<storage::DailyStats>, FileCommandError>> get_daily_stats(
    const ipc::CommandContext& ctx);
[[nodiscard]] async::Task<Result<storage::HistoryMutationResult, FileCommandError>> delete_history_entry(
    const ipc::CommandContext& ctx, std::uint64_t id);
[[nodiscard]] async::Task<Result<storage::HistoryMutationResult, FileCommandError>> clear_history(
    const ipc::CommandContext& ctx);
// Writes the whole history, or nothing, to the chosen path; replies with the
// path exactly as the page sent it.
[[nodiscard]] async::Task<Result<std::string, FileCommandError>> export_history(const ipc::CommandContext& ctx,
                                                                                std::string path);

inline constexpr std::string_view CLIPBOARD_ACCESS_FAILED_PREFIX = "访问剪贴板失败: ";
inline constexpr std::string_view CLIPBOARD_WRITE_FAILED_PREFIX = "写入剪贴板失败: ";
// A plain, permanent write of the text to the general pasteboard (inline, on
// the main thread); the previous contents are not kept.
[[nodiscard]] Result<void, AppError> copy_text_to_clipboard(const ipc::CommandContext& ctx, const std::string& text);

}  // namespace vk::data
