#pragma once
// The async vocabulary with Asio's coroutine definitions: include this where
// a coroutine is written, awaited or spawned (base/async/task_fwd.hpp is the
// light form for headers that only name tasks and handles). Tasks spawned
// here run each on a strand of their executor, so one task never runs on two
// threads at once and can be aborted safely from anywhere.

#include "base/async/task_fwd.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

namespace vk::async {

namespace detail {

enum class FaultPolicy { report, joiner_only };

// Runs `body` on a new strand of `ex`; `core` learns the end. Defined in task.cpp.
void spawn_erased(const Executor& ex, Task<void> body, std::shared_ptr<CompletionCore> core, FaultPolicy policy);

template <class T>
Task<void> store_result(Task<T> task, std::shared_ptr<Completion<T>> state) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        state->set_value(std::monostate{});
    } else {
        state->set_value(co_await std::move(task));
    }
}

template <class T>
JoinHandle<T> spawn_with(const Executor& ex, Task<T> task, FaultPolicy policy) {
    auto state = std::make_shared<Completion<T>>();
    spawn_erased(ex, store_result<T>(std::move(task), state), state, policy);
    return JoinHandle<T>(state);
}

}  // namespace detail

// Spawns `task` on a fresh strand of `ex`. A fault is reported to the fault
// hook and seen by the joiner; an abort is not a fault.
template <class T>
JoinHandle<T> spawn(const Executor& ex, Task<T> task) {
    return detail::spawn_with<T>(ex, std::move(task), detail::FaultPolicy::report);
}
// Spawns and detaches.
void spawn_detached(const Executor& ex, Task<void> task);

inline BoxedExecutor::operator const Executor&() const { return get(); }

// Lets other work on the executor run, then resumes; a suspension point, so a
// pending abort takes effect here.
Task<void> yield_now();

}  // namespace vk::async
