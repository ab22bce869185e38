/*
 * Implements the shared core of a bounded channel: a permit counter starting at the capacity, a
 * FIFO list of senders waiting for a permit, and the receiver's parking flag. Senders take a
 * permit with a compare-exchange. When none is free, a sender registers a TxWait and parks until
 * distribute_locked hands it a released permit or the receiver closes. The receiver parks through
 * RxSource and is woken when an item is published, the last sender leaves or the receiver closes.
 * Wakes raised on a real-time thread go to a relay instead of taking m_mutex.
 */
#include "base/async/detail/bounded_core.hpp"

#include "base/async/task.hpp"

#include <algorithm>

namespace vk::async::detail {

BoundedCore::BoundedCore(std::size_t capacity) : m_capacity(capacity), m_permits(capacity) { relay_start(); }

// A failed weak exchange reloads n, so the loop ends once the count is seen at zero. For example,
// with n=1 and two racing senders, one stores 0 and the other reloads 0 and returns false.
bool BoundedCore::take_permit() noexcept {
    std::size_t n = m_permits.load(std::memory_order_relaxed);
    while (n > 0) {
        if (m_permits.compare_exchange_weak(n, n - 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
    return false;
}

BoundedCore::Try BoundedCore::try_acquire() noexcept {
    if (receiver_closed()) return Try::closed;
    return take_permit() ? Try::ok : Try::full;
}

// After the fast path, any wake that brought neither a grant nor a close parks the sender again.
boost::asio::awaitable<bool> BoundedCore::acquire() {
    switch (try_acquire()) {
        case Try::ok:
            co_return true;
        case Try::closed:
            co_return false;
        case Try::full:
            break;
    }
    TxWait wait(*this);
    while (true) {
        co_await park(wait);
        if (wait.granted) co_return true;
        if (receiver_closed()) co_return false;
    }
}

// A null clock waits with no deadline. The checks run in order granted, closed, then timed out, so
// a close that lands at the deadline reports closed.
BoundedCore::Acquired BoundedCore::acquire_blocking(time::Clock* clock, time::Instant deadline) {
    switch (try_acquire()) {
        case Try::ok:
            return Acquired::ok;
        case Try::closed:
            return Acquired::closed;
        case Try::full:
            break;
    }
    TxWait wait(*this);
    while (true) {
        bool woke = true;
        if (clock != nullptr) {
            woke = park_thread_until(wait, *clock, deadline);
        } else {
            park_thread(wait);
        }
        // A grant that won against the deadline is ours.
        if (wait.granted) return Acquired::ok;
        if (receiver_closed()) return Acquired::closed;
        if (!woke) return Acquired::timed_out;
    }
}

// The count is raised before waiters are checked, so a sender registering at the same time either
// is seen here or finds the permit in its own distribute_locked call.
void BoundedCore::release_permit() noexcept {
    m_permits.fetch_add(1, std::memory_order_seq_cst);
    if (m_tx_waiting.load(std::memory_order_seq_cst) > 0) wake_side();
}

// The receiver stores m_rx_parked then reads the ring; a sender publishes
// into the ring then reads m_rx_parked. All four are sequentially
// consistent, so at least one side sees the other.
void BoundedCore::item_published() noexcept {
    if (m_rx_parked.load(std::memory_order_seq_cst)) wake_side();
}

// Only the last sender, when the count falls from 1 to 0, wakes the receiver so it can see the
// end.
void BoundedCore::drop_sender() noexcept {
    if (m_senders.fetch_sub(1, std::memory_order_seq_cst) == 1) item_published();
}

// Waiting senders are woken without a grant, and their loops then see receiver_closed and fail.
// The list is moved out and m_tx_waiting is zeroed, so later releases do not try to wake them.
void BoundedCore::close_receiver() noexcept {
    m_rx_closed.store(true, std::memory_order_release);
    std::lock_guard lock(m_mutex);
    // A receiver parked on another thread (a worker being stopped) sees the end.
    if (m_rx_parked.load(std::memory_order_relaxed)) wake_receiver_locked();
    auto waiters = std::move(m_tx_waiters);
    m_tx_waiters.clear();
    m_tx_waiting.store(0, std::memory_order_seq_cst);
    for (auto& e : waiters) e.parked->wake(e.slot);
}

// On a real-time thread no lock is taken: servicing is scheduled on the relay, with a shared_ptr
// keeping the core alive until it runs.
void BoundedCore::wake_side() noexcept {
    if (on_realtime_thread()) {
        relay_schedule(*this, shared_from_this());
    } else {
        std::lock_guard lock(m_mutex);
        service_locked();
    }
}

void BoundedCore::relay_service() noexcept {
    std::lock_guard lock(m_mutex);
    service_locked();
}

void BoundedCore::service_locked() noexcept {
    if (m_rx_parked.load(std::memory_order_relaxed)) wake_receiver_locked();
    distribute_locked();
}

void BoundedCore::wake_receiver_locked() noexcept {
    m_rx_parked.store(false, std::memory_order_relaxed);
    m_rx_waiters.wake_all_locked();
}

// Permits are granted front to back, which keeps waiting senders FIFO.
void BoundedCore::distribute_locked() noexcept {
    while (!m_tx_waiters.empty()) {
        if (!take_permit()) return;
        TxEntry e = std::move(m_tx_waiters.front());
        m_tx_waiters.pop_front();
        m_tx_waiting.fetch_sub(1, std::memory_order_seq_cst);
        e.wait->granted = true;
        if (!e.parked->wake(e.slot)) {
            // Cancelled meanwhile; its frame stays alive until it unsubscribes,
            // which needs this lock.
            e.wait->granted = false;
            m_permits.fetch_add(1, std::memory_order_seq_cst);
        }
    }
}

// When the receiver is already closed, the waiter is woken at once instead of being queued.
void BoundedCore::TxWait::subscribe(const ParkedPtr& p, std::size_t slot) {
    std::lock_guard lock(core.m_mutex);
    if (core.receiver_closed()) {
        p->wake(slot);
        return;
    }
    core.m_tx_waiters.push_back({p, slot, this});
    core.m_tx_waiting.fetch_add(1, std::memory_order_seq_cst);
    // A permit released between the failed try and the registration is ours.
    core.distribute_locked();
}

void BoundedCore::TxWait::unsubscribe(Parked& p) noexcept {
    std::lock_guard lock(core.m_mutex);
    auto it = std::find_if(core.m_tx_waiters.begin(), core.m_tx_waiters.end(),
                           [&](const TxEntry& e) { return e.parked.get() == &p; });
    if (it != core.m_tx_waiters.end()) {
        core.m_tx_waiters.erase(it);
        core.m_tx_waiting.fetch_sub(1, std::memory_order_seq_cst);
    }
}

// A granted but abandoned wait returns its permit, which may go on to the next waiter.
void BoundedCore::TxWait::abandon(Parked&) noexcept {
    if (granted) {
        granted = false;
        core.release_permit();
    }
}

// Checking the conditions after registering wakes this waiter at once for an item, sender exit or
// close that came before the flag was set.
void BoundedCore::RxSource::subscribe(const ParkedPtr& p, std::size_t slot) {
    std::lock_guard lock(core.m_mutex);
    core.m_rx_waiters.add_locked(p, slot);
    core.m_rx_parked.store(true, std::memory_order_seq_cst);
    if (core.head_ready() || core.senders_gone() || core.receiver_closed()) core.wake_receiver_locked();
}

// The flag is cleared only when no waiter remains, so other parked receives keep getting wakes.
void BoundedCore::RxSource::unsubscribe(Parked& p) noexcept {
    std::lock_guard lock(core.m_mutex);
    core.m_rx_waiters.remove_locked(p);
    if (core.m_rx_waiters.empty_locked()) core.m_rx_parked.store(false, std::memory_order_relaxed);
}

}  // namespace vk::async::detail
