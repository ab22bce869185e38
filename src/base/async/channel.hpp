#pragma once
// Multi-producer, single-consumer channels.
//
// bounded<T>(capacity): a fixed ring allocated once. Senders get a slot by a
// permit: try_send / try_reserve never wait; send() and reserve() wait for
// room in FIFO order. A permit holds its slot until it is used
// (Permit::send, which cannot fail) or dropped (the slot is free again).
//
// Real-time use (the audio callback): on a thread inside a RealtimeScope,
// try_send, try_reserve, BoundedPermit::send, dropping a permit and dropping
// a sender allocate nothing and take no lock; waking the receiver is handed
// to a relay thread through atomics and a pipe. (Outside such a scope a wake
// locks the channel briefly and posts to the receiver's executor.) Moving T
// in must not allocate either: send chunks whose storage already exists.
//
// unbounded<T>(): senders never wait; items are queued under a short lock.
//
// Both: the receiver gets items in the order they were sent; recv() yields
// nullopt once every sender is gone and the queue is empty, or after the
// receiver closed it; a dropped or closed receiver makes sends fail and hands
// the item back.

#include "base/async/detail/bounded_core.hpp"
#include "base/async/task_fwd.hpp"
#include "base/result.hpp"

#include <bit>
#include <cstdlib>
#include <cstddef>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace vk::async {

// Marks the current thread real-time for its lifetime (nestable).
class RealtimeScope {
public:
    RealtimeScope() : m_previous(detail::on_realtime_thread()) { detail::set_realtime_thread(true); }
    ~RealtimeScope() { detail::set_realtime_thread(m_previous); }
    RealtimeScope(const RealtimeScope&) = delete;
    RealtimeScope& operator=(const RealtimeScope&) = delete;

private:
    bool m_previous;
};

enum class TryRecvError { empty, closed };
enum class TryReserveError { full, closed };

template <class T>
struct TrySendError {
    enum class Reason { full, closed };
    Reason reason;
    T value;  // handed back
    [[nodiscard]] bool is_full() const { return reason == Reason::full; }
    [[nodiscard]] bool is_closed() const { return reason == Reason::closed; }
};

template <class T>
struct SendError {
    T value;  // the receiver is gone; the item is handed back
};

namespace detail {

template <class T>
class BoundedState final : public BoundedCore {
public:
    explicit BoundedState(std::size_t capacity)
        : BoundedCore(capacity), m_size(std::bit_ceil(capacity)), m_slots(new Slot[m_size]) {
        for (std::size_t i = 0; i < m_size; ++i) m_slots[i].seq.store(i, std::memory_order_relaxed);
    }
    ~BoundedState() override {
        while (try_pop()) {
        }
    }

    // Caller holds a permit, so the slot is free (ring size >= capacity).
    void push(T&& value) noexcept(std::is_nothrow_move_constructible_v<T>) {
        const std::size_t pos = m_enqueue.fetch_add(1, std::memory_order_relaxed);
        Slot& s = m_slots[pos & (m_size - 1)];
        // The permit guarantees the consumer has released this slot; the
        // acquire load also orders our write after its read of the old item.
        if (s.seq.load(std::memory_order_acquire) != pos) std::abort();
        ::new (static_cast<void*>(s.storage)) T(std::move(value));
        s.seq.store(pos + 1, std::memory_order_seq_cst);
        item_published();
    }

    // Receiver only.
    std::optional<T> try_pop() {
        const std::size_t pos = m_dequeue.load(std::memory_order_relaxed);
        Slot& s = m_slots[pos & (m_size - 1)];
        if (s.seq.load(std::memory_order_acquire) != pos + 1) return std::nullopt;
        T* item = std::launder(reinterpret_cast<T*>(s.storage));
        std::optional<T> out(std::move(*item));
        item->~T();
        s.seq.store(pos + m_size, std::memory_order_release);
        m_dequeue.store(pos + 1, std::memory_order_relaxed);
        release_permit();
        return out;
    }

private:
    bool head_ready() const noexcept override {
        const std::size_t pos = m_dequeue.load(std::memory_order_relaxed);
        return m_slots[pos & (m_size - 1)].seq.load(std::memory_order_seq_cst) == pos + 1;
    }

    struct Slot {
        std::atomic<std::size_t> seq;
        alignas(T) unsigned char storage[sizeof(T)];
    };
    const std::size_t m_size;
    std::unique_ptr<Slot[]> m_slots;
    std::atomic<std::size_t> m_enqueue{0};
    std::atomic<std::size_t> m_dequeue{0};
};

}  // namespace detail

template <class T>
class BoundedSender;
template <class T>
class BoundedReceiver;

// One reserved slot of a bounded channel.
template <class T>
class BoundedPermit {
public:
    BoundedPermit(BoundedPermit&& o) noexcept : m_state(std::move(o.m_state)) {}
    BoundedPermit& operator=(BoundedPermit&& o) noexcept {
        if (this != &o) {
            reset();
            m_state = std::move(o.m_state);
        }
        return *this;
    }
    ~BoundedPermit() { reset(); }

    // Puts `value` into the reserved slot. Cannot fail; real-time safe. If the
    // receiver has gone meanwhile, the item is dropped with the channel.
    void send(T value) && {
        auto state = std::move(m_state);
        state->push(std::move(value));
        state->drop_sender();
    }

private:
    friend class BoundedSender<T>;
    explicit BoundedPermit(std::shared_ptr<detail::BoundedState<T>> s) : m_state(std::move(s)) { m_state->add_sender(); }
    void reset() noexcept {
        if (!m_state) return;
        m_state->release_permit();
        m_state->drop_sender();
        m_state.reset();
    }
    std::shared_ptr<detail::BoundedState<T>> m_state;
};

template <class T>
class BoundedSender {
public:
    BoundedSender(const BoundedSender& o) : m_state(o.m_state) {
        if (m_state) m_state->add_sender();
    }
    BoundedSender(BoundedSender&& o) noexcept = default;
    BoundedSender& operator=(BoundedSender o) noexcept {
        std::swap(m_state, o.m_state);
        return *this;
    }
    ~BoundedSender() {
        if (m_state) m_state->drop_sender();
    }

    // Never waits, never allocates, takes no lock.
    Result<void, TrySendError<T>> try_send(T value) {
        switch (m_state->try_acquire()) {
            case detail::BoundedCore::Try::ok:
                m_state->push(std::move(value));
                return {};
            case detail::BoundedCore::Try::full:
                return std::unexpected(TrySendError<T>{TrySendError<T>::Reason::full, std::move(value)});
            case detail::BoundedCore::Try::closed:
                break;
        }
        return std::unexpected(TrySendError<T>{TrySendError<T>::Reason::closed, std::move(value)});
    }

    // Never waits, never allocates, takes no lock.
    Result<BoundedPermit<T>, TryReserveError> try_reserve() {
        switch (m_state->try_acquire()) {
            case detail::BoundedCore::Try::ok:
                return BoundedPermit<T>(m_state);
            case detail::BoundedCore::Try::full:
                return std::unexpected(TryReserveError::full);
            case detail::BoundedCore::Try::closed:
                break;
        }
        return std::unexpected(TryReserveError::closed);
    }

    // Waits for room (FIFO among waiting senders). Cancel-safe: an abandoned
    // reserve gives its slot back.
    Task<std::optional<BoundedPermit<T>>> reserve() {
        auto state = m_state;
        const bool acquired = co_await state->acquire();
        if (!acquired) co_return std::nullopt;
        // acquire() took a permit; wrap it without taking another.
        BoundedPermit<T> permit(state);
        co_return std::optional<BoundedPermit<T>>(std::move(permit));
    }

    Task<Result<void, SendError<T>>> send(T value) {
        auto state = m_state;
        const bool acquired = co_await state->acquire();
        if (!acquired) co_return std::unexpected(SendError<T>{std::move(value)});
        state->push(std::move(value));
        co_return Result<void, SendError<T>>{};
    }

    // Plain threads outside a runtime: blocks until there is room (FIFO with
    // waiting tasks). Fails, handing the item back, once the receiver is closed.
    Result<void, SendError<T>> blocking_send(T value) {
        if (m_state->acquire_blocking(nullptr, {}) != detail::BoundedCore::Acquired::ok) {
            return std::unexpected(SendError<T>{std::move(value)});
        }
        m_state->push(std::move(value));
        return {};
    }
    // The same, giving up when `clock` reaches `deadline` ("full": no room in time).
    Result<void, TrySendError<T>> blocking_send_until(T value, time::Clock& clock, time::Instant deadline) {
        switch (m_state->acquire_blocking(&clock, deadline)) {
            case detail::BoundedCore::Acquired::ok:
                m_state->push(std::move(value));
                return {};
            case detail::BoundedCore::Acquired::timed_out:
                return std::unexpected(TrySendError<T>{TrySendError<T>::Reason::full, std::move(value)});
            case detail::BoundedCore::Acquired::closed:
                break;
        }
        return std::unexpected(TrySendError<T>{TrySendError<T>::Reason::closed, std::move(value)});
    }

    [[nodiscard]] bool is_closed() const { return m_state->receiver_closed(); }
    [[nodiscard]] std::size_t capacity() const { return m_state->capacity(); }
    // Free slots right now (a hint; other senders race for them).
    [[nodiscard]] std::size_t available() const { return m_state->available(); }
    [[nodiscard]] bool same_channel(const BoundedSender& o) const { return m_state == o.m_state; }

private:
    template <class U>
    friend std::pair<BoundedSender<U>, BoundedReceiver<U>> bounded(std::size_t capacity);
    explicit BoundedSender(std::shared_ptr<detail::BoundedState<T>> s) : m_state(std::move(s)) { m_state->add_sender(); }
    std::shared_ptr<detail::BoundedState<T>> m_state;
};

template <class T>
class BoundedReceiver {
public:
    BoundedReceiver(BoundedReceiver&&) noexcept = default;
    BoundedReceiver& operator=(BoundedReceiver&& o) noexcept {
        if (this != &o) {
            if (m_state) m_state->close_receiver();
            m_state = std::move(o.m_state);
        }
        return *this;
    }
    BoundedReceiver(const BoundedReceiver&) = delete;
    BoundedReceiver& operator=(const BoundedReceiver&) = delete;
    ~BoundedReceiver() {
        if (m_state) m_state->close_receiver();
    }

    Result<T, TryRecvError> try_recv() {
        if (auto v = m_state->try_pop()) return std::move(*v);
        if (m_state->senders_gone() || m_state->receiver_closed()) {
            // An item published just before the last sender left.
            if (auto v = m_state->try_pop()) return std::move(*v);
            return std::unexpected(TryRecvError::closed);
        }
        return std::unexpected(TryRecvError::empty);
    }

    // The next item; nullopt once closed and drained. Cancel-safe.
    Task<std::optional<T>> recv() {
        while (true) {
            auto r = try_recv();
            if (r) co_return std::optional<T>(std::move(*r));
            if (r.error() == TryRecvError::closed) co_return std::nullopt;
            co_await detail::park(m_state->rx_source());
        }
    }

    // Plain threads outside a runtime: blocks for the next item; nullopt once
    // closed and drained.
    std::optional<T> blocking_recv() {
        return detail::blocking_take<T>(m_state->rx_source(), [this] { return try_recv(); }, is_end);
    }
    // The same, giving up when `clock` reaches `deadline`.
    Result<T, RecvTimeoutError> blocking_recv_until(time::Clock& clock, time::Instant deadline) {
        return detail::blocking_take_until<T>(m_state->rx_source(), clock, deadline, [this] { return try_recv(); },
                                              is_end);
    }

    // Refuses further sends; what is queued can still be received. A receive
    // parked on another thread is woken.
    void close() { m_state->close_receiver(); }
    [[nodiscard]] bool is_closed() const { return m_state->receiver_closed() || m_state->senders_gone(); }
    [[nodiscard]] std::size_t capacity() const { return m_state->capacity(); }
    [[nodiscard]] detail::WaitSource& source() { return m_state->rx_source(); }

private:
    template <class U>
    friend std::pair<BoundedSender<U>, BoundedReceiver<U>> bounded(std::size_t capacity);
    explicit BoundedReceiver(std::shared_ptr<detail::BoundedState<T>> s) : m_state(std::move(s)) {}
    static bool is_end(TryRecvError e) { return e == TryRecvError::closed; }
    std::shared_ptr<detail::BoundedState<T>> m_state;
};

// `capacity` must be at least 1.
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded(std::size_t capacity) {
    auto state = std::make_shared<detail::BoundedState<T>>(capacity == 0 ? 1 : capacity);
    return {BoundedSender<T>(state), BoundedReceiver<T>(state)};
}

// ---------------------------------------------------------------- unbounded

namespace detail {
template <class T>
struct UnboundedState {
    std::mutex mutex;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool rx_closed = false;
    WaitList waiters;
    std::function<bool()> ready = [this] { return !queue.empty() || senders == 0 || rx_closed; };
    ListSource source{mutex, waiters, ready};
};
}  // namespace detail

template <class T>
class UnboundedReceiver;

template <class T>
class UnboundedSender {
public:
    UnboundedSender(const UnboundedSender& o) : m_state(o.m_state) { add(); }
    UnboundedSender(UnboundedSender&&) noexcept = default;
    UnboundedSender& operator=(UnboundedSender o) noexcept {
        std::swap(m_state, o.m_state);
        return *this;
    }
    ~UnboundedSender() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        if (--m_state->senders == 0) m_state->waiters.wake_all_locked();
    }

    // Never waits. Fails (handing the item back) once the receiver is gone or closed.
    Result<void, SendError<T>> send(T value) {
        std::lock_guard lock(m_state->mutex);
        if (m_state->rx_closed) return std::unexpected(SendError<T>{std::move(value)});
        m_state->queue.push_back(std::move(value));
        m_state->waiters.wake_all_locked();
        return {};
    }

    [[nodiscard]] bool is_closed() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->rx_closed;
    }
    // Both feed the same queue.
    [[nodiscard]] bool same_channel(const UnboundedSender& o) const { return m_state == o.m_state; }

private:
    template <class U>
    friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded();
    explicit UnboundedSender(std::shared_ptr<detail::UnboundedState<T>> s) : m_state(std::move(s)) { add(); }
    void add() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    std::shared_ptr<detail::UnboundedState<T>> m_state;
};

template <class T>
class UnboundedReceiver {
public:
    UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
    UnboundedReceiver& operator=(UnboundedReceiver&& o) noexcept {
        if (this != &o) {
            close_state();
            m_state = std::move(o.m_state);
        }
        return *this;
    }
    UnboundedReceiver(const UnboundedReceiver&) = delete;
    UnboundedReceiver& operator=(const UnboundedReceiver&) = delete;
    ~UnboundedReceiver() { close_state(); }

    Result<T, TryRecvError> try_recv() {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->queue.empty()) {
            T v = std::move(m_state->queue.front());
            m_state->queue.pop_front();
            return v;
        }
        if (m_state->senders == 0 || m_state->rx_closed) return std::unexpected(TryRecvError::closed);
        return std::unexpected(TryRecvError::empty);
    }

    Task<std::optional<T>> recv() {
        while (true) {
            auto r = try_recv();
            if (r) co_return std::optional<T>(std::move(*r));
            if (r.error() == TryRecvError::closed) co_return std::nullopt;
            co_await detail::park(m_state->source);
        }
    }

    // Plain threads outside a runtime: blocks for the next item; nullopt once
    // closed and drained.
    std::optional<T> blocking_recv() {
        return detail::blocking_take<T>(m_state->source, [this] { return try_recv(); }, is_end);
    }
    // The same, giving up when `clock` reaches `deadline`.
    Result<T, RecvTimeoutError> blocking_recv_until(time::Clock& clock, time::Instant deadline) {
        return detail::blocking_take_until<T>(m_state->source, clock, deadline, [this] { return try_recv(); }, is_end);
    }

    // Refuses further sends; what is queued can still be received. A receive
    // parked on another thread is woken.
    void close() {
        std::lock_guard lock(m_state->mutex);
        m_state->rx_closed = true;
        m_state->waiters.wake_all_locked();
    }
    [[nodiscard]] std::size_t len() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->queue.size();
    }
    [[nodiscard]] detail::WaitSource& source() { return m_state->source; }

private:
    template <class U>
    friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded();
    explicit UnboundedReceiver(std::shared_ptr<detail::UnboundedState<T>> s) : m_state(std::move(s)) {}
    static bool is_end(TryRecvError e) { return e == TryRecvError::closed; }
    void close_state() {
        if (!m_state) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->rx_closed = true;
            dropped.swap(m_state->queue);
        }
    }
    std::shared_ptr<detail::UnboundedState<T>> m_state;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded() {
    auto state = std::make_shared<detail::UnboundedState<T>>();
    return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace vk::async
