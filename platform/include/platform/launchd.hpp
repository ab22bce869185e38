#pragma once
// The per-user service manager: the user's numeric id (the "gui/<uid>" domain
// of its login items) and launchctl runs. Each run has a time limit; a run
// that outlasts it is killed and reaped and reported as timed out.

#include "base/result.hpp"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vk::platform {

inline constexpr std::chrono::nanoseconds USER_ID_TIMEOUT = std::chrono::seconds(2);
inline constexpr std::chrono::nanoseconds LAUNCHCTL_TIMEOUT = std::chrono::seconds(5);

// Where launchctl's standard streams go: this process's own, or the null device.
enum class LaunchctlStreams { inherit, null };

// A run that did not end by itself.
struct ToolRunError {
    enum class Kind { not_started, timed_out };
    Kind kind = Kind::not_started;
    // not_started: the system's message; timed_out: "timed out after 5s".
    std::string text;
};

struct ToolExit {
    std::optional<int> code;    // absent when a signal ended it
    std::optional<int> signal;
    std::string stdout_text;    // user_id only

    [[nodiscard]] bool success() const { return code && *code == 0; }
};

// "exit status: N" or "signal: N".
[[nodiscard]] std::string exit_status_text(const ToolExit& exit);
// "timed out after 2s"
[[nodiscard]] std::string timed_out_text(std::chrono::nanoseconds timeout);

class Launchd {
public:
    virtual ~Launchd() = default;
    // `id -u`, its standard output captured.
    virtual Result<ToolExit, ToolRunError> user_id(std::chrono::nanoseconds timeout) = 0;
    // `launchctl <args...>`.
    virtual Result<ToolExit, ToolRunError> launchctl(std::span<const std::string> args, LaunchctlStreams streams,
                                                     std::chrono::nanoseconds timeout) = 0;
};

// The service manager of this process: the back end installed, else the
// simulated one (platform/sim/launchd_sim.hpp).
[[nodiscard]] Launchd& launchd();
// Installs a back end for the whole process (nullptr: the simulated one). Not owned.
void install_launchd(Launchd* back_end);

}  // namespace vk::platform
