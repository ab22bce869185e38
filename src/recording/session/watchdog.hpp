#pragma once
// The recording watchdog: every 5 s it looks at the recording state and the
// active speech session; a session draining past its own time-out, or
// listening for more than 240 s, is brought back to Idle ("state-timeout" to
// the pages, its senders, slots, record and tasks released, the runtime
// reset). The recovery checks everything again under the recording lifecycle
// lock and acts only while the observed session is still the current one.
//
// Draining is measured in wall-clock Unix seconds (its start is stored so);
// the Listening observation on the monotonic clock. Both clocks are the
// recording control's.

#include "base/async/task_fwd.hpp"
#include "base/time/clock.hpp"
#include "state/app_state.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::shell {
class App;
}

namespace vk::recording::watchdog {

inline constexpr time::Duration CHECK_INTERVAL = std::chrono::seconds(5);
inline constexpr time::Duration LISTENING_LIMIT = std::chrono::seconds(240);
inline constexpr std::string_view STATE_TIMEOUT_EVENT = "state-timeout";
inline constexpr std::string_view STARTED_LINE = "✅ 状态机看门狗已启动，每5秒检查一次超时";

enum class TimeoutKind : std::uint8_t { draining = 0, listening = 1 };

// {"code","message","session_id","state"} of "state-timeout".
[[nodiscard]] std::string state_timeout_payload(TimeoutKind kind, std::optional<std::uint64_t> session_id);

// Brings the observed session back to Idle when it still holds; true when it did.
[[nodiscard]] async::Task<bool> recover_to_idle_if_current(shell::App& app, state::AppState state,
                                                           std::optional<std::uint64_t> observed, TimeoutKind kind);

// The watchdog's loop; never ends.
[[nodiscard]] async::Task<void> run_state_watchdog(shell::App& app, state::AppState state);

// Starts the loop on the shared runtime and returns at once.
void spawn_state_watchdog(shell::App& app, state::AppState state);

}  // namespace vk::recording::watchdog
