#pragma once
// A cancel token: a shared flag that blocking work polls and tasks can await.
// Copies share the flag; cancel() is sticky and safe from any thread.

#include "base/async/detail/park.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace vk::async {

class CancelToken {
public:
    CancelToken() : m_state(std::make_shared<State>()) {}

    void cancel() const {
        m_state->flag.store(true, std::memory_order_release);
        std::lock_guard lock(m_state->mutex);
        m_state->waiters.wake_all_locked();
    }
    [[nodiscard]] bool is_cancelled() const { return m_state->flag.load(std::memory_order_acquire); }

    // Completes once cancelled.
    boost::asio::awaitable<void, boost::asio::any_io_executor> cancelled() const;
    [[nodiscard]] detail::WaitSource& source() const { return m_state->source; }

    [[nodiscard]] bool same_token(const CancelToken& other) const { return m_state == other.m_state; }

private:
    struct State {
        std::atomic<bool> flag{false};
        std::mutex mutex;
        detail::WaitList waiters;
        std::function<bool()> ready = [this] { return flag.load(std::memory_order_acquire); };
        detail::ListSource source{mutex, waiters, ready};
    };
    std::shared_ptr<State> m_state;
};

}  // namespace vk::async
