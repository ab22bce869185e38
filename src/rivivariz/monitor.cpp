/*
 * Runs a background poll loop that mirrors the partner's task states into the local agent-status
 * listener. Each cycle derives the local session key and fetches the runtime endpoint. A connected
 * reply feeds up to `MAX_SNAPSHOT_TASKS` tasks into a shared tracker, whose events go through the
 * environment's submit function. A logout, session change, expired authorization, disconnection or
 * raised `RUNTIME_EPOCH` instead resets the tracker and disables the provider. Tracker updates
 * happen under a process-wide mutex; event sending runs on the blocking pool.
 */
#include "rivivariz/monitor.hpp"

#include "agent_status/hook_client.hpp"
#include "agent_status/runtime_status.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "base/sync/mutex.hpp"

#include <atomic>
#include <utility>

namespace vk::rivivariz {
namespace {

constexpr std::string_view LOG_TARGET = "rivivariz";

// Function-local statics are built on first use.
sync::Mutex<RiviVarizTaskTracker>& task_tracker() {
    static sync::Mutex<RiviVarizTaskTracker> TASK_TRACKER;
    return TASK_TRACKER;
}

// Set by spawn and cleared by stop, so at most one loop runs at a time.
std::atomic<bool> MONITOR_STARTED{false};

// Holds the loop's handle so stop can abort it.
sync::Mutex<std::optional<async::JoinHandle<void>>>& monitor_task() {
    static sync::Mutex<std::optional<async::JoinHandle<void>>> TASK;
    return TASK;
}

// The tracker under its lock; a holder that failed leaves data the rules still
// read correctly, so it is used as it stands.
sync::Mutex<RiviVarizTaskTracker>::Guard lock_tracker() { return task_tracker().lock_ignoring_poison(); }

// Either the server's reauthorization code or an HTTP 401 counts as expired.
bool is_expired(const RiviVarizRequestError& e) { return e.code == REAUTHORIZATION_REQUIRED || e.status == 401; }

}  // namespace

// The submit function captures the agent port by value, and the clock is the system clock.
MonitorEnvironment default_monitor_environment(std::uint16_t agent_port) {
    return {.submit =
                [agent_port](std::string_view provider, std::string_view source, std::string_view event,
                             std::string_view occurrence_id, std::string_view turn_id) {
                    return agent_status::submit_provider_event(agent_port, provider, source, event, occurrence_id,
                                                               turn_id);
                },
            .clock = &time::system_clock()};
}

// The process-wide environment every send and sleep reads. Spawn replaces its submit; test reset
// restores the default.
MonitorEnvironment& monitor_environment() {
    static MonitorEnvironment env = default_monitor_environment();
    return env;
}

// A failed send is logged at debug level and does not stop the remaining events.
void publish_events(const std::vector<RiviVarizAgentEvent>& events) {
    const MonitorEnvironment& env = monitor_environment();
    for (const RiviVarizAgentEvent& e : events) {
        auto sent = env.submit(PROVIDER, e.source, e.event, e.occurrence_id, e.turn_id);
        if (!sent) VK_LOG_TARGET(log::Level::debug, LOG_TARGET, "RiviVariz Agent 状态未送达本地监听: {}", sent.error());
    }
}

// The provider is enabled before the snapshot is applied, so the events that follow come from an
// enabled provider.
void activate_rivivariz_runtime(const std::vector<RiviVarizTaskWire>& tasks) {
    agent_status::set_agent_provider_runtime_enabled(PROVIDER, true);
    std::vector<SnapshotTask> entries;
    // Tasks beyond `MAX_SNAPSHOT_TASKS` are dropped; the reserve uses the same cap.
    entries.reserve(std::min(tasks.size(), MAX_SNAPSHOT_TASKS));
    for (std::size_t i = 0; i < tasks.size() && i < MAX_SNAPSHOT_TASKS; ++i) {
        entries.push_back({tasks[i].task_id, tasks[i].status});
    }
    std::vector<RiviVarizAgentEvent> events;
    {
        // The lock covers only the tracker update. Sending happens after it is released, so
        // waiting on the listener never holds the tracker.
        auto tracker = lock_tracker();
        events = tracker->apply_snapshot(snapshot_states(entries));
    }
    publish_events(events);
}

// Events from the reset are sent before the provider is disabled and its observation cleared.
void deactivate_rivivariz_runtime() {
    std::vector<RiviVarizAgentEvent> events;
    {
        auto tracker = lock_tracker();
        events = tracker->reset();
    }
    publish_events(events);
    agent_status::set_agent_provider_runtime_enabled(PROVIDER, false);
    agent_status::reset_agent_provider_observation(PROVIDER);
}

// Failures use `ERROR_PAUSE`, connected replies `CONNECTED_PAUSE`, and every other outcome
// `IDLE_PAUSE`. The final return covers values outside the enumerators.
time::Duration pause_after(PollOutcome outcome) {
    switch (outcome) {
        case PollOutcome::failed: return ERROR_PAUSE;
        case PollOutcome::connected: return CONNECTED_PAUSE;
        case PollOutcome::logged_out:
        case PollOutcome::discarded:
        case PollOutcome::expired:
        case PollOutcome::not_connected: return IDLE_PAUSE;
    }
    return IDLE_PAUSE;
}

async::Task<void> run_rivivariz_monitor(shell::App& app, std::function<void(PollOutcome)> cycles) {
    async::BlockingPool& pool = async::shared_runtime().blocking();
    // The session seen in the previous cycle. A change from a session to none deactivates once,
    // and later logged-out cycles do nothing.
    std::optional<std::string> last_key;
    for (;;) {
        PollOutcome outcome = PollOutcome::failed;
        const std::optional<std::string> key = local_auth_session_key(app);
        if (!key) {
            if (last_key) {
                auto job = pool.spawn([] { deactivate_rivivariz_runtime(); });
                auto done = co_await job.join();
                (void)done;
            }
            last_key.reset();
            outcome = PollOutcome::logged_out;
        } else {
            // On the first cycle, or when the session changed, deactivates first so no state from
            // another session carries over.
            if (!last_key || *last_key != *key) {
                auto job = pool.spawn([] { deactivate_rivivariz_runtime(); });
                auto done = co_await job.join();
                (void)done;
                last_key = key;
            }
            // The epoch and session key are read before and after the request. If either changed
            // meanwhile, the reply is dropped and the runtime deactivated. Example: a disconnect
            // during the poll moves the epoch from 0 to 1, so a connected reply is not applied.
            const std::uint64_t epoch = RUNTIME_EPOCH.load(std::memory_order_acquire);
            auto reply = co_await authenticated_request<RiviVarizRuntimeWire>(app, http::Method::get,
                                                                              std::string(RUNTIME_PATH));
            const std::optional<std::string> key_now = local_auth_session_key(app);
            std::function<void()> work;
            if (RUNTIME_EPOCH.load(std::memory_order_acquire) != epoch || key_now != key) {
                work = [] { deactivate_rivivariz_runtime(); };
                // Adopting the current key means the next cycle will not deactivate a second time
                // for the same change.
                last_key = key_now;
                outcome = PollOutcome::discarded;
            } else if (!reply && is_expired(reply.error())) {
                work = [] { deactivate_rivivariz_runtime(); };
                outcome = PollOutcome::expired;
            } else if (!reply) {
                VK_LOG_TARGET(log::Level::debug, LOG_TARGET, "RiviVariz 状态轮询暂不可用: code={}, detail={}",
                              reply.error().code, reply.error().message);
                outcome = PollOutcome::failed;
            } else if (reply->connected) {
                // The tasks move into the job, so the reply is not copied.
                work = [tasks = std::move(reply->tasks)] { activate_rivivariz_runtime(tasks); };
                outcome = PollOutcome::connected;
            } else {
                work = [] { deactivate_rivivariz_runtime(); };
                outcome = PollOutcome::not_connected;
            }
            // Sending waits for the listener's answers: never on a runtime thread.
            if (work) {
                auto job = pool.spawn(std::move(work));
                auto done = co_await job.join();
                (void)done;
            }
        }
        // Lets a caller observe each cycle's outcome before the pause.
        if (cycles) cycles(outcome);
        // Sleeping uses the environment's clock, so a replaced clock drives the pauses.
        co_await async::sleep_for(*monitor_environment().clock, pause_after(outcome));
    }
}

void spawn_rivivariz_monitor(shell::App& app, std::uint16_t agent_port) {
    // Only the first caller proceeds until stop clears the flag.
    if (MONITOR_STARTED.exchange(true)) return;
    // Before the loop or the deactivation below sends anything.
    monitor_environment().submit = default_monitor_environment(agent_port).submit;
    // Clears any state left from earlier runs before the loop starts.
    deactivate_rivivariz_runtime();
    *monitor_task().lock_ignoring_poison() = async::shared_runtime().spawn(run_rivivariz_monitor(app));
}

void stop_rivivariz_monitor() {
    // The handle is taken out under the lock, and the abort and wait happen after the lock is
    // released.
    std::optional<async::JoinHandle<void>> task = std::exchange(*monitor_task().lock_ignoring_poison(), std::nullopt);
    if (task) {
        task->abort();
        (void)task->wait();
    }
    MONITOR_STARTED.store(false);
}

bool rivivariz_monitor_started() { return MONITOR_STARTED.load(); }

// The epoch is raised only after the server confirms the disconnect, then the runtime is
// deactivated on the blocking pool. The returned status comes from the delete reply.
async::Task<Result<RiviVarizIntegrationStatus, RiviVarizRequestError>> disconnect_integration(shell::App& app) {
    auto reply = co_await authenticated_request<RiviVarizStatusWire>(app, http::Method::del, std::string(DISCONNECT_PATH));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // Pairs with the loop's acquire loads, so a poll started before this point sees a different
    // epoch when it returns.
    RUNTIME_EPOCH.fetch_add(1, std::memory_order_seq_cst);
    auto job = async::shared_runtime().blocking().spawn([] { deactivate_rivivariz_runtime(); });
    auto done = co_await job.join();
    (void)done;
    co_return RiviVarizIntegrationStatus::from(*reply);
}

namespace testing {

// A copy taken under the lock.
RiviVarizTaskTracker tracker_copy() { return *lock_tracker(); }

// Restores the tracker and clears its poison, stops any loop, zeroes the epoch and restores the
// default environment.
void reset_monitor_state() {
    *lock_tracker() = RiviVarizTaskTracker{};
    task_tracker().clear_poison();
    stop_rivivariz_monitor();
    RUNTIME_EPOCH.store(0);
    monitor_environment() = default_monitor_environment();
}

}  // namespace testing
}  // namespace vk::rivivariz
