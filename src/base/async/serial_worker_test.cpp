/*
 * Exercises SerialWorker and Mailbox through their public calls. For SerialWorker the tests cover
 * order, naming, stop, flush, bounded refusal, faults, spawn failure and destruction. For Mailbox
 * they cover its keep modes, wake and close. A Gate holds a handler inside its call, so a test can
 * stop the worker or fill the queue at a known point.
 */
#include "base/async/serial_worker.hpp"

#include "base/async/mailbox.hpp"

#include "base/fault/fault.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vk::async::SerialWorker;
using vk::async::SerialWorkerOptions;

namespace {

// Looks the name up among the OS names of the process's threads.
bool has_thread(const std::string& name) {
    const auto names = vk::thread::process_thread_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Lets a test hold the handler until it opens the gate.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool entered = false;
    // Marks the handler as inside before blocking, so wait_entered can tell when the item has left
    // the queue.
    void wait() {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    void wait_entered() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

}  // namespace

TEST(SerialWorkerTest, HandlesItemsInOrderOnItsNamedThreadAndStopsAfterTheRest) {
    // Runs the same checks once with a queue bounded to 8 and once unbounded.
    for (const std::optional<std::size_t> capacity : {std::optional<std::size_t>(8), std::optional<std::size_t>()}) {
        SCOPED_TRACE(capacity ? "bounded" : "unbounded");
        std::vector<int> seen;
        std::string name_inside;
        Gate gate;
        auto worker = SerialWorker<int>::start({.name = "serial-worker-test", .capacity = capacity}, [&](int v) {
            if (v == 0) gate.wait();
            name_inside = vk::thread::current_name();
            seen.push_back(v);
        });
        ASSERT_TRUE(worker) << worker.error().text;
        EXPECT_EQ(worker->name(), "serial-worker-test");
        // The OS keeps the shortened name, so "serial-worker-test" (18 characters) is listed as
        // "serial-worker-t".
        EXPECT_TRUE(has_thread("serial-worker-t"));

        auto tx = worker->sender();
        // Four items fit in either queue, so try_send must succeed each time.
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx.try_send(i));
        gate.wait_entered();
        worker->stop();  // item 0 is being handled, 1..3 are queued
        EXPECT_TRUE(worker->is_stopped());
        auto refused = tx.try_send(99);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().is_closed());
        EXPECT_EQ(refused.error().value, 99);
        // After stop, blocking_send fails at once instead of waiting, and hands its item back.
        EXPECT_EQ(tx.blocking_send(98).error().value, 98);

        gate.release();
        worker->join();
        EXPECT_FALSE(worker->joinable());
        // Items queued before stop were still handled, in order.
        EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
        EXPECT_EQ(name_inside, "serial-worker-t");
        EXPECT_EQ(vk::thread::listed_threads_once("serial-worker-t", 0), 0u);
        worker->flush();  // a stopped worker has nothing to wait for
    }
}

TEST(SerialWorkerTest, FlushWaitsForWhatWasQueuedBeforeIt) {
    std::vector<std::string> written;
    std::mutex mutex;
    auto worker = SerialWorker<std::string>::start({.name = "flush-test"}, [&](std::string line) {
        // The sleep keeps the handler slower than the producers, so items are still queued when
        // flush is called.
        std::this_thread::sleep_for(2ms);
        std::lock_guard lock(mutex);
        written.push_back(std::move(line));
    });
    ASSERT_TRUE(worker);
    std::vector<std::jthread> producers;
    for (int p = 0; p < 3; ++p) {
        producers.emplace_back([tx = worker->sender(), p]() mutable {
            // The queue is unbounded, so try_send refuses only after a stop.
            for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.try_send(std::to_string(p)));
        });
    }
    for (auto& p : producers) p.join();
    worker->flush();
    std::lock_guard lock(mutex);
    // Three producers each sending five lines gives 15.
    EXPECT_EQ(written.size(), 15u);
}

TEST(SerialWorkerTest, ABoundedQueueRefusesWhenFullAndABlockedSenderWaitsForRoomOrTheStop) {
    Gate gate;
    std::vector<int> seen;
    // A capacity of 1 makes the queue fill after a single waiting item.
    auto worker = SerialWorker<int>::start({.name = "bounded-test", .capacity = 1}, [&](int v) {
        if (v == 1) gate.wait();
        seen.push_back(v);
    });
    ASSERT_TRUE(worker);
    ASSERT_TRUE(worker->try_send(1));
    // Once the handler holds item 1, the one slot is empty again.
    gate.wait_entered();
    ASSERT_TRUE(worker->try_send(2));  // fills the one slot
    auto full = worker->try_send(3);
    ASSERT_FALSE(full);
    EXPECT_TRUE(full.error().is_full());

    // Room comes when the handler moves on.
    std::jthread opener([&] {
        std::this_thread::sleep_for(20ms);
        gate.release();
    });
    // Blocks until the opener releases the gate, the handler finishes 1 and takes 2, which frees
    // the slot.
    EXPECT_TRUE(worker->blocking_send(3));
    worker->flush();
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));

    // A sender waiting for room is let go by stop(), with its item.
    Gate second;
    // A second worker whose handler never returns on its own, so a sender can be left waiting for
    // room.
    auto stuck = SerialWorker<int>::start({.name = "bounded-stop", .capacity = 1}, [&](int) { second.wait(); });
    ASSERT_TRUE(stuck);
    ASSERT_TRUE(stuck->try_send(1));
    second.wait_entered();
    ASSERT_TRUE(stuck->try_send(2));
    std::jthread stopper([&] {
        std::this_thread::sleep_for(20ms);
        // Stopping first, then releasing, lets the blocked send end by refusal rather than by
        // finding room.
        stuck->stop();
        second.release();
    });
    // Waits because the slot is full, and comes back failed with 3 once stop() runs.
    auto r = stuck->blocking_send(3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().value, 3);
}

TEST(SerialWorkerTest, AHandlerFaultEndsTheWorkerThroughTheFaultHook) {
    std::vector<std::string> faults;
    // Records each fault as "origin: what".
    vk::fault::set_fault_hook([&](const vk::fault::Fault& f) { faults.push_back(std::string(f.origin) + ": " + f.what); });
    Gate gate;
    auto worker = SerialWorker<int>::start({.name = "fault-test"}, [&](int v) {
        gate.wait();
        if (v == 1) throw std::runtime_error("bad item");
    });
    ASSERT_TRUE(worker);
    ASSERT_TRUE(worker->try_send(1));
    ASSERT_TRUE(worker->try_send(2));  // dropped with the worker
    gate.release();
    worker->flush();  // answered by the worker's end
    worker->join();
    // Resets the hook so the lambda, which refers to a local, is not called later.
    vk::fault::set_fault_hook(nullptr);
    EXPECT_EQ(faults, (std::vector<std::string>{"thread: bad item"}));
    // After the fault ended the worker, sends report closed.
    EXPECT_TRUE(worker->try_send(3).error().is_closed());
}

TEST(SerialWorkerTest, AThreadThatCannotStartFailsTheStart) {
    // Makes spawning a thread named "no-thread" fail with EAGAIN.
    vk::thread::SpawnFailureForTest refuse("no-thread", EAGAIN);
    auto token = std::make_shared<int>(0);
    auto worker = SerialWorker<int>::start({.name = "no-thread"}, [token](int) {});
    ASSERT_FALSE(worker);
    EXPECT_EQ(worker.error().code, "thread_spawn");
    EXPECT_EQ(worker.error().text, std::strerror(EAGAIN));
    // The count of 1 shows the handler, holding its copy of token, was dropped.
    EXPECT_EQ(token.use_count(), 1);
}

TEST(SerialWorkerTest, DestroyingTheWorkerStopsAndJoinsIt) {
    std::vector<int> seen;
    {
        auto worker = SerialWorker<int>::start({.name = "drop-test"}, [&](int v) {
            // The delay leaves items queued when the worker goes out of scope; the destructor's
            // stop and join still let all three be handled.
            std::this_thread::sleep_for(5ms);
            seen.push_back(v);
        });
        ASSERT_TRUE(worker);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(worker->try_send(i));
        EXPECT_TRUE(has_thread("drop-test"));
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(vk::thread::listed_threads_once("drop-test", 0), 0u);
}

// ---------------------------------------------------------------- the mailbox beside it

using vk::async::Mailbox;
using vk::async::MailboxKeep;

TEST(MailboxTest, KeepsEveryItemInOrderOrOnlyTheNewest) {
    Mailbox<int> all(MailboxKeep::all);
    Mailbox<int> latest(MailboxKeep::latest);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(all.put(i));
        EXPECT_TRUE(latest.put(i));
    }
    EXPECT_EQ(all.size(), 3u);
    // The latest mode keeps only the newest put, so its size stays 1.
    EXPECT_EQ(latest.size(), 1u);
    EXPECT_EQ(latest.take(), 3);
    // A predicate that never holds lets take_all_unless return every item in put order.
    EXPECT_EQ(all.take_all_unless([] { return false; }), (std::deque<int>{1, 2, 3}));
    EXPECT_TRUE(all.try_take_all().empty());

    // A taker that waits is woken by the next put, from another thread.
    auto taken = std::async(std::launch::async, [&] { return all.take_all_unless([] { return false; }); });
    EXPECT_TRUE(all.put(4));
    EXPECT_EQ(taken.get(), (std::deque<int>{4}));
    auto newest = std::async(std::launch::async, [&] { return latest.take(); });
    EXPECT_TRUE(latest.put(5));
    EXPECT_EQ(newest.get(), 5);
}

TEST(MailboxTest, AWakeEndsAWaitWhoseStopHoldsAndACloseEndsEveryWait) {
    Mailbox<int> box(MailboxKeep::all);
    std::atomic<bool> stop{false};
    auto stopped = std::async(std::launch::async, [&] { return box.take_all_unless([&] { return stop.load(); }); });
    // The stop flag is set before the wake, so the woken taker sees it and returns nullopt.
    stop = true;
    box.wake();
    EXPECT_EQ(stopped.get(), std::nullopt);
    // What a stopped taker left stays for the next one.
    EXPECT_TRUE(box.put(1));
    // The predicate already holds, so nothing is taken and the item stays queued.
    EXPECT_EQ(box.take_all_unless([&] { return stop.load(); }), std::nullopt);
    EXPECT_EQ(box.size(), 1u);

    // Whether the close comes before or during its wait, the taker gets none.
    auto closed = std::async(std::launch::async, [&] {
        (void)box.try_take_all();
        // The mailbox has just been emptied, so take waits until close ends it with nothing.
        return box.take();
    });
    box.close();
    EXPECT_EQ(closed.get(), std::nullopt);
    EXPECT_TRUE(box.is_closed());
    // A closed mailbox refuses puts, and every kind of take returns nullopt.
    EXPECT_FALSE(box.put(2));
    EXPECT_EQ(box.take(), std::nullopt);
    EXPECT_EQ(box.take_all_unless([] { return false; }), std::nullopt);
}
