#pragma once
// The vocabulary of the async runtime without Asio's headers: Task<T> is an
// Asio coroutine (boost::asio::awaitable), Executor the type-erased executor
// every task runs on, plus the join and abort handles. Enough for a header
// that declares tasks or holds handles; a file that writes, awaits or spawns
// a coroutine includes base/async/task.hpp.

#include "base/fault/fault.hpp"
#include "base/result.hpp"

#include "base/async/detail/asio_fwd.hpp"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vk::async {

class MainThread;

template <class T = void>
using Task = boost::asio::awaitable<T, boost::asio::any_io_executor>;
using Executor = boost::asio::any_io_executor;

namespace detail {
template <class R, class Dependent>
struct DependentTaskOf {
    using type = Task<R>;
};
}  // namespace detail

// Task<R> spelled as depending on `Dependent`: a coroutine member of a class
// template whose result type is fixed is then checked where it is used (after
// task.hpp completed the type), not where this header is read.
template <class R, class Dependent>
using DependentTask = typename detail::DependentTaskOf<R, Dependent>::type;

// The executor of the main-thread loop.
[[nodiscard]] Executor executor_of(MainThread& main);

// An executor held behind a pointer, so a header can keep one by value
// without Asio's definitions; where they are complete it is made from an
// Executor and read as one (`*held`, or where an Executor is asked for).
// Empty until given one, like an absent optional.
class BoxedExecutor {
public:
    BoxedExecutor() = default;
    template <class E, std::enable_if_t<std::is_same_v<std::remove_cvref_t<E>, Executor>, int> = 0>
    BoxedExecutor(E&& executor)  // implicit: it stands where an Executor stood
        : m_executor(std::make_shared<const Executor>(std::forward<E>(executor))) {}

    explicit operator bool() const { return m_executor != nullptr; }
    [[nodiscard]] bool has_value() const { return m_executor != nullptr; }

    // The executor held (an empty one when none is).
    template <class E = Executor>
    [[nodiscard]] const E& get() const {
        static const E none{};
        return m_executor ? *m_executor : none;
    }
    template <class E = Executor>
    [[nodiscard]] const E& operator*() const {
        return get<E>();
    }
    // Defined in task.hpp, where an Executor is complete.
    operator const Executor&() const;

private:
    std::shared_ptr<const Executor> m_executor;
};

// ---------------------------------------------------------------- faults

// The process-wide fault hook (base/fault), under the names tasks know it by.
using fault::Fault;
using fault::FaultHook;
using fault::set_fault_hook;
using fault::report_fault;
using fault::describe_exception;

// ---------------------------------------------------------------- join handles

struct TaskError {
    enum class Kind { aborted, fault };
    Kind kind = Kind::aborted;
    std::string text;              // "task aborted", or the fault's message
    std::exception_ptr exception;  // the fault itself (empty when aborted)

    [[nodiscard]] bool is_abort() const { return kind == Kind::aborted; }
    [[nodiscard]] bool is_fault() const { return kind == Kind::fault; }
};

namespace detail {
class Parked;
class WaitSource;
class CompletionCore;
template <class T>
class Completion;
template <class T>
struct TaskRunner;
}  // namespace detail

// Stops a task at its next suspension point (or a blocking job that has not
// started yet). Copyable, usable from any thread, harmless after the end.
class AbortHandle {
public:
    AbortHandle() = default;
    void abort() const;
    [[nodiscard]] bool is_finished() const;
    [[nodiscard]] bool valid() const { return m_core != nullptr; }

private:
    template <class T>
    friend class JoinHandle;
    explicit AbortHandle(std::shared_ptr<detail::CompletionCore> core) : m_core(std::move(core)) {}
    std::shared_ptr<detail::CompletionCore> m_core;
};

// The joinable end of a task or blocking job. Dropping it detaches the work
// (it keeps running). join() / wait() take the result once.
template <class T>
class JoinHandle {
public:
    using Output = Result<T, TaskError>;

    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::Completion<T>> state) : m_state(std::move(state)) {}

    // Awaits the end. Cancel-safe: an abandoned join leaves the result in place.
    Task<Output> join();
    // Blocks the calling thread until the end. Not from a thread of the
    // executor the work runs on; for a driven runtime use Runtime::block_on.
    Output wait();
    // The result, if the work has ended (taken once).
    std::optional<Output> try_join();

    void abort() const;
    [[nodiscard]] bool is_finished() const;
    [[nodiscard]] AbortHandle abort_handle() const { return AbortHandle(m_state); }
    [[nodiscard]] bool valid() const { return m_state != nullptr; }

    // For select(): readiness of the end.
    [[nodiscard]] detail::WaitSource& source();

private:
    std::shared_ptr<detail::Completion<T>> m_state;
};

// Aborts the task when destroyed unless released: ties a child task to a scope.
class AbortOnDrop {
public:
    explicit AbortOnDrop(AbortHandle h) : m_handle(std::move(h)) {}
    ~AbortOnDrop() {
        if (m_handle.valid()) m_handle.abort();
    }
    AbortOnDrop(const AbortOnDrop&) = delete;
    AbortOnDrop& operator=(const AbortOnDrop&) = delete;
    void release() { m_handle = AbortHandle(); }

private:
    AbortHandle m_handle;
};

}  // namespace vk::async

#include "base/async/detail/task_impl.hpp"
