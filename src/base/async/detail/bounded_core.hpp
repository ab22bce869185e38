#pragma once
// The untyped half of the bounded channel: send permits, closure, the parked
// receiver and the FIFO of senders waiting for room. Everything a sender
// does on the fast path (try-reserve, publish, give a permit back) is atomics
// only, so a real-time thread may call it; a real-time thread's wake-ups of
// the receiver or of waiting senders go through the relay.

#include "base/async/detail/park.hpp"
#include "base/async/detail/relay.hpp"

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>

namespace vk::async::detail {

class BoundedCore : public RelayNode, public std::enable_shared_from_this<BoundedCore> {
public:
    enum class Try { ok, full, closed };

    explicit BoundedCore(std::size_t capacity);
    ~BoundedCore() override = default;

    [[nodiscard]] std::size_t capacity() const noexcept { return m_capacity; }
    [[nodiscard]] std::size_t available() const noexcept { return m_permits.load(std::memory_order_relaxed); }

    // Senders.
    Try try_acquire() noexcept;
    boost::asio::awaitable<bool, boost::asio::any_io_executor> acquire();  // FIFO; false once the receiver is closed
    // The same for a plain thread, which blocks (FIFO with waiting tasks);
    // with a clock, gives up when it reaches `deadline`.
    enum class Acquired { ok, closed, timed_out };
    Acquired acquire_blocking(time::Clock* clock, time::Instant deadline);
    void release_permit() noexcept;          // a permit given back unused (or an item consumed)
    void item_published() noexcept;          // after an item became visible
    void add_sender() noexcept { m_senders.fetch_add(1, std::memory_order_relaxed); }
    void drop_sender() noexcept;
    [[nodiscard]] bool receiver_closed() const noexcept { return m_rx_closed.load(std::memory_order_acquire); }
    [[nodiscard]] bool senders_gone() const noexcept { return m_senders.load(std::memory_order_seq_cst) == 0; }

    // Receiver.
    void close_receiver() noexcept;
    WaitSource& rx_source() noexcept { return m_rx_source; }

protected:
    // The item at the head is visible to the receiver. Receiver side only.
    [[nodiscard]] virtual bool head_ready() const noexcept = 0;

private:
    struct TxWait;
    struct TxEntry {
        ParkedPtr parked;
        std::size_t slot;
        TxWait* wait;
    };
    struct TxWait final : WaitSource {
        explicit TxWait(BoundedCore& c) : core(c) {}
        void subscribe(const ParkedPtr& p, std::size_t slot) override;
        void unsubscribe(Parked& p) noexcept override;
        void abandon(Parked& p) noexcept override;
        BoundedCore& core;
        bool granted = false;
    };
    struct RxSource final : WaitSource {
        explicit RxSource(BoundedCore& c) : core(c) {}
        void subscribe(const ParkedPtr& p, std::size_t slot) override;
        void unsubscribe(Parked& p) noexcept override;
        BoundedCore& core;
    };

    void relay_service() noexcept override;
    void wake_side() noexcept;  // any thread: service now, or through the relay
    void service_locked() noexcept;
    void distribute_locked() noexcept;
    void wake_receiver_locked() noexcept;
    bool take_permit() noexcept;

    const std::size_t m_capacity;
    std::atomic<std::size_t> m_permits;
    std::atomic<std::size_t> m_senders{0};
    std::atomic<std::size_t> m_tx_waiting{0};
    std::atomic<bool> m_rx_parked{false};
    std::atomic<bool> m_rx_closed{false};

    std::mutex m_mutex;  // never taken by a real-time thread
    WaitList m_rx_waiters;
    std::deque<TxEntry> m_tx_waiters;
    RxSource m_rx_source{*this};
};

}  // namespace vk::async::detail
