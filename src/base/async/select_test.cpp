/*
 * Checks select's ordering, its handling of closed channels, the spread of random starts, the
 * repeatability of a seeded generator and waiting across channels and deadlines, then timeout,
 * Interval's handling of missed ticks, long timelines on a manual clock, and cancel tokens. Most
 * cases use a driven runtime with ManualClock, so time moves only at clock.advance and handlers
 * run only while settling, which makes every outcome exact.
 */
#include "base/async/select.hpp"
#include "base/async/runtime.hpp"
#include "base/time/manual_clock.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace vk::async;
using vk::time::Instant;
using vk::time::ManualClock;

namespace {
struct SelectTracer {
    explicit SelectTracer(int& n) : count(&n) {}
    // A plain int is enough: the driven runtime runs everything on the test thread.
    ~SelectTracer() { ++*count; }
    int* count;
};
}  // namespace

TEST(SelectTest, BiasedTakesTheFirstReadyInListedOrderAndLosersKeepTheirItems) {
    auto rt = Runtime::driven();
    auto [tx_a, rx_a] = unbounded<int>();
    auto [tx_b, rx_b] = bounded<int>(4);
    ASSERT_TRUE(tx_a.send(1));
    ASSERT_TRUE(tx_b.try_send(10));
    // Before selecting: a holds 1, b holds 10 and 11.
    ASSERT_TRUE(tx_b.try_send(11));
    auto order = rt->block_on([](UnboundedReceiver<int>& a, BoundedReceiver<int>& b) -> Task<std::vector<int>> {
        std::vector<int> got;
        for (int i = 0; i < 3; ++i) {
            // Biased: round 1 takes a's 1; a is then empty, so rounds 2 and 3 take 10 and 11 from
            // b, which kept them while a won.
            auto r = co_await select(SelectOrder::biased, recv(a), recv(b));
            // get_if yields a pointer to the optional<int> alternative; the two dereferences reach
            // the int.
            got.push_back(r.index() == 0 ? **std::get_if<0>(&r) : **std::get_if<1>(&r));
        }
        co_return got;
    }(rx_a, rx_b));
    EXPECT_EQ(*order, (std::vector<int>{1, 10, 11}));

    // A closed channel: recv() reports it, recv_some() disables the branch.
    { auto gone = std::move(tx_a); }
    auto closed = rt->block_on([](UnboundedReceiver<int>& a, BoundedReceiver<int>& b) -> Task<bool> {
        // Biased, with a listed first: its closed report wins the round, and b is empty anyway.
        auto r1 = co_await select(SelectOrder::biased, recv(a), recv(b));
        co_return r1.index() == 0 && !std::get<0>(r1).has_value();
    }(rx_a, rx_b));
    EXPECT_TRUE(*closed);
    ASSERT_TRUE(tx_b.try_send(12));
    auto skipped = rt->block_on([](UnboundedReceiver<int>& a, BoundedReceiver<int>& b) -> Task<int> {
        // recv_some(a) disables itself on the closed channel and the round goes on to b's 12.
        auto r = co_await select(SelectOrder::biased, recv_some(a), recv_some(b));
        co_return r.index() == 1 ? std::get<1>(r) : -1;
    }(rx_a, rx_b));
    EXPECT_EQ(*skipped, 12);
    { auto gone = std::move(tx_b); }
    // Replaces the hook so the expected fault is not reported as a failure.
    set_fault_hook([](const Fault&) {});  // the fault below is expected
    // Both channels closed: both recv_some branches disable themselves, and select's logic_error
    // makes the task fault.
    auto none_left = rt->block_on([](UnboundedReceiver<int>& a, BoundedReceiver<int>& b) -> Task<void> {
        co_await select(SelectOrder::biased, recv_some(a), recv_some(b));
    }(rx_a, rx_b));
    set_fault_hook(nullptr);
    ASSERT_FALSE(none_left);
    EXPECT_TRUE(none_left.error().is_fault());
}

TEST(SelectTest, RandomFirstSpreadsEvenlyOverReadyBranches) {
    constexpr int ROUNDS = 5000;
    auto rt = Runtime::driven();
    // The array's senders come from throwaway channels; the loop below replaces each with the
    // sender of the channel it keeps.
    std::array<UnboundedSender<int>, 5> txs{unbounded<int>().first, unbounded<int>().first, unbounded<int>().first,
                                             unbounded<int>().first, unbounded<int>().first};
    std::vector<UnboundedReceiver<int>> rxs;
    for (auto& tx : txs) {
        auto [t, r] = unbounded<int>();
        tx = t;
        // Each channel holds ROUNDS items, so every branch is ready in every round and the winner
        // is decided by the start index alone.
        for (int i = 0; i < ROUNDS; ++i) ASSERT_TRUE(tx.send(i));
        rxs.push_back(std::move(r));
    }
    auto counts = rt->block_on([](std::vector<UnboundedReceiver<int>>& rx) -> Task<std::array<int, 5>> {
        std::array<int, 5> n{};
        for (int i = 0; i < ROUNDS; ++i) {
            auto r = co_await select(SelectOrder::random, recv(rx[0]), recv(rx[1]), recv(rx[2]), recv(rx[3]), recv(rx[4]));
            ++n[r.index()];
        }
        co_return n;
    }(rxs));
    ASSERT_TRUE(counts);
    for (int c : *counts) {
        // Expected 1000 each; 5 standard deviations is about +-140.
        EXPECT_GT(c, 800);
        EXPECT_LT(c, 1200);
    }
}

TEST(SelectTest, ASeededGeneratorRepeatsItsChoicesAndStillSpreadsThem) {
    constexpr int ROUNDS = 2000;
    // Each run builds its own channels and generator, so two runs with the same seed start from
    // identical state.
    auto run = [](std::uint32_t seed) {
        auto rt = Runtime::driven();
        std::vector<UnboundedReceiver<int>> rxs;
        std::vector<UnboundedSender<int>> txs;
        for (int b = 0; b < 5; ++b) {
            auto [t, r] = unbounded<int>();
            for (int i = 0; i < ROUNDS; ++i) EXPECT_TRUE(t.send(i));
            txs.push_back(std::move(t));
            rxs.push_back(std::move(r));
        }
        std::minstd_rand generator(seed);
        auto picks = rt->block_on([](std::vector<UnboundedReceiver<int>>& rx,
                                     std::minstd_rand& g) -> Task<std::vector<std::size_t>> {
            std::vector<std::size_t> out;
            for (int i = 0; i < ROUNDS; ++i) {
                auto r = co_await select(g, recv(rx[0]), recv(rx[1]), recv(rx[2]), recv(rx[3]), recv(rx[4]));
                out.push_back(r.index());
            }
            co_return out;
        }(rxs, generator));
        // A failed run gives an empty vector, which the size check below rejects.
        return picks ? *picks : std::vector<std::size_t>{};
    };
    const auto first = run(7);
    ASSERT_EQ(first.size(), static_cast<std::size_t>(ROUNDS));
    EXPECT_EQ(run(7), first);
    // Seeds 7 and 8 draw different start sequences.
    EXPECT_NE(run(8), first);
    std::array<int, 5> n{};
    for (std::size_t i : first) ++n[i];
    for (int c : n) {
        // 2000 rounds over 5 branches gives 400 each on average.
        EXPECT_GT(c, 280);  // 400 expected each
        EXPECT_LT(c, 520);
    }
}

TEST(SelectTest, WaitsForWhicheverBecomesReadyFirst) {
    auto rt = Runtime::driven();
    ManualClock clock;
    auto [tx, rx] = bounded<std::string>(1);
    auto [stop_tx, stop_rx] = broadcast<int>(4);
    auto t0 = clock.now();
    auto h = rt->spawn([](ManualClock& c, Instant t0, BoundedReceiver<std::string>& rx, BroadcastReceiver<int>& stop)
                           -> Task<std::vector<std::string>> {
        std::vector<std::string> log;
        for (int i = 0; i < 3; ++i) {
            // Each round builds a new until branch, but with the same absolute deadline t0 + 10 s.
            auto r = co_await select(SelectOrder::random, recv(rx), recv(stop), until(c, t0 + 10s));
            switch (r.index()) {
                case 0:
                    log.push_back("item " + **std::get_if<0>(&r));
                    break;
                case 1:
                    log.push_back("stop " + std::to_string(*std::get<1>(r)));
                    break;
                default:
                    log.push_back("deadline at " + std::to_string((std::get<2>(r) - t0) / 1s));
            }
        }
        co_return log;
    }(clock, t0, rx, stop_rx));
    // Runs the task until it parks on all three branches.
    rt->run_until_idle();
    // At 3 s nothing is ready; the task stays parked.
    clock.advance(3s, rt->settler());
    // The item wakes round 1: "item a".
    ASSERT_TRUE(tx.try_send("a"));
    rt->run_until_idle();
    clock.advance(3s, rt->settler());
    // At 6 s the broadcast value wakes round 2: "stop 7".
    ASSERT_TRUE(stop_tx.send(7));
    rt->run_until_idle();
    // At 9.999 s the deadline has not passed, so round 3 is still waiting.
    clock.advance(3999ms, rt->settler());
    EXPECT_FALSE(h.is_finished());
    // At 10 s the deadline branch wins with (t0 + 10 s - t0) / 1 s = 10.
    clock.advance(1ms, rt->settler());
    EXPECT_EQ(*h.wait(), (std::vector<std::string>{"item a", "stop 7", "deadline at 10"}));
}

TEST(TimeoutTest, GivesUpAtTheDeadlineAndUnwindsTheOperation) {
    auto rt = Runtime::driven();
    ManualClock clock;
    int destroyed = 0;
    auto slow = rt->spawn([](ManualClock& c, int& d) -> Task<bool> {
        // The operation sleeps an hour against a 30 s limit, so the timeout wins.
        auto r = co_await timeout(c, 30s, [](ManualClock& c, int& d) -> Task<int> {
            SelectTracer t(d);
            co_await sleep_for(c, 1h);
            co_return 1;
        }(c, d));
        co_return r.error() == Elapsed{};
    }(clock, destroyed));
    auto quick = rt->spawn([](ManualClock& c) -> Task<int> {
        // The operation ends at 29 s, 1 s before its limit, so its value 5 comes through.
        auto r = co_await timeout(c, 30s, [](ManualClock& c) -> Task<int> {
            co_await sleep_for(c, 29s);
            co_return 5;
        }(c));
        co_return r ? *r : -1;
    }(clock));
    rt->run_until_idle();
    // At 29 s only the quick operation has ended.
    clock.advance(29s, rt->settler());
    ASSERT_TRUE(quick.is_finished());
    EXPECT_EQ(**quick.try_join(), 5);
    EXPECT_FALSE(slow.is_finished());
    // At 30 s the slow timeout expires: the result is Elapsed and the operation's frame is
    // destroyed, so its tracer counts once.
    clock.advance(1s, rt->settler());
    ASSERT_TRUE(slow.is_finished());
    EXPECT_TRUE(**slow.try_join());
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(rt->live_tasks(), 0u);

    // A fault inside the operation surfaces as if it had been awaited directly.
    set_fault_hook([](const Fault& f) { ADD_FAILURE() << "child fault reported: " << f.what; });
    auto faulty = rt->block_on([](ManualClock& c) -> Task<std::string> {
        try {
            (void)co_await timeout(c, 1s, []() -> Task<int> {
                throw std::runtime_error("bad op");
                co_return 0;
            }());
        } catch (const std::runtime_error& e) {
            co_return e.what();
        }
        co_return "no throw";
    }(clock));
    set_fault_hook(nullptr);
    EXPECT_EQ(*faulty, "bad op");
}

// The task waiting in a timeout is aborted while its operation still runs:
// the abort reaches the operation, and the waiting task ends only after the
// operation has, so nothing the operation uses of its caller is gone first.
// Aborted again during that wait (here by the stopping operation), it keeps
// waiting.
TEST(TimeoutTest, AnAbortedWaiterEndsAfterItsOperation) {
    // Runs once with a single abort and once with a second abort of the waiter while its operation
    // is stopping.
    for (const bool twice : {false, true}) {
        auto rt = Runtime::driven();
        ManualClock clock;
        std::vector<std::string> log;
        AbortHandle waiter_abort;
        auto op = [](ManualClock& c, std::vector<std::string>& log, AbortHandle* again) -> Task<int> {
            std::exception_ptr stopped;
            try {
                // The abort reaches the operation here as a system_error thrown out of the sleep.
                co_await sleep_for(c, 1h);
            } catch (const boost::system::system_error&) {
                stopped = std::current_exception();
            }
            log.push_back("operation stopped");
            // The second abort lands while the waiter is already waiting for this operation to
            // end.
            if (again != nullptr) again->abort();
            // Resets the cancellation state, so the yields below are not cancelled by the abort
            // already delivered.
            co_await boost::asio::this_coro::reset_cancellation_state();
            // Several yields keep the operation alive across several handler runs, so the waiter
            // has to wait through them.
            for (int i = 0; i < 5; ++i) co_await yield_now();
            log.push_back("operation ended");
            // Ends the operation with the cancellation it caught.
            std::rethrow_exception(stopped);
        };
        auto waiter = rt->spawn([](Task<int> op, std::vector<std::string>& log, ManualClock& c) -> Task<void> {
            (void)co_await timeout(c, 30s, std::move(op));
            log.push_back("waiter went on");
        }(op(clock, log, twice ? &waiter_abort : nullptr), log, clock));
        // Set before anything runs, since the driven runtime starts no task until run_until_idle.
        waiter_abort = waiter.abort_handle();
        auto watcher = rt->spawn([](JoinHandle<void>& w, std::vector<std::string>& log) -> Task<void> {
            auto ended = co_await w.join();
            log.push_back(ended ? "waiter finished" : ended.error().is_abort() ? "waiter aborted" : "waiter faulted");
        }(waiter, log));
        rt->run_until_idle();
        waiter.abort();
        rt->run_until_idle();
        // "waiter went on" is absent: the waiter ends aborted, and only after its operation has
        // logged its end.
        EXPECT_EQ(log, (std::vector<std::string>{"operation stopped", "operation ended", "waiter aborted"}))
            << (twice ? "aborted twice" : "aborted once");
        EXPECT_TRUE(watcher.is_finished());
        EXPECT_EQ(rt->live_tasks(), 0u);
    }
}

TEST(IntervalTest, FirstTickIsImmediateAndAStallBurstsOrDelays) {
    struct Case {
        MissedTick missed;
        std::vector<long> ticks_ms;  // scheduled instants taken, relative to the start
    };
    // Period 100 ms; ticks taken at 0 and 100; then a 350 ms stall (now 450);
    // then every tick until 700.
    const Case cases[] = {
        {MissedTick::burst, {0, 100, 200, 300, 400, 500, 600, 700}},
        {MissedTick::delay, {0, 100, 200, 550, 650}},
    };
    for (const auto& c : cases) {
        auto rt = Runtime::driven();
        ManualClock clock;
        const auto t0 = clock.now();
        Interval interval(clock, 100ms, c.missed);
        std::vector<long> taken;
        auto take = [&](Instant when) { taken.push_back((when - t0) / 1ms); };
        // The first tick is due at once, at 0; a second try at the same instant gets nothing.
        take(*interval.try_tick());
        EXPECT_FALSE(interval.try_tick());
        clock.advance(100ms);
        take(*interval.try_tick());
        // Now 450: the ticks at 200, 300 and 400 are overdue.
        clock.advance(350ms);  // stalled: ticks at 200, 300, 400 missed
        auto h = rt->spawn([](Interval& i, ManualClock& clock, Instant t0, std::vector<long>& out) -> Task<void> {
            // Stops asking for ticks once the clock has passed 700.
            while (clock.now() - t0 <= 700ms) {
                auto when = co_await i.tick();
                out.push_back((when - t0) / 1ms);
                // Burst reaches the 700 tick with the clock at 700 and leaves here; delay is still
                // waiting for 750 and is aborted below.
                if (clock.now() - t0 >= 700ms) break;
            }
        }(interval, clock, t0, taken));
        rt->run_until_idle();
        // Burst takes 200, 300 and 400 at once, then 500 to 700 as the clock moves. Delay takes
        // the overdue 200 once and schedules from 450 onward: 550, 650.
        clock.advance(250ms, rt->settler());
        rt->run_until_idle();
        h.abort();
        rt->run_until_idle();
        EXPECT_EQ(taken, c.ticks_ms) << (c.missed == MissedTick::burst ? "burst" : "delay");
    }
}

TEST(ManualTimelineTest, TenMinutesOfTimersRunInMilliseconds) {
    const auto real_start = std::chrono::steady_clock::now();
    auto rt = Runtime::driven();
    ManualClock clock;
    const auto t0 = clock.now();
    int ticks = 0;
    int watchdog_fires = 0;
    int heartbeats_missed = 0;
    auto [beat_tx, beat_rx] = unbounded<int>();
    // A 5 s interval, a 30 s watchdog that a heartbeat every 20 s keeps
    // resetting until the heartbeats stop at 5 minutes, and a 100 ms tick.
    auto ticker = rt->spawn([](ManualClock& c, int& n) -> Task<void> {
        // Burst on a 5 s period from 0 to 600 s: 121 ticks.
        Interval i(c, 5s, MissedTick::burst);
        for (;;) {
            co_await i.tick();
            ++n;
        }
    }(clock, ticks));
    auto heart = rt->spawn([](ManualClock& c, Instant t0, UnboundedSender<int> tx) -> Task<void> {
        // Sends at 20, 40, ..., 300 s; after the send at 300 s the condition fails and the task
        // ends, dropping its sender.
        while (c.now() - t0 < 5min) {
            co_await sleep_for(c, 20s);
            (void)tx.send(1);
        }
    }(clock, t0, beat_tx));
    { auto gone = std::move(beat_tx); }
    auto watchdog = rt->spawn([](ManualClock& c, UnboundedReceiver<int>& rx, int& fires, int& missed) -> Task<void> {
        for (;;) {
            // Heartbeats come every 20 s, within the 30 s limit, so no timeout fires while they
            // last.
            auto r = co_await timeout(c, 30s, rx.recv());
            if (!r) {
                ++fires;
                ++missed;
            } else if (!r->has_value()) {
                // Heartbeats ended for good: keep watching by time alone.
                co_await sleep_for(c, 30s);
                ++fires;
            }
        }
    }(clock, beat_rx, watchdog_fires, heartbeats_missed));
    int fast = 0;
    auto fast_ticker = rt->spawn([](ManualClock& c, int& n) -> Task<void> {
        // Delay on 100 ms with no stalls, from 0 to 600 s: 6001 ticks.
        Interval i(c, 100ms, MissedTick::delay);
        for (;;) {
            co_await i.tick();
            ++n;
        }
    }(clock, fast));
    rt->run_until_idle();
    clock.advance(10min, rt->settler());
    EXPECT_EQ(ticks, 121);  // 0, 5, ..., 600 s
    EXPECT_EQ(fast, 6001);  // 0, 0.1, ..., 600 s
    // Heartbeats at 20..300 s; the receiver closes at 300 s, then one fire
    // every 30 s: 330, ..., 600.
    EXPECT_EQ(heartbeats_missed, 0);
    // After the close at 300 s each round sleeps 30 s: fires at 330, 360, ..., 600, ten in all.
    EXPECT_EQ(watchdog_fires, 10);
    EXPECT_TRUE(heart.is_finished());
    ticker.abort();
    watchdog.abort();
    fast_ticker.abort();
    rt->run_until_idle();
    EXPECT_EQ(rt->live_tasks(), 0u);
    // Far below the ten minutes, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, 10s);
}

TEST(CancelTokenTest, BlockingWorkPollsItAndTasksAwaitIt) {
    auto rt = Runtime::create({.threads = 1});
    ASSERT_TRUE(rt);
    CancelToken token;
    std::atomic<bool> started{false};
    // The job gets its own copy of the token; cancelling the test's token below still ends its
    // loop.
    auto job = (*rt)->spawn_blocking([token, &started] {
        started = true;
        while (!token.is_cancelled()) std::this_thread::sleep_for(1ms);
        return token.is_cancelled();
    });
    auto waiter = (*rt)->spawn([](CancelToken t) -> Task<int> {
        auto [tx, rx] = unbounded<int>();
        // The channel's sender stays alive in this frame, so recv never becomes ready and only the
        // cancelled branch, index 1, can win.
        auto r = co_await select(SelectOrder::biased, recv(rx), cancelled(t));
        co_return static_cast<int>(r.index());
    }(token));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!started && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(started) << "the blocking job never ran";
    // Neither has finished while the token is uncancelled.
    EXPECT_FALSE(waiter.is_finished());
    EXPECT_FALSE(job.is_finished()) << "the job polls until the token is cancelled";
    token.cancel();
    EXPECT_EQ(*waiter.wait(), 1);
    // The job leaves its loop once the token is cancelled and returns true.
    EXPECT_TRUE(*job.wait());
}
