// A hook invocation as the agent sees it: the built program started with
// Claude Code's managed hook flags and a hook JSON on standard input, the
// listener answering at once, process start to exit on the real clock.

#include <benchmark/benchmark.h>

#include "agent_adapters/adapter.hpp"
#include "agent_integration/managed_hooks.hpp"
#include "base/process/input.hpp"
#include "base/process/process.hpp"
#include "base/time/clock.hpp"
#include "program_rig.hpp"
#include "tests/peers/agent_listener/agent_listener.hpp"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each timed iteration spawns one hook process, writes the hook JSON to its standard input and
// waits for it to exit. Only a run that exits with 0 adds to `sent`. That count is checked against
// what the listener received once the loop ends.
void hook_invocation(benchmark::State& state) {
    auto rig = vk::bench::ProgramRig::make("vk-bench-hook");
    if (!rig) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const fs::path home = rig->home();
    const auto* claude = vk::agent_adapters::find_agent_adapter("claude-code");
    // The hooks go into Claude Code's settings under the rig's home and point to the canonical
    // path of the built program. The hook process started below then runs as an installed hook
    // would.
    if (!vk::agent_integration::install_hooks(claude->config_path(home), *claude, fs::canonical(VK_VELLUMKEY_EXE))) {
        state.SkipWithError("hooks not installed");
        return;
    }
    const std::string hook_json = R"({"session_id":"s1","turn_id":"t1","hook_event_name":"UserPromptSubmit"})";
    {
        // The listener lives in this block until after the received-count check at the end, so
        // every signal sent during the loop can reach it.
        vk::peers::AgentListenerPeer listener(home / "Library/Application Support/Vellumkey/agent-port.key");
        vk::process::Command c;
        c.program = VK_VELLUMKEY_EXE;
        c.args = {"--vellumkey-agent-hook", "--agent-event", "UserPromptSubmit", "--provider", "claude-code"};
        // The child's environment is replaced by these two variables. HOME points at the rig's
        // home, and the port sends the hook's signal to this listener.
        c.env = {{"HOME", home.string()}, {"VELLUMKEY_AGENT_PORT", std::to_string(listener.port())}};
        c.stdin_mode = vk::process::StdinMode::pipe;
        c.stdout_to = vk::process::OutputTo::null();
        c.stderr_to = vk::process::OutputTo::null();
        auto& clock = vk::time::system_clock();
        std::size_t sent = 0;
        for (auto _ : state) {
            auto child = vk::process::Child::spawn(c);
            if (!child) {
                state.SkipWithError("not started");
                break;
            }
            // The write has a 10 s deadline measured on the system clock. A hook that never reads
            // its input ends the benchmark instead of hanging it.
            if (!vk::process::write_stdin(*child, hook_json, clock, clock.now() + 10s)) {
                state.SkipWithError("the hook did not read its input");
                break;
            }
            auto status = child->wait_until(clock, clock.now() + 10s);
            // The wait can fail, can come back with no status, or can end with a non-zero exit.
            // Any of these three stops the loop.
            if (!status || !*status || !(*status)->success()) {
                state.SkipWithError("the hook did not end with 0");
                break;
            }
            ++sent;
        }
        // Each counted run should produce exactly one received signal. A mismatch marks the
        // benchmark as failed even though the timing loop finished.
        if (listener.received().size() != sent) state.SkipWithError("a signal was not received");
    }
}

// Takes the value at index floor(0.99·n), capped at n−1, from a sorted copy. With the 200
// repetitions below this is index 198, the second-slowest run. An empty input gives 0.
double percentile_99(const std::vector<double>& v) {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0.0 : s[std::min(s.size() - 1, static_cast<std::size_t>(0.99 * static_cast<double>(s.size())))];
}

// One iteration per repetition makes each of the 200 repetitions a single process run. The
// aggregates, including p99, are then taken over individual runs. Real time is used because the
// work happens in a child process.
BENCHMARK(hook_invocation)
    ->Iterations(1)
    ->Repetitions(200)
    ->ComputeStatistics("p99", percentile_99)
    ->ReportAggregatesOnly()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
