#pragma once
// AppUpdateService: the one owner of the update state. It decides when checks
// run (8 s after start, then every six hours; 5, 15 and then every 60 minutes
// after failures), lets one check run at a time while every other requester
// waits for that same result, admits installs and records their failure, and
// publishes every change as an UpdateSnapshot that the forwarder sends to the
// pages as "app-update-state".
//
// The handle is cheap to copy; copies share the state. The scheduler, the
// forwarder and every check run as tasks on the service's executor; the
// service keeps their handles, and shutdown() aborts them and waits until
// they are gone, so none outlives the application it was started for.

#include "app_update/records.hpp"
#include "base/async/task_fwd.hpp"
#include "base/async/watch.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace vk::shell {
class App;
}

namespace vk::app_update {

inline constexpr std::int64_t FIRST_CHECK_DELAY_MS = 8'000;
inline constexpr std::int64_t CHECK_INTERVAL_MS = 21'600'000;
inline constexpr std::int64_t ONLINE_RETRY_AFTER_MS = 300'000;
inline constexpr std::int64_t MAX_WAKE_DELAY_MS = 300'000;
// After the first, second and every further failure in a row.
inline constexpr std::int64_t FAILURE_DELAYS_MS[] = {300'000, 900'000, 3'600'000};

using CheckOutcome = Result<AppUpdateCheckResult, AppUpdateCommandError>;
// One check; run as a task of its own.
using CheckOperation = std::function<async::Task<CheckOutcome>()>;

class AppUpdateService {
public:
    // `executor` runs the scheduler, the forwarder and the checks; `clock`
    // gives the wall time of the state and the scheduler's sleeps.
    AppUpdateService(AppUpdateCheckResult initial, async::Executor executor, time::Clock& clock);

    // Milliseconds since the Unix epoch; 0 before the epoch.
    [[nodiscard]] std::int64_t now_ms() const;

    // None while an install runs, or when the check it waited for ended
    // without a result; otherwise the snapshot after the check this request
    // started or joined, or the current snapshot when no check was due.
    [[nodiscard]] async::Task<std::optional<UpdateSnapshot>> request(CheckReason reason, CheckOperation check) const;

    // Admits an install of exactly `expected_version`.
    [[nodiscard]] Result<void, AppUpdateCommandError> begin_install(std::string_view expected_version) const;
    // Only an error changes the state (a success restarts the process).
    void finish_install(const Result<void, AppUpdateCommandError>& outcome) const;
    // An admitted install that found updates off: installing ends, no error.
    void end_install_unconfigured() const;

    // How long the scheduler sleeps next; none while updates are not configured.
    [[nodiscard]] std::optional<std::chrono::milliseconds> wake_delay() const;
    // Ends the running check with its result and publishes.
    UpdateSnapshot complete_check(const CheckOutcome& result) const;

    // The latest published snapshot.
    [[nodiscard]] UpdateSnapshot snapshot() const;
    // A receiver that has seen the current snapshot.
    [[nodiscard]] async::WatchReceiver<UpdateSnapshot> subscribe() const;

    // Spawns the snapshot forwarder (emitting to `app`'s windows) and the
    // check scheduler (checking with `scheduled_check`); returns at once.
    void start(shell::App& app, CheckOperation scheduled_check) const;
    // Refuses further work, aborts the scheduler, the forwarder and every
    // check, and waits until they have ended. Not from a task of the executor.
    void shutdown() const;

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

// The registered service's snapshot as the command answers it.
[[nodiscard]] UpdateSnapshot get_app_update_snapshot(const AppUpdateService& service);

}  // namespace vk::app_update
