/*
 * Tests Control and CancelFlag on a two-thread runtime with a ManualClock, so the deadline moves
 * only when a test advances the clock. slow_step sleeps on that clock and records in a shared
 * Marks when it began and when its frame was destroyed. eventually polls real time so a test can
 * wait for the step to be waiting before it moves the clock. The cases cover check's order, a
 * step's own result, the timeout at the step deadline with unwinding, cancelling in flight or
 * before the start, and a flag that can no longer be raised.
 */
#include "agent_probe_process/control.hpp"

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/time/manual_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace vk::agent_probe_process {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace control_cases {

using namespace std::chrono_literals;
using R = Result<int, std::string>;

// Polls every millisecond and gives up after 20 s of real time.
bool eventually(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A step that waits on the test's manual clock until `until`, marking when it
// began and when its frame went away.
struct Marks {
    std::atomic<bool> began{false};
    std::atomic<bool> unwound{false};
};
// The guard's destructor runs whether the frame ends normally or is destroyed by an abort, so
// unwound is set in both cases. The shared_ptr keeps Marks alive after the frame is gone.
async::Task<R> slow_step(time::Clock& clock, time::Instant until, std::shared_ptr<Marks> marks, int value) {
    struct OnUnwind {
        Marks* m;
        ~OnUnwind() { m->unwound = true; }
    } on_unwind{marks.get()};
    marks->began = true;
    // Only m_clock.advance can wake this wait.
    co_await async::sleep_until(clock, until);
    co_return value;
}

class ProbeControl : public ::testing::Test {
protected:
    ProbeControl() : m_runtime(std::move(async::Runtime::create({.name = "control-test", .threads = 2}).value())) {}
    ~ProbeControl() override { m_runtime->shutdown(); }

    // A control whose deadline is the budget from now.
    Control control(async::WatchReceiver<bool> cancel) {
        // The deadline is 3 s after the manual clock's current time.
        return Control(std::move(cancel), m_clock.now() + RUN_BUDGET, m_clock);
    }

    time::ManualClock m_clock;
    std::unique_ptr<async::Runtime> m_runtime;
};

TEST_F(ProbeControl, CheckSaysCancelledBeforeTimedOutAndTimesOutWithAQuarterSecondLeft) {
    auto [flag, cancel] = CancelFlag::create();
    Control c = control(std::move(cancel));
    EXPECT_TRUE(c.check());
    // This leaves 250 ms plus 1 ns, so the check still passes.
    m_clock.advance(RUN_BUDGET - STEP_MARGIN - 1ns);
    EXPECT_TRUE(c.check()) << "more than 250 ms are left";
    // With exactly 250 ms left, the <= comparison reports a timeout.
    m_clock.advance(1ns);
    EXPECT_EQ(c.check().error(), TIMED_OUT);
    // Once raised, cancellation is reported even though the deadline has also passed.
    flag.raise();
    EXPECT_EQ(c.check().error(), CANCELLED);
    EXPECT_TRUE(c.cancelled());
}

TEST_F(ProbeControl, AStepThatEndsGivesItsOwnResult) {
    auto [flag, cancel] = CancelFlag::create();
    Control c = control(std::move(cancel));
    auto marks = std::make_shared<Marks>();
    auto run = m_runtime->spawn(c.run(slow_step(m_clock, m_clock.now() + 1s, marks, 7)));
    // The test waits until the step is running before moving the clock.
    ASSERT_TRUE(eventually([&] { return marks->began.load(); }));
    m_clock.advance(1s);
    auto out = run.wait();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, R(7));

    // The step's own error passes through as it is.
    auto failing = [](time::Clock&) -> async::Task<R> { co_return std::unexpected(std::string("no answer")); };
    // The step's own error is returned as it is, not replaced by a probe message.
    auto failed = m_runtime->block_on(c.run(failing(m_clock)));
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(*failed, R(std::unexpected(std::string("no answer"))));
}

TEST_F(ProbeControl, TheStepGivesUpAtTheDeadlineLessAQuarterSecondAndIsUnwound) {
    auto [flag, cancel] = CancelFlag::create();
    Control c = control(std::move(cancel));
    auto marks = std::make_shared<Marks>();
    auto run = m_runtime->spawn(c.run(slow_step(m_clock, m_clock.now() + 1h, marks, 7)));
    ASSERT_TRUE(eventually([&] { return marks->began.load(); }));
    // This is 1 ms before the step deadline of 2.75 s.
    m_clock.advance(RUN_BUDGET - STEP_MARGIN - 1ms);
    // A short real wait, only for a step given up a millisecond early to show itself.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(run.is_finished()) << "still 1 ms before the step deadline";
    // Reaching the step deadline exactly makes run give up with TIMED_OUT.
    m_clock.advance(1ms);
    auto out = run.wait();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, R(std::unexpected(std::string(TIMED_OUT))));
    EXPECT_TRUE(marks->unwound) << "the abandoned step has unwound when run returns";
}

TEST_F(ProbeControl, ARaisedFlagCancelsTheStepInFlightOrBeforeItStarts) {
    {
        auto [flag, cancel] = CancelFlag::create();
        Control c = control(std::move(cancel));
        auto marks = std::make_shared<Marks>();
        auto run = m_runtime->spawn(c.run(slow_step(m_clock, m_clock.now() + 1h, marks, 7)));
        ASSERT_TRUE(eventually([&] { return marks->began.load(); }));
        // The flag is raised while the step waits, so the wait on the cancel flag wakes and the
        // step is aborted.
        flag.raise();
        auto out = run.wait();
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(*out, R(std::unexpected(std::string(CANCELLED))));
        EXPECT_TRUE(marks->unwound);
    }
    {
        auto [flag, cancel] = CancelFlag::create();
        Control c = control(std::move(cancel));
        // The flag is already raised, so run's first check of the flag ends it with CANCELLED.
        flag.raise();
        auto marks = std::make_shared<Marks>();
        auto out = m_runtime->block_on(c.run(slow_step(m_clock, m_clock.now() + 1h, marks, 7)));
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(*out, R(std::unexpected(std::string(CANCELLED))));
    }
}

TEST_F(ProbeControl, AFlagThatCanNoLongerBeRaisedLeavesTheStepToItsEndOrItsDeadline) {
    // The flag goes out of scope here, so run stops watching it and waits only for the step or the
    // deadline.
    std::optional<Control> c;
    {
        auto [flag, cancel] = CancelFlag::create();
        c.emplace(control(std::move(cancel)));
    }
    auto marks = std::make_shared<Marks>();
    auto run = m_runtime->spawn(c->run(slow_step(m_clock, m_clock.now() + 1s, marks, 9)));
    ASSERT_TRUE(eventually([&] { return marks->began.load(); }));
    // The step's wait ends, and its own value 9 is returned.
    m_clock.advance(1s);
    auto out = run.wait();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, R(9));
}

}  // namespace control_cases
}  // namespace
}  // namespace vk::agent_probe_process
