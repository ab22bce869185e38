/*
 * Drives AppUpdateService on a driven runtime with a manual clock, so time passes and tasks run
 * only when a test says so. ScriptedChecks supplies the check operation: each call answers with
 * the next queued outcome, fails with CHECK_FAILED when nothing is queued, or waits on a oneshot
 * until release(). The ServiceTest fixture builds the service with make(), moves time with
 * advance() and runs requests to their end or leaves them waiting. The tests cover the schedule
 * and its back-off, early online retries, clock changes, unconfigured services, joined checks,
 * install admission, thrown checks, the events the pages get, and shutdown.
 */
#include "app_update/service.hpp"

#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/time/manual_clock.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>
#include <memory>
#include <stdexcept>

namespace vk::app_update {
namespace {

using namespace std::chrono_literals;

// A configured status with a current version and nothing offered; the other statuses are built
// from it.
AppUpdateCheckResult configured_status() {
    AppUpdateCheckResult s;
    s.configured = true;
    s.current_version = "0.1.42";
    return s;
}

// Adds an available version with notes and a date; tests compare a snapshot's status with this to
// see whether the offer was kept or dropped.
AppUpdateCheckResult offered(std::string version) {
    AppUpdateCheckResult s = configured_status();
    s.available = true;
    s.version = std::move(version);
    s.notes = "notes";
    s.pub_date = "2025-03-07T14:05:09Z";
    return s;
}

// What ScriptedChecks answers when nothing is queued, and the error test 351 expects for a check
// that throws.
const AppUpdateCommandError CHECK_FAILED = AppUpdateCommandError::of(AppUpdateErrorCode::check_failed);

// Checks that end when the test says so: each call takes the next scripted
// outcome; a pending call waits until release().
class ScriptedChecks {
public:
    // The lambda captures this, so the ScriptedChecks object must outlive every task that runs an
    // operation it handed out.
    CheckOperation operation() {
        return [this] { return run(this); };
    }
    // Queues an outcome the next call answers at once.
    void answer(CheckOutcome outcome) { m_ready.push_back(std::move(outcome)); }
    // The next call waits for release().
    void hold() { m_hold = true; }
    // hold is cleared first so later calls answer from the queue again; with no pending call the
    // outcome is dropped, and the reset makes a second release do nothing.
    void release(CheckOutcome outcome) {
        m_hold = false;
        if (m_pending) (void)std::move(*m_pending).send(std::move(outcome));
        m_pending.reset();
    }
    [[nodiscard]] int calls() const { return m_calls; }

private:
    // The call is counted before anything else, so calls() also counts checks still held; a held
    // call stores its sender for release(), and a sender destroyed without sending leaves recv()
    // empty and makes the task throw.
    static async::Task<CheckOutcome> run(ScriptedChecks* self) {
        ++self->m_calls;
        if (self->m_hold) {
            auto [tx, rx] = async::oneshot<CheckOutcome>();
            self->m_pending.emplace(std::move(tx));
            auto got = co_await rx.recv();
            if (!got) throw std::runtime_error("check released without an outcome");
            co_return std::move(*got);
        }
        // An empty queue fails the check, which is why unscripted scheduled checks in the first
        // test fail.
        if (self->m_ready.empty()) co_return std::unexpected(CHECK_FAILED);
        CheckOutcome next = std::move(self->m_ready.front());
        self->m_ready.pop_front();
        co_return next;
    }
    std::deque<CheckOutcome> m_ready;
    bool m_hold = false;
    std::optional<async::OneshotSender<CheckOutcome>> m_pending;
    int m_calls = 0;
};

class ServiceTest : public ::testing::Test {
protected:
    // Without an argument the service starts configured at version 0.1.42 with nothing offered.
    void make(AppUpdateCheckResult status = configured_status()) {
        service.emplace(std::move(status), runtime->executor(), clock);
    }
    // The driven runtime ends the service's tasks; the service's own
    // shutdown then finds them gone (it would wait for a driver otherwise).
    void TearDown() override {
        runtime->shutdown();
        if (service) service->shutdown();
    }
    // The tests read checks.calls() right after advance(), so any sleep that ends within d must
    // have run by the time this returns.
    void advance(std::chrono::milliseconds d) { clock.advance(d, runtime->settler()); }
    std::int64_t start_ms() const { return m_start_ms; }
    // Runs a request to its end on the driven runtime.
    std::optional<UpdateSnapshot> request(CheckReason reason) {
        // The outer optional is the runtime's and must hold a value, since block_on runs the
        // request to its end; the service's own optional answer is what gets returned.
        auto out = runtime->block_on(service->request(reason, checks.operation()));
        EXPECT_TRUE(out);
        return out ? *out : std::nullopt;
    }
    // Starts a request and leaves it waiting.
    async::JoinHandle<std::optional<UpdateSnapshot>> start_request(CheckReason reason) {
        // run_until_idle lets the request reach its wait, having started or joined a check, before
        // the handle comes back.
        auto handle = runtime->spawn(service->request(reason, checks.operation()));
        runtime->run_until_idle();
        return handle;
    }

    // Declaration order matters: m_start_ms reads the clock, and the service is built on the
    // runtime's executor.
    time::ManualClock clock;
    std::unique_ptr<async::Runtime> runtime = async::Runtime::driven("update-service-test");
    std::int64_t m_start_ms = clock.wall_ms();
    std::optional<AppUpdateService> service;
    ScriptedChecks checks;
    shell::testing::TestApp app;
};

TEST_F(ServiceTest, TheScheduleChecksAfterEightSecondsBacksOffAfterFailuresAndResetsAfterASuccess) {
    make();
    // Before start() the first check is already due FIRST_CHECK_DELAY_MS after construction, and
    // nothing has been published yet.
    EXPECT_EQ(service->snapshot().next_check_at, start_ms() + 8000);
    EXPECT_EQ(service->snapshot().revision, 0u);
    service->start(app.app(), checks.operation());
    runtime->run_until_idle();
    // One millisecond short of the due time; the next 1 ms advance triggers the first check.
    advance(7999ms);
    EXPECT_EQ(checks.calls(), 0);
    advance(1ms);
    ASSERT_EQ(checks.calls(), 1);  // fails: nothing scripted
    std::int64_t now = clock.wall_ms();
    // The first failure in a row waits FAILURE_DELAYS_MS[0], 300,000 ms.
    EXPECT_EQ(service->snapshot().next_check_at, now + 300'000);
    EXPECT_EQ(service->snapshot().check_error, CHECK_FAILED);
    EXPECT_EQ(service->snapshot().last_attempt_at, now);
    // Only a successful check sets last_checked_at, as the success further down shows.
    EXPECT_FALSE(service->snapshot().last_checked_at);

    // Each wait is at most 5 minutes, so the scheduler wakes in between.
    const std::int64_t delays[] = {900'000, 3'600'000, 3'600'000};
    // Failures two to four wait 900,000, then 3,600,000 twice, because the last table entry
    // repeats; each step stops 1 ms early to show that no check ran before it was due.
    int calls = 1;
    for (const std::int64_t delay : delays) {
        const std::int64_t due = *service->snapshot().next_check_at;
        advance(std::chrono::milliseconds(due - clock.wall_ms() - 1));
        EXPECT_EQ(checks.calls(), calls);
        advance(1ms);
        EXPECT_EQ(checks.calls(), ++calls);
        EXPECT_EQ(service->snapshot().next_check_at, clock.wall_ms() + delay);
    }
    checks.answer(offered("0.2.0"));
    // Advancing exactly to the due time runs the scripted success.
    advance(std::chrono::milliseconds(*service->snapshot().next_check_at - clock.wall_ms()));
    ASSERT_EQ(checks.calls(), calls + 1);
    now = clock.wall_ms();
    const UpdateSnapshot ok = service->snapshot();
    // A success waits CHECK_INTERVAL_MS, 21,600,000 ms or six hours.
    EXPECT_EQ(ok.next_check_at, now + 21'600'000);
    EXPECT_EQ(ok.last_checked_at, now);
    EXPECT_EQ(ok.status, offered("0.2.0"));
    EXPECT_FALSE(ok.check_error);
    EXPECT_TRUE(ok.has_checked);
    // The count was reset: the next failure waits 5 minutes again.
    advance(21'600'000ms);
    EXPECT_EQ(service->snapshot().next_check_at, clock.wall_ms() + 300'000);
    // A failing scheduled check keeps the offered update.
    EXPECT_EQ(service->snapshot().status, offered("0.2.0"));
}

TEST_F(ServiceTest, OnlineRetriesEarlyOnlyFiveMinutesAfterAFailedAttempt) {
    make();
    // No failure yet and nothing due: no check.
    EXPECT_FALSE(request(CheckReason::online)->is_checking);
    EXPECT_EQ(checks.calls(), 0);
    (void)request(CheckReason::manual);  // fails
    ASSERT_EQ(checks.calls(), 1);
    // 299,999 ms is 1 ms short of ONLINE_RETRY_AFTER_MS, so none of the three reasons starts a
    // check.
    advance(299'999ms);
    (void)request(CheckReason::online);
    (void)request(CheckReason::resume);
    (void)request(CheckReason::scheduled);
    EXPECT_EQ(checks.calls(), 1);
    // At exactly 300,000 ms after the failed attempt, an online request checks early.
    advance(1ms);
    checks.answer(configured_status());
    (void)request(CheckReason::online);
    EXPECT_EQ(checks.calls(), 2);
    // After a success online waits for the schedule again.
    advance(600'000ms);
    (void)request(CheckReason::online);
    // 600,000 ms after a success is still well before the six-hour due time, so online does not
    // check.
    EXPECT_EQ(checks.calls(), 2);
}

TEST_F(ServiceTest, SettingTheClockBackMakesTheNextRequestCheckAndTheSchedulerWakeAtOnce) {
    make();
    checks.answer(configured_status());
    (void)request(CheckReason::manual);
    ASSERT_EQ(checks.calls(), 1);
    // The next check is six hours away, but the delay is capped at MAX_WAKE_DELAY_MS.
    EXPECT_EQ(service->wake_delay(), 300'000ms);
    // Moving the wall clock back an hour drops the wake delay to 1 ms, and the next resume request
    // checks.
    clock.set_wall(clock.wall_now() - std::chrono::hours(1));
    EXPECT_EQ(service->wake_delay(), 1ms);
    checks.answer(configured_status());
    (void)request(CheckReason::resume);
    EXPECT_EQ(checks.calls(), 2);
}

TEST_F(ServiceTest, UnconfiguredServicesNeverCheck) {
    AppUpdateCheckResult off = configured_status();
    off.configured = false;
    make(off);
    // Unconfigured: no due time and no wake delay.
    EXPECT_FALSE(service->snapshot().next_check_at);
    EXPECT_FALSE(service->wake_delay());
    service->start(app.app(), checks.operation());
    runtime->run_until_idle();
    // The scheduler ended at once; only the forwarder is left.
    EXPECT_EQ(runtime->live_tasks(), 1u);
    // Seven hours is past any interval, yet each reason returns the unchanged snapshot, and
    // revision 0 shows nothing was published.
    advance(std::chrono::hours(7));
    for (auto reason : {CheckReason::manual, CheckReason::scheduled, CheckReason::resume, CheckReason::online}) {
        auto s = request(reason);
        ASSERT_TRUE(s);
        EXPECT_EQ(*s, service->snapshot());
    }
    EXPECT_EQ(checks.calls(), 0);
    EXPECT_EQ(service->snapshot().revision, 0u);
}

TEST_F(ServiceTest, AManualRequestJoinsTheRunningCheckAndItsFailureForgetsTheOffer) {
    make();
    // The first check offers 0.2.0; six hours later the scheduled check is due.
    checks.answer(offered("0.2.0"));
    (void)request(CheckReason::manual);
    advance(21'600'000ms);
    checks.hold();
    // The scheduled request starts the held check; the manual request joins it, which the call
    // count of 2 confirms.
    auto scheduled = start_request(CheckReason::scheduled);
    auto manual = start_request(CheckReason::manual);
    EXPECT_EQ(checks.calls(), 2);
    EXPECT_TRUE(service->snapshot().is_checking);
    // An install is refused while a check runs.
    EXPECT_EQ(service->begin_install("0.2.0").error(), AppUpdateCommandError::of(AppUpdateErrorCode::update_in_progress));
    checks.release(std::unexpected(CHECK_FAILED));
    runtime->run_until_idle();
    auto a = scheduled.try_join();
    auto b = manual.try_join();
    // Each handle has ended, its task returned a value, and the service's answer holds a snapshot.
    ASSERT_TRUE(a && *a && **a && b && *b && **b);
    EXPECT_EQ(***a, ***b);
    EXPECT_EQ(checks.calls(), 2);
    // The failed check dropped version, notes and date but kept configured and current_version;
    // both requesters got the same snapshot.
    const AppUpdateCheckResult& status = (***a).status;
    EXPECT_FALSE(status.available);
    EXPECT_FALSE(status.version || status.notes || status.pub_date);
    EXPECT_TRUE(status.configured);
    EXPECT_EQ(status.current_version, "0.1.42");
}

TEST_F(ServiceTest, InstallsAreAdmittedForTheOfferedVersionOnly) {
    make();
    // Before any check nothing is offered.
    EXPECT_EQ(service->begin_install("0.2.0").error().code, AppUpdateErrorCode::update_unavailable);
    checks.answer(offered("0.2.0"));
    (void)request(CheckReason::manual);
    // The version must match exactly, so the trailing space is refused as update_changed.
    EXPECT_EQ(service->begin_install("0.2.0 ").error().code, AppUpdateErrorCode::update_changed);
    ASSERT_TRUE(service->begin_install("0.2.0"));
    EXPECT_TRUE(service->snapshot().is_installing);
    EXPECT_EQ(service->begin_install("0.2.0").error().code, AppUpdateErrorCode::update_in_progress);
    // While installing, a request answers none and starts no check.
    EXPECT_FALSE(request(CheckReason::manual));
    EXPECT_EQ(checks.calls(), 1);
    const auto failed = AppUpdateCommandError::of(AppUpdateErrorCode::install_failed);
    // Only a failed install changes the state: installing ends and the error is stored.
    service->finish_install(std::unexpected(failed));
    EXPECT_FALSE(service->snapshot().is_installing);
    EXPECT_EQ(service->snapshot().install_error, failed);
    // A check clears the install error.
    checks.answer(offered("0.2.0"));
    EXPECT_FALSE(request(CheckReason::manual)->install_error);
}

TEST_F(ServiceTest, APanickingCheckIsAFailedCheck) {
    make();
    // The inner lambda is a coroutine because of its co_return, so the exception is thrown when
    // the task runs, not when the operation is called.
    CheckOperation panics = [] { return [] () -> async::Task<CheckOutcome> {
        throw std::runtime_error("check blew up");
        co_return configured_status();
    }(); };
    auto out = runtime->block_on(service->request(CheckReason::manual, panics));
    ASSERT_TRUE(out && *out);
    // The thrown check counts as the first failure: check_failed, not checking, and the next check
    // 300,000 ms later.
    EXPECT_EQ((**out).check_error, CHECK_FAILED);
    EXPECT_FALSE((**out).is_checking);
    EXPECT_EQ(service->snapshot().next_check_at, clock.wall_ms() + 300'000);
}

TEST_F(ServiceTest, ThePagesGetEveryChangeAsAnExactSnapshotWithRisingRevisions) {
    make();
    // A client for the "main" window that receives the events the forwarder emits.
    shell::testing::IpcClient page(app.app(), "main");
    service->start(app.app(), checks.operation());
    runtime->run_until_idle();
    checks.hold();
    // Starting the held check publishes revision 1 with is_checking set, last_attempt_at at the
    // current time and next_check_at still at start + 8000.
    auto running = start_request(CheckReason::manual);
    page.pump();
    auto first = page.wait_event(APP_UPDATE_STATE_EVENT);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload,
              R"({"revision":1,"status":{"configured":true,"current_version":"0.1.42","available":false,"version":null,)"
              R"("notes":null,"pub_date":null},"is_checking":true,"is_installing":false,"has_checked":false,)"
              R"("check_error":null,"install_error":null,"last_checked_at":null,"last_attempt_at":)" +
                  std::to_string(clock.wall_ms()) + R"(,"next_check_at":)" + std::to_string(start_ms() + 8000) + "}");
    // Clearing the page's events makes the next wait see only the event from the finished check.
    page.clear_events();
    checks.release(offered("0.2.0"));
    runtime->run_until_idle();
    auto second = page.wait_event(APP_UPDATE_STATE_EVENT);
    ASSERT_TRUE(second);
    // The payload is the JSON of the current snapshot, and the check's end is revision 2.
    EXPECT_EQ(second->payload, json::write(service->snapshot()));
    EXPECT_EQ(service->snapshot().revision, 2u);
    EXPECT_NE(second->payload.find(R"("version":"0.2.0","notes":"notes","pub_date":"2025-03-07T14:05:09Z")"),
              std::string::npos);
}

TEST_F(ServiceTest, ShutdownEndsTheSchedulerTheForwarderAndARunningCheck) {
    make();
    service->start(app.app(), checks.operation());
    checks.hold();
    auto running = start_request(CheckReason::manual);
    EXPECT_EQ(checks.calls(), 1);
    const std::size_t before = runtime->live_tasks();
    EXPECT_GE(before, 4u);  // scheduler, forwarder, check, its operation (and the request)
    std::atomic<bool> stopped{false};
    // shutdown() waits for the service's tasks and must not run on the executor, so it runs on its
    // own thread while this thread keeps driving the runtime until it returns.
    std::thread stopper([&] {
        service->shutdown();
        stopped = true;
    });
    while (!stopped) runtime->run_until_idle();
    stopper.join();
    // Runs whatever the abort left to finish before the request is joined.
    runtime->run_until_idle();
    auto out = running.try_join();
    ASSERT_TRUE(out && *out);
    // The aborted check gave no result, so the waiting request answers none.
    EXPECT_FALSE(**out);
    // The scheduler, the forwarder, the check and the request have all ended.
    EXPECT_EQ(runtime->live_tasks(), 0u);
    // Nothing starts any more.
    EXPECT_FALSE(request(CheckReason::manual));
    EXPECT_EQ(checks.calls(), 1);
}

}  // namespace
}  // namespace vk::app_update
