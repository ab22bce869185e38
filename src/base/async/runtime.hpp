#pragma once
// Executors of the program:
//  - Runtime: an io_context run by its own threads (the shared runtime, and
//    the private runtime each recording session builds), with its own
//    blocking pool. A runtime with zero threads is driven by the caller
//    (run_until_idle / block_on): the form tests use with the manual clock.
//  - BlockingPool: threads for file, device, database and child-process work;
//    every job gives a joinable result that reports a fault in the job.
//  - MainThread (main_thread.hpp): the main-thread loop; executor_of(main).

#include "base/async/cancel.hpp"
#include "base/async/task.hpp"
#include "base/result.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace vk::async {

class BlockingPool {
public:
    // Threads are started on demand up to `max_threads` and end after a while idle.
    explicit BlockingPool(std::size_t max_threads = 64);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `job` on a pool thread. `job` may take a CancelToken, which
    // JoinHandle::abort() cancels; a job that has not started when aborted
    // does not run. A job that throws is reported to the fault hook and its
    // joiner sees the fault.
    template <class F>
    auto spawn(F job);

    // Refuses new jobs, waits for every queued and running job, joins the threads.
    void shutdown();
    [[nodiscard]] std::size_t running() const;

private:
    struct Job {
        std::function<void()> run;  // runs the job and finishes its state
        std::function<void()> drop;  // finishes the state as aborted without running
        std::shared_ptr<detail::CompletionCore> core;
    };
    void submit(Job job);
    void worker();

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Job> m_queue;
    std::vector<std::thread> m_threads;
    std::size_t m_max;
    std::size_t m_idle = 0;
    std::size_t m_busy = 0;
    std::vector<std::thread::id> m_exited;  // idle workers that ended, to be joined
    bool m_stopping = false;
};

struct RuntimeOptions {
    std::string name = "vk-runtime";
    // Worker threads; 0 means one per hardware thread. Use Runtime::driven()
    // for a runtime without threads.
    std::size_t threads = 0;
    std::size_t blocking_threads = 64;
};

class Runtime {
public:
    // Starts a runtime with its worker threads; fails when a thread cannot be
    // started (the error's text is the system's).
    [[nodiscard]] static Result<std::unique_ptr<Runtime>> create(RuntimeOptions options = {});
    // A runtime without threads: nothing runs until the caller drives it.
    [[nodiscard]] static std::unique_ptr<Runtime> driven(std::string name = "vk-driven");

    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    [[nodiscard]] Executor executor() const;
    [[nodiscard]] const std::string& name() const { return m_name; }
    [[nodiscard]] bool is_driven() const { return m_driven; }

    template <class T>
    JoinHandle<T> spawn(Task<T> task) {
        return vk::async::spawn(executor(), std::move(task));
    }
    void spawn_detached(Task<void> task) { vk::async::spawn_detached(executor(), std::move(task)); }
    template <class F>
    auto spawn_blocking(F job) {
        return m_blocking.spawn(std::move(job));
    }
    [[nodiscard]] BlockingPool& blocking() { return m_blocking; }

    // Runs `task` to its end from a thread outside the runtime (a driven
    // runtime runs on the calling thread meanwhile).
    template <class T>
    Result<T, TaskError> block_on(Task<T> task) {
        auto handle = spawn(std::move(task));
        if (m_driven) {
            drive_until([&] { return handle.is_finished(); });
        }
        return handle.wait();
    }

    // Driven runtimes: runs every handler that is ready, repeatedly, until
    // none is left; returns how many ran. Pass it as the settle step of
    // ManualClock::advance.
    std::size_t run_until_idle();
    [[nodiscard]] std::function<void()> settler() {
        return [this] { run_until_idle(); };
    }

    // Aborts every task still on the runtime, waits until they have unwound,
    // stops the workers and waits for the blocking pool's jobs. Idempotent.
    void shutdown();
    [[nodiscard]] std::size_t live_tasks() const;

private:
    struct Impl;
    Runtime(std::string name, bool driven, std::size_t blocking_threads);
    void drive_until(const std::function<bool()>& done);

    std::string m_name;
    bool m_driven;
    std::unique_ptr<Impl> m_impl;
    BlockingPool m_blocking;
};

// The process's shared runtime, started on first use (one worker per
// hardware thread); shutdown_shared_runtime() ends it before the process exits.
[[nodiscard]] Runtime& shared_runtime();
void shutdown_shared_runtime();

// ---------------------------------------------------------------- templates

template <class F>
auto BlockingPool::spawn(F job) {
    constexpr bool takes_token = std::is_invocable_v<F&, CancelToken>;
    using R = std::conditional_t<takes_token, std::invoke_result<F&, CancelToken>, std::invoke_result<F&>>::type;
    auto state = std::make_shared<detail::Completion<R>>();
    CancelToken token;
    state->set_abort([token] { token.cancel(); });
    Job j;
    j.core = state;
    j.run = [state, token, job = std::move(job)]() mutable {
        if (token.is_cancelled()) {
            state->finish(TaskError{TaskError::Kind::aborted, "task aborted", {}});
            return;
        }
        try {
            if constexpr (std::is_void_v<R>) {
                if constexpr (takes_token) {
                    job(token);
                } else {
                    job();
                }
                state->set_value(std::monostate{});
            } else {
                if constexpr (takes_token) {
                    state->set_value(job(token));
                } else {
                    state->set_value(job());
                }
            }
            state->finish(std::nullopt);
        } catch (...) {
            auto e = std::current_exception();
            report_fault("blocking", e);
            state->finish(TaskError{TaskError::Kind::fault, describe_exception(e), e});
        }
    };
    j.drop = [state] { state->finish(TaskError{TaskError::Kind::aborted, "task aborted", {}}); };
    submit(std::move(j));
    return JoinHandle<R>(state);
}

}  // namespace vk::async
