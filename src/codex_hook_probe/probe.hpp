#pragma once
// The Codex hook probe: one short-lived app-server child asked, through the
// hooks/list exchange, whether Codex trusts and enabled the managed hooks.
//
// Runs are shared through the process-wide registry: callers that ask about
// the same configuration (one generation, one fingerprint) while a run is in
// flight wait for that run; any other subscription cancels it and starts a
// new one. At most one app-server child exists at a time (the process lane),
// and each run ends within its 3 s budget with its child reaped.
//
//   std::optional<ProbeReceiver> rx;
//   { auto probes = lock_probes(); rx = probes->subscribe(generation, fingerprint, std::move(closure)); }
//   CodexHookProbe found = co_await await_probe(std::move(rx));

#include "agent_adapters/adapter.hpp"
#include "base/async/task_fwd.hpp"
#include "base/async/watch.hpp"
#include "base/sync/mutex.hpp"
#include "base/time/clock.hpp"
#include "codex_hook_probe/discovery.hpp"
#include "codex_hook_probe/hooks_list.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::codex_hook_probe {

inline constexpr std::string_view PROBE_UNAVAILABLE_LOG = "Codex Hook trust probe unavailable: ";

struct CodexHookProbe {
    std::vector<CodexClientSurface> client_surfaces;
    agent_adapters::AgentProviderActivationState activation_state =
        agent_adapters::AgentProviderActivationState::unknown;
    // Absent with "unknown", 0 with "ready", the events to review with "needs_review".
    std::optional<std::uint64_t> pending_review_count;

    [[nodiscard]] bool operator==(const CodexHookProbe&) const = default;
};

// What a run looks at.
struct ProbeClosure {
    std::filesystem::path home;
    std::filesystem::path config_path;  // the Codex hooks file
    std::vector<ExpectedCodexHook> expected;
    std::string client_version;  // the application's version, for "initialize"
    time::Clock* clock = &time::system_clock();  // the run's deadline and waits
};

// A run's result channel: empty while the run is in flight.
using ProbeReceiver = async::WatchReceiver<std::optional<CodexHookProbe>>;

class ProbeRegistry {
public:
    ProbeRegistry();
    ~ProbeRegistry();
    ProbeRegistry(ProbeRegistry&&) noexcept;
    ProbeRegistry& operator=(ProbeRegistry&&) noexcept;

    [[nodiscard]] std::uint64_t generation() const { return m_generation; }

    // None when `generation` is not the registry's (nothing runs). Joins the
    // run in flight with the same key; otherwise cancels the latest run and
    // starts a new one on the shared runtime.
    [[nodiscard]] std::optional<ProbeReceiver> subscribe(std::uint64_t generation, std::string_view fingerprint,
                                                         ProbeClosure closure);

    // The generation moves on (wrapping) and the latest run is cancelled.
    void invalidate();

private:
    struct Latest;
    std::optional<std::string> m_key;
    std::unique_ptr<Latest> m_latest;
    std::uint64_t m_generation = 0;
};

// The process's registry. A lock left poisoned by a failed holder is used as it is.
[[nodiscard]] sync::Mutex<ProbeRegistry>::Guard lock_probes();
// lock_probes(), then ProbeRegistry::invalidate.
void invalidate();

// The run's result once it is there; "unknown" without surfaces when there is
// no receiver or the run ended without publishing.
[[nodiscard]] async::Task<CodexHookProbe> await_probe(std::optional<ProbeReceiver> receiver);

// One run, as the registry starts it: discovery, then each app-server in turn
// until one's answer settles the verdict. Never fails.
[[nodiscard]] async::Task<CodexHookProbe> run_probe(agent_probe_process::Control control, ProbeClosure closure);

}  // namespace vk::codex_hook_probe
