/*
 * Keeps the app's update state: one UpdateSnapshot guarded by a mutex, republished with a higher
 * revision through a watch channel on every change and forwarded to the app as events. request
 * decides whether a check is due, starts at most one check at a time and lets later requests wait
 * on the same result. complete_check records the outcome and sets the next check time, backing off
 * after failures. A scheduler task sleeps according to wake_delay and asks for scheduled checks.
 * begin_install and the install endings set and clear is_installing, which keeps checks from
 * starting, and shutdown aborts every tracked task and refuses new ones.
 */
#include "app_update/service.hpp"

#include "base/async/oneshot.hpp"
#include "base/async/task.hpp"
#include "base/async/time.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/sync/mutex.hpp"
#include "shell/shell.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

namespace vk::app_update {

namespace {

// The result of the running check; the check task holds the sender and drops
// it at its end, which tells every waiter that nothing more comes.
using ResultSender = async::WatchSender<std::optional<UpdateSnapshot>>;
using ResultReceiver = async::WatchReceiver<std::optional<UpdateSnapshot>>;

struct ServiceState {
    UpdateSnapshot snapshot;
    // Counts failures since the last success; it picks the backoff step and enables online
    // retries.
    std::uint64_t consecutive_failures = 0;
    // Clock reading at the last request or completion; a later reading below it means the wall
    // clock went back.
    std::int64_t last_clock_ms = 0;
    // Receiver of the running check's result, copied by requests that join it.
    std::optional<ResultReceiver> in_flight;
    // True when a manual request started or joined the running check; a failure then clears the
    // offered update.
    bool manual_joined = false;
};

}  // namespace

struct AppUpdateService::Shared {
    Shared(UpdateSnapshot initial, async::Executor ex, time::Clock& c)
        : executor(std::move(ex)), clock(&c), channel(async::watch(initial).first) {}

    async::Executor executor;
    // Points at the constructor's clock reference, which must outlive the service and its tasks.
    time::Clock* clock;
    sync::Mutex<ServiceState> state;
    async::WatchSender<UpdateSnapshot> channel;

    // Every task the service started; pruned as they end.
    std::mutex tasks_mutex;
    std::vector<async::JoinHandle<void>> tasks;
    bool stopped = false;

    // Called with the state lock held.
    void publish(ServiceState& s) {
        // revision is bumped before the send, so each sent snapshot carries a new number.
        ++s.snapshot.revision;
        channel.send(s.snapshot);
    }

    // False once shut down (the task is not started then). The spawn happens
    // outside the lock: a task may start at once and track work of its own.
    bool track(async::Task<void> task) {
        {
            std::lock_guard lock(tasks_mutex);
            if (stopped) return false;
            // Finished handles are pruned on each new task so the list doesn't grow with every
            // check.
            std::erase_if(tasks, [](const async::JoinHandle<void>& h) { return h.is_finished(); });
        }
        auto handle = async::spawn(executor, std::move(task));
        std::lock_guard lock(tasks_mutex);
        // Shut down while it was starting: it is stopped at its next suspension.
        if (stopped) {
            // shutdown has already taken the list, so without this the handle would be left
            // running.
            handle.abort();
            return true;
        }
        tasks.push_back(std::move(handle));
        return true;
    }
};

namespace {

// Negative wall times are read as 0.
std::int64_t clock_ms(const time::Clock& clock) { return std::max<std::int64_t>(clock.wall_ms(), 0); }

std::uint64_t saturating_increment(std::uint64_t v) {
    // Stays at the maximum instead of wrapping to 0.
    return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

std::int64_t failure_delay_ms(std::uint64_t failures_before) {
    // Steps by the failure count before this one: 0 gives the first delay, 1 the second, and 2 or
    // more the third, so FAILURE_DELAYS_MS needs at least three entries.
    return FAILURE_DELAYS_MS[std::min<std::uint64_t>(failures_before, 2)];
}

// Returns the first result the check sends. If the sender is dropped first, changed yields false
// and the channel's current value is returned, which is nullopt if the check sent none.
async::Task<std::optional<UpdateSnapshot>> wait_for(ResultReceiver receiver) {
    while (true) {
        if (auto value = receiver.borrow_and_update()) co_return value;
        const bool changed = co_await receiver.changed();
        if (!changed) co_return receiver.borrow();
    }
}

async::Task<void> run_operation(CheckOperation check, async::OneshotSender<CheckOutcome> result) {
    CheckOutcome outcome = co_await check();
    (void)std::move(result).send(std::move(outcome));
}

// Runs the check as a task of its own (tracked like every task of the
// service); a fault or an abort of that task is a failed check.
async::Task<void> run_check(AppUpdateService service, std::shared_ptr<AppUpdateService::Shared> shared,
                            std::shared_ptr<ResultSender> sender, CheckOperation check) {
    // The oneshot tells a check that finished apart from one whose task ended without sending.
    auto [result_tx, result_rx] = async::oneshot<CheckOutcome>();
    const bool started = shared->track(run_operation(std::move(check), std::move(result_tx)));
    std::optional<CheckOutcome> outcome;
    if (started) {
        auto received = co_await result_rx.recv();
        if (received) outcome = std::move(*received);
    }
    // Covers a service shut down before the task started and a check task that was aborted or
    // faulted; both are recorded as check_failed.
    if (!outcome) {
        VK_LOG_ERROR("{}", "Update check task did not complete");
        outcome = CheckOutcome(std::unexpected(AppUpdateCommandError::of(AppUpdateErrorCode::check_failed)));
    }
    UpdateSnapshot after = service.complete_check(*outcome);
    sender->send(std::move(after));
    // Dropping the last sender closes the channel, so waiters still without a value stop waiting.
    sender.reset();
}

// Ends when the snapshot channel closes.
async::Task<void> forward_snapshots(async::WatchReceiver<UpdateSnapshot> receiver, shell::App* app) {
    while (true) {
        const bool changed = co_await receiver.changed();
        if (!changed) co_return;
        (void)app->emit(APP_UPDATE_STATE_EVENT, json::write(receiver.borrow()));
    }
}

// Ends when wake_delay has no next check time, as after a check finds the app unconfigured. The
// request made on each wake starts a check only if one is due.
async::Task<void> schedule_checks(AppUpdateService service, time::Clock* clock, CheckOperation check) {
    while (true) {
        const auto delay = service.wake_delay();
        if (!delay) co_return;
        co_await async::sleep_for(*clock, *delay);
        (void)co_await service.request(CheckReason::scheduled, check);
    }
}

}  // namespace

AppUpdateService::AppUpdateService(AppUpdateCheckResult initial, async::Executor executor, time::Clock& clock) {
    const std::int64_t now = clock_ms(clock);
    UpdateSnapshot snapshot;
    snapshot.status = std::move(initial);
    // An unconfigured app gets no next_check_at, so a scheduler started later exits at once.
    if (snapshot.status.configured) snapshot.next_check_at = now + FIRST_CHECK_DELAY_MS;
    m_shared = std::make_shared<Shared>(snapshot, std::move(executor), clock);
    auto s = m_shared->state.lock_ignoring_poison();
    // The state and the channel start from the same snapshot at revision 0.
    s->snapshot = snapshot;
    s->last_clock_ms = now;
}

std::int64_t AppUpdateService::now_ms() const { return clock_ms(*m_shared->clock); }

async::Task<std::optional<UpdateSnapshot>> AppUpdateService::request(CheckReason reason, CheckOperation check) const {
    std::optional<ResultReceiver> waiter;
    {
        auto s = m_shared->state.lock_ignoring_poison();
        // No check starts while installing; the empty answer lets callers report
        // update_in_progress.
        if (s->snapshot.is_installing) co_return std::nullopt;
        if (!s->snapshot.status.configured) co_return s->snapshot;
        const std::int64_t now = now_ms();
        // When the clock has gone back, the next check is made due now rather than waiting out a
        // schedule set at the later time.
        if (now < s->last_clock_ms) s->snapshot.next_check_at = now;
        s->last_clock_ms = now;
        if (s->snapshot.is_checking && s->in_flight) {
            // A joining manual request marks the check, so a failure clears the offered update.
            if (reason == CheckReason::manual) s->manual_joined = true;
            waiter.emplace(*s->in_flight);
        } else {
            const auto& snap = s->snapshot;
            const bool due = snap.next_check_at && now >= *snap.next_check_at;
            const bool online_retry = reason == CheckReason::online && s->consecutive_failures > 0 &&
                                      snap.last_attempt_at &&
                                      std::max<std::int64_t>(now - *snap.last_attempt_at, 0) >= ONLINE_RETRY_AFTER_MS;
            // Example: a scheduled request at 5000 with next_check_at 8000 returns the current
            // snapshot without checking. An online request after one failure whose last attempt
            // was at 1000 starts a check once now reaches 1000 plus ONLINE_RETRY_AFTER_MS.
            if (reason != CheckReason::manual && !due && !online_retry) co_return s->snapshot;

            auto [sender, receiver] = async::watch<std::optional<UpdateSnapshot>>(std::nullopt);
            auto shared_sender = std::make_shared<ResultSender>(std::move(sender));
            s->snapshot.is_checking = true;
            s->snapshot.check_error.reset();
            s->snapshot.install_error.reset();
            s->snapshot.last_attempt_at = now;
            s->manual_joined = reason == CheckReason::manual;
            s->in_flight.emplace(receiver);
            waiter.emplace(std::move(receiver));
            m_shared->publish(*s);
            // The state lock is released before track, because the check task ends in
            // complete_check, which locks it again.
            s.unlock();
            // The check is not the requester's: it goes on if the requester stops waiting.
            if (!m_shared->track(run_check(*this, m_shared, shared_sender, std::move(check)))) {
                // Shut down meanwhile: the check never runs and its waiters get nothing.
                auto again = m_shared->state.lock_ignoring_poison();
                again->snapshot.is_checking = false;
                again->in_flight.reset();
                co_return std::nullopt;
            }
        }
    }
    // Waiting happens with the lock released, so other requests and complete_check can run
    // meanwhile.
    co_return co_await wait_for(std::move(*waiter));
}

// Called by run_check with the check's outcome; returns the snapshot it published.
UpdateSnapshot AppUpdateService::complete_check(const CheckOutcome& result) const {
    const std::int64_t now = now_ms();
    auto s = m_shared->state.lock_ignoring_poison();
    s->snapshot.is_checking = false;
    s->in_flight.reset();
    s->snapshot.has_checked = true;
    s->last_clock_ms = now;
    if (result) {
        s->snapshot.status = *result;
        if (result->configured) {
            s->snapshot.last_checked_at = now;
            s->snapshot.next_check_at = now + CHECK_INTERVAL_MS;
        } else {
            // Clearing next_check_at makes wake_delay return nothing, which ends the scheduler.
            s->snapshot.last_checked_at.reset();
            s->snapshot.next_check_at.reset();
        }
        s->snapshot.check_error.reset();
        s->consecutive_failures = 0;
    } else {
        if (s->manual_joined) {
            s->snapshot.status.available = false;
            s->snapshot.status.version.reset();
            s->snapshot.status.notes.reset();
            s->snapshot.status.pub_date.reset();
        }
        s->snapshot.check_error = result.error();
        // Example: the first failure after a success waits FAILURE_DELAYS_MS[0], the second waits
        // [1], and every later one waits [2].
        const std::int64_t delay = failure_delay_ms(s->consecutive_failures);
        s->consecutive_failures = saturating_increment(s->consecutive_failures);
        s->snapshot.next_check_at = now + delay;
    }
    m_shared->publish(*s);
    return s->snapshot;
}

std::optional<std::chrono::milliseconds> AppUpdateService::wake_delay() const {
    auto s = m_shared->state.lock_ignoring_poison();
    if (!s->snapshot.next_check_at) return std::nullopt;
    const std::int64_t now = now_ms();
    std::int64_t delay = 0;
    if (s->snapshot.is_checking || s->snapshot.is_installing) {
        // A running check or install is polled only at the longest delay, since completing it sets
        // a new time.
        delay = MAX_WAKE_DELAY_MS;
    } else if (now < s->last_clock_ms || now >= *s->snapshot.next_check_at) {
        // One millisecond makes the scheduler call request at once, and request handles the due or
        // clock-back case.
        delay = 1;
    } else {
        // Example: next check at 10000 and now 4000 gives 6000 if MAX_WAKE_DELAY_MS is larger; the
        // cap makes long waits re-read the clock.
        delay = std::min(*s->snapshot.next_check_at - now, MAX_WAKE_DELAY_MS);
    }
    return std::chrono::milliseconds(delay);
}

Result<void, AppUpdateCommandError> AppUpdateService::begin_install(std::string_view expected_version) const {
    auto s = m_shared->state.lock_ignoring_poison();
    auto& snap = s->snapshot;
    // Checks run in order: busy, then nothing to install, then version mismatch. Example: offered
    // 1.2 with 1.3 expected gives update_changed.
    if (snap.is_checking || snap.is_installing)
        return std::unexpected(AppUpdateCommandError::of(AppUpdateErrorCode::update_in_progress));
    if (!snap.status.configured || !snap.status.available)
        return std::unexpected(AppUpdateCommandError::of(AppUpdateErrorCode::update_unavailable));
    if (!snap.status.version || *snap.status.version != expected_version)
        return std::unexpected(AppUpdateCommandError::of(AppUpdateErrorCode::update_changed));
    snap.is_installing = true;
    snap.check_error.reset();
    snap.install_error.reset();
    m_shared->publish(*s);
    return {};
}

void AppUpdateService::finish_install(const Result<void, AppUpdateCommandError>& outcome) const {
    // Success changes nothing; the flag stays set while the app restarts.
    if (outcome) return;
    auto s = m_shared->state.lock_ignoring_poison();
    s->snapshot.is_installing = false;
    s->snapshot.install_error = outcome.error();
    m_shared->publish(*s);
}

void AppUpdateService::end_install_unconfigured() const {
    auto s = m_shared->state.lock_ignoring_poison();
    s->snapshot.is_installing = false;
    m_shared->publish(*s);
}

// Reads the last published snapshot from the channel without taking the state lock.
UpdateSnapshot AppUpdateService::snapshot() const { return m_shared->channel.borrow(); }

async::WatchReceiver<UpdateSnapshot> AppUpdateService::subscribe() const { return m_shared->channel.subscribe(); }

// Both tasks are tracked, so shutdown aborts them.
void AppUpdateService::start(shell::App& app, CheckOperation scheduled_check) const {
    (void)m_shared->track(forward_snapshots(subscribe(), &app));
    (void)m_shared->track(schedule_checks(*this, m_shared->clock, std::move(scheduled_check)));
}

void AppUpdateService::shutdown() const {
    std::vector<async::JoinHandle<void>> tasks;
    {
        std::lock_guard lock(m_shared->tasks_mutex);
        // stopped is set under the same mutex that track uses, so any task started after this is
        // refused or aborted by track.
        m_shared->stopped = true;
        tasks = std::move(m_shared->tasks);
    }
    // Every task is told to abort before any is waited on.
    for (auto& t : tasks) t.abort();
    for (auto& t : tasks) (void)t.wait();
}

UpdateSnapshot get_app_update_snapshot(const AppUpdateService& service) { return service.snapshot(); }

}  // namespace vk::app_update
