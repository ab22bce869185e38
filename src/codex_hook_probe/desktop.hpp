#pragma once
// Opening the Codex desktop application, so that the user can review the
// managed hooks there.

#include "base/async/task_fwd.hpp"
#include "base/process/process.hpp"
#include "base/result.hpp"

#include <filesystem>
#include <string>

namespace vk::codex_hook_probe {

// Runs the system's "open" with the bundle as its only argument (standard
// streams inherited, no process group of its own) and waits for its exit
// status; the error is the start failure's text. When the task is abandoned
// before "open" has ended, the child is left running and goes to the
// background reaper, without a signal.
[[nodiscard]] async::Task<Result<process::ExitStatus, std::string>> open_codex_desktop(std::filesystem::path bundle);

// "exit status: 1" for an exit, "signal: 9" for a process a signal ended.
[[nodiscard]] std::string describe_exit_status(const process::ExitStatus& status);

}  // namespace vk::codex_hook_probe
