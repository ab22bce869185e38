#include "agent_probe_process/process.hpp"

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"

#include <signal.h>

#include <utility>

namespace vk::agent_probe_process {

Result<Process, std::string> Process::spawn(process::Command command, const Control& control) {
    VK_TRY(control.check());
    command.stderr_to = process::OutputTo::null();
    command.group = process::ProcessGroup::own;
    Result<process::Child> started = process::Child::spawn(command);
    if (!started) return std::unexpected(std::string(START_FAILED_PREFIX) + started.error().text);
    if (started->pid() <= 0) return std::unexpected(std::string(NO_PROCESS_ID));
    Process probe(std::make_shared<process::Child>(std::move(*started)));
    if (Result<void, std::string> again = control.check(); !again) {
        probe.kill_group();
        return std::unexpected(std::move(again.error()));
    }
    return probe;
}

Process::Process(std::shared_ptr<process::Child> child) : m_child(std::move(child)), m_group(m_child->pid()) {}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        kill_group();
        m_child = std::move(other.m_child);
        m_group = std::exchange(other.m_group, 0);
    }
    return *this;
}

Process::~Process() { kill_group(); }

// The child's handle goes to the background reaper once its last holder lets go.
void Process::kill_group() noexcept {
    if (m_group <= 0 || !m_child) return;
    ::kill(-std::exchange(m_group, 0), SIGKILL);
    (void)m_child->kill();
}

async::Task<Result<void, std::string>> Process::terminate(const Control& control) {
    kill_group();
    // The wait holds the child itself: a run torn down meanwhile leaves it to
    // the job, which lets the background reaper have it if it is still there.
    auto wait = async::shared_runtime().blocking().spawn(
        [child = m_child, &clock = control.clock(), deadline = control.deadline()] {
            return child->wait_until(clock, deadline);
        });
    auto joined = co_await wait.join();
    if (!joined) co_return std::unexpected(std::string(REAP_FAILED_PREFIX) + joined.error().text);
    if (!*joined) co_return std::unexpected(std::string(REAP_FAILED_PREFIX) + joined->error().text);
    if (!**joined) co_return std::unexpected(std::string(TERMINATION_UNCONFIRMED));
    co_return Result<void, std::string>{};
}

}  // namespace vk::agent_probe_process
