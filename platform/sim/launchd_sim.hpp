#pragma once
// The simulated service manager. Its table of loaded jobs and the log of every
// call live in memory, or, when the world names a jobs file, in that JSON file
// (read and rewritten under an flock), so that child processes of a test (a
// hook client asking for a kickstart) share them:
//
//   {"jobs": {"<label>": {"plist": "<path>", "program": ["<exe>", ...], "pid": N}},
//    "calls": [{"tool": "id" | "launchctl", "args": [...], "status": "<how it ended>"}]}
//
// "status" is "exit status: N", "not started" or "timed out". launchctl knows
//   bootstrap <domain> <plist>   loads the property list's Label (5 when it is
//                                loaded already, the file unreadable or the
//                                domain not this user's)
//   bootout <domain> <plist>     unloads it (3 when not loaded)
//   kickstart <domain>/<label>   113 when not loaded
// anything else exits 64. With run_jobs, a bootstrap of a RunAtLoad job or a
// kickstart of a job that is not running starts its ProgramArguments as a
// daemon (its own session, null streams, this process's environment; the
// process that ran the call does not wait for it: tests that use this are
// child subreapers); bootout stops it (SIGTERM, SIGKILL after 2 s).
//
// World key "launchd" (configures launchd_sim()): {"jobs": "<absolute path>", "uid": "501", "run_jobs": bool,
//   "fail": {"<id | bootstrap | bootout | kickstart>": "hang" | "not_started" | "exit:<n>"}}
// A hanging call waits out its time limit and reports it as timed out.

#include "base/json/value.hpp"
#include "base/time/clock.hpp"
#include "platform/launchd.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vk::platform::sim {

inline constexpr int LAUNCHCTL_IO_ERROR = 5;
inline constexpr int LAUNCHCTL_NO_SUCH_PROCESS = 3;
inline constexpr int LAUNCHCTL_NOT_LOADED = 113;
inline constexpr int LAUNCHCTL_USAGE = 64;

class LaunchdSim final : public Launchd {
public:
    struct Config {
        std::optional<std::filesystem::path> jobs_file = std::nullopt;
        // The id's output; none: this process's user id.
        std::optional<std::string> uid = std::nullopt;
        bool run_jobs = false;
        // Per call name: "hang", "not_started" or "exit:<n>".
        std::map<std::string, std::string, std::less<>> fail = {};
    };

    explicit LaunchdSim(time::Clock& clock = time::system_clock()) : m_clock(&clock) {}

    Result<ToolExit, ToolRunError> user_id(time::Duration timeout) override;
    Result<ToolExit, ToolRunError> launchctl(std::span<const std::string> args, LaunchctlStreams streams,
                                             time::Duration timeout) override;

    void configure(Config config);
    // Back to no configuration, an empty table and log, and the system clock.
    void reset();
    // Paces the hanging calls and the daemons' stop.
    void set_clock(time::Clock& clock);
    // The table and the call log (see above).
    [[nodiscard]] json::Value state();
    [[nodiscard]] std::string uid();

    // Reads the world key's value into a configuration.
    [[nodiscard]] static Result<Config, std::string> parse_config(const json::Value& value);

private:
    // Runs `body` on the state under the lock, records the call.
    template <class Body>
    Result<ToolExit, ToolRunError> call(std::string_view tool, std::string_view name,
                                        std::span<const std::string> args, time::Duration timeout, Body body);
    int bootstrap(json::Object& jobs, std::span<const std::string> args);
    int bootout(json::Object& jobs, std::span<const std::string> args);
    int kickstart(json::Object& jobs, std::span<const std::string> args);

    time::Clock& clock();

    time::Clock* m_clock;
    std::mutex m_mutex;
    Config m_config;
    json::Value m_memory_state;
};

// The process's simulated service manager, the one launchd() answers unless
// another back end is installed; the world key "launchd" configures it.
[[nodiscard]] LaunchdSim& launchd_sim();

// Whether a daemon started by the simulation still runs (a zombie does not).
[[nodiscard]] bool process_is_running(int pid);

}  // namespace vk::platform::sim
