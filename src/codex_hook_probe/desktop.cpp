/*
 * Starts the platform's open tool on a bundle and waits for it on the shared runtime's blocking
 * pool. The wait runs in short timed slices so that it can stop once the coroutine awaiting it is
 * destroyed. The child and an atomic flag are shared between the coroutine frame and the blocking
 * job. An Abandonment guard in the frame raises the flag when the frame goes, and the job then
 * hands the child to the reaper instead of waiting on.
 */
#include "codex_hook_probe/desktop.hpp"

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "platform/platform.hpp"
#include "platform/system_tools.hpp"

#include <atomic>
#include <chrono>
#include <memory>

namespace vk::codex_hook_probe {

namespace {

// How long one look for the exit waits before it checks for abandonment.
constexpr time::Duration EXIT_POLL = std::chrono::milliseconds(10);

// Set when the awaiting task goes away.
class Abandonment {
public:
    // Shares ownership of the flag, so the blocking job can still read it after the coroutine
    // frame that owned this guard is gone.
    explicit Abandonment(std::shared_ptr<std::atomic<bool>> flag) : m_flag(std::move(flag)) {}
    ~Abandonment() { m_flag->store(true); }
    Abandonment(const Abandonment&) = delete;
    Abandonment& operator=(const Abandonment&) = delete;

private:
    std::shared_ptr<std::atomic<bool>> m_flag;
};

}  // namespace

async::Task<Result<process::ExitStatus, std::string>> open_codex_desktop(std::filesystem::path bundle) {
    process::Command command;
    command.program = platform::system_tools().path(platform::Tool::open);
    command.args = {bundle.string()};
    command.stdin_mode = process::StdinMode::inherit;
    command.stdout_to = process::OutputTo::inherit();
    command.stderr_to = process::OutputTo::inherit();
    Result<process::Child> started = process::Child::spawn(command);
    if (!started) co_return std::unexpected(std::move(started.error().text));

    // Held by shared pointer because the blocking job captures it and may outlive the coroutine
    // frame.
    auto child = std::make_shared<process::Child>(std::move(*started));
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    // Lives in the coroutine frame, so its destructor runs whenever the frame is destroyed,
    // whether at completion or while suspended on the join.
    Abandonment on_exit(abandoned);
    // Slices of real time: the job notices the abandonment between two looks.
    auto wait = async::shared_runtime().blocking().spawn(
        [child, abandoned]() -> Result<std::optional<process::ExitStatus>> {
            time::Clock& clock = time::system_clock();
            while (!abandoned->load()) {
                Result<std::optional<process::ExitStatus>> looked = child->wait_until(clock, clock.now() + EXIT_POLL);
                // A failed wait or a present status ends the job; an empty optional means the
                // slice timed out, so the loop looks again.
                if (!looked || *looked) return looked;
            }
            (void)child->release_to_reaper(0);
            return std::optional<process::ExitStatus>{};
        });
    // Three layers unwrap here: the join's own result, the job's Result, and the optional that the
    // job leaves empty only after abandonment.
    auto joined = co_await wait.join();
    if (!joined) co_return std::unexpected(std::move(joined.error().text));
    if (!*joined) co_return std::unexpected(std::move(joined->error().text));
    if (!**joined) co_return std::unexpected(std::string("open did not end"));
    co_return ***joined;
}

std::string describe_exit_status(const process::ExitStatus& status) {
    if (status.code) return "exit status: " + std::to_string(*status.code);
    // Used when no exit code is present; a status with neither code nor signal reads "signal: 0".
    return "signal: " + std::to_string(status.signal.value_or(0));
}

}  // namespace vk::codex_hook_probe
