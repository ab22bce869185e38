#pragma once
// The bridge's login item with the per-user service manager: the launch-agent
// file written, loaded, inspected, started and removed. Only a validated
// executable (bridge_target.hpp) is ever registered. Every error is a text for
// the caller; nothing is logged here. All calls block (file work and launchctl
// runs with their time limits).

#include "agent_integration/bridge_target.hpp"
#include "base/result.hpp"

#include <filesystem>
#include <string>
#include <variant>

namespace vk::agent_integration {

// The launch-agent file of this user's home.
[[nodiscard]] Result<std::filesystem::path, std::string> launch_agent_path();

// "gui/<uid>" from `id -u`.
[[nodiscard]] Result<std::string, std::string> launchctl_domain();

// Writes the launch-agent file (through a temporary sibling, no backup), then
// bootout (ignored) and bootstrap, which starts the bridge at once.
[[nodiscard]] Result<void, std::string> install_autostart(const ValidatedAgentBridgeExecutable& bridge);
// Unloads and deletes the file; no file: nothing is run.
[[nodiscard]] Result<void, std::string> uninstall_autostart();
// The file names the bridge flag and this executable (substring tests).
[[nodiscard]] Result<bool, std::string> is_autostart_installed(const std::filesystem::path& executable);

// What an existing launch-agent file registers.
struct NoManagedAutostart {};
struct UnusableManagedAutostart {};
struct ManagedAutostartProgram {
    std::string program;
};
using ManagedAutostartEntry = std::variant<NoManagedAutostart, UnusableManagedAutostart, ManagedAutostartProgram>;
[[nodiscard]] Result<ManagedAutostartEntry, std::string> managed_autostart_entry();
// An entry that is unusable or whose program would be refused as a bridge.
[[nodiscard]] Result<bool, std::string> has_unsafe_managed_autostart();

// Asks the service manager to start the installed bridge now (a running one
// is left as it is).
[[nodiscard]] Result<void, std::string> kickstart_installed_agent_bridge(const std::filesystem::path& executable);

}  // namespace vk::agent_integration
