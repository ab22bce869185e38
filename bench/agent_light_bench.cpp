// The agent light end to end: the built program runs with a USB keyboard in
// its world; a hook client reports a prompt; timed from the hook client's exit
// to the running report at the simulated keyboard's vendor collection (read
// over the control socket). Between runs the state is dismissed, untimed, so
// that each run shows running anew.

#include <benchmark/benchmark.h>

#include "base/json/json.hpp"
#include "base/process/input.hpp"
#include "base/process/process.hpp"
#include "base/time/clock.hpp"
#include "platform/sim/control_client.hpp"
#include "program_rig.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using vk::bench::eventually;
using vk::bench::ProgramRig;
using vk::platform::sim::testing::ControlClient;

// Reads the keyboard's feature-report log from index 0 and returns its "next" field as the number
// of reports so far. It returns 0 when the field is missing or is not a number.
std::size_t report_count(ControlClient& control) {
    const vk::json::Value answer = control.ask(R"({"op":"hid_feature_log","path":"sim:keyboard-usb","since":0})");
    const vk::json::Value* next = answer.find("next");
    return next != nullptr && next->if_number() != nullptr ? static_cast<std::size_t>(*next->if_number()->as_u64()) : 0;
}

// Returns the first report at or after `index`, or an empty string when the log has none there.
std::string report_at(ControlClient& control, std::size_t index) {
    const vk::json::Value answer = control.ask(R"({"op":"hid_feature_log","path":"sim:keyboard-usb","since":)" +
                                               std::to_string(index) + "}");
    const vk::json::Value* list = answer.find("reports");
    if (list == nullptr || list->if_array() == nullptr || list->if_array()->empty()) return {};
    return *(*list->if_array())[0].if_string();
}

// Sorts a copy and takes the value at floor(p·n), capped at n−1. For 200 samples, p=0.5 gives
// index 100 and p=0.99 gives index 198.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void hook_exit_to_keyboard_report(benchmark::State& state) {
    auto rig = ProgramRig::make("vk-bench-light");
    if (!rig) {
        state.SkipWithError("no temporary folder");
        return;
    }
    rig->write_world(true);
    const fs::path home = rig->home();
    // The same port goes to the running program and to each hook client's environment, so the
    // hook's signal reaches this program's listener.
    const std::string port = std::to_string(vk::bench::free_udp_port());
    auto running = vk::process::Child::spawn(rig->program(VK_VELLUMKEY_EXE, port));
    auto& clock = vk::time::system_clock();
    std::vector<double> samples;
    // Every failure path returns from this lambda, so the program started above is always
    // terminated below.
    [&] {
        if (!running) return state.SkipWithError("the program did not start");
        // Waits for the listener's log line before any hook is sent, so the first signal is not
        // lost.
        if (!rig->logged("Agent status listener ready on")) return state.SkipWithError("the agent listener did not start");
        ControlClient control(rig->control_socket());
        if (!control.connected()) return state.SkipWithError("no control socket");
        // Runs one hook client for `event` with a fixed session and turn JSON. It succeeds only if
        // the client starts, reads its input and exits with 0 within the 10 s deadlines.
        const auto hook = [&](const std::string& event) {
            vk::process::Command c;
            c.program = VK_VELLUMKEY_EXE;
            c.args = {"--vellumkey-agent-hook", "--agent-event", event, "--provider", "my-agent"};
            c.env = {{"HOME", home.string()}, {"VELLUMKEY_AGENT_PORT", port}};
            c.stdin_mode = vk::process::StdinMode::pipe;
            c.stdout_to = vk::process::OutputTo::null();
            c.stderr_to = vk::process::OutputTo::null();
            auto child = vk::process::Child::spawn(c);
            if (!child) return false;
            const auto written =
                vk::process::write_stdin(*child, R"({"session_id":"s1","turn_id":"t1"})", clock, clock.now() + 10s);
            if (!written) return false;
            auto status = child->wait_until(clock, clock.now() + 10s);
            return status && *status && (*status)->success();
        };
        for (auto _ : state) {
            // Counting before the hook means the new report, if any, sits at index `before`.
            const std::size_t before = report_count(control);
            if (!hook("UserPromptSubmit")) return state.SkipWithError("the hook did not end with 0");
            // The clock starts after the hook client has exited, so its own start and run time are
            // not part of the sample.
            const auto exited = Steady::now();
            // Polls the log until a new report appears. The measured span therefore includes the
            // polling granularity.
            if (!eventually([&] { return report_count(control) > before; })) {
                return state.SkipWithError("no report reached the keyboard");
            }
            const auto arrived = Steady::now();
            // The new report must start with the expected prefix. Any other content means the
            // keyboard was not shown the running state.
            if (report_at(control, before).substr(0, 10) != "1201010000") return state.SkipWithError("not running");
            const double seconds = std::chrono::duration<double>(arrived - exited).count();
            // The manual iteration time is what Google Benchmark reports. The same span is kept in
            // milliseconds for the median and p99 counters.
            state.SetIterationTime(seconds);
            samples.push_back(seconds * 1e3);
            // Back to idle for the next run: the dismissal reaches the keyboard too.
            const std::size_t shown = report_count(control);
            if (!hook("dismissed")) return state.SkipWithError("the dismissal did not end with 0");
            if (!eventually([&] { return report_count(control) > shown; })) {
                return state.SkipWithError("the idle report did not reach the keyboard");
            }
        }
        // The counters are set after the loop, from every sample gathered. A run that ended early
        // reports only the samples it has.
        state.counters["median_ms"] = percentile(samples, 0.5);
        state.counters["p99_ms"] = percentile(samples, 0.99);
    }();
    // The program is asked to stop with SIGTERM and given up to 20 s to exit.
    if (running) {
        (void)running->kill(vk::process::KillTarget::process, SIGTERM);
        (void)running->wait_until(clock, clock.now() + 20s);
    }
}

// Manual time limits each of the 200 timings to the span from hook exit to report arrival.
BENCHMARK(hook_exit_to_keyboard_report)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
