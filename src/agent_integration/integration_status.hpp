#pragma once
// The agent integration as the settings page shows it: per provider, whether
// this program's managed hooks are in its settings file for the integration
// target, the bridge's login item and why installing may be impossible; and
// the install and uninstall operations, for all providers or one. Nothing is
// kept between calls: every answer is read again from the files. All calls
// block (file work, launchctl runs); run them on the blocking pool.

#include "agent_integration/bridge_target.hpp"
#include "base/json/json.hpp"
#include "base/result.hpp"
#include "config/startup_gate.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::agent_integration {

enum class AgentProviderConfigurationState : std::uint8_t { not_configured = 0, configured = 1, stale = 2 };
inline auto describe(json::tag<AgentProviderConfigurationState>) {
    using S = AgentProviderConfigurationState;
    return json::enumeration<S>(
        {{"not_configured", S::not_configured}, {"configured", S::configured}, {"stale", S::stale}});
}

enum class AgentRuntimeConnectorKind : std::uint8_t { direct_host = 0, windows_host_interop = 1 };
inline auto describe(json::tag<AgentRuntimeConnectorKind>) {
    using K = AgentRuntimeConnectorKind;
    return json::enumeration<K>(
        {{"direct_host", K::direct_host}, {"windows_host_interop", K::windows_host_interop}});
}

// The build's profile; the distributed program is a production build.
inline constexpr config::RuntimeProfile BUILD_RUNTIME_PROFILE = config::RuntimeProfile::Production;

struct AgentHookVerificationCommand {
    std::string event;
    std::string command;
    [[nodiscard]] bool operator==(const AgentHookVerificationCommand&) const = default;
};
inline auto describe(json::tag<AgentHookVerificationCommand>) {
    using C = AgentHookVerificationCommand;
    return json::record<C>("AgentHookVerificationCommand", json::field("event", &C::event),
                           json::field("command", &C::command));
}

struct AgentProviderIntegrationStatus {
    std::string id;
    std::string displayName;
    std::string source;
    AgentProviderConfigurationState configurationState = AgentProviderConfigurationState::not_configured;
    std::string configPath;
    std::string configurationFingerprint;
    std::string connector;
    AgentRuntimeConnectorKind runtimeConnector = AgentRuntimeConnectorKind::direct_host;
    std::string activationMode;
    std::string activationHelpId;
    std::vector<std::string> clientSurfaces;  // "desktop", "cli"
    std::string activationState;              // "unknown", "needs_review", "ready", "not_required"
    std::optional<std::uint64_t> pendingReviewCount;
    bool supportsFailureEvents = false;
    std::vector<AgentHookVerificationCommand> verificationCommands;
    // Why hooks in the file do not run (a Claude Code downgraded below the
    // release that takes them), with what to do; none otherwise.
    std::optional<std::string> versionProblem;
    [[nodiscard]] bool operator==(const AgentProviderIntegrationStatus&) const = default;
};
inline auto describe(json::tag<AgentProviderIntegrationStatus>) {
    using P = AgentProviderIntegrationStatus;
    return json::record<P>(
        "AgentProviderIntegrationStatus", json::field("id", &P::id), json::field("displayName", &P::displayName),
        json::field("source", &P::source), json::field("configurationState", &P::configurationState),
        json::field("configPath", &P::configPath), json::field("configurationFingerprint", &P::configurationFingerprint),
        json::field("connector", &P::connector), json::field("runtimeConnector", &P::runtimeConnector),
        json::field("activationMode", &P::activationMode), json::field("activationHelpId", &P::activationHelpId),
        json::field("clientSurfaces", &P::clientSurfaces), json::field("activationState", &P::activationState),
        json::field("pendingReviewCount", &P::pendingReviewCount),
        json::field("supportsFailureEvents", &P::supportsFailureEvents),
        json::field("verificationCommands", &P::verificationCommands),
        json::field("versionProblem", &P::versionProblem));
}

struct AgentIntegrationStatus {
    bool installed = false;
    config::RuntimeProfile runtimeProfile = BUILD_RUNTIME_PROFILE;
    std::string managementMode = "managed";
    std::vector<AgentProviderIntegrationStatus> providers;  // Codex, Claude Code, RiviVariz Desktop
    bool codexInstalled = false;
    bool claudeInstalled = false;
    bool autostartInstalled = false;
    std::string executablePath;
    bool installSupported = false;
    bool autostartSupported = false;
    std::optional<std::string> installBlockReason;
    bool managedArtifactsPresent = false;
    bool unsafeAutostartPresent = false;
    [[nodiscard]] bool operator==(const AgentIntegrationStatus&) const = default;
};
inline auto describe(json::tag<AgentIntegrationStatus>) {
    using S = AgentIntegrationStatus;
    return json::record<S>(
        "AgentIntegrationStatus", json::field("installed", &S::installed),
        json::field("runtimeProfile", &S::runtimeProfile), json::field("managementMode", &S::managementMode),
        json::field("providers", &S::providers), json::field("codexInstalled", &S::codexInstalled),
        json::field("claudeInstalled", &S::claudeInstalled), json::field("autostartInstalled", &S::autostartInstalled),
        json::field("executablePath", &S::executablePath), json::field("installSupported", &S::installSupported),
        json::field("autostartSupported", &S::autostartSupported),
        json::field("installBlockReason", &S::installBlockReason),
        json::field("managedArtifactsPresent", &S::managedArtifactsPresent),
        json::field("unsafeAutostartPresent", &S::unsafeAutostartPresent));
}

// "不支持的编程助手: {}", the provider id as received.
[[nodiscard]] std::string unsupported_provider_message(std::string_view provider);

// SHA-256 in lower-case hex of the compact array [id, settings path, target
// executable or null, document] (paths as lossy UTF-8, members sorted by key).
// It changes whenever the file's content, its path or the executable does.
[[nodiscard]] std::string configuration_fingerprint(
    std::string_view provider_id, const std::filesystem::path& settings_path,
    const std::optional<std::filesystem::path>& target_executable, const json::Value& document);

// The status for the integration target of `executable` (its lookup's error
// is the status's).
[[nodiscard]] Result<AgentIntegrationStatus, std::string> read_integration_status(const ExecutableLookup& executable);

// Install or remove the managed hooks of every provider (or of one) for the
// integration target of `executable`, keep the
// provider switches and observations in step, and install or remove the
// bridge's login item; the status afterwards. The first failing step ends the
// operation; earlier steps stay done. An installed Claude Code too old for the
// managed events refuses an install that would write its settings before
// anything is changed.
[[nodiscard]] Result<AgentIntegrationStatus, std::string> install_agent_integration_impl(
    const ExecutableLookup& executable);
[[nodiscard]] Result<AgentIntegrationStatus, std::string> uninstall_agent_integration_impl(
    const ExecutableLookup& executable);
[[nodiscard]] Result<AgentIntegrationStatus, std::string> install_agent_provider_integration_impl(
    std::string_view provider_id, const ExecutableLookup& executable);
[[nodiscard]] Result<AgentIntegrationStatus, std::string> uninstall_agent_provider_integration_impl(
    std::string_view provider_id, const ExecutableLookup& executable);

}  // namespace vk::agent_integration
