#pragma once
// The task monitor: while someone is logged in, one task on the shared runtime
// polls the cloud tasks' snapshot and turns every change into an agent signal
// of provider "rivivariz", sent to the local agent listener like a hook's
// report, so cloud tasks light the keyboard as local agents do. Started once,
// by the full application's set-up; never stopped.

#include "agent_status/local_request.hpp"
#include "base/async/task_fwd.hpp"
#include "base/time/clock.hpp"
#include "rivivariz/api.hpp"
#include "rivivariz/tracker.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vk::shell {
class App;
}

namespace vk::rivivariz {

inline constexpr std::string_view REAUTHORIZATION_REQUIRED = "rivivariz_reauthorization_required";
inline constexpr time::Duration IDLE_PAUSE = std::chrono::seconds(3);
inline constexpr time::Duration CONNECTED_PAUSE = std::chrono::seconds(5);
inline constexpr time::Duration ERROR_PAUSE = std::chrono::seconds(10);

// Where the monitor's signals go and how it waits; tests replace them.
struct MonitorEnvironment {
    // agent_status::submit_provider_event to the agent port (a blocking call
    // of at most 450 ms).
    std::function<Result<void, std::string>(std::string_view provider, std::string_view source,
                                            std::string_view event, std::string_view occurrence_id,
                                            std::string_view turn_id)>
        submit;
    time::Clock* clock = &time::system_clock();
};
[[nodiscard]] MonitorEnvironment default_monitor_environment(
    std::uint16_t agent_port = agent_status::DEFAULT_AGENT_LISTENER_PORT);
// The environment every use of the monitor's functions takes; tests set theirs.
[[nodiscard]] MonitorEnvironment& monitor_environment();

// Sends each event in order; a failure is logged at debug level and the next one sent.
void publish_events(const std::vector<RiviVarizAgentEvent>& events);
// Provider "rivivariz" enabled, the snapshot applied to the tracker, its events sent.
void activate_rivivariz_runtime(const std::vector<RiviVarizTaskWire>& tasks);
// "idle" for what is lit, the tracker emptied, then the provider disabled and
// its observation reset.
void deactivate_rivivariz_runtime();

// One cycle's outcome, and the pause before the next.
enum class PollOutcome : std::uint8_t { logged_out, discarded, expired, failed, connected, not_connected };
[[nodiscard]] time::Duration pause_after(PollOutcome outcome);

// The monitor's loop (runs until aborted); `cycles` counts finished cycles for tests.
async::Task<void> run_rivivariz_monitor(shell::App& app, std::function<void(PollOutcome)> cycles = {});
// Starts the loop on the shared runtime, once per process, its signals going
// to the agent listener on `agent_port`; the provider is disabled first.
void spawn_rivivariz_monitor(shell::App& app, std::uint16_t agent_port);
// At exit: ends the loop at its next wait and waits until it has unwound.
void stop_rivivariz_monitor();
[[nodiscard]] bool rivivariz_monitor_started();

// The disconnect command's work: the DELETE, then the epoch raised and the
// tracking ended; a failed request changes nothing.
[[nodiscard]] async::Task<Result<RiviVarizIntegrationStatus, RiviVarizRequestError>> disconnect_integration(
    shell::App& app);

// Tests: the tracker as it is now, and a reset of the process-wide state.
namespace testing {
[[nodiscard]] RiviVarizTaskTracker tracker_copy();
void reset_monitor_state();
}  // namespace testing

}  // namespace vk::rivivariz
