/*
 * Builds the settings page's integration status by reading every registered adapter's settings
 * file afresh, and carries out install and uninstall for all providers or for one. Each operation
 * resolves the executable lookup first. It then changes the hook files, provider observations, the
 * login item and the runtime switches in a fixed order, and ends by reading the status again so
 * the caller sees the files as they now are. Changes that can touch the "codex" provider hold a
 * ProbeInvalidation, which moves the probe registry once on entry and once on scope exit. A VK_TRY
 * failure returns at once and leaves earlier steps done.
 */
#include "agent_integration/integration_status.hpp"

#include "agent_adapters/adapter.hpp"
#include "agent_adapters/claude_code.hpp"
#include "agent_connectors/command_hook.hpp"
#include "agent_integration/autostart.hpp"
#include "agent_integration/bridge_target.hpp"
#include "agent_integration/claude_code_version.hpp"
#include "agent_integration/managed_hooks.hpp"
#include "agent_integration/settings_file.hpp"
#include "agent_status/runtime_status.hpp"
#include "base/crypto/crypto.hpp"
#include "base/fs/fs.hpp"
#include "base/text/text.hpp"
#include "codex_hook_probe/probe.hpp"

#include <algorithm>
#include <variant>

namespace vk::agent_integration {

namespace {

namespace stdfs = std::filesystem;
using agent_adapters::AgentAdapter;
using agent_adapters::AgentProviderActivationState;
using agent_adapters::REGISTERED_ADAPTERS;
using Failure = std::unexpected<std::string>;

// Paths become text through lossy UTF-8 decoding of the native form, so a name that is not valid
// UTF-8 still gives a string for the status and the fingerprint instead of an error.
std::string lossy(const stdfs::path& path) { return text::decode_utf8_lossy(path.native()); }

// The Codex probe's results belong to the configuration before a change: the
// registry moves on when a change starts and again when it ends, however it ends.
class ProbeInvalidation {
public:
    // Passing false makes both ends no-ops, so provider operations can hold one unconditionally
    // and still move the registry only for "codex".
    explicit ProbeInvalidation(bool active = true) : m_active(active) {
        if (m_active) codex_hook_probe::invalidate();
    }
    // The second move happens in the destructor, so it runs on every return path, including an
    // early VK_TRY failure; the test sees the generation grow by exactly 2 per full install.
    ~ProbeInvalidation() {
        if (m_active) codex_hook_probe::invalidate();
    }
    // With no copies, one change cannot cause extra moves from a copy's destructor.
    ProbeInvalidation(const ProbeInvalidation&) = delete;
    ProbeInvalidation& operator=(const ProbeInvalidation&) = delete;

private:
    bool m_active;
};

// Some hook command under "hooks" is a managed command of any provider.
bool has_managed_artifacts(const json::Value& document) {
    // The walk is hooks → event → array of groups → group "hooks" → entries → "command" string. A
    // level of the wrong JSON type is skipped rather than failing, so a malformed branch simply
    // contributes nothing.
    const json::Value* hooks = document.find("hooks");
    const json::Object* events = hooks != nullptr ? hooks->if_object() : nullptr;
    if (events == nullptr) return false;
    for (const json::Member& event : *events) {
        const json::Array* groups = event.value.if_array();
        if (groups == nullptr) continue;
        for (const json::Value& group : *groups) {
            const json::Value* entries_value = group.find("hooks");
            const json::Array* entries = entries_value != nullptr ? entries_value->if_array() : nullptr;
            if (entries == nullptr) continue;
            for (const json::Value& entry : *entries) {
                const json::Value* command = entry.find("command");
                const std::string* text = command != nullptr ? command->if_string() : nullptr;
                // Unlike the per-provider checks, this accepts a managed command of any provider,
                // so hooks written into one adapter's file for another provider still count as
                // artifacts.
                if (text != nullptr && agent_connectors::is_managed_hook_command(*text)) return true;
            }
        }
    }
    return false;
}

// There is one entry per provider event, in the adapter's event order, each the POSIX form of the
// managed command for that event with the adapter's source id.
std::vector<AgentHookVerificationCommand> verification_commands(const AgentAdapter& adapter,
                                                                const stdfs::path& executable) {
    std::vector<AgentHookVerificationCommand> out;
    for (std::string_view event : adapter.provider_events()) {
        out.push_back({std::string(event),
                       agent_connectors::render_managed_hook_command(agent_connectors::CommandForm::posix, executable,
                                                                     event, adapter.source_id())});
    }
    return out;
}

// The looked-up executable is kept even when resolving the target fails, so the status can still
// show the path next to the failure's reason.
struct TargetResolution {
    stdfs::path executable;  // as the system reports it
    // An error here does not fail a status read, where it becomes installBlockReason; install
    // operations return it as their failure.
    Result<ResolvedAgentIntegrationTarget, std::string> target;
};

// Only a failed lookup fails this function; a failed target resolution is carried inside the
// result.
Result<TargetResolution, std::string> resolve_target(const ExecutableLookup& lookup) {
    if (!lookup) return fail(lookup.error());
    stdfs::path executable = *lookup;
    auto target = resolve_agent_integration_target(executable);
    return TargetResolution{std::move(executable), std::move(target)};
}

void set_runtime_enabled(const AgentAdapter& adapter, bool enabled) {
    agent_status::set_agent_provider_runtime_enabled(adapter.id(), enabled);
}

// A development build gets no login item; one it left behind that would be
// refused as a bridge is taken away.
Result<void, std::string> remove_unsafe_autostart_of_development_build(const ResolvedAgentIntegrationTarget& target) {
    // A validated target keeps its login item. Only an unvalidated one, such as a development
    // build, has an unsafe leftover removed.
    if (target.validated) return {};
    // The check can itself fail, for example when the property list library cannot be loaded;
    // installs call this before any hook is written, so that failure leaves every settings file
    // untouched.
    const bool unsafe = VK_TRY(has_unsafe_managed_autostart());
    if (unsafe) VK_TRY(uninstall_autostart());
    return {};
}

}  // namespace

std::string unsupported_provider_message(std::string_view provider) {
    return "不支持的编程助手: " + std::string(provider);
}

std::string configuration_fingerprint(std::string_view provider_id, const stdfs::path& settings_path,
                                      const std::optional<stdfs::path>& target_executable,
                                      const json::Value& document) {
    // The document as read is already in its sorted form.
    json::Array parts{std::string(provider_id), lossy(settings_path),
                      target_executable ? json::Value(lossy(*target_executable)) : json::Value(nullptr), document};
    // The document goes in as a JSON value, so its written form, with keys already sorted, feeds
    // the hash. For "codex" with an empty document the hashed text is
    // ["codex","<home>/.codex/hooks.json","<exe>",{}], and with no target the third element is
    // null.
    const std::string text = json::write(json::Value(std::move(parts)));
    return crypto::hex_lower(crypto::sha256(text));
}

// A failed lookup, no home directory, or any settings file that cannot be read or parsed fails the
// whole read. A failed target resolution does not: it only rules out the configured state, the
// verification commands and autostart.
Result<AgentIntegrationStatus, std::string> read_integration_status(const ExecutableLookup& executable) {
    TargetResolution resolution = VK_TRY(resolve_target(executable));
    const ResolvedAgentIntegrationTarget* target = resolution.target ? &*resolution.target : nullptr;
    const stdfs::path home = VK_TRY(home_dir());

    AgentIntegrationStatus status;
    bool artifacts = false;
    for (const AgentAdapter* adapter : REGISTERED_ADAPTERS) {
        const stdfs::path settings = adapter->config_path(home);
        // Files are read in REGISTERED_ADAPTERS order, which is also the order of the providers in
        // the result; the tests show a missing or blank file reading as an empty object.
        const json::Value document = VK_TRY(read_json_config(settings));
        // configured needs the managed events aimed at this target's executable. Hooks for another
        // executable, or edited ones (the test changes a timeout to 99), only pass the any-hook
        // check and so read as stale.
        const bool configured =
            target != nullptr && config_value_has_managed_events(document, *adapter, target->executable);
        const bool any = config_value_has_any_managed_hook_for_provider(document, *adapter);
        artifacts = artifacts || has_managed_artifacts(document);

        AgentProviderIntegrationStatus record;
        record.id = adapter->id();
        record.displayName = adapter->display_name();
        record.source = adapter->source_id();
        // configured wins over stale, and stale needs at least one managed hook of this provider.
        record.configurationState = configured ? AgentProviderConfigurationState::configured
                                    : any      ? AgentProviderConfigurationState::stale
                                               : AgentProviderConfigurationState::not_configured;
        record.configPath = lossy(settings);
        record.configurationFingerprint = configuration_fingerprint(
            adapter->id(), settings, target != nullptr ? std::optional(target->executable) : std::nullopt, document);
        record.connector = agent_adapters::connector_kind_name(adapter->connector());
        record.runtimeConnector = AgentRuntimeConnectorKind::direct_host;
        record.activationMode = agent_adapters::activation_mode_name(adapter->activation_mode());
        record.activationHelpId = adapter->activation_help_id();
        // Only the "codex" provider reports its activation as unknown; every other adapter gets
        // not_required.
        record.activationState = agent_adapters::activation_state_name(
            adapter->id() == "codex" ? AgentProviderActivationState::unknown
                                     : AgentProviderActivationState::not_required);
        record.supportsFailureEvents = adapter->supports_failure_events();
        // With no target, the list stays empty because there is no executable to put in the
        // commands.
        if (target != nullptr) record.verificationCommands = verification_commands(*adapter, target->executable);
        // A release installed after the hooks may not take them: read again each time.
        if (adapter == &agent_adapters::CLAUDE_CODE_ADAPTER &&
            record.configurationState != AgentProviderConfigurationState::not_configured) {
            record.versionProblem = claude_code_version_problem(home);
        }
        status.providers.push_back(std::move(record));
    }
    // An id missing from the providers gives false, so both flags are false if an adapter is not
    // registered.
    auto configured = [&](std::string_view id) {
        for (const AgentProviderIntegrationStatus& p : status.providers) {
            if (p.id == id) return p.configurationState == AgentProviderConfigurationState::configured;
        }
        return false;
    };
    status.codexInstalled = configured("codex");
    status.claudeInstalled = configured("claude-code");

    // Autostart is supported only for a validated target; a development build resolves to a target
    // without one.
    status.autostartSupported = target != nullptr && target->validated.has_value();
    if (status.autostartSupported) status.autostartInstalled = VK_TRY(is_autostart_installed(target->validated->executable));

    status.managedArtifactsPresent = artifacts;
    // A login item also counts as a managed artifact. The autostart entry is read only when no
    // file had managed hooks, which saves that read when a file already answered.
    if (!artifacts) {
        const ManagedAutostartEntry entry = VK_TRY(managed_autostart_entry());
        status.managedArtifactsPresent = !std::holds_alternative<NoManagedAutostart>(entry);
    }
    status.unsafeAutostartPresent = VK_TRY(has_unsafe_managed_autostart());

    const bool any_configured = std::any_of(status.providers.begin(), status.providers.end(), [](const auto& p) {
        return p.configurationState == AgentProviderConfigurationState::configured;
    });
    // Both parts are needed: a development build with configured hooks but no login item reads as
    // not installed.
    status.installed = any_configured && status.autostartInstalled;
    status.executablePath = lossy(resolution.executable);
    status.installSupported = target != nullptr;
    if (target == nullptr) {
        // Reached only when resolution failed, so error() is present here.
        status.installBlockReason = resolution.target.error();
    } else {
        // A resolved target can still carry a reason, such as the development build message, while
        // installSupported stays true.
        status.installBlockReason = target->install_block_reason;
    }
    return status;
}

Result<AgentIntegrationStatus, std::string> install_agent_integration_impl(const ExecutableLookup& executable) {
    // The guard is always active here because every adapter, including "codex", is written.
    ProbeInvalidation invalidation;
    const TargetResolution resolution = VK_TRY(resolve_target(executable));
    // An unresolvable target stops the install before the version check or any file is touched;
    // its message is the one the status shows as installBlockReason.
    if (!resolution.target) return Failure(resolution.target.error());
    const ResolvedAgentIntegrationTarget& target = *resolution.target;
    const stdfs::path home = VK_TRY(home_dir());
    // Before anything changes: a Claude Code too old for its settings stops the whole install.
    VK_TRY(check_claude_code_version(home));
    // This runs before the hook loop, so a failure here leaves every settings file as it was.
    VK_TRY(remove_unsafe_autostart_of_development_build(target));
    // A failure part way leaves the earlier adapters' files written; no rollback is attempted.
    for (const AgentAdapter* adapter : REGISTERED_ADAPTERS) {
        VK_TRY(install_hooks(adapter->config_path(home), *adapter, target.executable));
    }
    // Observations are cleared only after every hook file is written, so a failing write keeps the
    // old ones.
    agent_status::reset_agent_provider_observations();
    // Only a validated target gets a login item; the test sees this as launchctl bootout then
    // bootstrap.
    if (target.validated) VK_TRY(install_autostart(*target.validated));
    for (const AgentAdapter* adapter : REGISTERED_ADAPTERS) set_runtime_enabled(*adapter, true);
    // The returned status comes from a fresh read, so it reflects the files even if they differ
    // from what was intended.
    return read_integration_status(executable);
}

// No target is resolved. Hooks are removed for every adapter whatever the executable, the login
// item is removed unconditionally, and only the final status read uses the lookup.
Result<AgentIntegrationStatus, std::string> uninstall_agent_integration_impl(const ExecutableLookup& executable) {
    ProbeInvalidation invalidation;
    const stdfs::path home = VK_TRY(home_dir());
    for (const AgentAdapter* adapter : REGISTERED_ADAPTERS) {
        VK_TRY(uninstall_hooks(adapter->config_path(home), *adapter));
    }
    agent_status::reset_agent_provider_observations();
    VK_TRY(uninstall_autostart());
    for (const AgentAdapter* adapter : REGISTERED_ADAPTERS) set_runtime_enabled(*adapter, false);
    return read_integration_status(executable);
}

Result<AgentIntegrationStatus, std::string> install_agent_provider_integration_impl(
    std::string_view provider_id, const ExecutableLookup& executable) {
    // Only "codex" moves the probe; the test checks that installing another provider leaves the
    // generation unchanged.
    ProbeInvalidation invalidation(provider_id == "codex");
    const AgentAdapter* adapter = agent_adapters::find_agent_adapter(provider_id);
    // An unknown id fails before any lookup or file work, with the message built from the id as
    // given.
    if (adapter == nullptr) return Failure(unsupported_provider_message(provider_id));
    const TargetResolution resolution = VK_TRY(resolve_target(executable));
    if (!resolution.target) return Failure(resolution.target.error());
    const ResolvedAgentIntegrationTarget& target = *resolution.target;
    const stdfs::path home = VK_TRY(home_dir());
    // Only CLAUDE_CODE_ADAPTER is version-checked, so a "codex" install goes ahead with an old
    // Claude Code present.
    if (adapter == &agent_adapters::CLAUDE_CODE_ADAPTER) VK_TRY(check_claude_code_version(home));
    VK_TRY(remove_unsafe_autostart_of_development_build(target));
    VK_TRY(install_hooks(adapter->config_path(home), *adapter, target.executable));
    // Only this provider's observation is cleared; the others keep theirs.
    agent_status::reset_agent_provider_observation(adapter->id());
    if (target.validated) VK_TRY(install_autostart(*target.validated));
    set_runtime_enabled(*adapter, true);
    return read_integration_status(executable);
}

Result<AgentIntegrationStatus, std::string> uninstall_agent_provider_integration_impl(
    std::string_view provider_id, const ExecutableLookup& executable) {
    ProbeInvalidation invalidation(provider_id == "codex");
    const AgentAdapter* adapter = agent_adapters::find_agent_adapter(provider_id);
    if (adapter == nullptr) return Failure(unsupported_provider_message(provider_id));
    const stdfs::path home = VK_TRY(home_dir());
    // The hooks are removed before the other files are examined, so the loop below sees this
    // provider's file without them.
    VK_TRY(uninstall_hooks(adapter->config_path(home), *adapter));
    agent_status::reset_agent_provider_observation(adapter->id());
    set_runtime_enabled(*adapter, false);
    // The login item stays while another provider still runs a managed hook.
    for (const AgentAdapter* other : REGISTERED_ADAPTERS) {
        const stdfs::path settings = other->config_path(home);
        // Only a file that is not there is skipped; one that cannot be looked at fails the read.
        if (auto there = fs::metadata(settings); !there && there.error().is(fs::ErrorKind::not_found)) continue;
        // A parse failure ends the operation here: the hooks are already gone, but the login item
        // is not touched, as the broken-file test shows.
        const json::Value document = VK_TRY(read_json_config(settings));
        if (config_value_has_any_managed_hook_for_provider(document, *other)) {
            return read_integration_status(executable);
        }
    }
    // Reached only when no existing file has managed hooks, so the login item is removed.
    VK_TRY(uninstall_autostart());
    return read_integration_status(executable);
}

}  // namespace vk::agent_integration
