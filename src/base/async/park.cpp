/*
 * Suspends a coroutine or a plain thread until one of several WaitSources wakes it. Each wait is a
 * Parked record subscribed to every source under its slot index. The first wake() or wake_here()
 * moves m_state from WAITING to WOKEN, while cancellation or a deadline competes through the same
 * compare-exchange to CANCELLED, so one state change decides the outcome. A coroutine's wait ends
 * in finish() or on_cancel(), which unsubscribe the other sources and complete the stored Asio
 * handler on the task's executor; a thread's wait ends in park_thread_impl through a ThreadWait
 * condition variable.
 */
#include "base/async/detail/park.hpp"

#include "base/async/task.hpp"
#include "base/time/manual_clock.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <functional>

namespace vk::async::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// A plain thread's side of a wait (park_thread).
struct ThreadWait {
    std::mutex mutex;
    std::condition_variable changed;
    bool woken = false;
    bool deadline_passed = false;

    // The flag is picked by member pointer and set under mutex, so a waiter between its check and
    // its wait cannot miss it; the notify comes after unlocking.
    void signal(bool ThreadWait::*flag) {
        {
            std::lock_guard lock(mutex);
            this->*flag = true;
        }
        changed.notify_all();
    }
};

struct Parked::Impl {
    asio::any_io_executor ex;
    asio::cancellation_slot slot;
    std::move_only_function<void(error_code)> handler;
    std::unique_ptr<ThreadWait> thread;  // set when a plain thread waits
};

Parked::Parked(std::span<WaitSource* const> sources)
    : m_impl(std::make_unique<Impl>()), m_sources(sources.begin(), sources.end()) {}
Parked::~Parked() = default;

asio::any_io_executor Parked::executor() const { return m_impl->ex; }

namespace {

// Runs on the task's executor: resumes the task.
void complete(const ParkedPtr& p, error_code ec) {
    // Detaches the cancel handler before resuming, so a later cancellation does not reach a
    // finished wait.
    if (p->m_impl->slot.is_connected()) p->m_impl->slot.clear();
    auto handler = std::move(p->m_impl->handler);
    handler(ec);
}

void finish(const ParkedPtr& p) {
    // Held so this cannot run while park() is still subscribing. The winning source is not
    // unsubscribed here.
    std::unique_lock lock(p->m_subscribing);
    for (std::size_t i = 0; i < p->m_sources.size(); ++i) {
        if (i != p->m_winner) p->m_sources[i]->unsubscribe(*p);
    }
    lock.unlock();
    // A cancel came after a wake had already won: the wake's hand-off goes back through abandon
    // and the task still sees operation_aborted.
    if (p->m_cancel_requested) {
        p->m_sources[p->m_winner]->abandon(*p);
        complete(p, asio::error::operation_aborted);
    } else {
        complete(p, {});
    }
}

void on_cancel(const ParkedPtr& p) {
    // Set before the compare-exchange, so if a wake has already won, finish() finds the request.
    p->m_cancel_requested = true;
    int expected = Parked::WAITING;
    if (!p->m_state.compare_exchange_strong(expected, Parked::CANCELLED, std::memory_order_acq_rel)) {
        return;  // a wake won; finish() sees the request and gives its hand-off back
    }
    {
        std::lock_guard lock(p->m_subscribing);
        for (auto* s : p->m_sources) s->unsubscribe(*p);
    }
    // Posted rather than called, so the task resumes on its executor and not inside the code that
    // emitted the cancellation.
    asio::post(p->m_impl->ex, [p] { complete(p, asio::error::operation_aborted); });
}

}  // namespace

bool Parked::wake(std::size_t slot) noexcept { return win(slot, Resume::posted); }

bool Parked::wake_here(std::size_t slot) { return win(slot, Resume::here); }

bool Parked::win(std::size_t slot, Resume resume) {
    int expected = WAITING;
    // Only the first of all wakes and cancellations passes; later wakes return false.
    if (!m_state.compare_exchange_strong(expected, WOKEN, std::memory_order_acq_rel)) return false;
    m_winner = slot;
    if (m_impl->thread) {
        m_impl->thread->signal(&ThreadWait::woken);
    } else if (resume == Resume::here) {
        // Resume::here finishes inline on the waking thread; Resume::posted, used by wake(), hands
        // finish to the task's executor.
        finish(shared_from_this());
    } else {
        asio::post(m_impl->ex, [p = shared_from_this()] { finish(p); });
    }
    return true;
}

asio::awaitable<std::size_t> park(std::span<WaitSource* const> sources) {
    auto p = std::make_shared<Parked>(sources);
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
        [&p](auto handler) {
            p->m_impl->ex = asio::get_associated_executor(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            p->m_impl->handler = std::move(handler);
            std::lock_guard lock(p->m_subscribing);
            if (slot.is_connected()) {
                p->m_impl->slot = slot;
                // Holds only a weak reference, so the slot does not keep the Parked alive after
                // the wait is over.
                slot.assign([weak = std::weak_ptr<Parked>(p)](asio::cancellation_type) {
                    if (auto q = weak.lock()) on_cancel(q);
                });
            }
            for (std::size_t i = 0; i < p->m_sources.size(); ++i) p->m_sources[i]->subscribe(p, i);
        },
        asio::use_awaitable);
    // Under use_awaitable an operation_aborted completion throws from co_await, so only a woken
    // wait reaches this line.
    co_return p->m_winner;
}

asio::awaitable<void> park(WaitSource& source) {
    WaitSource* one[] = {&source};
    co_await park(std::span<WaitSource* const>(one));
}

// ---------------------------------------------------------------- plain threads

namespace {

// Subscribes, waits for a wake or the deadline, unsubscribes. The thread
// subscribes and unsubscribes itself, so no wake can overtake it.
std::optional<std::size_t> park_thread_impl(std::span<WaitSource* const> sources, time::Clock* clock,
                                            time::Instant deadline) {
    auto p = std::make_shared<Parked>(sources);
    p->m_impl->thread = std::make_unique<ThreadWait>();
    ThreadWait& wait = *p->m_impl->thread;
    for (std::size_t i = 0; i < p->m_sources.size(); ++i) p->m_sources[i]->subscribe(p, i);

    time::ManualClock* manual = clock != nullptr ? clock->as_manual() : nullptr;
    std::optional<time::ManualClock::WakeId> alarm;
    // The manual clock wakes us when a test moves time past the deadline.
    if (manual != nullptr) alarm = manual->call_at(deadline, [p] { p->m_impl->thread->signal(&ThreadWait::deadline_passed); });
    {
        std::unique_lock lock(wait.mutex);
        while (!wait.woken) {
            // Without a clock the loop ends only on a wake. A manual clock ends it through the
            // alarm's flag; any other clock waits on the real deadline.
            if (clock == nullptr) {
                wait.changed.wait(lock);
            } else if (manual != nullptr) {
                if (wait.deadline_passed) break;
                wait.changed.wait(lock);
            } else if (wait.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
                break;
            }
        }
    }
    if (alarm) manual->cancel(*alarm);

    int expected = Parked::WAITING;
    // Winning this exchange means no wake came: the wait timed out, and no source can wake it any
    // more.
    if (p->m_state.compare_exchange_strong(expected, Parked::CANCELLED, std::memory_order_acq_rel)) {
        for (auto* s : p->m_sources) s->unsubscribe(*p);
        return std::nullopt;
    }
    // Woken (perhaps just as the deadline passed: the wake counts). The waker
    // has set the winner before signalling; wait for the signal to be sure.
    {
        std::unique_lock lock(wait.mutex);
        wait.changed.wait(lock, [&] { return wait.woken; });
    }
    for (std::size_t i = 0; i < p->m_sources.size(); ++i) {
        if (i != p->m_winner) p->m_sources[i]->unsubscribe(*p);
    }
    return p->m_winner;
}

}  // namespace

std::size_t park_thread(std::span<WaitSource* const> sources) {
    // Without a clock the loop ends only on a wake, so the exchange above always fails and the
    // optional holds a value.
    return *park_thread_impl(sources, nullptr, time::Instant{});
}

std::optional<std::size_t> park_thread_until(std::span<WaitSource* const> sources, time::Clock& clock,
                                             time::Instant deadline) {
    return park_thread_impl(sources, &clock, deadline);
}

bool park_thread_until(WaitSource& source, time::Clock& clock, time::Instant deadline) {
    WaitSource* one[] = {&source};
    return park_thread_impl(one, &clock, deadline).has_value();
}

void park_thread(WaitSource& source) {
    WaitSource* one[] = {&source};
    (void)park_thread_impl(one, nullptr, time::Instant{});
}

namespace {
// One flag per thread; set_realtime_thread marks only the calling thread.
thread_local bool t_realtime = false;
}  // namespace

bool on_realtime_thread() noexcept { return t_realtime; }
void set_realtime_thread(bool on) noexcept { t_realtime = on; }

}  // namespace vk::async::detail
