#pragma once
// Watch: one latest value, many receivers, change notification. Each
// receiver remembers the version it saw last; changed() completes when a
// newer one is there. Values in between may be skipped: a watch reports the
// latest state, not every step.

#include "base/async/detail/park.hpp"
#include "base/async/task_fwd.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace vk::async {

namespace detail {
template <class T>
struct WatchState {
    explicit WatchState(T v) : value(std::move(v)) {}
    mutable std::mutex mutex;
    T value;
    std::uint64_t version = 1;
    bool sender_alive = true;
    std::size_t receivers = 0;
    WaitList waiters;
};
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
public:
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& o) noexcept {
        if (this != &o) {
            drop();
            m_state = std::move(o.m_state);
        }
        return *this;
    }
    ~WatchSender() { drop(); }

    // Stores `value` (always, even with no receiver) and notifies; returns
    // whether any receiver exists.
    bool send(T value) {
        return send_if_modified([&](T& v) {
            v = std::move(value);
            return true;
        });
    }
    // Runs `f` on the value under the lock and notifies.
    template <class F>
    void send_modify(F&& f) {
        send_if_modified([&](T& v) {
            f(v);
            return true;
        });
    }
    // Runs `f` under the lock; notifies only when it returns true. Returns what
    // `f` returned.
    template <class F>
    bool send_if_modified(F&& f) {
        std::lock_guard lock(m_state->mutex);
        if (!f(m_state->value)) return false;
        ++m_state->version;
        m_state->waiters.wake_all_locked();
        return true;
    }
    [[nodiscard]] T borrow() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->value;
    }
    // A receiver that has seen the current value.
    [[nodiscard]] WatchReceiver<T> subscribe() const;
    [[nodiscard]] std::size_t receiver_count() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->receivers;
    }

private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : m_state(std::move(s)) {}
    void drop() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        m_state->sender_alive = false;
        m_state->waiters.wake_all_locked();
    }
    std::shared_ptr<detail::WatchState<T>> m_state;
};

template <class T>
class WatchReceiver {
public:
    WatchReceiver(const WatchReceiver& o) : WatchReceiver(o.m_state, o.m_seen) {}
    WatchReceiver(WatchReceiver&& o) noexcept
        : m_state(std::move(o.m_state)), m_seen(o.m_seen), m_source(std::make_unique<Source>(this)) {}
    WatchReceiver& operator=(WatchReceiver o) noexcept {
        std::swap(m_state, o.m_state);
        std::swap(m_seen, o.m_seen);
        return *this;
    }
    ~WatchReceiver() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        --m_state->receivers;
    }

    // A copy of the latest value; does not mark it seen.
    [[nodiscard]] T borrow() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->value;
    }
    // A copy of the latest value, marked seen.
    T borrow_and_update() {
        std::lock_guard lock(m_state->mutex);
        m_seen = m_state->version;
        return m_state->value;
    }
    // A newer value than the one seen last.
    [[nodiscard]] bool has_changed() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->version != m_seen;
    }
    [[nodiscard]] bool sender_gone() const {
        std::lock_guard lock(m_state->mutex);
        return !m_state->sender_alive;
    }
    void mark_changed() {
        std::lock_guard lock(m_state->mutex);
        m_seen = 0;
    }

    // Waits for a value newer than the one seen last and marks it seen; false
    // once the sender is gone (a change made before it left is still reported).
    DependentTask<bool, T> changed() {
        while (true) {
            {
                std::lock_guard lock(m_state->mutex);
                if (m_state->version != m_seen) {
                    m_seen = m_state->version;
                    co_return true;
                }
                if (!m_state->sender_alive) co_return false;
            }
            co_await detail::park(*m_source);
        }
    }
    [[nodiscard]] detail::WaitSource& source() { return *m_source; }

private:
    template <class U>
    friend class WatchSender;
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);

    struct Source final : detail::WaitSource {
        explicit Source(WatchReceiver* r) : rx(r) {}
        void subscribe(const detail::ParkedPtr& p, std::size_t slot) override {
            std::lock_guard lock(rx->m_state->mutex);
            if (rx->m_state->version != rx->m_seen || !rx->m_state->sender_alive) {
                p->wake(slot);
            } else {
                rx->m_state->waiters.add_locked(p, slot);
            }
        }
        void unsubscribe(detail::Parked& p) noexcept override {
            std::lock_guard lock(rx->m_state->mutex);
            rx->m_state->waiters.remove_locked(p);
        }
        WatchReceiver* rx;
    };

    WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
        : m_state(std::move(s)), m_seen(seen), m_source(std::make_unique<Source>(this)) {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        ++m_state->receivers;
    }

    std::shared_ptr<detail::WatchState<T>> m_state;
    std::uint64_t m_seen;
    std::unique_ptr<Source> m_source;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    std::uint64_t version;
    {
        std::lock_guard lock(m_state->mutex);
        version = m_state->version;
    }
    return WatchReceiver<T>(m_state, version);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    WatchReceiver<T> rx(state, state->version);
    return {WatchSender<T>(state), std::move(rx)};
}

}  // namespace vk::async
