// A RiviVariz poll answer in which all 100 tasks changed, from the reply body
// to the listener's answer to the last signal: the body read, the snapshot
// applied, 100 signals sent one after another to an agent listener on
// loopback that answers each. Reported as median_ms.

#include "rivivariz/api.hpp"
#include "rivivariz/monitor.hpp"

#include "base/json/json.hpp"
#include "shell/testing/test_app.hpp"
#include "tests/peers/agent_listener/agent_listener.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

namespace rv = vk::rivivariz;
using Clock = std::chrono::steady_clock;

std::string body(bool working) {
    vk::json::Array tasks;
    for (int i = 0; i < 100; ++i) {
        tasks.push_back(vk::json::Value(vk::json::Object{{"task_id", "task-" + std::to_string(i)},
                                                         {"status", working ? "working" : "completed"}}));
    }
    return vk::json::write(vk::json::Value(vk::json::Object{{"available", true},
                                                           {"connected", true},
                                                           {"authorization_pending", false},
                                                           {"reauthorization_required", false},
                                                           {"tasks", vk::json::Value(std::move(tasks))}}));
}

void BM_HundredChangedTasksToTheLastAcknowledgedSignal(benchmark::State& state) {
    vk::shell::testing::TestApp app;  // the platform and a home for the port key
    vk::peers::AgentListenerPeer listener(app.home() / "Library/Application Support/Vellumkey/agent-port.key");
    rv::testing::reset_monitor_state();
    rv::monitor_environment().submit = rv::default_monitor_environment(listener.port()).submit;
    const std::string answers[2] = {body(true), body(false)};
    rv::activate_rivivariz_runtime({});  // the baseline
    std::vector<double> ms;
    bool working = true;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto reply = vk::json::parse<rv::RiviVarizRuntimeWire>(answers[working ? 0 : 1]);
        if (!reply) {
            state.SkipWithError("reply unreadable");
            break;
        }
        rv::activate_rivivariz_runtime(reply->tasks);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        working = !working;
    }
    rv::testing::reset_monitor_state();
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) state.counters["median_ms"] = ms[ms.size() / 2];
}

BENCHMARK(BM_HundredChangedTasksToTheLastAcknowledgedSignal)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
