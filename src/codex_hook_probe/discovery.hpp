#pragma once
// The Codex clients installed on this computer: the desktop application (its
// bundle with the app-server executable inside) and the command-line program.
// The system's fixed folders ("/Applications", "/usr/local/bin", ...) are
// where the platform says they lie; execute permission is not examined.

#include "agent_probe_process/control.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vk::codex_hook_probe {

enum class CodexClientSurface { desktop, cli };
[[nodiscard]] std::string_view surface_name(CodexClientSurface surface);  // "desktop", "cli"

struct CodexClientDiscovery {
    // Both present or both absent.
    std::optional<std::filesystem::path> desktop_app;
    std::optional<std::filesystem::path> desktop_app_server;
    std::optional<std::filesystem::path> cli;

    // The first desktop bundle with an app-server executable, then the
    // command-line program; a failed check leaves the rest undiscovered.
    [[nodiscard]] static CodexClientDiscovery discover(const std::filesystem::path& home,
                                                       const agent_probe_process::Control& control);

    // The desktop app-server, then the command-line program unless it is the
    // same path (compared by components).
    [[nodiscard]] std::vector<std::filesystem::path> app_server_executables() const;
    // "desktop" when a desktop app was found, then "cli".
    [[nodiscard]] std::vector<CodexClientSurface> surfaces() const;

    [[nodiscard]] bool operator==(const CodexClientDiscovery&) const = default;
};

// /Applications/Codex.app, ~/Applications/Codex.app, /Applications/ChatGPT.app,
// ~/Applications/ChatGPT.app; a system folder this machine lacks gives none.
[[nodiscard]] std::array<std::optional<std::filesystem::path>, 4> macos_desktop_app_candidates(
    const std::filesystem::path& home);

// The first regular file of Contents/Resources/codex, Contents/Resources/bin/codex
// and Contents/MacOS/codex, when the bundle is a folder.
[[nodiscard]] std::optional<std::filesystem::path> macos_desktop_app_server(const std::filesystem::path& bundle);

// An agent's command-line program: `name` in the first absolute entry of PATH
// that holds it as a regular file (relative and empty entries are skipped),
// else the first of `home_places` (relative to the home folder), else the
// system's bin folders (/opt/homebrew/bin, /usr/local/bin, /usr/bin).
[[nodiscard]] std::optional<std::filesystem::path> find_agent_cli(const std::filesystem::path& home,
                                                                  std::string_view name,
                                                                  std::span<const char* const> home_places);

// "codex" as find_agent_cli finds it, with the usual install places in the home folder.
[[nodiscard]] std::optional<std::filesystem::path> discover_cli_executable(const std::filesystem::path& home);

}  // namespace vk::codex_hook_probe
