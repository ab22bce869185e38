/*
 * Keeps every sleeper and callback in one map ordered by (deadline, id); ids only grow, so ties
 * keep registration order. A second map from id to deadline lets cancel rebuild an entry's key.
 * advance_to takes entries from the front, moving both monotonic and wall time to each deadline.
 * It sets a sleeper's stack flag and waits for that sleeper to acknowledge, or runs a callback
 * with m_mutex released.
 */
#include "base/time/manual_clock.hpp"

namespace vk::time {

ManualClock::ManualClock(Start start) : m_now(start.monotonic), m_wall(start.wall), m_zone(std::move(start.zone)) {}

// Sleepers still touch this object's mutex and condition variable after waking. The destructor
// therefore wakes every sleeper and waits until each has left sleep_until; pending callbacks are
// simply dropped.
ManualClock::~ManualClock() {
    // A thread still asleep here outlives its test's clock; let it go rather
    // than hang the test run.
    std::unique_lock lock(m_mutex);
    for (auto& [key, waiter] : m_waiters) {
        if (waiter.woken != nullptr) {
            *waiter.woken = true;
            ++m_awake_unacknowledged;
        }
    }
    m_waiters.clear();
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_awake_unacknowledged == 0; });
}

Instant ManualClock::now() const {
    std::lock_guard lock(m_mutex);
    return m_now;
}

WallInstant ManualClock::wall_now() const {
    std::lock_guard lock(m_mutex);
    return m_wall;
}

int ManualClock::utc_offset_at(WallInstant at) const {
    std::lock_guard lock(m_mutex);
    return m_zone.offset_at(at);
}

void ManualClock::set_wall(WallInstant wall) {
    std::lock_guard lock(m_mutex);
    m_wall = wall;
}

void ManualClock::set_zone(TimeZone zone) {
    std::lock_guard lock(m_mutex);
    m_zone = std::move(zone);
}

void ManualClock::sleep_until(Instant deadline) {
    std::unique_lock lock(m_mutex);
    if (deadline <= m_now) return;
    bool woken = false;
    // The flag lives on this thread's stack. Only advance_to or the destructor sets it, and the
    // decrement afterwards releases the thread waiting on the count.
    const WakeId id = m_next_id++;
    m_waiters.emplace(Key{deadline, id}, Waiter{{}, &woken});
    m_deadline_of.emplace(id, deadline);
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return woken; });
    --m_awake_unacknowledged;
    m_changed.notify_all();
}

ManualClock::WakeId ManualClock::call_at(Instant deadline, std::function<void()> wake) {
    std::unique_lock lock(m_mutex);
    const WakeId id = m_next_id++;
    // The id is still consumed, but it is never recorded, so cancel on it returns false.
    if (deadline <= m_now) {
        lock.unlock();
        // Runs without the lock, so the callback may call back into the clock.
        wake();
        return id;
    }
    m_waiters.emplace(Key{deadline, id}, Waiter{std::move(wake), nullptr});
    m_deadline_of.emplace(id, deadline);
    m_changed.notify_all();
    return id;
}

bool ManualClock::cancel(WakeId id) {
    std::lock_guard lock(m_mutex);
    auto it = m_deadline_of.find(id);
    if (it == m_deadline_of.end()) return false;
    auto w = m_waiters.find(Key{it->second, id});
    // Only callbacks can be cancelled; a sleeping thread is woken by time alone.
    if (w == m_waiters.end() || w->second.woken != nullptr) return false;
    m_waiters.erase(w);
    m_deadline_of.erase(it);
    return true;
}

std::size_t ManualClock::pending() const {
    std::lock_guard lock(m_mutex);
    return m_waiters.size();
}

std::optional<Instant> ManualClock::next_deadline() const {
    std::lock_guard lock(m_mutex);
    if (m_waiters.empty()) return std::nullopt;
    return m_waiters.begin()->first.first;
}

bool ManualClock::wait_for_pending(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return m_waiters.size() >= n; });
}

void ManualClock::advance(Duration d, const std::function<void()>& settle) {
    Instant target;
    {
        std::lock_guard lock(m_mutex);
        target = m_now + d;
    }
    advance_to(target, settle);
}

void ManualClock::advance_to(Instant target, const std::function<void()>& settle) {
    std::lock_guard serial(m_advance);
    std::unique_lock lock(m_mutex);
    // Time never moves backward. A target already passed, for example one computed by advance
    // before another advance moved on, leaves time where it is.
    if (target < m_now) target = m_now;
    // The front is re-read on each pass, so an entry registered during a wake with a deadline
    // within the target is also taken.
    while (!m_waiters.empty() && m_waiters.begin()->first.first <= target) {
        auto node = m_waiters.extract(m_waiters.begin());
        const auto [deadline, id] = node.key();
        m_deadline_of.erase(id);
        // Wall time moves by the same step as monotonic time. From t0 to a first deadline at
        // t0+2s, both advance 2 s.
        m_wall += deadline - m_now;
        m_now = deadline;
        Waiter& waiter = node.mapped();
        if (waiter.woken != nullptr) {
            *waiter.woken = true;
            ++m_awake_unacknowledged;
            m_changed.notify_all();
            // Blocks until the sleeper has decremented the count, so it has left sleep_until
            // before the next entry is woken.
            m_changed.wait(lock, [&] { return m_awake_unacknowledged == 0; });
        } else {
            lock.unlock();
            // The node was extracted, so the callback is owned here and cancel can no longer reach
            // it.
            waiter.wake();
            lock.lock();
        }
        if (settle) {
            lock.unlock();
            settle();
            lock.lock();
        }
    }
    m_wall += target - m_now;
    m_now = target;
    lock.unlock();
    if (settle) settle();
}

}  // namespace vk::time
