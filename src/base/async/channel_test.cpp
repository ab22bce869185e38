/*
 * Tests the bounded, unbounded, oneshot, broadcast and watch channels through their public
 * handles. Most tests use a driven runtime that only makes progress when `run_until_idle` or
 * `block_on` is called, so each step's outcome can be checked before the next one. Two tests use
 * runtimes with their own threads and plain `std::thread` producers to check ordering and
 * allocation-free sending under real concurrency. The allocation test relies on thread-local
 * counters that are armed only around the calls being measured.
 */
#include "base/async/broadcast.hpp"
#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/watch.hpp"
#include "base/thread/thread.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace vk::async;

// Defined in alloc_count_test.cpp: counts the current thread's heap
// allocations while armed.
namespace vk_test {
// Only allocations made on the arming thread while this flag is true are counted, so the real-time
// test switches it off around sleeps and setup.
extern thread_local bool t_counting;
extern thread_local std::size_t t_allocations;
}  // namespace vk_test
using vk_test::t_allocations;
using vk_test::t_counting;

namespace {

// Blocks on the runtime until the task ends. A failed result is recorded as a non-fatal failure
// that carries the error text.
template <class T>
T run(Runtime& rt, Task<T> task) {
    auto r = rt.block_on(std::move(task));
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    return std::move(*r);
}

}  // namespace

// With capacity 2, "a" and "b" fill the channel. "c" is refused as full but handed back in the
// error, so it can be retried once a receive frees a slot. After the receiver closes, sends report
// closed, again returning the item.
TEST(BoundedChannelTest, TrySendFillsThenRefusesAndHandsTheItemBack) {
    auto [tx, rx] = bounded<std::string>(2);
    EXPECT_TRUE(tx.try_send("a"));
    EXPECT_TRUE(tx.try_send("b"));
    auto full = tx.try_send("c");
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().is_full());
    EXPECT_EQ(full.error().value, "c");
    EXPECT_EQ(*rx.try_recv(), "a");
    EXPECT_TRUE(tx.try_send("c"));
    EXPECT_EQ(*rx.try_recv(), "b");
    EXPECT_EQ(*rx.try_recv(), "c");
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);

    rx.close();
    auto closed = tx.try_send("d");
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().is_closed());
    EXPECT_EQ(closed.error().value, "d");
    EXPECT_EQ(tx.try_reserve().error(), TryReserveError::closed);
}

// p1 holds one of two slots and the send of 1 takes the other, so a third reserve is refused as
// full. Two unused permits likewise block `try_send`, and dropping them restores `available()` to
// 2.
TEST(BoundedChannelTest, ReserveHoldsASlotUntilSentOrDropped) {
    auto [tx, rx] = bounded<int>(2);
    auto p1 = tx.try_reserve();
    ASSERT_TRUE(p1);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_EQ(tx.try_reserve().error(), TryReserveError::full);
    // The reserved slot keeps its place: the item sent through it comes after 1.
    std::move(*p1).send(2);
    EXPECT_EQ(*rx.try_recv(), 1);
    EXPECT_EQ(*rx.try_recv(), 2);
    {
        auto p2 = tx.try_reserve();
        auto p3 = tx.try_reserve();
        ASSERT_TRUE(p2 && p3);
        EXPECT_FALSE(tx.try_send(9));
    }  // dropped unused: both slots free again
    EXPECT_EQ(tx.available(), 2u);
    EXPECT_TRUE(tx.try_send(3));
    EXPECT_EQ(*rx.try_recv(), 3);
}

// The single slot is already taken by 0, so every sender parks in `reserve`. Each `recv` frees the
// slot for the oldest waiter, so the items arrive as 0, 1, 2, 3.
TEST(BoundedChannelTest, WaitingSendersGetRoomInArrivalOrder) {
    auto rt = Runtime::driven();
    auto [tx, rx] = bounded<int>(1);
    ASSERT_TRUE(tx.try_send(0));
    std::vector<JoinHandle<void>> senders;
    for (int i = 1; i <= 3; ++i) {
        senders.push_back(rt->spawn([](BoundedSender<int> tx, int i) -> Task<void> {
            auto permit = co_await tx.reserve();
            EXPECT_TRUE(permit);
            std::move(*permit).send(i);
        }(tx, i)));
        rt->run_until_idle();  // each one is parked before the next arrives
    }
    std::vector<int> got;
    // `rx` and `got` are borrowed by reference, which holds because `block_on` returns only after
    // the task has finished.
    auto received = run(*rt, [](BoundedReceiver<int>& rx, std::vector<int>& got) -> Task<int> {
        for (int i = 0; i < 4; ++i) got.push_back(*co_await rx.recv());
        co_return 0;
    }(rx, got));
    (void)received;
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
}

// After `try_recv` frees the slot, the first waiter has already been granted it. Aborting that
// waiter must pass the permit on: otherwise `next` would stay parked and `available()` would not
// be back to 1 after 7 is taken.
TEST(BoundedChannelTest, AnAbortedReserveGivesItsSlotBack) {
    auto rt = Runtime::driven();
    auto [tx, rx] = bounded<int>(1);
    ASSERT_TRUE(tx.try_send(0));
    auto waiting = rt->spawn([](BoundedSender<int> tx) -> Task<void> { (void)co_await tx.reserve(); }(tx));
    auto next = rt->spawn([](BoundedSender<int> tx) -> Task<void> { co_await tx.send(7); }(tx));
    rt->run_until_idle();
    // Make room and abort the first waiter in the same breath: the slot it was
    // handed must reach the second.
    EXPECT_EQ(*rx.try_recv(), 0);
    waiting.abort();
    rt->run_until_idle();
    EXPECT_TRUE(next.is_finished());
    EXPECT_EQ(*rx.try_recv(), 7);
    EXPECT_EQ(tx.available(), 1u);
}

// `recv` ends the consumer's loop only once both senders are dropped and the queue is drained.
// With one sender left, the task is still waiting.
TEST(BoundedChannelTest, ClosesWhenEverySenderIsGoneAfterDraining) {
    auto rt = Runtime::driven();
    auto [tx, rx] = bounded<int>(4);
    auto tx2 = tx;
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx2.try_send(2));
    auto consumer = rt->spawn([](BoundedReceiver<int> rx) -> Task<std::vector<int>> {
        std::vector<int> out;
        while (auto v = co_await rx.recv()) out.push_back(*v);
        co_return out;
    }(std::move(rx)));
    rt->run_until_idle();
    EXPECT_FALSE(consumer.is_finished());
    { auto gone = std::move(tx); }
    rt->run_until_idle();
    EXPECT_FALSE(consumer.is_finished());
    { auto gone = std::move(tx2); }
    rt->run_until_idle();
    EXPECT_EQ(*consumer.wait(), (std::vector<int>{1, 2}));

    // A dropped receiver makes an awaiting send fail with the item back.
    auto [tx3, rx3] = bounded<int>(1);
    { auto gone = std::move(rx3); }
    // The receiver is gone before the send, so the send fails and 5 comes back in the error. A -1
    // would mean the item was accepted.
    auto r = run(*rt, [](BoundedSender<int> tx) -> Task<int> {
        auto s = co_await tx.send(5);
        co_return s ? -1 : s.error().value;
    }(tx3));
    EXPECT_EQ(r, 5);
}

// Four threads push 5000 items each through 8 slots. The consumer checks order per producer only,
// since interleaving across producers is free. `next[p]` holds the index expected next from
// producer p, and the total must reach 20000.
TEST(BoundedChannelTest, ManyThreadsKeepPerSenderOrder) {
    constexpr int PRODUCERS = 4;
    constexpr int ITEMS = 5000;
    auto rt = Runtime::create({.threads = 2});
    ASSERT_TRUE(rt);
    auto [tx, rx] = bounded<std::pair<int, int>>(8);
    auto consumer = (*rt)->spawn([](BoundedReceiver<std::pair<int, int>> rx) -> Task<bool> {
        std::array<int, PRODUCERS> next{};
        int total = 0;
        while (auto v = co_await rx.recv()) {
            if (v->second != next[v->first]++) co_return false;
            ++total;
        }
        co_return total == PRODUCERS * ITEMS;
    }(std::move(rx)));
    std::vector<std::thread> threads;
    for (int p = 0; p < PRODUCERS; ++p) {
        // Each thread owns a copy of the sender. The channel closes when the last thread exits,
        // because the original is dropped before the joins.
        threads.emplace_back([p, tx = tx]() mutable {
            for (int i = 0; i < ITEMS; ++i) {
                // Half the producers spin on try_send (the real-time way),
                // half reserve first.
                while (true) {
                    if (p % 2 == 0) {
                        if (tx.try_send({p, i})) break;
                    } else if (auto permit = tx.try_reserve()) {
                        std::move(*permit).send({p, i});
                        break;
                    }
                    std::this_thread::yield();
                }
            }
        });
    }
    { auto gone = std::move(tx); }
    for (auto& t : threads) t.join();
    auto r = consumer.wait();
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
}

// 200 chunks of 512 floats are built before the real-time scope starts, so only the sends are
// measured. Even chunks go through a permit and odd ones through `try_send`.
TEST(BoundedChannelTest, RealTimeSendPathAllocatesNothing) {
    auto rt = Runtime::create({.threads = 1});
    ASSERT_TRUE(rt);
    constexpr int CHUNKS = 200;
    auto [tx, rx] = bounded<std::vector<float>>(4);
    auto consumer = (*rt)->spawn([](BoundedReceiver<std::vector<float>> rx) -> Task<std::size_t> {
        std::size_t samples = 0;
        while (auto chunk = co_await rx.recv()) samples += chunk->size();
        co_return samples;
    }(std::move(rx)));
    std::size_t allocations = 0;
    std::thread callback([&, tx = std::move(tx)]() mutable {
        std::vector<std::vector<float>> chunks(CHUNKS, std::vector<float>(512, 0.5f));
        RealtimeScope realtime;
        for (int i = 0; i < CHUNKS; ++i) {
            t_counting = true;
            bool sent = false;
            while (!sent) {
                if (i % 2 == 0) {
                    if (auto permit = tx.try_reserve()) {
                        std::move(*permit).send(std::move(chunks[i]));
                        sent = true;
                    }
                } else {
                    auto r = tx.try_send(std::move(chunks[i]));
                    if (r) {
                        sent = true;
                    } else {
                        // A refused `try_send` returns the vector; putting it back keeps the data
                        // for the retry instead of leaving a moved-from chunk.
                        chunks[i] = std::move(r.error().value);
                    }
                }
                if (!sent) {
                    t_counting = false;
                    std::this_thread::sleep_for(100us);
                    t_counting = true;
                }
            }
            t_counting = false;
            // Let the consumer drain and park, so the wake path is exercised.
            if (i % 8 == 0) std::this_thread::sleep_for(1ms);
        }
        allocations = t_allocations;
        // The count is taken again after the last sender is dropped, so waking the parked receiver
        // on close must not allocate either.
        t_counting = true;
        { auto gone = std::move(tx); }  // the last sender leaving wakes the receiver too
        t_counting = false;
        allocations = t_allocations;
    });
    callback.join();
    EXPECT_EQ(allocations, 0u);
    // Every sample must arrive: 200 × 512 = 102400.
    EXPECT_EQ(*consumer.wait(), std::size_t{CHUNKS} * 512);
    // The wakes went through the relay, a thread of its own name.
    const auto names = vk::thread::process_thread_names();
    // Real-time senders wake the consumer through the relay, so a thread with this name must exist
    // in the process.
    EXPECT_NE(std::find(names.begin(), names.end(), "async-relay"), names.end());
}

// Clones of a sender report `same_channel`, while a separate channel does not. Sends alternate
// between the two clones from one thread, so the receiver must see 0..999 in order; it returns -1
// on the first gap.
TEST(UnboundedChannelTest, NeverWaitsKeepsOrderAndReportsClosure) {
    auto rt = Runtime::driven();
    auto [tx, rx] = unbounded<int>();
    auto other = tx;
    EXPECT_TRUE(tx.same_channel(other));
    auto [tx2, rx2] = unbounded<int>();
    EXPECT_FALSE(tx.same_channel(tx2));
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE((i % 2 ? tx : other).send(i));
    auto consumer = rt->spawn([](UnboundedReceiver<int> rx) -> Task<int> {
        int expected = 0;
        while (auto v = co_await rx.recv()) {
            if (*v != expected) co_return -1;
            ++expected;
        }
        co_return expected;
    }(std::move(rx)));
    rt->run_until_idle();
    { auto gone = std::move(tx); }
    { auto gone = std::move(other); }
    rt->run_until_idle();
    EXPECT_EQ(*consumer.wait(), 1000);

    { auto gone = std::move(rx2); }
    // With the receiver dropped, `send` refuses and returns 5, and the sender reports closed.
    auto refused = tx2.send(5);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().value, 5);
    EXPECT_TRUE(tx2.is_closed());
}

// Covers three cases: a delivered value; a dropped sender, which completes the waiting receiver
// with `closed`; and a dropped receiver. `try_recv` reports `empty` before anything is sent, and a
// send after the receiver is gone returns the value itself as the error.
TEST(OneshotTest, DeliversOnceAndADroppedSenderCompletesWithClosed) {
    auto rt = Runtime::driven();
    {
        auto [tx, rx] = oneshot<std::string>();
        auto waiter = rt->spawn([](OneshotReceiver<std::string> rx) -> Task<std::string> {
            auto r = co_await rx.recv();
            co_return r ? *r : "closed";
        }(std::move(rx)));
        rt->run_until_idle();
        EXPECT_TRUE(std::move(tx).send("hello"));
        rt->run_until_idle();
        EXPECT_EQ(*waiter.wait(), "hello");
    }
    {
        auto [tx, rx] = oneshot<int>();
        auto waiter = rt->spawn([](OneshotReceiver<int> rx) -> Task<bool> {
            auto r = co_await rx.recv();
            co_return !r && r.error() == OneshotError::closed;
        }(std::move(rx)));
        rt->run_until_idle();
        EXPECT_FALSE(waiter.is_finished());
        { auto gone = std::move(tx); }
        rt->run_until_idle();
        EXPECT_TRUE(*waiter.wait());
    }
    {
        auto [tx, rx] = oneshot<int>();
        EXPECT_EQ(rx.try_recv().error(), OneshotError::empty);
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        auto r = std::move(tx).send(3);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), 3);
    }
}

// `send` returns the receiver count, 2 here. The ring keeps 3 of the 5 sent values, so the slow
// receiver first gets lagged by 5 − 3 = 2, then 3, 4, 5.
TEST(BroadcastTest, SlowReceiverIsToldHowManyItMissed) {
    auto [tx, fast] = broadcast<int>(3);
    auto slow = tx.subscribe();
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(*tx.send(i), 2u);
        EXPECT_EQ(*fast.try_recv(), i);
    }
    // Keeps 3, 4, 5: two were overwritten before the slow one looked.
    auto lag = slow.try_recv();
    ASSERT_FALSE(lag);
    EXPECT_EQ(lag.error(), (BroadcastRecvError{BroadcastRecvError::Kind::lagged, 2}));
    EXPECT_EQ(*slow.try_recv(), 3);
    EXPECT_EQ(*slow.try_recv(), 4);
    EXPECT_EQ(*slow.try_recv(), 5);
    EXPECT_EQ(slow.try_recv().error().kind, BroadcastRecvError::Kind::empty);

    // A late subscriber sees only what comes after it.
    auto late = fast.resubscribe();
    EXPECT_TRUE(tx.send(6));
    EXPECT_EQ(*late.try_recv(), 6);

    { auto gone = std::move(tx); }
    // Values sent before the sender was dropped are still delivered; closure is reported only
    // after them.
    EXPECT_EQ(*slow.try_recv(), 6);
    EXPECT_TRUE(slow.try_recv().error().is_closed());
}

// Both receivers are moved into tasks and die when those tasks finish. The first send reaches 2
// receivers, and the later send finds none and returns 1 in the error.
TEST(BroadcastTest, SendWithoutReceiversFailsAndWaitersWake) {
    auto rt = Runtime::driven();
    auto [tx, rx] = broadcast<int>(4);
    auto waiters = std::vector<JoinHandle<int>>{};
    auto r1 = rx.resubscribe();
    waiters.push_back(rt->spawn([](BroadcastReceiver<int> rx) -> Task<int> { co_return *co_await rx.recv(); }(std::move(rx))));
    waiters.push_back(rt->spawn([](BroadcastReceiver<int> rx) -> Task<int> { co_return *co_await rx.recv(); }(std::move(r1))));
    rt->run_until_idle();
    EXPECT_EQ(*tx.send(9), 2u);
    rt->run_until_idle();
    for (auto& w : waiters) EXPECT_EQ(*w.wait(), 9);
    // Both receivers ended with their tasks.
    auto refused = tx.send(1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), 1);
}

// The initial value counts as seen. The waiter receives a clone of `rx` and loops on `changed()`
// until the sender is gone, reading the value after each change.
TEST(WatchTest, ReceiversSeeTheLatestValueAndChanges) {
    auto rt = Runtime::driven();
    auto [tx, rx] = watch<std::string>("start");
    EXPECT_EQ(rx.borrow(), "start");
    EXPECT_FALSE(rx.has_changed());
    auto waiter = rt->spawn([](WatchReceiver<std::string> rx) -> Task<std::vector<std::string>> {
        std::vector<std::string> seen;
        while (co_await rx.changed()) seen.push_back(rx.borrow());
        co_return seen;
    }(rx));
    rt->run_until_idle();
    EXPECT_TRUE(tx.send("one"));
    rt->run_until_idle();
    // Two sends before the runtime runs again collapse into one change, so "two" is never
    // observed.
    tx.send("two");
    tx.send("three");  // the receiver only sees the latest of these
    rt->run_until_idle();
    // A modifier that returns false leaves the value unchanged, notifies nobody and makes the call
    // return false. `send_modify` always notifies, giving "three!".
    EXPECT_FALSE(tx.send_if_modified([](std::string&) { return false; }));
    tx.send_modify([](std::string& v) { v += "!"; });
    // A subscriber made now has seen the current value.
    auto late = tx.subscribe();
    EXPECT_FALSE(late.has_changed());
    EXPECT_EQ(late.borrow(), "three!");
    { auto gone = std::move(tx); }
    rt->run_until_idle();
    EXPECT_EQ(*waiter.wait(), (std::vector<std::string>{"one", "three", "three!"}));
    EXPECT_TRUE(late.sender_gone());
}
