// The agent integration page's two reads: the integration status with all
// three settings files holding this program's hooks, and one Codex hook probe
// against a fake app-server that answers at once (spawn, exchange, kill, reap).

#include <benchmark/benchmark.h>

#include "agent_integration/activation.hpp"
#include "agent_integration/bridge_target.hpp"
#include "agent_integration/integration_status.hpp"
#include "agent_integration/test_bundle.hpp"
#include "base/async/runtime.hpp"
#include "codex_hook_probe/test_support.hpp"
#include "platform/sim/launchd_sim.hpp"
#include "platform/sim/test_support.hpp"

#include <cstdlib>
#include <filesystem>

namespace {

namespace stdfs = std::filesystem;
namespace ai = vk::agent_integration;

// An installed program with every provider's hooks and the login item.
struct Installed {
    // Members are initialized in declaration order, so the simulated world and the app bundle
    // exist before this body resets launchd, sets the uid and installs the integration.
    // `installed` records whether that install succeeded.
    Installed() {
        vk::platform::sim::launchd_sim().reset();
        vk::platform::sim::launchd_sim().configure({.uid = "501"});
        installed = ai::install_agent_integration_impl(executable).has_value();
    }
    // Resetting launchd again on teardown keeps this world's registrations from carrying into the
    // next benchmark.
    ~Installed() { vk::platform::sim::launchd_sim().reset(); }
    vk::platform::sim::testing::InstalledWorld world;
    // The program the integration points to.
    const stdfs::path executable = ai::testing::make_app_bundle(world.home() / "Applications/Vellumkey.app");
    bool installed = false;
};

// Times one integration-status read per iteration. Every read must report the integration as
// installed.
void BM_IntegrationStatus(benchmark::State& state) {
    Installed setup;
    if (!setup.installed) {
        state.SkipWithError("not installed");
        return;
    }
    for (auto _ : state) {
        auto status = ai::read_integration_status(setup.executable);
        benchmark::DoNotOptimize(status);
        if (!status || !status->installed) state.SkipWithError("status read failed");
    }
}
BENCHMARK(BM_IntegrationStatus)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_CodexActivationProbe(benchmark::State& state) {
    Installed setup;
    const char* saved_path = std::getenv("PATH");
    const std::string path = saved_path != nullptr ? saved_path : "";
    ::setenv("PATH", "/nonexistent", 1);
    const ai::AgentProviderIntegrationStatus codex =
        ai::read_integration_status(setup.executable).value().providers.front();
    vk::json::Array entries;
    // Each verification command becomes a trusted hook entry, so the fake's hooks/list answer
    // matches what was installed.
    for (const auto& c : codex.verificationCommands) {
        entries.push_back(vk::codex_hook_probe::testing::hook_entry(c.event, c.command, codex.configPath, "trusted"));
    }
    vk::codex_hook_probe::testing::FakeCodex fake(setup.world.home() / "fake");
    fake.install(setup.world.home() / ".local/bin/codex",
                 {{"result", vk::codex_hook_probe::testing::hooks_result(std::move(entries))}});
    for (auto _ : state) {
        // Each iteration blocks on one full probe on the shared runtime.
        auto answer = vk::async::shared_runtime()
                          .block_on(ai::probe_agent_provider_activation("codex", codex.configurationFingerprint,
                                                                        "0.1.42", setup.executable))
                          .value();
        // Anything other than an answer with activation state "ready" counts as a failure.
        if (!answer || !*answer || (*answer)->activationState != "ready") state.SkipWithError("probe not ready");
    }
    ::setenv("PATH", path.c_str(), 1);
}
// Real time is used because the probe's work runs in another process and on runtime threads.
BENCHMARK(BM_CodexActivationProbe)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
