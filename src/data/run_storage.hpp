#pragma once
// Runs one blocking storage operation on the shared runtime's blocking pool and
// awaits it without holding a runtime thread. Its error becomes AppError Config
// (the error's outermost text), with HISTORY_LIBRARY_MISSING as the message
// when SQLite cannot be opened (the whole chain logged); a job that faulted
// or was cancelled becomes AppError Internal "历史记录任务异常结束: " and the
// runtime's text.

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "data/file_errors.hpp"
#include "error/app_error.hpp"
#include "error/context_error.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace vk::data {

inline constexpr std::string_view STORAGE_TASK_FAILED_PREFIX = "历史记录任务异常结束: ";

template <class F>
auto run_storage(F operation, async::BlockingPool& pool = async::shared_runtime().blocking())
    -> async::Task<Result<typename std::invoke_result_t<F&>::value_type, FileCommandError>> {
    using T = typename std::invoke_result_t<F&>::value_type;
    auto job = pool.spawn(std::move(operation));
    auto join = job.join();
    auto joined = co_await std::move(join);
    if (!joined) co_return std::unexpected(error::AppError::internal(std::string(STORAGE_TASK_FAILED_PREFIX) + joined.error().text));
    error::ContextResult<T> result = std::move(*joined);
    if (!result) {
        error::AppError failure = error::AppError::config(std::string(result.error().text()));
        if (!result.error().is_library_missing()) co_return std::unexpected(std::move(failure));
        VK_LOG_ERROR("history storage unavailable: {}", result.error().chain_text());
        co_return std::unexpected(FileCommandError(std::move(failure), std::string(HISTORY_LIBRARY_MISSING)));
    }
    if constexpr (std::is_void_v<T>) {
        co_return Result<void, FileCommandError>{};
    } else {
        co_return std::move(*result);
    }
}

}  // namespace vk::data
