/*
 * Runs the id and launchctl programs as child processes with a deadline and turns process::run's
 * outcome into a ToolExit or a ToolRunError. user_id keeps at most 4096 bytes of stdout and
 * discards stderr. launchctl either shares this process's streams or sends all three to null. Both
 * build a process::Command and hand it to run_tool with the clock given at construction.
 */
#include "platform/tools/launchd_tools.hpp"

#include "base/process/process.hpp"

#include <vector>

namespace vk::platform {

namespace {

// The id's answer is one number; more than this is not an answer.
constexpr std::size_t USER_ID_OUTPUT_CAP = 4096;

Result<ToolExit, ToolRunError> run_tool(const process::Command& command, time::Clock& clock, time::Duration timeout,
                                        process::Caps caps) {
    // The deadline is now plus timeout on that clock; a child that ends by signal still yields a
    // ToolExit rather than an error.
    auto run = process::run(command, clock, clock.now() + timeout, caps);
    if (run) return ToolExit{run->status.code, run->status.signal, std::move(run->stdout_bytes)};
    if (run.error().kind == process::RunError::Kind::spawn) {
        return fail(ToolRunError{ToolRunError::Kind::not_started, run.error().text});
    }
    // Spawn failures and collect errors other than a time-out are reported as not_started; any
    // other error becomes timed_out, with the limit in its text.
    if (run.error().collect && run.error().collect->kind != process::CollectError::Kind::timed_out) {
        return fail(ToolRunError{ToolRunError::Kind::not_started, run.error().text});
    }
    return fail(ToolRunError{ToolRunError::Kind::timed_out, timed_out_text(timeout)});
}

}  // namespace

Result<ToolExit, ToolRunError> LaunchdTools::user_id(time::Duration timeout) {
    process::Command command;
    command.program = m_id;
    command.args = {"-u"};
    command.stderr_to = process::OutputTo::null();
    return run_tool(command, m_clock, timeout, {.stdout_bytes = USER_ID_OUTPUT_CAP, .stderr_bytes = 0});
}

Result<ToolExit, ToolRunError> LaunchdTools::launchctl(std::span<const std::string> args, LaunchctlStreams streams,
                                                       time::Duration timeout) {
    process::Command command;
    command.program = m_launchctl;
    command.args.assign(args.begin(), args.end());
    if (streams == LaunchctlStreams::inherit) {
        command.stdin_mode = process::StdinMode::inherit;
        command.stdout_to = process::OutputTo::inherit();
        command.stderr_to = process::OutputTo::inherit();
    } else {
        command.stdin_mode = process::StdinMode::null;
        command.stdout_to = process::OutputTo::null();
        command.stderr_to = process::OutputTo::null();
    }
    return run_tool(command, m_clock, timeout, {});
}

}  // namespace vk::platform
