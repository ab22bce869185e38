/*
 * Holds the shared end state of a spawned task or blocking job, and the JoinHandle and AbortHandle
 * members that read it. Whoever runs the work stores a value with set_value and then calls finish,
 * which marks the job done under the mutex, drops the abort hook and wakes both parked tasks
 * (through the WaitList behind source()) and blocked threads (through the condition variable). A
 * joiner checks finished() and parks, or blocks in wait_blocking, and then calls take() once.
 * request_abort runs the installed hook only while the job is unfinished.
 */
#pragma once
// Templates behind base/async/task_fwd.hpp. Included from there only.

#include "base/async/detail/park.hpp"

#include <condition_variable>
#include <mutex>
#include <variant>

namespace vk::async::detail {

// The shared end state of a task or blocking job: done flag, error, waiters.
class CompletionCore : public std::enable_shared_from_this<CompletionCore> {
public:
    // m_source keeps references to m_mutex and m_waiters and the address of m_ready. All three are
    // declared before m_source, so they are built first, and the source's readiness check reads
    // m_done under the same mutex that finish() holds.
    CompletionCore() : m_source(m_mutex, m_waiters, m_ready) {}
    virtual ~CompletionCore() = default;
    // Copying is deleted because m_ready captures this and m_source refers to this object's
    // members, so a copy would still watch the original.
    CompletionCore(const CompletionCore&) = delete;
    CompletionCore& operator=(const CompletionCore&) = delete;

    [[nodiscard]] bool finished() const {
        std::lock_guard lock(m_mutex);
        return m_done;
    }
    void wait_blocking() {
        std::unique_lock lock(m_mutex);
        // The predicate rechecks m_done after every wake, spurious ones included. finish() sets
        // m_done under the lock before it notifies, so no wake is missed.
        m_cv.wait(lock, [&] { return m_done; });
    }
    WaitSource& source() { return m_source; }

    // Installed by whoever runs the work; called by abort().
    void set_abort(std::function<void()> f) {
        std::lock_guard lock(m_mutex);
        m_abort = std::move(f);
    }
    void request_abort() {
        std::function<void()> f;
        {
            std::lock_guard lock(m_mutex);
            if (m_done) return;
            // The hook is copied under the lock and called outside it, so a hook that locks
            // m_mutex again, as finish() does, never locks it twice.
            f = m_abort;
        }
        if (f) f();
    }

    // Ends the work: with an error, or (no error) with the value the derived
    // class stored before.
    void finish(std::optional<TaskError> error) {
        {
            std::lock_guard lock(m_mutex);
            // Only the first finish counts; any later error, or value, is ignored.
            if (m_done) return;
            m_error = std::move(error);
            m_done = true;
            m_abort = nullptr;
            // Waking under m_mutex pairs with ListSource::subscribe, which checks m_ready under
            // the same mutex. A task that subscribes concurrently either sees m_done and wakes at
            // once, or is already listed and woken here.
            m_waiters.wake_all_locked();
        }
        m_cv.notify_all();
    }

protected:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    bool m_taken = false;
    std::optional<TaskError> m_error;
    std::function<void()> m_abort;
    WaitList m_waiters;

private:
    // This is the readiness predicate behind m_source, and it is always called with m_mutex held.
    std::function<bool()> m_ready = [this] { return m_done; };
    ListSource m_source;
};

template <class T>
class Completion final : public CompletionCore {
public:
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    // This must come before finish(std::nullopt); take() moves the stored value out.
    void set_value(Stored v) {
        std::lock_guard lock(m_mutex);
        m_value.emplace(std::move(v));
    }

    // Takes the result of a finished job.
    Result<T, TaskError> take() {
        std::lock_guard lock(m_mutex);
        // After the first take, every later call gets a fault, even when the first one returned
        // the job's error.
        if (m_taken) return std::unexpected(TaskError{TaskError::Kind::fault, "result already taken", {}});
        m_taken = true;
        if (m_error) return std::unexpected(std::move(*m_error));
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return std::move(*m_value);
        }
    }

private:
    std::optional<Stored> m_value;
};

}  // namespace vk::async::detail

namespace vk::async {

inline void AbortHandle::abort() const {
    if (m_core) m_core->request_abort();
}
inline bool AbortHandle::is_finished() const { return m_core && m_core->finished(); }

template <class T>
Task<typename JoinHandle<T>::Output> JoinHandle<T>::join() {
    while (!m_state->finished()) co_await detail::park(m_state->source());
    co_return m_state->take();
}

template <class T>
typename JoinHandle<T>::Output JoinHandle<T>::wait() {
    m_state->wait_blocking();
    return m_state->take();
}

template <class T>
std::optional<typename JoinHandle<T>::Output> JoinHandle<T>::try_join() {
    // This takes the result only once finished. After that it returns the fault error from take(),
    // not nullopt.
    if (!m_state->finished()) return std::nullopt;
    return m_state->take();
}

template <class T>
void JoinHandle<T>::abort() const {
    if (m_state) m_state->request_abort();
}

template <class T>
bool JoinHandle<T>::is_finished() const {
    return m_state && m_state->finished();
}

template <class T>
detail::WaitSource& JoinHandle<T>::source() {
    return m_state->source();
}

}  // namespace vk::async
