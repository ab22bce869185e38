/*
 * Tests Mutex and RwLock on a driven runtime stepped with run_until_idle, and on a ManualClock
 * whose advance settles timers through rt->settler(). The cases cover FIFO hand-off to waiters, an
 * owned guard moved to another task through a oneshot, deadline forms that give up and leave the
 * queue, aborted waiters that pass the lock on, exclusion on a four-thread runtime, and readers
 * that share the lock while a queued writer holds back later readers.
 */
#include "base/async/mutex.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/time/manual_clock.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace vk::async;
using vk::time::ManualClock;

TEST(AsyncMutexTest, WaitersGetTheLockInArrivalOrder) {
    auto rt = Runtime::driven();
    Mutex<std::vector<int>> mutex;
    auto first = mutex.try_lock();
    ASSERT_TRUE(first);
    std::vector<JoinHandle<void>> tasks;
    for (int i = 0; i < 5; ++i) {
        tasks.push_back(rt->spawn([](Mutex<std::vector<int>>& m, int i) -> Task<void> {
            auto g = co_await m.lock();
            g->push_back(i);
            co_await yield_now();  // hold it across a suspension
        }(mutex, i)));
        // Running until idle after each spawn parks each task on the lock before the next one
        // arrives, which fixes the queue order at 0 to 4.
        rt->run_until_idle();
    }
    first->unlock();
    // Handed straight to the first waiter: nobody can barge in.
    EXPECT_FALSE(mutex.try_lock());
    // Each task holds the guard across yield_now. Dropping it hands the lock to the next waiter,
    // so all five run in turn within this one call.
    rt->run_until_idle();
    for (auto& t : tasks) EXPECT_TRUE(t.is_finished());
    auto g = mutex.try_lock();
    ASSERT_TRUE(g);
    EXPECT_EQ(**g, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutexTest, OwnedGuardMovesToAnotherTaskAndIsReleasedThere) {
    auto rt = Runtime::driven();
    ManualClock clock;
    auto mutex = std::make_shared<Mutex<std::string>>("free");
    auto [tx, rx] = oneshot<Mutex<std::string>::Guard>();
    auto owner = rt->spawn([](std::shared_ptr<Mutex<std::string>> m, OneshotSender<Mutex<std::string>::Guard> tx) -> Task<void> {
        auto g = co_await m->lock_owned();
        *g = "held by owner";
        (void)std::move(tx).send(std::move(g));
    }(mutex, std::move(tx)));
    auto keeper = rt->spawn([](OneshotReceiver<Mutex<std::string>::Guard> rx, ManualClock& c) -> Task<void> {
        auto g = co_await rx.recv();
        EXPECT_TRUE(g);
        **g = "held by keeper";
        co_await sleep_for(c, 5s);
    }(std::move(rx), clock));
    std::string seen;
    auto waiter = rt->spawn([](std::shared_ptr<Mutex<std::string>> m, std::string& seen) -> Task<void> {
        auto g = co_await m->lock();
        seen = *g;
    }(mutex, seen));
    // By now the owner has sent its guard to the keeper, which sleeps for 5s while holding it, and
    // the waiter is parked on the lock.
    rt->run_until_idle();
    EXPECT_TRUE(owner.is_finished());
    EXPECT_FALSE(waiter.is_finished());
    mutex.reset();  // the guard alone keeps the mutex alive now... and the waiter's reference
    // At 4s the keeper is still asleep and still holds the guard.
    clock.advance(4s, rt->settler());
    EXPECT_FALSE(waiter.is_finished());
    // At 5s the sleep ends. The keeper drops the guard, which releases the permit to the waiter,
    // so the waiter reads the keeper's string.
    clock.advance(1s, rt->settler());
    EXPECT_TRUE(keeper.is_finished());
    EXPECT_TRUE(waiter.is_finished());
    EXPECT_EQ(seen, "held by keeper");
}

TEST(AsyncMutexTest, DeadlineFormGivesUpAtItsInstantAndLosesItsPlace) {
    auto rt = Runtime::driven();
    ManualClock clock;
    Mutex<> mutex;
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    auto impatient = rt->spawn([](Mutex<>& m, ManualClock& c) -> Task<bool> {
        co_return (co_await m.lock_for(c, 50ms)).has_value();
    }(mutex, clock));
    auto patient = rt->spawn([](Mutex<>& m, ManualClock& c) -> Task<bool> {
        co_return (co_await m.lock_for(c, 1s)).has_value();
    }(mutex, clock));
    rt->run_until_idle();
    // 49ms is still 1ms short of the impatient 50ms deadline.
    clock.advance(49ms, rt->settler());
    EXPECT_FALSE(impatient.is_finished());
    // At exactly 50ms lock_for gives up and returns nullopt, so the task yields false.
    clock.advance(1ms, rt->settler());
    ASSERT_TRUE(impatient.is_finished());
    EXPECT_FALSE(**impatient.try_join());
    clock.advance(10ms, rt->settler());
    // The impatient task has left the queue, and the patient one's 1s deadline is still ahead at
    // 60ms, so the unlock hands the lock to it.
    held->unlock();
    rt->run_until_idle();
    ASSERT_TRUE(patient.is_finished());
    EXPECT_TRUE(**patient.try_join());
    EXPECT_FALSE(mutex.is_locked());

    // A deadline in the past still takes a free lock.
    auto instant = rt->block_on([](Mutex<>& m, ManualClock& c) -> Task<bool> {
        co_return (co_await m.lock_until(c, c.now() - 1s)).has_value();
    }(mutex, clock));
    EXPECT_TRUE(*instant);
}

TEST(AsyncMutexTest, AnAbortedWaiterPassesTheLockOn) {
    auto rt = Runtime::driven();
    Mutex<int> mutex;
    auto held = mutex.try_lock();
    auto doomed = rt->spawn([](Mutex<int>& m) -> Task<void> {
        auto g = co_await m.lock();
        *g = -1;
    }(mutex));
    auto next = rt->spawn([](Mutex<int>& m) -> Task<void> {
        auto g = co_await m.lock();
        *g = 1;
    }(mutex));
    rt->run_until_idle();
    // Aborted, then handed the lock before the abort reached its task: the wake
    // won, but the task resumes cancelled and the lock goes on to the next one.
    doomed.abort();
    held->unlock();
    rt->run_until_idle();
    const auto ended = doomed.try_join();
    ASSERT_TRUE(ended.has_value());
    ASSERT_FALSE(ended->has_value());
    EXPECT_TRUE(ended->error().is_abort());
    EXPECT_TRUE(next.is_finished());
    // 1 comes from next; the aborted task never ran its write of -1.
    EXPECT_EQ(**mutex.try_lock(), 1);

    // Handed the lock, then aborted: the resumption already queued runs first,
    // so the waiter holds the lock, finishes and only then passes it on.
    auto holder = mutex.try_lock();
    auto late = rt->spawn([](Mutex<int>& m) -> Task<void> {
        auto g = co_await m.lock();
        *g += 10;
    }(mutex));
    rt->run_until_idle();
    holder->unlock();
    late.abort();
    rt->run_until_idle();
    const auto finished = late.try_join();
    ASSERT_TRUE(finished.has_value());
    EXPECT_TRUE(finished->has_value());
    // 1 + 10 = 11, so the late task's body ran in full despite the abort.
    EXPECT_EQ(**mutex.try_lock(), 11);
}

TEST(AsyncMutexTest, ExcludesAcrossThreads) {
    auto rt = Runtime::create({.threads = 4});
    ASSERT_TRUE(rt);
    Mutex<long> mutex{0};
    std::vector<JoinHandle<void>> tasks;
    for (int t = 0; t < 8; ++t) {
        tasks.push_back((*rt)->spawn([](Mutex<long>& m) -> Task<void> {
            for (int i = 0; i < 500; ++i) {
                auto g = co_await m.lock();
                long v = *g;
                // Each task reads v, may suspend while holding the lock, then writes v + 1.
                // Without exclusion, other tasks' increments made in between would be overwritten.
                if (i % 16 == 0) co_await yield_now();
                *g = v + 1;
            }
        }(mutex)));
    }
    for (auto& t : tasks) EXPECT_TRUE(t.wait());
    // 8 tasks times 500 increments each gives 4000.
    EXPECT_EQ(**mutex.try_lock(), 8 * 500);
}

TEST(AsyncRwLockTest, ReadersShareWritersExcludeAndOrderIsFifo) {
    auto rt = Runtime::driven();
    RwLock<int> lock{0};
    auto r1 = lock.try_read();
    auto r2 = lock.try_read();
    ASSERT_TRUE(r1 && r2);
    // A writer needs all MAX_READERS permits, and the two readers hold 2.
    EXPECT_FALSE(lock.try_write());  // needs every permit
    std::vector<std::string> log;
    auto writer = rt->spawn([](RwLock<int>& l, std::vector<std::string>& log) -> Task<void> {
        auto w = co_await l.write();
        *w = 7;
        log.push_back("writer");
        co_await yield_now();
    }(lock, log));
    rt->run_until_idle();
    // A reader arriving behind a waiting writer waits too.
    EXPECT_FALSE(lock.try_read());
    std::vector<JoinHandle<void>> readers;
    for (int i = 0; i < 2; ++i) {
        readers.push_back(rt->spawn([](RwLock<int>& l, std::vector<std::string>& log) -> Task<void> {
            auto r = co_await l.read();
            log.push_back("reader saw " + std::to_string(*r));
        }(lock, log)));
    }
    rt->run_until_idle();
    EXPECT_TRUE(log.empty());
    r1->unlock();
    rt->run_until_idle();
    // With MAX_READERS - 1 permits free, the writer still cannot take them all.
    EXPECT_TRUE(log.empty());
    r2->unlock();
    rt->run_until_idle();
    // The write guard gave all permits back at once: both readers got in.
    EXPECT_EQ(log, (std::vector<std::string>{"writer", "reader saw 7", "reader saw 7"}));
    // After the writer and both readers are done, every permit is back.
    EXPECT_EQ(lock.available_permits(), RwLock<int>::MAX_READERS);
}

TEST(AsyncRwLockTest, TimedAndOwnedForms) {
    auto rt = Runtime::driven();
    ManualClock clock;
    auto lock = std::make_shared<RwLock<>>();
    auto reader = lock->try_read_owned();
    ASSERT_TRUE(reader);
    auto writer = rt->spawn([](std::shared_ptr<RwLock<>> l, ManualClock& c) -> Task<bool> {
        co_return (co_await l->write_owned_for(c, 5s)).has_value();
    }(lock, clock));
    rt->run_until_idle();
    // 5s reaches the writer's deadline while the owned reader still holds its permit.
    clock.advance(5s, rt->settler());
    ASSERT_TRUE(writer.is_finished());
    EXPECT_FALSE(**writer.try_join());
    // The timed-out writer no longer blocks readers.
    EXPECT_TRUE(lock->try_read());

    EXPECT_FALSE(lock->try_write_owned());  // the owned reader still holds a permit
    reader->unlock();
    auto all = lock->try_write_owned();
    ASSERT_TRUE(all);
    // The owned write guard holds every permit, so not even one read can get in.
    EXPECT_FALSE(lock->try_read());
    auto reading = rt->spawn([](std::shared_ptr<RwLock<>> l, ManualClock& c) -> Task<bool> {
        co_return (co_await l->read_owned_for(c, 1s)).has_value();
    }(lock, clock));
    rt->run_until_idle();
    // 500ms is within the reader's 1s deadline, so the unlock that follows hands the permit to the
    // waiting reader.
    clock.advance(500ms, rt->settler());
    all->unlock();
    rt->run_until_idle();
    EXPECT_TRUE(**reading.try_join());
}
