/*
 * Looks for the Codex desktop bundle and command-line program on disk, with fixed system folders
 * translated through the installed platform's workspace. discover runs the desktop search over the
 * four candidate bundles and then the command-line search, checking the cancellation control
 * before each. app_server_executables and surfaces derive ordered lists from the three paths
 * found. Filesystem errors are caught through error_code, so an unreadable path simply counts as
 * absent.
 */
#include "codex_hook_probe/discovery.hpp"

#include "platform/app.hpp"
#include "platform/platform.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

namespace vk::codex_hook_probe {

namespace {

namespace stdfs = std::filesystem;

bool is_dir(const stdfs::path& path) {
    std::error_code ec;
    // The error_code overload reports false on failure instead of throwing.
    return stdfs::is_directory(path, ec);
}

bool is_file(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::is_regular_file(path, ec);
}

// Where one of the system's fixed folders lies here.
std::optional<stdfs::path> system_folder(std::string_view absolute) {
    // Without an installed platform, no system folder exists, so every candidate under one is
    // skipped.
    if (!platform::installed()) return std::nullopt;
    return platform::workspace().system_folder(absolute);
}

std::optional<stdfs::path> on_search_path(std::string_view search_path, std::string_view name) {
    std::size_t start = 0;
    // Using <= visits the segment after the last colon too, so "/x::rel:/y" yields "/x", "", "rel"
    // and "/y"; an empty string yields one empty entry, which is relative and skipped.
    while (start <= search_path.size()) {
        std::size_t end = search_path.find(':', start);
        if (end == std::string_view::npos) end = search_path.size();
        const stdfs::path entry(std::string(search_path.substr(start, end - start)));
        // A relative entry would make the answer depend on the working folder.
        if (entry.is_absolute()) {
            stdfs::path candidate = entry / name;
            if (is_file(candidate)) return candidate;
        }
        // After the last segment, end equals the size, so start passes it and the loop ends.
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

std::string_view surface_name(CodexClientSurface surface) {
    // Any value other than desktop names "cli".
    return surface == CodexClientSurface::desktop ? "desktop" : "cli";
}

std::array<std::optional<stdfs::path>, 4> macos_desktop_app_candidates(const stdfs::path& home) {
    const std::optional<stdfs::path> applications = system_folder("/Applications");
    // Only the system folder is translated; the home candidates are used as given.
    auto in_system = [&](const char* name) -> std::optional<stdfs::path> {
        if (!applications) return std::nullopt;
        return *applications / name;
    };
    // The order decides the winner, since discover stops at the first bundle that holds an
    // app-server.
    return {in_system("Codex.app"), home / "Applications" / "Codex.app", in_system("ChatGPT.app"),
            home / "Applications" / "ChatGPT.app"};
}

std::optional<stdfs::path> macos_desktop_app_server(const stdfs::path& bundle) {
    if (!is_dir(bundle)) return std::nullopt;
    for (const stdfs::path& inner : {stdfs::path("Contents/Resources/codex"), stdfs::path("Contents/Resources/bin/codex"),
                                     stdfs::path("Contents/MacOS/codex")}) {
        stdfs::path candidate = bundle / inner;
        if (is_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<stdfs::path> find_agent_cli(const stdfs::path& home, std::string_view name,
                                          std::span<const char* const> home_places) {
    // An unset PATH goes straight to the home places; a set but empty one yields nothing and falls
    // through too.
    if (const char* path = std::getenv("PATH"); path != nullptr) {
        if (auto found = on_search_path(path, name)) return found;
    }
    for (const char* inner : home_places) {
        stdfs::path candidate = home / inner;
        if (is_file(candidate)) return candidate;
    }
    for (const char* folder : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}) {
        const std::optional<stdfs::path> here = system_folder(folder);
        // A bin folder the platform cannot place is skipped, not treated as an error.
        if (!here) continue;
        stdfs::path candidate = *here / name;
        if (is_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<stdfs::path> discover_cli_executable(const stdfs::path& home) {
    static constexpr const char* HOME_PLACES[] = {".codex/packages/standalone/current/bin/codex", ".local/bin/codex",
                                                  ".volta/bin/codex", ".npm-global/bin/codex"};
    return find_agent_cli(home, "codex", HOME_PLACES);
}

CodexClientDiscovery CodexClientDiscovery::discover(const stdfs::path& home,
                                                    const agent_probe_process::Control& control) {
    CodexClientDiscovery found;
    // A failed check before any look returns the empty result.
    if (!control.check()) return found;
    for (const std::optional<stdfs::path>& bundle : macos_desktop_app_candidates(home)) {
        if (!bundle) continue;
        if (std::optional<stdfs::path> server = macos_desktop_app_server(*bundle)) {
            found.desktop_app = *bundle;
            found.desktop_app_server = std::move(server);
            // Stopping at the first match keeps desktop_app and desktop_app_server from the same
            // bundle.
            break;
        }
    }
    // A failed check here keeps the desktop fields found so far but leaves cli unset.
    if (!control.check()) return found;
    found.cli = discover_cli_executable(home);
    return found;
}

std::vector<stdfs::path> CodexClientDiscovery::app_server_executables() const {
    std::vector<stdfs::path> out;
    if (desktop_app_server) out.push_back(*desktop_app_server);
    // Only the front entry is compared, which is the desktop app-server whenever one was found.
    if (cli && (out.empty() || out.front().compare(*cli) != 0)) out.push_back(*cli);
    return out;
}

std::vector<CodexClientSurface> CodexClientDiscovery::surfaces() const {
    std::vector<CodexClientSurface> out;
    // Follows desktop_app; desktop_app_server is set alongside it, so checking one suffices.
    if (desktop_app) out.push_back(CodexClientSurface::desktop);
    if (cli) out.push_back(CodexClientSurface::cli);
    return out;
}

}  // namespace vk::codex_hook_probe
