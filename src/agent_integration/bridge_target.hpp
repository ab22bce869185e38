#pragma once
// Which executable the agent integration points to. Only the program installed
// in its own bundle, in a place that survives a restart, may serve as the
// resident bridge; a development build may still receive hooks that call it,
// but never a login item. All calls block (file work).

#include "base/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vk::agent_integration {

inline constexpr std::string_view HOME_UNKNOWN = "无法确定当前用户目录";

// The user's home folder as the platform reports it.
[[nodiscard]] Result<std::filesystem::path, std::string> home_dir();
// The executable the integration points to, or why it is not known: the
// program hands in current_executable().
using ExecutableLookup = Result<std::filesystem::path, std::string>;
// The running executable: "无法确定 Vellumkey 可执行文件路径: {}".
[[nodiscard]] ExecutableLookup current_executable();

struct ValidatedAgentBridgeExecutable {
    std::filesystem::path executable;  // canonical
    std::string bundle_identifier;
    std::filesystem::path app_bundle_path;  // the enclosing ".app" folder
};

// The executable may serve as the resident bridge; the error text says why not.
[[nodiscard]] Result<ValidatedAgentBridgeExecutable, std::string> validate_agent_bridge_executable(
    const std::filesystem::path& executable);

struct ResolvedAgentIntegrationTarget {
    std::filesystem::path executable;  // what hook commands run
    std::optional<ValidatedAgentBridgeExecutable> validated;  // present: a login item may be installed
    std::optional<std::string> install_block_reason;
};

// A valid bridge, or a development build (hooks only, with the reason no
// login item can be installed); any other refused executable is an error.
[[nodiscard]] Result<ResolvedAgentIntegrationTarget, std::string> resolve_agent_integration_target(
    const std::filesystem::path& executable);

// The provider has an adapter and its settings file holds the full set of
// managed hooks for the integration target of `executable`. Never fails: any
// failure is false.
[[nodiscard]] bool is_agent_provider_enabled(std::string_view provider, const ExecutableLookup& executable);

}  // namespace vk::agent_integration
