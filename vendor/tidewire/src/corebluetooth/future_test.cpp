/*
 * Tests the one-shot reply state on a driven runtime with a manual clock. It covers a reply stored
 * before a wait, a wait abandoned by a time-out, and the Err "Channel closed" answer when the last
 * reply handle goes. It also checks the guard and second-reply rules, a send to a closed request
 * channel, and the debug strings.
 */
#include "tidewire/src/corebluetooth/future.hpp"
#include "tidewire/src/corebluetooth/internal.hpp"

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/time/manual_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace tidewire::corebluetooth {
namespace {

using namespace std::chrono_literals;
using vk::async::Task;

struct FutureTest : ::testing::Test {
    std::unique_ptr<vk::async::Runtime> rt = vk::async::Runtime::driven();
    vk::time::ManualClock clock;

    // Waits on `future` in a task of the driven runtime.
    vk::async::JoinHandle<CoreBluetoothReply> await_reply(const TidewireFuture& future) {
        // The future is passed by value, so the spawned coroutine owns its copy rather than
        // referring to the caller's.
        return rt->spawn([](TidewireFuture f) -> Task<CoreBluetoothReply> { co_return co_await f.wait(); }(future));
    }
};

TEST_F(FutureTest, AReplyStoredBeforeTheWaitCompletesAtOnceAndIsTakenOnce) {
    TidewireFuture future;
    // The temporary handle is the only holder, so after set_reply the count is zero and the state
    // is already answered.
    future.reply_handle().set_reply(reply::ReadResult{{1, 2}});
    auto waited = rt->block_on(future.wait());
    ASSERT_TRUE(waited);
    EXPECT_EQ(*waited, (CoreBluetoothReply{reply::ReadResult{{1, 2}}}));
    EXPECT_FALSE(future.try_take()) << "the slot is empty again";
}

TEST_F(FutureTest, AnAbandonedWaitLeavesTheReplyForTheNextWaiterWhichWakesOnce) {
    TidewireFuture future;
    TidewireReply answer = future.reply_handle();

    auto timed = rt->spawn([](TidewireFuture f, vk::time::Clock& c) -> Task<bool> {
        auto r = co_await vk::async::timeout(c, 5s, f.wait());
        co_return r.has_value();
    }(future, clock));
    // Lets the timed wait park before the clock moves; advancing by the full 5s then fires the
    // time-out.
    rt->run_until_idle();
    clock.advance(5s, rt->settler());
    ASSERT_TRUE(timed.is_finished());
    EXPECT_EQ(timed.try_join()->value(), false) << "the first wait timed out";

    auto second = await_reply(future);
    rt->run_until_idle();
    EXPECT_FALSE(second.is_finished());
    // Answered only now, after the first wait gave up: the parked second waiter is woken and gets
    // the reply.
    std::move(answer).set_reply(reply::State{2});
    rt->run_until_idle();
    ASSERT_TRUE(second.is_finished());
    EXPECT_EQ(second.try_join()->value(), CoreBluetoothReply{reply::State{2}});
}

TEST_F(FutureTest, TheLastAnsweringHolderGoingWithoutAReplyAnswersChannelClosedAndFreesTheGuard) {
    auto gatt_lock = std::make_shared<vk::async::Mutex<>>();
    TidewireFuture future;
    auto waiter = await_reply(future);
    {
        TidewireReply in_request = future.reply_handle();
        ASSERT_TRUE(in_request.attach_completion_guard(*gatt_lock->try_lock_owned()));
        // Copying raises the holder count to 2. The move below leaves it unchanged, and destroying
        // the moved-to handle brings it back to 1.
        TidewireReply in_pending_slot = in_request;  // handed on: a second holder
        { TidewireReply dropped = std::move(in_request); }
        rt->run_until_idle();
        EXPECT_FALSE(waiter.is_finished()) << "one holder is left";
        EXPECT_TRUE(gatt_lock->is_locked());
    }
    // Leaving the scope destroyed the last holder, so Err "Channel closed" is stored and the guard
    // unlocks gatt_lock.
    rt->run_until_idle();
    EXPECT_FALSE(gatt_lock->is_locked());
    ASSERT_TRUE(waiter.is_finished());
    EXPECT_EQ(waiter.try_join()->value(), CoreBluetoothReply{reply::Err{"Channel closed"}});
}

TEST_F(FutureTest, GuardAndSecondReplyRules) {
    auto gatt_lock = std::make_shared<vk::async::Mutex<>>();
    TidewireFuture future;
    TidewireReply first = future.reply_handle();
    TidewireReply second = future.reply_handle();
    ASSERT_TRUE(first.attach_completion_guard(*gatt_lock->try_lock_owned()));
    // first already attached a guard, so this one is refused and its fresh mutex is unlocked.
    EXPECT_FALSE(second.attach_completion_guard(*std::make_shared<vk::async::Mutex<>>()->try_lock_owned()))
        << "one guard per state";

    std::move(first).set_reply(reply::Ok{});
    EXPECT_FALSE(gatt_lock->is_locked()) << "the reply releases the guard";
    EXPECT_FALSE(second.attach_completion_guard(*gatt_lock->try_lock_owned())) << "no guard after a reply";
    EXPECT_FALSE(gatt_lock->is_locked()) << "a refused guard is released";

    // A further holder, used for the reply after the take.
    TidewireReply third = second;
    try {
        // Ok is still stored, so set_reply_locked throws SET_REPLY_TWICE.
        std::move(second).set_reply(reply::Ok{});
        FAIL() << "a second reply while the first is stored is a fault";
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()), SET_REPLY_TWICE);
    }
    EXPECT_EQ(future.try_take(), CoreBluetoothReply{reply::Ok{}});
    std::move(third).set_reply(reply::Err{"stray"});  // after the take: stored, not a fault
    EXPECT_EQ(future.try_take(), CoreBluetoothReply{reply::Err{"stray"}});
}

TEST_F(FutureTest, ASendToAGoneWorkerFailsAtOnceAndItsFutureEndsClosed) {
    auto [tx, rx] = vk::async::bounded<CoreBluetoothMessage>(REQUEST_CHANNEL_CAPACITY);
    { auto gone = std::move(rx); }
    TidewireFuture future;
    // The request channel's receiving end is gone, so the send fails with channel_closed.
    auto sent = rt->block_on(send_request(tx, message::IsConnected{Uuid{}, 7, future.reply_handle()}));
    ASSERT_TRUE(sent);
    ASSERT_FALSE(*sent);
    EXPECT_EQ(sent->error(), Error::channel_closed());
    // The future does not stay pending: it is answered with Err "Channel closed".
    EXPECT_EQ(future.try_take(), CoreBluetoothReply{reply::Err{"Channel closed"}});
}

TEST(CoreBluetoothReply, DebugFormsNameTheKind) {
    EXPECT_EQ(debug(reply::AdapterState{5}), "AdapterState(5)");
    // Bytes print as decimal list items, so 255 stays 255.
    EXPECT_EQ(debug(reply::ReadResult{{1, 255}}), std::string("ReadResult([1, 255])"));
    EXPECT_EQ(debug(reply::State{2}), "State(2)");
    EXPECT_EQ(debug(reply::Ok{}), "Ok");
    EXPECT_EQ(debug(reply::Err{"Device disconnected"}), "Err(\"Device disconnected\")");
    EXPECT_EQ(debug(reply::ScanPublication{{3, 9}}),
              "ScanPublication(ScanPublication { retrieval_generation: 3, public_generation: 9 })");
}

}  // namespace
}  // namespace tidewire::corebluetooth
