/*
 * Exercises the runtime, the blocking pool, run_blocking and the main-thread loop: values and
 * faults reaching joiners and the fault hook, aborts taking effect only at suspension points with
 * destructors run, shutdown waiting for blocking work, and timer expiries not waking extra
 * workers. Driven runtimes paired with ManualClock run nothing until run_until_idle or a clock
 * advance with settler(), so their steps are exact. Threaded runtimes are observed through wait().
 * FaultSpy installs the process-wide fault hook for a test's lifetime, so tests that expect faults
 * compare the exact list of reports.
 */
#include "base/async/channel.hpp"
#include "base/async/main_thread.hpp"
#include "base/async/run_blocking.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/time/manual_clock.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace vk::async;
using vk::time::ManualClock;

namespace {

// Records every fault the hook sees while alive.
struct FaultSpy {
    // The hook captures this, so the spy must outlive any code that can still report; the
    // destructor removes the hook again.
    FaultSpy() {
        set_fault_hook([this](const Fault& f) {
            // Reports can arrive from runtime workers, pool threads or the main-thread loop at
            // once, hence the lock; each entry reads "origin: text", e.g. "blocking: disk on
            // fire".
            std::lock_guard lock(mutex);
            seen.emplace_back(std::string(f.origin) + ": " + f.what);
        });
    }
    ~FaultSpy() { set_fault_hook(nullptr); }
    // Returns a copy taken under the lock, so the caller compares a snapshot while other threads
    // may still append.
    std::vector<std::string> faults() {
        std::lock_guard lock(mutex);
        return seen;
    }
    std::mutex mutex;
    std::vector<std::string> seen;
};

// Counts its own destruction, to see that an aborted task unwinds.
struct Tracer {
    explicit Tracer(std::atomic<int>& n) : count(&n) {}
    // Runs when the coroutine frame holding the tracer is destroyed, which is how the tests see
    // that an aborted task unwound.
    ~Tracer() { ++*count; }
    std::atomic<int>* count;
};

// Voluntary context switches (times a thread went to sleep) of every thread
// of this process but the caller, by thread id.
std::map<std::string, std::uint64_t> others_sleeps() {
    std::map<std::string, std::uint64_t> out;
    // The calling thread is left out so its own sleeps while blocked in block_on do not count.
    const std::string self = std::to_string(::gettid());
    // Linux-specific: each entry under /proc/self/task is named by a thread id of this process.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const std::string tid = task.path().filename().string();
        if (tid == self) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) {
                // strtoull skips the spaces after the colon; a line without a number parses as 0.
                out[tid] = std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
            }
        }
    }
    return out;
}

// Only threads present in both snapshots count; threads started or ended in between are ignored.
std::uint64_t sleeps_between(const std::map<std::string, std::uint64_t>& first,
                             const std::map<std::string, std::uint64_t>& last) {
    std::uint64_t n = 0;
    for (const auto& [tid, count] : last) {
        auto it = first.find(tid);
        // The counters only grow, so the unsigned difference is that thread's sleeps in the
        // interval.
        if (it != first.end()) n += count - it->second;
    }
    return n;
}

}  // namespace

TEST(RuntimeTest, JoinGivesValueAndFaultReachesHookAndJoiner) {
    FaultSpy spy;
    auto rt = Runtime::create({.threads = 2});
    ASSERT_TRUE(rt);
    auto ok = (*rt)->spawn([]() -> Task<int> { co_return 42; }());
    auto bad = (*rt)->spawn([]() -> Task<int> {
        // The throw happens when a worker runs the coroutine, not at spawn, so it surfaces as a
        // fault of the task.
        throw std::runtime_error("boom");
        co_return 0;
    }());
    auto r1 = ok.wait();
    ASSERT_TRUE(r1);
    EXPECT_EQ(*r1, 42);
    auto r2 = bad.wait();
    ASSERT_FALSE(r2);
    EXPECT_TRUE(r2.error().is_fault());
    EXPECT_EQ(r2.error().text, "boom");
    // Exactly one report with origin "task": the fault goes to the hook once and the joiner only
    // gets the error.
    EXPECT_EQ(spy.faults(), (std::vector<std::string>{"task: boom"}));

    // A joiner inside another task sees the same.
    auto outer = (*rt)->spawn([](JoinHandle<int> h) -> Task<std::string> {
        // Joining from inside a task yields the same TaskError, so the outer task returns the
        // inner fault's text.
        auto r = co_await h.join();
        co_return r ? "value" : r.error().text;
    }((*rt)->spawn([]() -> Task<int> {
        throw std::logic_error("inner");
        co_return 0;
    }())));
    EXPECT_EQ(*outer.wait(), "inner");
}

TEST(RuntimeTest, AbortStopsAtTheNextSuspensionAndRunsDestructors) {
    // Driven: nothing below runs except inside run_until_idle or the settler passed to
    // clock.advance.
    auto rt = Runtime::driven();
    ManualClock clock;
    std::atomic<int> destroyed{0};
    std::atomic<int> steps{0};
    // tx stays alive to the end of the test, so the receiver never sees the channel closed and the
    // task stays parked.
    auto [tx, rx] = unbounded<int>();
    auto waiting = rt->spawn([](UnboundedReceiver<int> rx, std::atomic<int>& d) -> Task<void> {
        Tracer t(d);
        (void)co_await rx.recv();  // never gets an item
        ADD_FAILURE() << "resumed after abort";
    }(std::move(rx), destroyed));
    auto sleeping = rt->spawn([](ManualClock& c, std::atomic<int>& d, std::atomic<int>& s) -> Task<void> {
        Tracer t(d);
        for (;;) {
            ++s;
            co_await sleep_for(c, 1s);
        }
    }(clock, destroyed, steps));
    // Starts both tasks: the sleeper counts step 1 and parks on its 1 s timer; the receiver parks
    // on the empty channel.
    rt->run_until_idle();
    // Timers fire at 1, 2 and 3 s, each settled before the next, so steps go 1 + 3 = 4.
    clock.advance(3s, rt->settler());
    EXPECT_EQ(steps.load(), 4);
    waiting.abort();
    sleeping.abort();
    // The aborts take effect only when handlers run here; both frames are destroyed, so both
    // tracers count.
    rt->run_until_idle();
    EXPECT_EQ(destroyed.load(), 2);
    auto r1 = waiting.try_join();
    auto r2 = sleeping.try_join();
    ASSERT_TRUE(r1 && r2);
    EXPECT_TRUE(!*r1 && r1->error().is_abort());
    EXPECT_TRUE(!*r2 && r2->error().is_abort());
    // The sleeper's timer is gone with its frame, so ten more seconds add no steps.
    clock.advance(10s, rt->settler());
    EXPECT_EQ(steps.load(), 4);
    EXPECT_EQ(rt->live_tasks(), 0u);
    (void)tx;
}

TEST(RuntimeTest, AbortOfARunningTaskTakesEffectAtItsNextAwait) {
    auto rt = Runtime::create({.threads = 2});
    ASSERT_TRUE(rt);
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<bool> after_await{false};
    auto h = (*rt)->spawn([](std::atomic<bool>& in, std::atomic<bool>& rel, std::atomic<bool>& after) -> Task<void> {
        in = true;
        while (!rel) std::this_thread::yield();  // busy, not suspended
        // The first suspension after the abort: the task ends here as aborted and never sets
        // after_await.
        co_await yield_now();
        after = true;
    }(inside, release, after_await));
    while (!inside) std::this_thread::yield();
    h.abort();
    release = true;
    auto r = h.wait();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_abort());
    EXPECT_FALSE(after_await.load());
}

TEST(RuntimeTest, BlockingPoolJoinsResultsFaultsAndCancellation) {
    FaultSpy spy;
    // Two threads for three jobs, so the polling job may wait in the queue until one of the first
    // two finishes.
    BlockingPool pool(2);
    auto sum = pool.spawn([] { return 2 + 3; });
    // The throw is reported with origin "blocking" and the joiner sees a fault carrying the
    // exception's text.
    auto bad = pool.spawn([]() -> int { throw std::runtime_error("disk on fire"); });
    std::atomic<bool> polling{false};
    // A job that takes a CancelToken: abort() cancels the token and the job returns normally with
    // its round count.
    auto polled = pool.spawn([&polling](CancelToken token) {
        int rounds = 0;
        while (!token.is_cancelled()) {
            ++rounds;
            polling = true;
            std::this_thread::sleep_for(1ms);
        }
        return rounds;
    });
    EXPECT_EQ(*sum.wait(), 5);
    auto b = bad.wait();
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().is_fault());
    EXPECT_EQ(b.error().text, "disk on fire");
    EXPECT_EQ(spy.faults(), (std::vector<std::string>{"blocking: disk on fire"}));
    // Aborted only once a thread runs it: a job aborted while queued never runs.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!polling && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(polling) << "the polling job never started";
    polled.abort();
    auto p = polled.wait();
    // The job returned after seeing the cancel, so the join holds its value rather than an aborted
    // error.
    ASSERT_TRUE(p);  // the job itself returned
    EXPECT_GE(*p, 1);

    // A job aborted before a thread took it never runs.
    BlockingPool one(1);
    std::atomic<bool> gate{false};
    auto busy = one.spawn([&] {
        while (!gate) std::this_thread::sleep_for(1ms);
    });
    std::atomic<bool> ran{false};
    auto queued = one.spawn([&] { ran = true; });
    // Aborted while queued: the pool finishes it as aborted through its drop path and never calls
    // it.
    queued.abort();
    gate = true;
    EXPECT_TRUE(busy.wait());
    auto q = queued.wait();
    ASSERT_FALSE(q);
    EXPECT_TRUE(q.error().is_abort());
    EXPECT_FALSE(ran.load());
}

TEST(RuntimeTest, TasksAwaitBlockingJobs) {
    // One runtime worker; the two blocking jobs run on the two pool threads while the task awaits
    // their joins, 20 + 22 = 42.
    auto rt = Runtime::create({.threads = 1, .blocking_threads = 2});
    ASSERT_TRUE(rt);
    Runtime& r = **rt;
    auto h = r.spawn([](Runtime& r) -> Task<int> {
        auto a = r.spawn_blocking([] { return 20; });
        auto b = r.spawn_blocking([] { return 22; });
        co_return *co_await a.join() + *co_await b.join();
    }(r));
    EXPECT_EQ(*h.wait(), 42);
}

TEST(RuntimeTest, RunBlockingGivesTheJobsValueOrItsFaultAsText) {
    using Answer = vk::Result<int, std::string>;
    FaultSpy spy;
    auto rt = Runtime::driven();
    // block_on's outer Result only says the task ended; the job's outcome is the inner Result<int,
    // std::string>.
    auto value = rt->block_on(run_blocking([] { return 7; }));
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, Answer(7));
    std::atomic<bool> ran{false};
    // A job returning void gives a successful inner Result.
    auto done = rt->block_on(run_blocking([&ran] { ran = true; }));
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done);
    EXPECT_TRUE(ran.load());
    // The exception does not fail block_on: run_blocking turns it into the inner error holding the
    // exception's text.
    auto faulted = rt->block_on(run_blocking([]() -> int { throw std::runtime_error("disk on fire"); }));
    ASSERT_TRUE(faulted);
    EXPECT_EQ(*faulted, Answer(std::unexpected("disk on fire")));

    // A job's own Result: its error passes as it is, a fault's text is mapped into it.
    auto mapped = [](std::string text) { return "job failed: " + text; };
    // The job's own error passes through untouched; the mapper only applies to faults.
    auto own = rt->block_on(run_blocking([]() -> Answer { return std::unexpected("refused"); }, mapped));
    ASSERT_TRUE(own);
    EXPECT_EQ(*own, Answer(std::unexpected("refused")));
    // A thrown job passes its text through the mapper: "boom" becomes "job failed: boom".
    auto fault = rt->block_on(run_blocking([]() -> Answer { throw std::runtime_error("boom"); }, mapped));
    ASSERT_TRUE(fault);
    EXPECT_EQ(*fault, Answer(std::unexpected("job failed: boom")));
    // Both thrown jobs were also reported to the hook, in order; the job returning its own error
    // was not.
    EXPECT_EQ(spy.faults(), (std::vector<std::string>{"blocking: disk on fire", "blocking: boom"}));
}

TEST(RuntimeTest, ShutdownAbortsTasksAndWaitsForBlockingWork) {
    std::atomic<int> destroyed{0};
    std::atomic<bool> job_done{false};
    JoinHandle<void> task;
    {
        // The inner scope destroys the runtime before the handle is inspected, so the handle
        // outlives its runtime.
        auto rt = Runtime::create({.name = "private", .threads = 2});
        ASSERT_TRUE(rt);
        auto [tx, rx] = bounded<int>(1);
        task = (*rt)->spawn([](BoundedReceiver<int> rx, std::atomic<int>& d) -> Task<void> {
            Tracer t(d);
            (void)co_await rx.recv();
        }(std::move(rx), destroyed));
        std::atomic<bool> job_started{false};
        (*rt)->spawn_blocking([&] {
            job_started = true;
            std::this_thread::sleep_for(20ms);
            job_done = true;
        });
        while (!job_started) std::this_thread::yield();
        (*rt)->shutdown();
        // shutdown returned only after the 20 ms job had finished.
        EXPECT_TRUE(job_done.load());
        // The task parked on recv was aborted and unwound during shutdown.
        EXPECT_EQ(destroyed.load(), 1);
        EXPECT_EQ((*rt)->live_tasks(), 0u);
        (void)tx;
    }
    // The handle still reports the abort after the runtime is gone.
    auto r = task.try_join();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->error().is_abort());
}

// A sleeping task on an idle runtime: the thread that polls sees the expiry
// and resumes the task itself; one more worker takes over polling. Posting
// the resumption instead woke a third thread for every expiry.
TEST(RuntimeTest, ATimerExpiryResumesItsTaskWithoutWakingAnotherWorker) {
    // Uses the real system clock and four workers, so the context-switch counters reflect actual
    // thread wakeups.
    auto rt = Runtime::create({.name = "ticks", .threads = 4});
    ASSERT_TRUE(rt);
    auto& clock = vk::time::system_clock();
    constexpr int TICKS = 60;
    auto ticks = [&clock](int n) -> Task<int> {
        int done = 0;
        for (int i = 0; i < n; ++i) {
            co_await sleep_for(clock, 2ms);
            ++done;
        }
        co_return done;
    };
    // Every worker has started and gone idle once.
    ASSERT_EQ(*(*rt)->block_on(ticks(3)), 3);

    const auto first = others_sleeps();
    auto done = (*rt)->block_on(ticks(TICKS));
    const auto last = others_sleeps();
    ASSERT_EQ(*done, TICKS);
    // Allows 2.5 sleeps per tick across all other threads: for 60 ticks, fewer than 150.
    EXPECT_LT(sleeps_between(first, last), static_cast<std::uint64_t>(TICKS) * 5 / 2);
}

TEST(RuntimeTest, BlockOnAndMainThreadExecutor) {
    auto rt = Runtime::driven();
    // On a driven runtime block_on runs the handlers on this thread until the task finishes.
    auto r = rt->block_on([]() -> Task<std::string> { co_return "done"; }());
    EXPECT_EQ(*r, "done");

    MainThread main;
    std::thread::id ran_on;
    auto h = spawn(executor_of(main), [](std::thread::id& id) -> Task<void> {
        id = std::this_thread::get_id();
        co_await yield_now();
    }(ran_on));
    while (!h.is_finished()) main.poll();
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(MainThreadFaultTest, AThrowingJobIsReportedAndTheLoopGoesOn) {
    FaultSpy spy;
    MainThread main;
    bool after = false;
    // The first job throws; poll reports it with origin "main-thread" and still runs the second
    // job.
    main.post([] { throw std::runtime_error("handler broke"); });
    main.post([&] { after = true; });
    main.poll();
    EXPECT_TRUE(after);
    EXPECT_EQ(spy.faults(), (std::vector<std::string>{"main-thread: handler broke"}));
}
