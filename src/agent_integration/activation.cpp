/*
 * Implements the Codex activation probe and the command that opens the Codex desktop application.
 * probe_agent_provider_activation reads the integration status on the blocking pool, then
 * subscribes to a shared probe under the current generation and awaits it. It then reads the
 * status again and discards the answer if the generation moved or the record lost its configured
 * fingerprint. open_codex_application discovers clients and runs the open step under one deadline
 * held by a Control.
 */
#include "agent_integration/activation.hpp"

#include "agent_integration/bridge_target.hpp"
#include "agent_probe_process/control.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "codex_hook_probe/desktop.hpp"
#include "codex_hook_probe/discovery.hpp"
#include "codex_hook_probe/probe.hpp"

#include <algorithm>
#include <utility>

namespace vk::agent_integration {

namespace {

namespace stdfs = std::filesystem;
using agent_probe_process::CancelFlag;
using agent_probe_process::Control;
using codex_hook_probe::CodexHookProbe;
using Status = Result<AgentIntegrationStatus, std::string>;

// The status read on the blocking pool; a job that did not complete gives its failure's text.
async::Task<Status> read_status_on_pool(ExecutableLookup executable) {
    auto job = async::shared_runtime().blocking().spawn(
        [executable = std::move(executable)] { return read_integration_status(executable); });
    // A job that did not complete becomes its failure's text, so callers see a single string error
    // type.
    auto joined = co_await job.join();
    if (!joined) co_return std::unexpected(std::move(joined.error().text));
    co_return std::move(*joined);
}

// Read under the probe registry's lock. The test shows that reinstalling hooks with identical
// content still changes it, which is why a change voids an answer.
std::uint64_t probe_generation() { return codex_hook_probe::lock_probes()->generation(); }

const AgentProviderIntegrationStatus* find_provider(const AgentIntegrationStatus& status, std::string_view id) {
    auto it = std::find_if(status.providers.begin(), status.providers.end(),
                           [&](const AgentProviderIntegrationStatus& p) { return p.id == id; });
    return it != status.providers.end() ? &*it : nullptr;
}

// Both conditions must hold. A blank fingerprint taken from an unconfigured record must not match.
bool configured_with(const AgentProviderIntegrationStatus& record, std::string_view fingerprint) {
    return record.configurationState == AgentProviderConfigurationState::configured &&
           record.configurationFingerprint == fingerprint;
}

async::Task<Result<process::ExitStatus, std::string>> open_step(stdfs::path bundle) {
    auto opening = codex_hook_probe::open_codex_desktop(std::move(bundle));
    Result<process::ExitStatus, std::string> opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::string(OPEN_CODEX_FAILED_PREFIX) + opened.error());
    co_return opened;
}

}  // namespace

async::Task<Result<std::optional<AgentProviderIntegrationStatus>, std::string>> probe_agent_provider_activation(
    std::string provider_id, std::string fingerprint, std::string client_version, ExecutableLookup executable,
    time::Clock& clock) {
    using Answer = std::optional<AgentProviderIntegrationStatus>;
    // Only the exact id codex is probed. 'Codex' or any other id answers none before any file is
    // read, so another provider's broken settings cannot fail this call.
    if (provider_id != "codex") co_return Answer{};
    // Taken before the first read, so a reset at any later point, even during that read, voids the
    // answer.
    const std::uint64_t generation = probe_generation();

    auto first_read = read_status_on_pool(executable);
    Status before = co_await std::move(first_read);
    if (!before) co_return std::unexpected(std::move(before.error()));
    const AgentProviderIntegrationStatus* found = find_provider(*before, provider_id);
    // Not configured, or configured with another fingerprint: there is nothing to report and no
    // probe starts.
    if (found == nullptr || !configured_with(*found, fingerprint)) co_return Answer{};
    AgentProviderIntegrationStatus record = *found;

    codex_hook_probe::ProbeClosure closure;
    // The probe checks Codex's answer against each managed hook's event and command.
    for (const AgentHookVerificationCommand& c : record.verificationCommands) closure.expected.push_back({c.event, c.command});
    Result<stdfs::path, std::string> home = home_dir();
    if (!home) co_return std::unexpected(std::move(home.error()));
    closure.home = std::move(*home);
    closure.config_path = record.configPath;
    closure.client_version = std::move(client_version);
    closure.clock = &clock;

    // Subscribing by generation and fingerprint lets concurrent callers share one probe; the test
    // sees two simultaneous calls start Codex once.
    std::optional<codex_hook_probe::ProbeReceiver> receiver =
        codex_hook_probe::lock_probes()->subscribe(generation, fingerprint, std::move(closure));
    auto waiting = codex_hook_probe::await_probe(std::move(receiver));
    CodexHookProbe probe = co_await std::move(waiting);

    auto second_read = read_status_on_pool(std::move(executable));
    Status after = co_await std::move(second_read);
    if (!after) co_return std::unexpected(std::move(after.error()));
    // Hooks were written again while Codex was asked, so this answer may describe an outdated
    // configuration.
    if (probe_generation() != generation) co_return Answer{};
    const AgentProviderIntegrationStatus* still = find_provider(*after, provider_id);
    if (still == nullptr || !configured_with(*still, fingerprint)) co_return Answer{};

    // Surfaces come only from the probe; whatever the status read held is dropped.
    record.clientSurfaces.clear();
    for (codex_hook_probe::CodexClientSurface s : probe.client_surfaces) {
        record.clientSurfaces.emplace_back(codex_hook_probe::surface_name(s));
    }
    record.activationState = agent_adapters::activation_state_name(probe.activation_state);
    record.pendingReviewCount = probe.pending_review_count;
    co_return Answer(std::move(record));
}

async::Task<Result<void, std::string>> open_codex_application(time::Clock& clock) {
    Result<stdfs::path, std::string> home = home_dir();
    if (!home) co_return std::unexpected(std::move(home.error()));
    // Nothing raises this flag; the deadline alone bounds the command.
    auto [flag, cancel] = CancelFlag::create();
    // With a manual clock the test sees the timeout exactly when 2750 ms have passed.
    Control control(std::move(cancel), clock.now() + agent_probe_process::RUN_BUDGET, clock);
    const auto clients = codex_hook_probe::CodexClientDiscovery::discover(*home, control);
    if (!clients.desktop_app) co_return std::unexpected(std::string(CODEX_DESKTOP_NOT_FOUND));
    // Discovery may have used up the budget; this returns the control's error instead of starting
    // open.
    if (Result<void, std::string> checked = control.check(); !checked) co_return checked;
    // On timeout the open process is left running and unsignalled for the background reaper, as
    // the test shows.
    auto step = control.run(open_step(*clients.desktop_app));
    Result<process::ExitStatus, std::string> opened = co_await std::move(step);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    // open ran but failed. For example, exit 1 gives the prefix, then 'open exited with exit
    // status: 1'.
    if (!opened->success()) {
        co_return std::unexpected(std::string(OPEN_CODEX_FAILED_PREFIX) + "open exited with " +
                                  codex_hook_probe::describe_exit_status(*opened));
    }
    co_return Result<void, std::string>{};
}

}  // namespace vk::agent_integration
