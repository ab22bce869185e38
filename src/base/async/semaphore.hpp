#pragma once
// A FIFO-fair counting semaphore: waiters are served strictly in arrival
// order, and a waiter asking for more permits than are free holds back those
// behind it (so a writer waiting for all permits is not starved by readers).
// The core of Mutex and RwLock.

#include "base/async/detail/park.hpp"
#include "base/async/task_fwd.hpp"
#include "base/time/clock.hpp"

#include <cstddef>
#include <deque>
#include <mutex>

namespace vk::async {

class Semaphore {
public:
    explicit Semaphore(std::size_t permits) : m_permits(permits) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Takes `n` permits at once if they are free and nobody waits before us.
    bool try_acquire(std::size_t n = 1);
    // Waits for `n` permits. On cancellation nothing is kept (throws operation_aborted).
    Task<void> acquire(std::size_t n = 1);
    // As acquire, giving up at `deadline` (false). A deadline that has passed
    // still takes free permits.
    Task<bool> acquire_until(std::size_t n, time::Clock& clock, time::Instant deadline);
    // Returns `n` permits; hands them to waiters in order. Any thread.
    void release(std::size_t n = 1);
    [[nodiscard]] std::size_t available() const;

private:
    struct Wait;
    struct Entry {
        detail::ParkedPtr parked;
        std::size_t slot;
        Wait* wait;
    };
    void grant_locked();

    mutable std::mutex m_mutex;
    std::size_t m_permits;
    std::deque<Entry> m_waiters;
};

}  // namespace vk::async
