// The blocking forms for plain threads outside a runtime: receive, receive
// with a deadline, send into a full bounded queue.
#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/time/manual_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using namespace vk::async;

namespace {

// Waits (real time, briefly) until a thread has parked on the manual clock.
void until_parked(vk::time::ManualClock& clock, std::size_t sleepers = 1) {
    while (clock.pending() < sleepers) std::this_thread::sleep_for(1ms);
}

// Something on another thread after the receiver has had time to park.
template <class F>
std::jthread later(F f) {
    return std::jthread([f = std::move(f)]() mutable {
        std::this_thread::sleep_for(20ms);
        f();
    });
}

}  // namespace

TEST(BlockingRecvTest, EachReceiverWakesForAnItemAndForItsEnd) {
    {
        auto [tx, rx] = bounded<std::string>(1);
        auto feeder = later([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.try_send("b")); });
        EXPECT_EQ(rx.blocking_recv(), "b");
        EXPECT_EQ(rx.blocking_recv(), std::nullopt);  // the sender left with the feeder
    }
    {
        auto [tx, rx] = unbounded<std::string>();
        auto feeder = later([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("u")); });
        EXPECT_EQ(rx.blocking_recv(), "u");
        EXPECT_EQ(rx.blocking_recv(), std::nullopt);
    }
    {
        auto [tx, rx] = oneshot<std::string>();
        auto feeder = later([tx = std::move(tx)]() mutable { EXPECT_TRUE(std::move(tx).send("o")); });
        EXPECT_EQ(*rx.blocking_recv(), "o");
    }
    {
        auto [tx, rx] = oneshot<std::string>();
        auto dropper = later([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
        EXPECT_EQ(rx.blocking_recv().error(), OneshotError::closed);
    }
}

TEST(BlockingRecvTest, AnItemFromATaskReachesAPlainThread) {
    auto rt = Runtime::create({.name = "blocking-test", .threads = 2});
    ASSERT_TRUE(rt);
    auto [tx, rx] = bounded<int>(1);
    (*rt)->spawn_detached([](BoundedSender<int> tx) -> Task<void> {
        for (int i = 0; i < 3; ++i) (void)co_await tx.send(i);
    }(std::move(tx)));
    EXPECT_EQ(rx.blocking_recv(), 0);
    EXPECT_EQ(rx.blocking_recv(), 1);
    EXPECT_EQ(rx.blocking_recv(), 2);
    EXPECT_EQ(rx.blocking_recv(), std::nullopt);
}

TEST(BlockingRecvTest, CloseFromAnotherThreadWakesAParkedReceiver) {
    auto [btx, brx] = bounded<int>(4);
    auto [utx, urx] = unbounded<int>();
    ASSERT_TRUE(btx.try_send(1));
    ASSERT_TRUE(utx.send(1));
    {
        auto closer = later([&] {
            brx.close();
            urx.close();
        });
        EXPECT_EQ(brx.blocking_recv(), 1);  // what was queued still comes
        EXPECT_EQ(brx.blocking_recv(), std::nullopt);
        EXPECT_EQ(urx.blocking_recv(), 1);
        EXPECT_EQ(urx.blocking_recv(), std::nullopt);
    }
    EXPECT_TRUE(btx.try_send(2).error().is_closed());
    EXPECT_FALSE(utx.send(2));
}

TEST(BlockingRecvTest, TheDeadlineIsTakenOnTheGivenClock) {
    vk::time::ManualClock clock;

    // Nothing comes: the receive gives up exactly when the test moves time past the deadline.
    {
        const auto deadline = clock.now() + 3s;
        auto [tx, rx] = unbounded<int>();
        auto mover = std::jthread([&] {
            until_parked(clock);
            clock.advance(2999ms);
            EXPECT_EQ(clock.pending(), 1u);  // still waiting
            clock.advance(1ms);
        });
        EXPECT_EQ(rx.blocking_recv_until(clock, deadline).error(), RecvTimeoutError::timed_out);
        EXPECT_EQ(clock.pending(), 0u);  // its alarm is gone
    }
    // A value before the deadline; a reply whose sender went; a value already there after the deadline.
    {
        const auto deadline = clock.now() + 3s;
        auto [tx, rx] = oneshot<int>();
        auto feeder = std::jthread([&, tx = std::move(tx)]() mutable {
            until_parked(clock);
            EXPECT_TRUE(std::move(tx).send(7));
        });
        EXPECT_EQ(rx.blocking_recv_until(clock, deadline).value(), 7);
        EXPECT_EQ(clock.pending(), 0u);
    }
    {
        const auto deadline = clock.now() + 3s;
        auto [tx, rx] = oneshot<int>();
        auto dropper = std::jthread([&, tx = std::move(tx)]() mutable {
            until_parked(clock);
            auto gone = std::move(tx);
        });
        EXPECT_EQ(rx.blocking_recv_until(clock, deadline).error(), RecvTimeoutError::closed);
    }
    {
        const auto deadline = clock.now() + 3s;
        auto [tx, rx] = bounded<int>(2);
        ASSERT_TRUE(tx.try_send(5));
        clock.advance(10s);
        EXPECT_EQ(rx.blocking_recv_until(clock, deadline).value(), 5);
        EXPECT_EQ(rx.blocking_recv_until(clock, deadline).error(), RecvTimeoutError::timed_out);
        { auto gone = std::move(tx); }
        EXPECT_EQ(rx.blocking_recv_until(clock, deadline).error(), RecvTimeoutError::closed);
    }
}

TEST(BlockingRecvTest, TheSystemClocksDeadlinePasses) {
    auto [tx, rx] = bounded<int>(1);
    auto& clock = vk::time::system_clock();
    const auto start = clock.now();
    EXPECT_EQ(rx.blocking_recv_until(clock, start + 20ms).error(), RecvTimeoutError::timed_out);
    EXPECT_GE(clock.now() - start, 20ms);
}

TEST(BlockingSendTest, WaitsForRoomGivesUpAtTheDeadlineAndFailsOnClose) {
    vk::time::ManualClock clock;
    auto [tx, rx] = bounded<std::string>(1);
    ASSERT_TRUE(tx.try_send("first"));

    // Room comes when the receiver takes the first item.
    {
        auto taker = later([&rx] { EXPECT_EQ(rx.try_recv().value(), "first"); });
        EXPECT_TRUE(tx.blocking_send("second"));
    }
    // No room by the deadline: "full", the item handed back, no permit lost.
    {
        auto mover = std::jthread([&] {
            until_parked(clock);
            clock.advance(1s);
        });
        auto r = tx.blocking_send_until("third", clock, clock.now() + 1s);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is_full());
        EXPECT_EQ(r.error().value, "third");
    }
    EXPECT_EQ(rx.try_recv().value(), "second");
    EXPECT_EQ(tx.available(), 1u);
    ASSERT_TRUE(tx.try_send("fourth"));
    // A receiver that closes wakes the waiting sender, which gets its item back.
    {
        auto closer = later([&rx] { rx.close(); });
        auto r = tx.blocking_send("fifth");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().value, "fifth");
    }
    EXPECT_EQ(rx.try_recv().value(), "fourth");
}
