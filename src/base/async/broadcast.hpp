#pragma once
// Broadcast: every receiver sees every value sent after it subscribed, as
// long as it keeps up. The channel keeps the last `capacity` values; a
// receiver that fell further behind is told how many it missed (lagged) and
// continues with the oldest value still kept. Sending never waits.

#include "base/async/detail/park.hpp"
#include "base/async/task_fwd.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vk::async {

struct BroadcastRecvError {
    enum class Kind { empty, lagged, closed };
    Kind kind;
    std::uint64_t skipped = 0;  // lagged: values this receiver missed
    [[nodiscard]] bool is_lagged() const { return kind == Kind::lagged; }
    [[nodiscard]] bool is_closed() const { return kind == Kind::closed; }
    [[nodiscard]] bool operator==(const BroadcastRecvError&) const = default;
};

namespace detail {
template <class T>
struct BroadcastState {
    explicit BroadcastState(std::size_t cap) : capacity(cap), ring(cap) {}
    std::mutex mutex;
    const std::size_t capacity;
    std::vector<std::optional<T>> ring;
    std::uint64_t tail = 0;  // sequence number of the next value
    std::size_t senders = 0;
    std::size_t receivers = 0;
    WaitList waiters;  // receivers share one list; each re-checks its own position

    [[nodiscard]] std::uint64_t oldest() const { return tail > capacity ? tail - capacity : 0; }
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
public:
    BroadcastSender(const BroadcastSender& o) : m_state(o.m_state) { add(); }
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(BroadcastSender o) noexcept {
        std::swap(m_state, o.m_state);
        return *this;
    }
    ~BroadcastSender() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        if (--m_state->senders == 0) m_state->waiters.wake_all_locked();
    }

    // Delivers to every current receiver; returns how many there are. With no
    // receiver the value is handed back.
    Result<std::size_t, T> send(T value) {
        std::lock_guard lock(m_state->mutex);
        if (m_state->receivers == 0) return std::unexpected(std::move(value));
        m_state->ring[m_state->tail % m_state->capacity].emplace(std::move(value));
        ++m_state->tail;
        m_state->waiters.wake_all_locked();
        return m_state->receivers;
    }

    // A receiver of the values sent from now on.
    [[nodiscard]] BroadcastReceiver<T> subscribe() const;
    [[nodiscard]] std::size_t receiver_count() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->receivers;
    }
    [[nodiscard]] bool same_channel(const BroadcastSender& o) const { return m_state == o.m_state; }

private:
    template <class U>
    friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : m_state(std::move(s)) { add(); }
    void add() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    std::shared_ptr<detail::BroadcastState<T>> m_state;
};

template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&& o) noexcept
        : m_state(std::move(o.m_state)), m_next(o.m_next), m_source(std::make_unique<Source>(this)) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
        if (this != &o) {
            drop();
            m_state = std::move(o.m_state);
            m_next = o.m_next;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { drop(); }

    // Another receiver at the current end (it sees only later values).
    [[nodiscard]] BroadcastReceiver resubscribe() const {
        std::lock_guard lock(m_state->mutex);
        ++m_state->receivers;
        return BroadcastReceiver(m_state, m_state->tail);
    }

    Result<T, BroadcastRecvError> try_recv() {
        std::lock_guard lock(m_state->mutex);
        return take_locked();
    }
    // The next value, or lagged(n) once for n missed values, or closed once
    // every sender is gone and nothing is left.
    Task<Result<T, BroadcastRecvError>> recv() {
        while (true) {
            auto r = try_recv();
            if (r || r.error().kind != BroadcastRecvError::Kind::empty) co_return r;
            co_await detail::park(*m_source);
        }
    }
    [[nodiscard]] detail::WaitSource& source() { return *m_source; }

private:
    template <class U>
    friend class BroadcastSender;
    template <class U>
    friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);

    struct Source final : detail::WaitSource {
        explicit Source(BroadcastReceiver* r) : rx(r) {}
        void subscribe(const detail::ParkedPtr& p, std::size_t slot) override {
            std::lock_guard lock(rx->m_state->mutex);
            auto& st = *rx->m_state;
            if (rx->m_next < st.tail || st.senders == 0) {
                p->wake(slot);
            } else {
                st.waiters.add_locked(p, slot);
            }
        }
        void unsubscribe(detail::Parked& p) noexcept override {
            std::lock_guard lock(rx->m_state->mutex);
            rx->m_state->waiters.remove_locked(p);
        }
        BroadcastReceiver* rx;
    };

    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t next)
        : m_state(std::move(s)), m_next(next), m_source(std::make_unique<Source>(this)) {}

    Result<T, BroadcastRecvError> take_locked() {
        auto& st = *m_state;
        if (m_next < st.oldest()) {
            const std::uint64_t skipped = st.oldest() - m_next;
            m_next = st.oldest();
            return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::lagged, skipped});
        }
        if (m_next < st.tail) {
            T v = *st.ring[m_next % st.capacity];
            ++m_next;
            return v;
        }
        if (st.senders == 0) return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::closed, 0});
        return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::empty, 0});
    }
    void drop() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        --m_state->receivers;
    }

    std::shared_ptr<detail::BroadcastState<T>> m_state;
    std::uint64_t m_next = 0;
    std::unique_ptr<Source> m_source;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
    std::lock_guard lock(m_state->mutex);
    ++m_state->receivers;
    return BroadcastReceiver<T>(m_state, m_state->tail);
}

// `capacity` (at least 1) values are kept for slow receivers.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
    auto state = std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity);
    state->receivers = 1;
    return {BroadcastSender<T>(state), BroadcastReceiver<T>(state, 0)};
}

}  // namespace vk::async
