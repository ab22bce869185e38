// One signal through the lifecycle reducer (the listener's prune, the event and
// the aggregate) while 100 sessions are live, each with a child agent.

#include "agent_status/reducer.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace bench {

using vk::agent_status::AgentLifecycleEvent;
using vk::agent_status::AgentReducer;
using vk::agent_status::AgentSignal;

// The setup opens 100 sessions, each with a started root turn and one active child. The loop then
// feeds one event per iteration to one root in round-robin order, and the aggregate is computed
// after each step.
void BM_ReducerStepWith100Sessions(benchmark::State& state) {
    constexpr int SESSIONS = 100;
    AgentReducer reducer;
    // The clock starts at a fixed instant and moves forward 1 µs per iteration, so every event
    // arrives later than the last.
    vk::time::Instant now = vk::time::Instant{} + std::chrono::hours(1000);
    std::vector<AgentSignal> roots;
    std::vector<AgentSignal> children;
    std::vector<std::string> sessions;
    for (int i = 0; i < SESSIONS; ++i) {
        AgentSignal root;
        root.source = "claude-code:session-" + std::to_string(i);
        root.provider = "claude-code";
        root.turn_id = "turn-" + std::to_string(i);
        // The child shares the root's source, provider and turn and differs only by its agent id.
        AgentSignal child = root;
        child.agent_id = "worker-" + std::to_string(i);
        const std::string session = vk::agent_status::normalized_completion_source(root);
        (void)reducer.apply_event(AgentLifecycleEvent::root_turn_started, root, session, session, now);
        (void)reducer.apply_event(AgentLifecycleEvent::child_activity, child,
                                  vk::agent_status::agent_status_key(child, session), session, now);
        roots.push_back(std::move(root));
        children.push_back(std::move(child));
        sessions.push_back(session);
    }
    std::size_t i = 0;
    for (auto _ : state) {
        now += std::chrono::microseconds(1);
        // Sessions are visited in turn, and every third step is waiting_user; for example, steps
        // 0, 3 and 6. Because 100 is not a multiple of 3, each session receives both event kinds
        // over time.
        const std::size_t k = i % SESSIONS;
        const AgentLifecycleEvent event =
            (i % 3 == 0) ? AgentLifecycleEvent::waiting_user : AgentLifecycleEvent::activity;
        auto step = reducer.apply_event(event, roots[k], sessions[k], sessions[k], now);
        benchmark::DoNotOptimize(step);
        benchmark::DoNotOptimize(reducer.aggregate(now));
        ++i;
    }
}
// Nine repetitions are taken, and only their aggregates are reported.
BENCHMARK(BM_ReducerStepWith100Sessions)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace bench
