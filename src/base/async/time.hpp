#pragma once
// Time in tasks: sleeps, deadlines, time-outs and intervals, all on a
// vk::time::Clock. On the system clock they run on Asio's steady timers; on a
// ManualClock they fire exactly when the test advances the clock.

#include "base/async/detail/park.hpp"
#include "base/async/task.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

#include <memory>
#include <optional>

namespace vk::async {

namespace detail {

// Ready once the clock reaches the deadline.
class DeadlineSource final : public WaitSource {
public:
    DeadlineSource(time::Clock& clock, time::Instant deadline);
    ~DeadlineSource() override;
    DeadlineSource(const DeadlineSource&) = delete;
    DeadlineSource& operator=(const DeadlineSource&) = delete;

    [[nodiscard]] bool expired() const { return m_clock.now() >= m_deadline; }
    [[nodiscard]] time::Instant deadline() const { return m_deadline; }
    // Only while not parked on.
    void set_deadline(time::Instant deadline) { m_deadline = deadline; }
    [[nodiscard]] time::Clock& clock() const { return m_clock; }

    void subscribe(const ParkedPtr& p, std::size_t slot) override;
    void unsubscribe(Parked& p) noexcept override;

private:
    struct Impl;
    time::Clock& m_clock;
    time::Instant m_deadline;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace detail

Task<void> sleep_until(time::Clock& clock, time::Instant deadline);
Task<void> sleep_for(time::Clock& clock, time::Duration d);

// ---------------------------------------------------------------- timeout

struct Elapsed {
    [[nodiscard]] bool operator==(const Elapsed&) const = default;
};

namespace detail {
// Aborts `child` and waits for its end, however often the waiting task is
// cancelled meanwhile. The caller has turned throw_if_cancelled off.
Task<void> abort_and_await(AbortHandle child, WaitSource& end);
bool is_cancellation(const boost::system::system_error& e);
}  // namespace detail

// Runs `op` as a child task (on the caller's strand) and gives up at the
// deadline: the child is aborted and awaited, so its destructors have run
// when timeout returns. A child that finished anyway wins over the deadline.
// A fault in the child is rethrown here, as if `op` had been awaited directly.
// Aborting the task that waits here aborts the child too, and the abort
// takes effect once the child has ended: what the child still uses of its
// caller (a socket, a buffer) outlives it.
template <class T>
Task<Result<T, Elapsed>> timeout_at(time::Clock& clock, time::Instant deadline, Task<T> op) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto child = detail::spawn_with<T>(ex, std::move(op), detail::FaultPolicy::joiner_only);
    AbortOnDrop guard(child.abort_handle());
    std::exception_ptr cancelled;
    {
        detail::DeadlineSource timer(clock, deadline);
        try {
            while (!child.is_finished() && !timer.expired()) {
                detail::WaitSource* sources[] = {&child.source(), &timer};
                co_await detail::park(std::span<detail::WaitSource* const>(sources));
            }
        } catch (const boost::system::system_error& e) {
            if (!detail::is_cancellation(e)) throw;
            cancelled = std::current_exception();
        }
    }
    if (!child.is_finished()) {
        const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        co_await detail::abort_and_await(child.abort_handle(), child.source());
        co_await boost::asio::this_coro::throw_if_cancelled(throws);
    }
    guard.release();
    if (cancelled) std::rethrow_exception(cancelled);
    auto r = *child.try_join();
    if (r) {
        if constexpr (std::is_void_v<T>) {
            co_return Result<void, Elapsed>{};
        } else {
            co_return std::move(*r);
        }
    }
    if (r.error().is_fault()) std::rethrow_exception(r.error().exception);
    co_return std::unexpected(Elapsed{});
}

template <class T>
Task<Result<T, Elapsed>> timeout(time::Clock& clock, time::Duration d, Task<T> op) {
    return timeout_at<T>(clock, clock.now() + d, std::move(op));
}

// ---------------------------------------------------------------- interval

// What an interval does after a stall made it miss ticks.
enum class MissedTick {
    burst,  // fire the missed ticks at once, then keep the original schedule
    delay,  // fire one tick now, then a full period after it
};

class Interval {
public:
    // The first tick is due at `first` (default: now, so it completes at once).
    Interval(time::Clock& clock, time::Duration period, MissedTick missed, std::optional<time::Instant> first = {});

    // Waits for the next tick; returns the instant it was scheduled for.
    Task<time::Instant> tick();
    // Takes the tick if it is due.
    std::optional<time::Instant> try_tick();

    // The next tick one period from now.
    void reset();
    // The next tick at `when` (now: at once).
    void reset_at(time::Instant when);

    [[nodiscard]] time::Instant next() const { return m_source.deadline(); }
    [[nodiscard]] time::Duration period() const { return m_period; }
    [[nodiscard]] detail::WaitSource& source() { return m_source; }

private:
    time::Clock& m_clock;
    time::Duration m_period;
    MissedTick m_missed;
    detail::DeadlineSource m_source;
};

}  // namespace vk::async
