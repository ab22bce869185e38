#include "base/sync/mutex.hpp"
#include "base/time/manual_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vk::sync {
namespace {

using namespace std::chrono_literals;

// Appends one element, then fails before the second: the data is left half-done.
void failing_update(Mutex<std::vector<int>>& m) {
    auto guard = m.lock().value();
    guard->push_back(1);
    throw std::runtime_error("fault inside the lock");
}

TEST(SyncMutex, PoisonedAfterAnExceptionInAHolder) {
    Mutex<std::vector<int>> m;
    // The fault escapes a thread's work; the thread entry catches it.
    std::thread worker([&] {
        try {
            failing_update(m);
        } catch (const std::exception&) {
        }
    });
    worker.join();

    EXPECT_TRUE(m.is_poisoned());
    auto locked = m.lock();
    ASSERT_FALSE(locked.has_value());
    EXPECT_EQ(locked.error().kind, LockError::Kind::poisoned);
    EXPECT_EQ(locked.error().text(), "poisoned lock: another task failed inside");
    EXPECT_EQ(m.try_lock().error().kind, LockError::Kind::poisoned);

    auto safe = safe_lock(m);
    ASSERT_FALSE(safe.has_value());
    EXPECT_EQ(safe.error().text, "mutex poisoned: poisoned lock: another task failed inside");

    // The data as the failed holder left it, for callers that read it anyway.
    {
        auto as_is = m.lock(Poison::ignore).value();
        EXPECT_EQ(*as_is, std::vector<int>{1});
    }
    EXPECT_EQ(m.lock_ignoring_poison()->size(), 1u);
    EXPECT_TRUE(m.is_poisoned());  // ignoring does not heal
    m.clear_poison();
    auto healed = m.lock();
    ASSERT_TRUE(healed.has_value());
    EXPECT_EQ(healed->get().size(), 1u);
}

vk::Result<int> generic_caller(Mutex<int>& m) {
    auto guard = VK_TRY(m.lock());
    return *guard;
}

TEST(SyncMutex, LockErrorsConvertToTheGenericError) {
    Mutex<int> m(4);
    EXPECT_EQ(generic_caller(m).value(), 4);
    try {
        auto g = m.lock().value();
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    const vk::Error e = generic_caller(m).error();
    EXPECT_EQ(e.code, "poisoned");
    EXPECT_EQ(e.text, POISONED_TEXT);
}

struct LocksInDestructor {
    Mutex<int>& m;
    ~LocksInDestructor() {
        auto g = m.lock().value();  // taken and released during unwinding
        ++*g;
    }
};

TEST(SyncMutex, OnlyTheGuardsAFaultUnwindsArePoisoned) {
    Mutex<int> touched_while_unwinding;
    Mutex<int> released_before;
    try {
        auto early = released_before.lock().value();
        *early = 5;
        early.unlock();
        LocksInDestructor d{touched_while_unwinding};
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
        auto in_handler = released_before.lock().value();  // normal use inside a handler
        ++*in_handler;
    }
    EXPECT_FALSE(touched_while_unwinding.is_poisoned());
    EXPECT_EQ(*touched_while_unwinding.lock().value(), 1);
    EXPECT_FALSE(released_before.is_poisoned());
    EXPECT_EQ(*released_before.lock().value(), 6);

    // A guard moved out of the failing scope is not unwound by that fault.
    Mutex<int> m;
    std::optional<Mutex<int>::Guard> kept;
    try {
        auto g = m.lock().value();
        kept.emplace(std::move(g));
        throw std::runtime_error("y");
    } catch (const std::runtime_error&) {
    }
    kept.reset();
    EXPECT_FALSE(m.is_poisoned());
}

TEST(SyncMutex, TryLockNeverWaits) {
    Mutex<int> m(7);
    std::promise<void> held, release;
    std::thread holder([&] {
        auto g = m.lock().value();
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    auto busy = m.try_lock();
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().kind, LockError::Kind::would_block);
    EXPECT_EQ(busy.error().text(), "try_lock failed because the operation would block");
    release.set_value();
    holder.join();
    EXPECT_EQ(*m.try_lock().value(), 7);
}

// A guard must be released on the thread that took it, so the polling thread
// keeps only the outcome.
template <class G>
Result<void, LockError> outcome(Result<G, LockError> r) {
    if (!r) return fail(r.error());
    return {};
}

// Runs `poll` on a thread and advances the manual clock one interval at a time
// until it returns; gives its result and the manual time it took. The hook
// runs before the n-th advance, while the poller sleeps.
template <class R, class Poll>
std::pair<R, time::Duration> drive_polling(time::ManualClock& clock, time::Duration interval, Poll poll,
                                           std::function<void(int)> before_advance = {}) {
    const time::Instant start = clock.now();
    std::atomic<bool> done{false};
    std::optional<R> result;
    std::thread poller([&] {
        result.emplace(poll());
        done = true;
    });
    int advances = 0;
    while (!done) {
        if (clock.wait_for_pending(1, 20ms)) {
            if (before_advance) before_advance(++advances);  // while the poller sleeps
            clock.advance(interval);
        }
    }
    poller.join();
    return {std::move(*result), clock.now() - start};
}

TEST(SyncMutex, PolledLockGivesUpAfterTheTimeoutOrTakesTheLockWhenFreed) {
    time::ManualClock clock;
    Mutex<int> m;
    std::promise<void> held;
    std::promise<void> release;
    std::shared_future<void> release_f = release.get_future().share();
    std::thread holder([&] {
        auto g = m.lock().value();
        held.set_value();
        release_f.wait();
    });
    held.get_future().wait();

    using R = Result<void, LockError>;
    auto [timed_out, took] = drive_polling<R>(clock, 2ms, [&] { return outcome(m.lock_polled(clock, 2ms, 2s)); });
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().kind, LockError::Kind::timed_out);
    EXPECT_EQ(took, 2s);

    // Freed during the 10th interval: the try at its end takes it.
    auto [got, waited] = drive_polling<R>(
        clock, 2ms, [&] { return outcome(m.lock_polled(clock, 2ms, 2s)); },
        [&](int n) {
            if (n == 10) {
                release.set_value();
                holder.join();
            }
        });
    EXPECT_TRUE(got.has_value());
    EXPECT_EQ(waited, 20ms);
}

TEST(SyncMutex, PolledLockOnAPoisonedMutex) {
    time::ManualClock clock;
    Mutex<> log_io;  // a lock without data
    try {
        auto g = log_io.lock().value();
        throw std::runtime_error("z");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(log_io.lock_polled(clock, 2ms, 2s).error().kind, LockError::Kind::poisoned);
    EXPECT_TRUE(log_io.lock_polled(clock, 2ms, 2s, Poison::ignore).has_value());  // used as if healthy
}

TEST(SyncRwLock, ReadersShareWritersExcludeAndOnlyWritersPoison) {
    RwLock<std::string> rw("initial");
    {
        auto r1 = rw.read().value();
        auto r2 = rw.try_read();
        ASSERT_TRUE(r2.has_value());
        EXPECT_EQ(**r2, "initial");
        EXPECT_EQ(rw.try_write().error().kind, LockError::Kind::would_block);
    }
    {
        auto w = rw.write().value();
        EXPECT_EQ(rw.try_read().error().kind, LockError::Kind::would_block);
        *w = "written";
    }
    EXPECT_EQ(*rw.read().value(), "written");

    try {
        auto r = rw.read().value();
        throw std::runtime_error("reader fault");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(rw.is_poisoned());

    try {
        auto w = rw.write().value();
        *w = "half";
        throw std::runtime_error("writer fault");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(rw.is_poisoned());
    EXPECT_EQ(rw.read().error().kind, LockError::Kind::poisoned);
    EXPECT_EQ(rw.write().error().text(), POISONED_TEXT);
    EXPECT_EQ(*rw.read(Poison::ignore).value(), "half");
    rw.clear_poison();
    EXPECT_TRUE(rw.write().has_value());

    time::ManualClock clock;
    auto reader = rw.read().value();
    using R = Result<void, LockError>;
    auto [r, took] = drive_polling<R>(clock, 5ms, [&] { return outcome(rw.write_polled(clock, 5ms, 100ms)); });
    EXPECT_EQ(r.error().kind, LockError::Kind::timed_out);
    EXPECT_EQ(took, 100ms);
}

}  // namespace
}  // namespace vk::sync
