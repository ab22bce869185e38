/*
 * Tests the probe against fake Codex clients in a simulated installed world. The fixture swaps
 * PATH for an empty directory, sets a system root, writes an empty hooks file, and builds a
 * closure with two expected hooks and a manual clock; run() drives run_probe directly on a private
 * two-thread runtime with a cancel flag that is never raised. The registry fixture goes through
 * lock_probes and await_probe on the shared runtime instead. FakeCodex's starts and overlaps
 * counts check how many children were spawned and that none ran alongside another, and process
 * checks read /proc, so these tests assume Linux.
 */
#include "codex_hook_probe/probe.hpp"

#include "agent_probe_process/control.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/process/process.hpp"
#include "base/time/manual_clock.hpp"
#include "codex_hook_probe/test_support.hpp"
#include "platform/sim/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace vk::codex_hook_probe {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using agent_adapters::AgentProviderActivationState;
using agent_probe_process::CancelFlag;
using agent_probe_process::Control;
using testing::FakeCodex;
using testing::hook_entry;
using testing::hooks_result;

// Polls every 1 ms of real time for up to 20 s; false on timeout.
bool eventually(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// An unreadable stat file counts as ended, and so does a zombie.
bool has_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The state letter is found from the last ')' because the command name in parentheses can hold
    // one; in "123 (sh) Z" the paren is at 7 and the state at 9.
    const auto paren = line.rfind(')');
    return paren == std::string::npos || line.size() < paren + 3 || line[paren + 2] == 'Z';
}

// The processes whose group is `group`.
std::vector<pid_t> group_members(pid_t group) {
    std::vector<pid_t> out;
    // Only all-digit names under /proc are processes; for a pid that has already gone, getpgid
    // returns -1 and matches no group.
    for (const auto& entry : stdfs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (::getpgid(pid) == group) out.push_back(pid);
    }
    return out;
}

// A default probe: "unknown", no surfaces, no review count.
const CodexHookProbe UNKNOWN{};

class CodexHookProbeRun : public ::testing::Test {
protected:
    // m_world is declared before m_codex, so its home already exists when the fake folder is made
    // under it.
    CodexHookProbeRun() : m_codex(m_world.home() / "fake") {
        // PATH is replaced by an empty directory for the test's life and restored in the
        // destructor.
        if (const char* path = std::getenv("PATH")) m_saved_path = path;
        stdfs::create_directories(m_world.home() / "empty-bin");
        ::setenv("PATH", (m_world.home() / "empty-bin").c_str(), 1);
        // desktop() lies under this system root.
        m_world.world().launch_services_sim().set_system_root(m_world.home() / "root");
        stdfs::create_directories(hooks_file().parent_path());
        std::ofstream(hooks_file()) << "{}\n";
        m_closure.home = m_world.home();
        m_closure.config_path = hooks_file();
        m_closure.expected = {{"PreToolUse", "vk --hook PreToolUse"}, {"Stop", "vk --hook Stop"}};
        m_closure.client_version = "0.1.42";
        m_closure.clock = &m_clock;
    }
    ~CodexHookProbeRun() override {
        if (m_saved_path) ::setenv("PATH", m_saved_path->c_str(), 1);
    }

    [[nodiscard]] stdfs::path hooks_file() const { return m_world.home() / ".codex/hooks.json"; }
    [[nodiscard]] stdfs::path desktop() const {
        return m_world.home() / "root/Applications/Codex.app/Contents/Resources/codex";
    }
    [[nodiscard]] stdfs::path cli() const { return m_world.home() / ".local/bin/codex"; }

    // An answer for the two expected hooks with these trust statuses.
    [[nodiscard]] json::Object answering(std::string_view pre, std::string_view stop, bool stop_enabled = true) const {
        // The extra trusted "pre_tool_use" entry for the same command does not settle PreToolUse:
        // an untrusted or modified PreToolUse still counts below.
        return {{"result", hooks_result({hook_entry("PreToolUse", "vk --hook PreToolUse", hooks_file(), pre),
                                         hook_entry("pre_tool_use", "vk --hook PreToolUse", hooks_file(), "trusted"),
                                         hook_entry("Stop", "vk --hook Stop", hooks_file(), stop, stop_enabled)})}};
    }

    // The manual clock never moves in these runs, so the budget's deadline is never reached.
    CodexHookProbe run() {
        auto [flag, cancel] = CancelFlag::create();
        Control control(std::move(cancel), m_clock.now() + agent_probe_process::RUN_BUDGET, m_clock);
        return m_runtime->block_on(run_probe(std::move(control), m_closure)).value();
    }

    time::ManualClock m_clock;
    platform::sim::testing::InstalledWorld m_world;
    FakeCodex m_codex;
    ProbeClosure m_closure;
    std::optional<std::string> m_saved_path;
    // Two threads, so the runtime can carry the run alongside other work while the test thread
    // blocks.
    std::unique_ptr<async::Runtime> m_runtime =
        std::move(async::Runtime::create({.name = "probe-test", .threads = 2}).value());
};

TEST_F(CodexHookProbeRun, WithoutAClientNothingStartsAndTheStateIsUnknown) {
    // With no client installed nothing is discovered: no surfaces, no child, "unknown".
    EXPECT_EQ(run(), UNKNOWN);
    EXPECT_EQ(m_codex.starts(), 0u);
}

TEST_F(CodexHookProbeRun, TheDesktopAppServerIsAskedFirstAndItsAnswerSettlesTheRun) {
    m_codex.install(desktop(), answering("trusted", "managed"));
    m_codex.install(cli(), answering("untrusted", "untrusted"));
    EXPECT_EQ(run(), (CodexHookProbe{{CodexClientSurface::desktop, CodexClientSurface::cli},
                                     AgentProviderActivationState::ready,
                                     0}));
    // The desktop answer settles it, so the CLI is never started and receives nothing.
    EXPECT_EQ(m_codex.starts(), 1u);
    EXPECT_EQ(FakeCodex::received(cli()), "");
    const std::string sent = FakeCodex::received(desktop());
    // The lines sent carry the closure's client version and the home folder as the one cwd.
    EXPECT_NE(sent.find(R"("version":"0.1.42")"), std::string::npos) << sent;
    EXPECT_NE(sent.find(R"("cwds":[")" + m_world.home().string() + R"("])"), std::string::npos) << sent;

    // Untrusted and disabled hooks are counted by event.
    m_codex.install(desktop(), answering("untrusted", "trusted", false));
    // Two: PreToolUse untrusted plus Stop disabled, even though Stop itself is trusted.
    EXPECT_EQ(run(), (CodexHookProbe{{CodexClientSurface::desktop, CodexClientSurface::cli},
                                     AgentProviderActivationState::needs_review,
                                     2}));
    m_codex.install(desktop(), answering("modified", "trusted"));
    // A "modified" trust status counts as needing review, like "untrusted".
    EXPECT_EQ(run().pending_review_count, 1u);
    EXPECT_EQ(m_codex.overlaps(), 0u);
}

TEST_F(CodexHookProbeRun, AFailedOrUnsettledAttemptIsLoggedAndTheNextExecutableTried) {
    log::ScopedCapture capture(log::Level::debug);
    m_codex.install(cli(), answering("trusted", "trusted"));
    const CodexHookProbe ready{{CodexClientSurface::desktop, CodexClientSurface::cli},
                               AgentProviderActivationState::ready, 0};
    struct Case {
        const char* name;
        std::function<void()> desktop_setup;
        const char* logged;  // none: nothing logged
    };
    // Each case breaks only the desktop client; the CLI still answers, so every case ends "ready"
    // with both surfaces.
    const std::vector<Case> cases{
        {"closed before answering", [&] { m_codex.install(desktop(), {}); },
         "Codex Hook trust probe unavailable: Codex app-server closed before hooks/list response"},
        {"an error answer", [&] { m_codex.install(desktop(), {{"error", json::Object{{"code", 1}}}}); }, nullptr},
        {"cannot be started", [&] {
             // With execute permission removed the spawn fails, while the desktop surface is still
             // reported.
             m_codex.install(desktop(), {});
             ::chmod(desktop().c_str(), 0644);
         },
         "Codex Hook trust probe unavailable: cannot start activation probe: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture.sink().clear();
        c.desktop_setup();
        EXPECT_EQ(run(), ready);
        if (c.logged != nullptr) {
            EXPECT_TRUE(capture.sink().contains(c.logged));
        } else {
            EXPECT_FALSE(capture.sink().contains("Codex Hook trust probe unavailable"));
        }
    }

    // Nothing settles it: "unknown", with the surfaces found.
    m_codex.install(cli(), {{"result", hooks_result({})}});
    // Both children answer with no hooks, so nothing settles: "unknown" with the surfaces, no
    // count.
    EXPECT_EQ(run(), (CodexHookProbe{{CodexClientSurface::desktop, CodexClientSurface::cli},
                                     AgentProviderActivationState::unknown, std::nullopt}));
    // An empty expected list never settles, although the children were asked.
    m_codex.install(desktop(), answering("trusted", "trusted"));
    const std::size_t before = m_codex.starts();
    m_closure.expected.clear();
    EXPECT_EQ(run().activation_state, AgentProviderActivationState::unknown);
    // Both executables were started although neither could settle, and none overlapped.
    EXPECT_EQ(m_codex.starts(), before + 2);
    EXPECT_EQ(m_codex.overlaps(), 0u);
}

// Registry runs go to the shared runtime.
class CodexHookProbeRegistry : public CodexHookProbeRun {
protected:
    // Reads the current generation under the same lock, so the subscription is never stale.
    std::optional<ProbeReceiver> subscribe(std::string_view fingerprint) {
        auto probes = lock_probes();
        return probes->subscribe(probes->generation(), fingerprint, m_closure);
    }
    static CodexHookProbe await(std::optional<ProbeReceiver> rx) {
        // Waits on the shared runtime, where the registry's runs go.
        return async::shared_runtime().block_on(await_probe(std::move(rx))).value();
    }
};

TEST_F(CodexHookProbeRegistry, CallersOfOneKeyShareTheRunInFlightAndLaterOnesStartAnother) {
    // The answer comes in two pieces 300 ms apart, so the second caller finds the run in flight.
    json::Object slow = answering("trusted", "trusted");
    // Two pieces 300 ms apart keep the first run in flight while the second subscribe arrives.
    slow.set("pieces", 2);
    slow.set("pause_ms", 300);
    m_codex.install(desktop(), slow);
    auto first = subscribe("f1");
    auto second = subscribe("f1");
    ASSERT_TRUE(first && second);
    const CodexHookProbe a = await(std::move(first));
    const CodexHookProbe b = await(std::move(second));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, (CodexHookProbe{{CodexClientSurface::desktop}, AgentProviderActivationState::ready, 0}));
    // Both receivers came from one run, so only one child was started.
    EXPECT_EQ(m_codex.starts(), 1u) << "one child for both callers";

    // The run has finished: the same key starts a new one.
    EXPECT_EQ(await(subscribe("f1")), a);
    EXPECT_EQ(m_codex.starts(), 2u);
}

TEST_F(CodexHookProbeRegistry, AnotherFingerprintOrInvalidateCancelsTheRunInFlight) {
    // The desktop child holds for a minute, so the "old" run stays on it until cancelled.
    m_codex.install(desktop(), {{"hold_ms", 60000}});
    m_codex.install(cli(), answering("trusted", "trusted"));
    auto first = subscribe("old");
    // Once the first child has read its script and the three lines, the next one answers.
    ASSERT_TRUE(eventually([&] { return FakeCodex::received(desktop()).size() > 100; }));
    m_codex.install(desktop(), answering("trusted", "trusted"));
    // A different fingerprint cancels the "old" run and starts a new one.
    auto second = subscribe("new");
    const CodexHookProbe cancelled = await(std::move(first));
    // The cancelled run still publishes what it had: the surfaces, "unknown", no count.
    EXPECT_EQ(cancelled, (CodexHookProbe{{CodexClientSurface::desktop, CodexClientSurface::cli},
                                         AgentProviderActivationState::unknown, std::nullopt}));
    // The new run waited for the old child to be reaped before it started its own.
    EXPECT_EQ(await(std::move(second)), (CodexHookProbe{{CodexClientSurface::desktop, CodexClientSurface::cli},
                                                       AgentProviderActivationState::ready, 0}));
    EXPECT_EQ(m_codex.starts(), 2u);
    // Two starts without overlap: the new run waited on the lane for the held child to be reaped.
    EXPECT_EQ(m_codex.overlaps(), 0u);

    // invalidate between reading the generation and subscribing: nothing runs.
    const std::size_t started = m_codex.starts();
    std::uint64_t generation = lock_probes()->generation();
    invalidate();
    // The generation read before invalidate is stale now, so nothing starts.
    EXPECT_FALSE(lock_probes()->subscribe(generation, "new", m_closure));
    EXPECT_EQ(lock_probes()->generation(), generation + 1);
    // No receiver: await_probe gives the default probe.
    EXPECT_EQ(await(std::nullopt), UNKNOWN);

    // invalidate during a run: its waiters get what it had.
    m_codex.install(desktop(), {{"hold_ms", 60000}});
    auto held = subscribe("x");
    // Invalidate only after the held child has started.
    ASSERT_TRUE(eventually([&] { return m_codex.starts() == started + 1; }));
    invalidate();
    EXPECT_EQ(await(std::move(held)).activation_state, AgentProviderActivationState::unknown);
}

TEST_F(CodexHookProbeRegistry, ASilentChildIsKilledWithItsGroupAtTheStepDeadline) {
    // The child also leaves a sleeping grandchild, so the kill must reach the whole group.
    m_codex.install(desktop(), {{"hold_ms", 60000}, {"grandchild_sleep_ms", 60000}});
    auto rx = subscribe("silent");
    ASSERT_TRUE(eventually([&] { return m_codex.starts() == 1; }));
    const pid_t child = m_codex.started_pids().front();
    // The child leads its own process group; the group holds it and the grandchild.
    ASSERT_TRUE(eventually([&] { return group_members(child).size() == 2; })) << "the peer and its grandchild";
    const std::vector<pid_t> family = group_members(child);

    // Advances the manual clock to 1 ms short of the step deadline, RUN_BUDGET less STEP_MARGIN.
    m_clock.advance(agent_probe_process::RUN_BUDGET - agent_probe_process::STEP_MARGIN - 1ms);
    // A short real wait, only for a kill a millisecond early to show itself.
    std::this_thread::sleep_for(50ms);
    // The receiver is still empty: no kill came early.
    EXPECT_FALSE(rx->borrow()) << "still in flight before 2.75 s";
    // Crossing the step deadline ends the silent exchange.
    m_clock.advance(1ms);
    EXPECT_EQ(await(std::move(rx)),
              (CodexHookProbe{{CodexClientSurface::desktop}, AgentProviderActivationState::unknown, std::nullopt}));
    // Every group member ended and no background reap is left pending.
    for (pid_t pid : family) EXPECT_TRUE(eventually([&] { return has_ended(pid); })) << pid;
    EXPECT_TRUE(eventually([] { return process::background_reaper_pending() == 0; }));
}

}  // namespace
}  // namespace vk::codex_hook_probe
