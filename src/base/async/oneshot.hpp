/*
 * Hands one value from an OneshotSender to an OneshotReceiver through one OneshotState that
 * oneshot() creates and both ends share by shared_ptr. The state's mutex guards the value and both
 * liveness flags. The sender wakes the state's wait list, and the receiver parks on it until a
 * value is present or the sender is gone. Each end clears its own flag when dropped: a receiver
 * then reads closed, and a sender's send() gets its value back.
 */
#pragma once
// One value, once. A sender dropped without sending completes the receiver
// with "closed" (never leaves it pending); a dropped receiver makes send()
// hand the value back.

#include "base/async/detail/park.hpp"
#include "base/async/task_fwd.hpp"
#include "base/result.hpp"

#include <memory>
#include <mutex>
#include <optional>

namespace vk::async {

enum class OneshotError { empty, closed };

namespace detail {
template <class T>
struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    WaitList waiters;
    // Captures this, so the state must stay at one address, which make_shared in oneshot() gives
    // it. It is declared before source because members are built in declaration order and source
    // is handed it.
    std::function<bool()> ready = [this] { return value.has_value() || !sender_alive; };
    ListSource source{mutex, waiters, ready};
};
}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
public:
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& o) noexcept {
        if (this != &o) {
            // Drops the old state first, so the receiver it was paired with sees its sender gone.
            drop();
            m_state = std::move(o.m_state);
        }
        return *this;
    }
    ~OneshotSender() { drop(); }

    // Consumes the sender. Fails, handing the value back, when the receiver is gone.
    Result<void, T> send(T value) && {
        // Takes the state out of this sender, so the destructor's drop() finds it empty and does
        // not wake the waiters a second time.
        auto state = std::move(m_state);
        std::lock_guard lock(state->mutex);
        state->sender_alive = false;
        if (!state->receiver_alive) return std::unexpected(std::move(value));
        state->value.emplace(std::move(value));
        state->waiters.wake_all_locked();
        return {};
    }
    [[nodiscard]] bool is_closed() const {
        std::lock_guard lock(m_state->mutex);
        return !m_state->receiver_alive;
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : m_state(std::move(s)) {}
    void drop() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        m_state->sender_alive = false;
        m_state->waiters.wake_all_locked();
    }
    std::shared_ptr<detail::OneshotState<T>> m_state;
};

template <class T>
class OneshotReceiver {
public:
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
        if (this != &o) {
            drop();
            m_state = std::move(o.m_state);
        }
        return *this;
    }
    ~OneshotReceiver() { drop(); }

    Result<T, OneshotError> try_recv() {
        std::lock_guard lock(m_state->mutex);
        if (m_state->value) {
            T v = std::move(*m_state->value);
            m_state->value.reset();
            // Marks the sender gone as well, so once the value has been taken a second try_recv
            // reports closed rather than empty.
            m_state->sender_alive = false;
            return v;
        }
        return std::unexpected(m_state->sender_alive ? OneshotError::empty : OneshotError::closed);
    }
    // The value, or OneshotError::closed when the sender went without sending.
    Task<Result<T, OneshotError>> recv() {
        while (true) {
            auto r = try_recv();
            // empty means the sender can still send: park until send() or the sender's drop()
            // wakes the list, then try again.
            if (r || r.error() == OneshotError::closed) co_return r;
            co_await detail::park(m_state->source);
        }
    }
    // Plain threads outside a runtime: blocks for the value, or
    // OneshotError::closed when the sender went without sending.
    Result<T, OneshotError> blocking_recv() {
        auto v = detail::blocking_take<T>(m_state->source, [this] { return try_recv(); }, is_end);
        // An empty result from blocking_take is reported as closed.
        if (!v) return std::unexpected(OneshotError::closed);
        return std::move(*v);
    }
    // The same, giving up when `clock` reaches `deadline`.
    Result<T, RecvTimeoutError> blocking_recv_until(time::Clock& clock, time::Instant deadline) {
        return detail::blocking_take_until<T>(m_state->source, clock, deadline, [this] { return try_recv(); }, is_end);
    }
    // Makes a later send() fail.
    void close() {
        std::lock_guard lock(m_state->mutex);
        // Leaves a value already sent in place, so try_recv can still take it.
        m_state->receiver_alive = false;
    }
    [[nodiscard]] detail::WaitSource& source() { return m_state->source; }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : m_state(std::move(s)) {}
    static bool is_end(OneshotError e) { return e == OneshotError::closed; }
    void drop() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        m_state->receiver_alive = false;
        // A value sent but never taken is destroyed here, not when the last owner of the state
        // goes.
        m_state->value.reset();
    }
    std::shared_ptr<detail::OneshotState<T>> m_state;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    // One state for both ends; each end holds it until it is dropped or, for the sender, until
    // send().
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace vk::async
