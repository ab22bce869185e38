/*
 * Tests discovery against a simulated installed platform whose system root is a temporary folder,
 * so "/Applications" and the bin folders resolve below root/ and the home folder lies beside it.
 * The fixture saves PATH, empties it so the real machine's programs stay out of view, and puts the
 * saved value back afterwards. Each discover call gets a fresh cancel flag and a three-second
 * deadline. The cases grow the installed set step by step, and each step checks that a candidate
 * of higher priority now wins.
 */
#include "codex_hook_probe/discovery.hpp"

#include "platform/sim/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace vk::codex_hook_probe {
namespace {

namespace stdfs = std::filesystem;
using agent_probe_process::CancelFlag;
using agent_probe_process::Control;

void put(const stdfs::path& path) {
    stdfs::create_directories(path.parent_path());
    // Mode 0644 leaves the script non-executable, which shows that a regular file is enough to be
    // found.
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), 0644);  // execute permission is not looked at
}

class CodexDiscovery : public ::testing::Test {
protected:
    CodexDiscovery() {
        if (const char* path = std::getenv("PATH")) m_saved_path = path;
        m_world.world().launch_services_sim().set_system_root(system_root());
        // An empty PATH keeps discovery to the simulated places only.
        set_path("");
    }
    ~CodexDiscovery() override {
        // PATH is written back only when it was set when the fixture started.
        if (m_saved_path) ::setenv("PATH", m_saved_path->c_str(), 1);
    }

    [[nodiscard]] stdfs::path home() const { return m_world.home() / "home"; }
    [[nodiscard]] stdfs::path system_root() const { return m_world.home() / "root"; }
    static void set_path(const std::string& value) { ::setenv("PATH", value.c_str(), 1); }

    CodexClientDiscovery discover() {
        auto [flag, cancel] = CancelFlag::create();
        return CodexClientDiscovery::discover(home(), Control(std::move(cancel), time::system_clock().now() + std::chrono::seconds(3), time::system_clock()));
    }

    platform::sim::testing::InstalledWorld m_world;
    std::optional<std::string> m_saved_path;
};

TEST_F(CodexDiscovery, TheFirstDesktopBundleWithAnAppServerWinsInCandidateOrder) {
    // With an empty root and home, every field stays unset, so the result equals a default-built
    // one.
    EXPECT_EQ(discover(), CodexClientDiscovery{}) << "nothing installed";

    // A bundle without an app-server counts as absent; the next one is looked at.
    stdfs::create_directories(system_root() / "Applications/Codex.app/Contents/MacOS");
    // Each following put installs a candidate one place higher than the last: home ChatGPT, system
    // ChatGPT, home Codex, then system Codex.
    put(home() / "Applications/ChatGPT.app/Contents/MacOS/codex");
    auto found = discover();
    EXPECT_EQ(found.desktop_app, home() / "Applications/ChatGPT.app");
    EXPECT_EQ(found.desktop_app_server, home() / "Applications/ChatGPT.app/Contents/MacOS/codex");
    put(system_root() / "Applications/ChatGPT.app/Contents/Resources/bin/codex");
    EXPECT_EQ(discover().desktop_app, system_root() / "Applications/ChatGPT.app");
    put(home() / "Applications/Codex.app/Contents/Resources/codex");
    EXPECT_EQ(discover().desktop_app, home() / "Applications/Codex.app");
    put(system_root() / "Applications/Codex.app/Contents/Resources/codex");
    found = discover();
    EXPECT_EQ(found.desktop_app, system_root() / "Applications/Codex.app");
    EXPECT_EQ(found.desktop_app_server, system_root() / "Applications/Codex.app/Contents/Resources/codex");
    // No cli is found, since PATH is empty and neither home places nor bin folders hold codex.
    EXPECT_EQ(found.surfaces(), std::vector{CodexClientSurface::desktop});

    // Inside one bundle: Resources/codex, then Resources/bin/codex, then MacOS/codex.
    const stdfs::path bundle = home() / "Other.app";
    put(bundle / "Contents/MacOS/codex");
    EXPECT_EQ(macos_desktop_app_server(bundle), bundle / "Contents/MacOS/codex");
    put(bundle / "Contents/Resources/bin/codex");
    EXPECT_EQ(macos_desktop_app_server(bundle), bundle / "Contents/Resources/bin/codex");
    // is_file rejects the folder, so Resources/bin/codex keeps winning even though Resources/codex
    // is listed first.
    stdfs::create_directories(bundle / "Contents/Resources/codex");  // a folder is no executable
    EXPECT_EQ(macos_desktop_app_server(bundle), bundle / "Contents/Resources/bin/codex");
    EXPECT_EQ(macos_desktop_app_server(home() / "Applications/ChatGPT.app/Contents/MacOS/codex"), std::nullopt)
        << "a file is no bundle";

    // Without a system root there is no /Applications to look in.
    m_world.world().launch_services_sim().set_system_root(std::nullopt);
    // The system Codex bundle still exists on disk but is no longer reachable, so the home Codex
    // bundle is the first candidate with an app-server.
    EXPECT_EQ(discover().desktop_app, home() / "Applications/Codex.app");
}

TEST_F(CodexDiscovery, TheCommandLineProgramComesFromAbsolutePathEntriesThenTheUsualPlaces) {
    // The puts go from lowest to highest priority: /usr/bin, /opt/homebrew/bin, the last home
    // place, then the first home place.
    put(system_root() / "usr/bin/codex");
    EXPECT_EQ(discover_cli_executable(home()), system_root() / "usr/bin/codex");
    put(system_root() / "opt/homebrew/bin/codex");
    EXPECT_EQ(discover_cli_executable(home()), system_root() / "opt/homebrew/bin/codex");
    put(home() / ".npm-global/bin/codex");
    EXPECT_EQ(discover_cli_executable(home()), home() / ".npm-global/bin/codex");
    put(home() / ".codex/packages/standalone/current/bin/codex");
    EXPECT_EQ(discover_cli_executable(home()), home() / ".codex/packages/standalone/current/bin/codex");

    // PATH comes first; a folder named codex, a relative and an empty entry are skipped.
    const stdfs::path folder_entry = home() / "p1";
    stdfs::create_directories(folder_entry / "codex");
    put(home() / "p2/codex");
    put(stdfs::current_path() / "codex-rel/codex");
    // The entries are p1 (its codex is a folder), an empty one, a relative one that does exist,
    // and p2, which is the only hit.
    set_path(folder_entry.string() + "::codex-rel:" + (home() / "p2").string());
    EXPECT_EQ(discover_cli_executable(home()), home() / "p2/codex");
    // The relative entry was created in the working folder, so it is removed to leave nothing
    // behind.
    stdfs::remove_all(stdfs::current_path() / "codex-rel");

    // PATH unset: the fixed places.
    ::unsetenv("PATH");
    // With PATH unset the first home place wins over every bin folder; the fixture restores PATH
    // afterwards.
    EXPECT_EQ(discover_cli_executable(home()), home() / ".codex/packages/standalone/current/bin/codex");
}

TEST_F(CodexDiscovery, BothSurfacesAppServersOnceAndAFailedCheckStopsDiscovery) {
    put(system_root() / "Applications/Codex.app/Contents/Resources/codex");
    put(home() / "bin/codex");
    // PATH now holds home/bin, so cli is found there alongside the system Codex bundle.
    set_path((home() / "bin").string());
    const auto both = discover();
    EXPECT_EQ(both.surfaces(), (std::vector{CodexClientSurface::desktop, CodexClientSurface::cli}));
    EXPECT_EQ(both.app_server_executables(),
              (std::vector{system_root() / "Applications/Codex.app/Contents/Resources/codex", home() / "bin/codex"}));

    // The command-line program is the desktop app-server itself: tried once.
    set_path((system_root() / "Applications/Codex.app/Contents/Resources/").string());
    const auto same = discover();
    ASSERT_TRUE(same.cli);
    // The shared path is listed once, from the desktop side.
    EXPECT_EQ(same.app_server_executables().size(), 1u);

    auto [flag, cancel] = CancelFlag::create();
    // A raised flag fails the first check, so nothing is found even though both clients are
    // installed.
    flag.raise();
    EXPECT_EQ(CodexClientDiscovery::discover(home(), Control(std::move(cancel), time::system_clock().now() + std::chrono::seconds(3), time::system_clock())),
              CodexClientDiscovery{});
    EXPECT_EQ(surface_name(CodexClientSurface::desktop), "desktop");
    EXPECT_EQ(surface_name(CodexClientSurface::cli), "cli");
}

}  // namespace
}  // namespace vk::codex_hook_probe
