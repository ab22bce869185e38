/*
 * Implements waiting on time for tasks. DeadlineSource is a wait source that, on a ManualClock,
 * registers a wake callback with the clock, and otherwise arms an Asio steady timer on the parked
 * task's executor. sleep_until, Interval and timeouts all park on such a source and re-check the
 * clock after each wake. Interval keeps its next tick as the source's deadline and moves it
 * forward on each tick taken.
 */
#include "base/async/time.hpp"

#include "base/time/manual_clock.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vk::async {

namespace asio = boost::asio;

namespace detail {

// Only one member is used per clock kind: wake for a ManualClock, timer for any other clock.
struct DeadlineSource::Impl {
    std::optional<asio::steady_timer> timer;
    std::optional<time::ManualClock::WakeId> wake;
};

DeadlineSource::DeadlineSource(time::Clock& clock, time::Instant deadline)
    : m_clock(clock), m_deadline(deadline), m_impl(std::make_unique<Impl>()) {}

// Cancels a still-pending manual-clock wake, so the clock does not call a wake registered by this
// source after it is gone; a timer is destroyed along with Impl.
DeadlineSource::~DeadlineSource() {
    if (m_impl->wake) {
        if (auto* manual = m_clock.as_manual()) manual->cancel(*m_impl->wake);
    }
}

void DeadlineSource::subscribe(const ParkedPtr& p, std::size_t slot) {
    if (auto* manual = m_clock.as_manual()) {
        // Fires inline when the deadline has passed already.
        m_impl->wake = manual->call_at(m_deadline, [p, slot] { p->wake(slot); });
        return;
    }
    // The timer's handler resumes the parked task where it runs, so the
    // timer must live on that task's executor.
    if (!m_impl->timer || m_impl->timer->get_executor() != p->executor()) m_impl->timer.emplace(p->executor());
    m_impl->timer->expires_at(m_deadline);
    // Its expiry resumes the task in place instead of waking another idle
    // worker to resume it.
    m_impl->timer->async_wait([p, slot](const boost::system::error_code& ec) {
        // The cancel in unsubscribe completes the wait with an error, which is ignored here, so
        // only a real expiry wakes the task.
        if (!ec) p->wake_here(slot);
    });
}

void DeadlineSource::unsubscribe(Parked&) noexcept {
    if (auto* manual = m_clock.as_manual()) {
        if (m_impl->wake) manual->cancel(*m_impl->wake);
        m_impl->wake.reset();
        return;
    }
    if (m_impl->timer) m_impl->timer->cancel();
}

bool is_cancellation(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

// Cancellation errors from park are swallowed and the loop parks again, so the caller only
// continues once the child has really ended; any other error propagates.
Task<void> abort_and_await(AbortHandle child, WaitSource& end) {
    child.abort();
    while (!child.is_finished()) {
        try {
            co_await park(end);
        } catch (const boost::system::system_error& e) {
            if (!is_cancellation(e)) throw;
        }
    }
}

}  // namespace detail

// When the deadline has already passed, the loop returns without parking at all.
Task<void> sleep_until(time::Clock& clock, time::Instant deadline) {
    detail::DeadlineSource source(clock, deadline);
    while (!source.expired()) co_await detail::park(source);
}

// The deadline is fixed once from clock.now(), so time spent before the first park counts toward
// d.
Task<void> sleep_for(time::Clock& clock, time::Duration d) { return sleep_until(clock, clock.now() + d); }

Interval::Interval(time::Clock& clock, time::Duration period, MissedTick missed, std::optional<time::Instant> first)
    : m_clock(clock), m_period(period), m_missed(missed), m_source(clock, first.value_or(clock.now())) {}

std::optional<time::Instant> Interval::try_tick() {
    const auto now = m_clock.now();
    const auto scheduled = m_source.deadline();
    if (now < scheduled) return std::nullopt;
    // Worked example with period 10, scheduled 100 and now 135. Under burst, this call returns 100
    // and the next tick is set to 110, so the following calls return 110, 120 and 130 at once, and
    // a call for 140 waits. Under delay, the call returns 100 and the next tick is set to 145.
    m_source.set_deadline(m_missed == MissedTick::burst ? scheduled + m_period : now + m_period);
    return scheduled;
}

Task<time::Instant> Interval::tick() {
    while (true) {
        if (auto t = try_tick()) co_return *t;
        co_await detail::park(m_source);
    }
}

// Like set_deadline, this and reset_at are only valid while no task is parked on the interval's
// source.
void Interval::reset() { m_source.set_deadline(m_clock.now() + m_period); }

void Interval::reset_at(time::Instant when) { m_source.set_deadline(when); }

}  // namespace vk::async
