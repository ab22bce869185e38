#pragma once
// Blocking work awaited from a task: the job runs on the shared runtime's
// blocking pool and the task resumes with what it returned. A job that
// faulted (or was dropped before it ran) gives the text of its task error.
//
//   auto read = async::run_blocking([path] { return read_file(path); });
//   auto bytes = co_await std::move(read);       // Result<..., std::string>
//
// A job that returns Result<T, E> can have that text turned into its own E,
// so the caller sees one Result:
//
//   auto listed = async::run_blocking([] { return list_devices(); },
//                                     [](std::string text) { return AppError::internal(std::move(text)); });
//
// Abandoning the await leaves the job running to its end.

#include "base/async/runtime.hpp"
#include "base/result.hpp"

#include <string>
#include <type_traits>
#include <utility>

namespace vk::async {

// What a job of BlockingPool::spawn returns (a job may take a CancelToken).
template <class F>
using BlockingResult = typename std::conditional_t<std::is_invocable_v<F&, CancelToken>,
                                                   std::invoke_result<F&, CancelToken>, std::invoke_result<F&>>::type;

template <class F>
Task<Result<BlockingResult<F>, std::string>> run_blocking(F job) {
    auto handle = shared_runtime().blocking().spawn(std::move(job));
    auto join = handle.join();
    auto joined = co_await std::move(join);
    if (!joined) co_return std::unexpected(std::move(joined.error().text));
    if constexpr (std::is_void_v<BlockingResult<F>>) {
        co_return Result<void, std::string>{};
    } else {
        co_return std::move(*joined);
    }
}

// For a job that returns a Result: a failed job's text becomes its error
// through `on_failure` (std::string -> the Result's error type).
template <class F, class OnFailure>
    requires std::is_invocable_v<OnFailure&, std::string>
Task<BlockingResult<F>> run_blocking(F job, OnFailure on_failure) {
    auto ran = run_blocking(std::move(job));
    auto joined = co_await std::move(ran);
    if (!joined) co_return std::unexpected(on_failure(std::move(joined.error())));
    co_return std::move(*joined);
}

}  // namespace vk::async
