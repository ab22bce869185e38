#pragma once
// One child of a probe run: started in a process group of its own, killed as
// a group and reaped within the run's deadline. A Process that still owns its
// group when it goes away (a run torn down mid-step) kills the group first;
// the child is then left to the background reaper, so no zombie remains.

#include "agent_probe_process/control.hpp"
#include "base/async/task_fwd.hpp"
#include "base/process/process.hpp"
#include "base/result.hpp"

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace vk::agent_probe_process {

inline constexpr std::string_view START_FAILED_PREFIX = "cannot start activation probe: ";
inline constexpr std::string_view NO_PROCESS_ID = "activation probe has no process id";
inline constexpr std::string_view REAP_FAILED_PREFIX = "cannot reap activation probe: ";
inline constexpr std::string_view TERMINATION_UNCONFIRMED =
    "activation probe termination was not confirmed before deadline";

class Process {
public:
    // Checks the limits, then starts `command` (its pipes as the caller set
    // them) with standard error on the null device, in a new group whose id
    // is its process id, and checks again (a failed second check kills the
    // group and returns the check's error).
    [[nodiscard]] static Result<Process, std::string> spawn(process::Command command, const Control& control);

    Process(Process&&) noexcept = default;
    Process& operator=(Process&&) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    [[nodiscard]] process::Child& child() { return *m_child; }
    // The group's id while this object owns it, else 0.
    [[nodiscard]] pid_t process_group() const { return m_group; }

    // Gives up the group, sends it SIGKILL, kills the child and waits for its
    // exit until the run's deadline itself (on the blocking pool). Errors:
    // "cannot reap activation probe: {}", "activation probe termination was
    // not confirmed before deadline".
    [[nodiscard]] async::Task<Result<void, std::string>> terminate(const Control& control);

private:
    explicit Process(std::shared_ptr<process::Child> child);
    void kill_group() noexcept;

    std::shared_ptr<process::Child> m_child;
    pid_t m_group = 0;
};

}  // namespace vk::agent_probe_process
