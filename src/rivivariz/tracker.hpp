#pragma once
// What the task monitor remembers of the cloud tasks, and the agent signals a
// new snapshot of them gives. Plain data and rules; the monitor keeps the one
// tracker of the process behind its mutex and sends the signals after it lets go.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::rivivariz {

inline constexpr std::string_view PROVIDER = "rivivariz";
inline constexpr std::size_t MAX_SNAPSHOT_TASKS = 100;
inline constexpr std::size_t MAX_TASK_ID_CHARS = 96;

enum class RiviVarizTaskState : std::uint8_t { working, pending, completed, failed, idle, other };

// The status word trimmed and in ASCII lower case: "working", "creating" and
// "planning" are Working, "pending", "completed", "failed", then "idle",
// "deleted" and "archived" are Idle; anything else is Other.
[[nodiscard]] RiviVarizTaskState task_state_of(std::string_view status);

// The id as signals carry it: trimmed of white space, its first 96 characters.
[[nodiscard]] std::string task_id_of(std::string_view id);

struct TrackedTask {
    std::uint64_t turn = 1;
    std::uint64_t occurrence = 0;
    RiviVarizTaskState state = RiviVarizTaskState::other;
    bool published = false;
    [[nodiscard]] bool operator==(const TrackedTask&) const = default;
};

struct RiviVarizAgentEvent {
    std::string source;         // "rivivariz:<id>"
    std::string occurrence_id;  // "rivivariz:<id>:<turn>:<occurrence>"
    std::string turn_id;        // "<id>:<turn>"
    std::string event;          // "user_prompt_submit", "pre_tool_use", "waiting_user", "completed", "failed", "idle"

    [[nodiscard]] static RiviVarizAgentEvent make(std::string_view task_id, std::uint64_t turn,
                                                  std::uint64_t occurrence, std::string_view event);
    [[nodiscard]] bool operator==(const RiviVarizAgentEvent&) const = default;
};

// One snapshot entry as the platform server sends it.
struct SnapshotTask {
    std::string task_id;
    std::string status;
};

// The first 100 entries, ids cut and blank ones skipped, the later of two equal ids winning.
[[nodiscard]] std::map<std::string, RiviVarizTaskState> snapshot_states(const std::vector<SnapshotTask>& tasks);

struct RiviVarizTaskTracker {
    std::map<std::string, TrackedTask> tasks;
    bool baseline_taken = false;

    // The first snapshot after a reset only records the baseline; later ones
    // give one event per change and "idle" for a working, pending or failed
    // published task that went away.
    [[nodiscard]] std::vector<RiviVarizAgentEvent> apply_snapshot(const std::map<std::string, RiviVarizTaskState>& snapshot);
    // "idle" for every published task that is working, pending or failed; then
    // forgets every task and the baseline.
    [[nodiscard]] std::vector<RiviVarizAgentEvent> reset();
};

}  // namespace vk::rivivariz
