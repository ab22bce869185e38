/*
 * Exercises Process against real shells. Each case spawns a /bin/sh that puts a sleeping
 * grandchild in its own group, then checks group membership through getpgid. It checks that
 * terminate or destruction ends both processes, and that spawn refuses a cancelled or late Control
 * and reports a program that is not there. The helpers poll /proc and the child's output pipe,
 * each with a 20-second limit. The fixture owns a one-thread runtime, a manual clock, a cancel
 * flag and a temporary directory.
 */
#include "agent_probe_process/process.hpp"

#include "base/async/runtime.hpp"
#include "base/time/manual_clock.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace vk::agent_probe_process {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace process_cases {

using namespace std::chrono_literals;

// Tests the condition before the clock, so a condition that already holds returns true at once; it
// gives up only after 20 s of steady time, sleeping 1 ms between tries.
bool eventually(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Ended: no longer there, or a zombie nobody has reaped yet.
bool has_ended(pid_t pid) {
    // A stat file that cannot be opened means the process is gone. The state letter sits two bytes
    // past the last ')', found with rfind because the command name may itself hold one: in "42
    // (sh) Z 1" that ')' is at 6 and 'Z' at 8.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const auto paren = line.rfind(')');
    // A line too short to hold a state letter is counted as ended.
    return paren == std::string::npos || line.size() < paren + 3 || line[paren + 2] == 'Z';
}

// A shell that starts a grandchild in its group, prints the grandchild's id
// and waits; "$1" is a file it writes first, to show it started.
process::Command family(const std::filesystem::path& started) {
    process::Command command;
    command.program = "/bin/sh";
    // sh -c takes the word after the script as $0, so the marker path lands there; the stderr line
    // goes to the null device spawn sets, $! prints the backgrounded sleep's id, and wait keeps
    // the shell alive.
    command.args = {"-c", "echo up > \"$0\"; echo oops >&2; sleep 600 & echo $!; wait", started.string()};
    command.stdout_to = process::OutputTo::pipe();
    return command;
}

pid_t read_pid(process::Child& child) {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + 20s;
    // Reads one byte at a time so nothing past the first line is taken; each poll waits at most
    // 100 ms so the 20 s limit is rechecked, and end of file or a read error stops early.
    for (char c = 0; c != '\n' && std::chrono::steady_clock::now() < until;) {
        pollfd p{child.stdout_fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if (::read(child.stdout_fd(), &c, 1) != 1) break;
        if (c != '\n') text.push_back(c);
    }
    // No text read gives -1; std::stol throws on text that does not start with a number.
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

class ProbeProcess : public ::testing::Test {
protected:
    ProbeProcess() : m_runtime(std::move(async::Runtime::create({.name = "process-test", .threads = 1}).value())) {
        std::string pattern = (std::filesystem::temp_directory_path() / "vk-probe-process-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, which is why the pattern is a mutable string.
        m_dir = ::mkdtemp(pattern.data());
    }
    ~ProbeProcess() override {
        m_runtime->shutdown();
        std::filesystem::remove_all(m_dir);
    }

    // Each call builds a fresh Control on the fixture's flag receiver and clock, with its deadline
    // RUN_BUDGET past the clock's current time.
    Control control() { return Control(m_cancel, m_clock.now() + RUN_BUDGET, m_clock); }

    time::ManualClock m_clock;
    std::pair<CancelFlag, async::WatchReceiver<bool>> m_flag = CancelFlag::create();
    // Declared after m_flag, so the reference binds to a member that is already constructed.
    async::WatchReceiver<bool>& m_cancel = m_flag.second;
    std::unique_ptr<async::Runtime> m_runtime;
    std::filesystem::path m_dir;
};

TEST_F(ProbeProcess, TheChildLeadsItsOwnGroupAndTerminateKillsAndReapsTheWholeGroup) {
    const Control c = control();
    auto spawned = Process::spawn(family(m_dir / "started"), c);
    ASSERT_TRUE(spawned) << spawned.error();
    const pid_t pid = spawned->child().pid();
    // The group id kept by Process and the one the kernel reports must both equal the child's pid.
    EXPECT_EQ(spawned->process_group(), pid);
    EXPECT_EQ(::getpgid(pid), pid);
    const pid_t grandchild = read_pid(spawned->child());
    // The grandchild inherits the shell's group, which lets the one group-wide SIGKILL reach it.
    EXPECT_EQ(::getpgid(grandchild), pid);

    // block_on drives terminate to completion on the fixture's one-thread runtime.
    auto ended = m_runtime->block_on(spawned->terminate(c));
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(*ended) << ended->error();
    EXPECT_EQ(spawned->process_group(), 0) << "the group is given up";
    EXPECT_TRUE(spawned->child().reaped());
    // The grandchild is not this process's child, so nobody here reaps it; a zombie also counts as
    // ended.
    EXPECT_TRUE(eventually([&] { return has_ended(grandchild); }));
}

TEST_F(ProbeProcess, DroppingAProcessThatOwnsItsGroupKillsItAndLeavesNothingUnreaped) {
    pid_t grandchild = 0;
    {
        auto spawned = Process::spawn(family(m_dir / "started"), control());
        ASSERT_TRUE(spawned) << spawned.error();
        grandchild = read_pid(spawned->child());
    }
    EXPECT_TRUE(eventually([&] { return has_ended(grandchild); }));
    // The dropped handle goes to the background reaper; its pending count reaching zero shows the
    // child was reaped.
    EXPECT_TRUE(eventually([] { return process::background_reaper_pending() == 0; }));
}

TEST_F(ProbeProcess, NothingStartsPastTheLimitsAndAFailedStartSaysWhy) {
    // Raising the flag before spawn makes the first check fail, so nothing is started.
    m_flag.first.raise();
    auto cancelled = Process::spawn(family(m_dir / "started"), control());
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), CANCELLED);

    auto [flag, fresh] = CancelFlag::create();
    // A deadline only STEP_MARGIN ahead is refused with TIMED_OUT.
    const Control late(std::move(fresh), m_clock.now() + STEP_MARGIN, m_clock);
    auto timed_out = Process::spawn(family(m_dir / "started"), late);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), TIMED_OUT);
    // The marker file never appears, so no shell ran in either refused case.
    EXPECT_FALSE(std::filesystem::exists(m_dir / "started"));

    auto [flag2, ok] = CancelFlag::create();
    process::Command missing;
    missing.program = m_dir / "no-such-codex";
    auto failed = Process::spawn(missing, Control(std::move(ok), m_clock.now() + RUN_BUDGET, m_clock));
    ASSERT_FALSE(failed);
    // rfind at position 0 tests for the prefix; the size check shows a reason follows it.
    EXPECT_EQ(failed.error().rfind(START_FAILED_PREFIX, 0), 0u) << failed.error();
    EXPECT_GT(failed.error().size(), START_FAILED_PREFIX.size());
}

}  // namespace process_cases
}  // namespace
}  // namespace vk::agent_probe_process
