/*
 * Parks coroutines on the semaphore until their permits arrive. A waiting acquire builds a Wait,
 * and subscribing it either takes the permits at once or queues an Entry in m_waiters. release and
 * unsubscribe run grant_locked under m_mutex to serve the queue from its head. A granted Wait that
 * is abandoned gives its permits back.
 */
#include "base/async/semaphore.hpp"

#include "base/async/time.hpp"

#include <algorithm>

namespace vk::async {

struct Semaphore::Wait final : detail::WaitSource {
    Wait(Semaphore& s, std::size_t permits) : sem(s), n(permits) {}
    void subscribe(const detail::ParkedPtr& p, std::size_t slot) override {
        std::lock_guard lock(sem.m_mutex);
        // Only with an empty queue may a newcomer take permits, so it never overtakes an earlier
        // waiter.
        if (sem.m_waiters.empty() && sem.m_permits >= n) {
            sem.m_permits -= n;
            granted = true;
            // If the parked frame can no longer be woken, the permits go back to the pool.
            if (!p->wake(slot)) {
                granted = false;
                sem.m_permits += n;
            }
            return;
        }
        sem.m_waiters.push_back({p, slot, this});
    }
    void unsubscribe(detail::Parked& p) noexcept override {
        std::lock_guard lock(sem.m_mutex);
        auto it = std::find_if(sem.m_waiters.begin(), sem.m_waiters.end(),
                               [&](const Entry& e) { return e.parked.get() == &p; });
        if (it == sem.m_waiters.end()) return;
        sem.m_waiters.erase(it);
        // A waiter that left the head may have held back smaller requests.
        sem.grant_locked();
    }
    void abandon(detail::Parked&) noexcept override {
        // A grant that reached a frame which then leaves without using it is handed back, which
        // may serve the next waiters.
        if (granted) {
            granted = false;
            sem.release(n);
        }
    }
    Semaphore& sem;
    std::size_t n;
    bool granted = false;
};

bool Semaphore::try_acquire(std::size_t n) {
    std::lock_guard lock(m_mutex);
    if (!m_waiters.empty() || m_permits < n) return false;
    m_permits -= n;
    return true;
}

void Semaphore::grant_locked() {
    // Stops at the first head that cannot be served: with 3 free, a head wanting 5 holds back a
    // later request for 1.
    while (!m_waiters.empty() && m_permits >= m_waiters.front().wait->n) {
        Entry e = std::move(m_waiters.front());
        m_waiters.pop_front();
        m_permits -= e.wait->n;
        e.wait->granted = true;
        if (!e.parked->wake(e.slot)) {
            // Cancelled meanwhile (its frame lives until it unsubscribes, which
            // needs this lock): the permits go on to the next waiter.
            e.wait->granted = false;
            m_permits += e.wait->n;
        }
    }
}

void Semaphore::release(std::size_t n) {
    std::lock_guard lock(m_mutex);
    m_permits += n;
    grant_locked();
}

std::size_t Semaphore::available() const {
    std::lock_guard lock(m_mutex);
    return m_permits;
}

Task<void> Semaphore::acquire(std::size_t n) {
    if (try_acquire(n)) co_return;
    Wait wait(*this, n);
    while (!wait.granted) co_await detail::park(wait);
}

Task<bool> Semaphore::acquire_until(std::size_t n, time::Clock& clock, time::Instant deadline) {
    if (try_acquire(n)) co_return true;
    Wait wait(*this, n);
    detail::DeadlineSource timer(clock, deadline);
    while (!wait.granted && !timer.expired()) {
        detail::WaitSource* sources[] = {&wait, &timer};
        co_await detail::park(std::span<detail::WaitSource* const>(sources));
    }
    co_return wait.granted;
}

}  // namespace vk::async
