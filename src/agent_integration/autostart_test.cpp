/*
 * Tests the login-item functions of autostart.hpp against a simulated launchd and a simulated
 * installed home. Each fixture test clears the simulator and sets its user id to 501, so every
 * expected domain is "gui/501". The simulator records each tool run with its arguments and exit
 * status, and launchctl_calls turns that record into comparable lines. Failure rules given to
 * configure make chosen tools fail to start, exit with a set status or hang, and a manual clock
 * lets the hanging cases reach their time limits without real waiting. Error texts are compared
 * whole, so a message change in the code under test must be made here too.
 */
#include "agent_integration/autostart.hpp"

#include "agent_integration/launch_agent.hpp"
#include "agent_integration/test_bundle.hpp"
#include "agent_integration/test_home.hpp"
#include "base/dynlib/test_support.hpp"
#include "base/json/json.hpp"
#include "base/plist/plist.hpp"
#include "base/time/manual_clock.hpp"
#include "platform/sim/launchd_sim.hpp"
#include "platform/sim/test_support.hpp"

#include <gtest/gtest.h>

#include <future>

namespace vk::agent_integration {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace autostart_cases {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::make_app_bundle;
using platform::sim::LaunchdSim;

class Autostart : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset comes before configure so that recorded calls and failure rules from an earlier
        // test cannot leak into this test's expectations.
        launchd().reset();
        launchd().configure({.uid = "501"});
    }
    void TearDown() override { launchd().reset(); }

    [[nodiscard]] const fs::path& home() const { return m_world.home(); }
    LaunchdSim& launchd() { return platform::sim::launchd_sim(); }
    // The exact path install_autostart is expected to write, spelled out so that a change of label
    // or folder in the code shows up as a failure here.
    [[nodiscard]] fs::path agent_file() const { return home() / "Library/LaunchAgents/com.vellumkey.agent-bridge.plist"; }

    // The launchctl calls so far, each as its arguments joined by blanks and its end.
    std::vector<std::string> launchctl_calls() {
        std::vector<std::string> out;
        auto state = launchd().state();
        const json::Value* calls = state.find("calls");
        // Before any tool has run there is no "calls" entry, which means an empty list rather than
        // a failure.
        if (calls == nullptr) return out;
        for (const json::Value& c : *calls->if_array()) {
            // Other tools are recorded too, such as id when the domain is looked up, and they are
            // left out here.
            if (*c.find("tool")->if_string() != "launchctl") continue;
            std::string line;
            for (const json::Value& a : *c.find("args")->if_array()) line += *a.if_string() + " ";
            out.push_back(line + "-> " + *c.find("status")->if_string());
        }
        return out;
    }

    ValidatedAgentBridgeExecutable installed_bridge(const std::string& folder = "Applications") {
        // Applications under the home is an install location that validation accepts. A validation
        // failure is reported with its own text.
        auto v = validate_agent_bridge_executable(make_app_bundle(home() / folder / "Vellumkey.app"));
        EXPECT_TRUE(v) << v.error();
        return *v;
    }

    platform::sim::testing::InstalledWorld m_world;
};

TEST_F(Autostart, InstallWritesTheEscapedFileThenReloadsItInTheUsersDomain) {
    // The folder name holds an ampersand and quotes, so the written file must carry them
    // XML-escaped.
    auto bridge = installed_bridge("Applications/R&D \"Tools\"");
    ASSERT_TRUE(install_autostart(bridge));

    const std::string escaped = xml_escape(bridge.executable.string());
    EXPECT_NE(escaped.find("R&amp;D &quot;Tools&quot;"), std::string::npos);
    EXPECT_EQ(testing::get(agent_file()), render_launch_agent(bridge.executable, platform::APP_IDENTIFIER));
    EXPECT_EQ(testing::mode_of(agent_file()), 0600u);
    // The file is written through a temporary sibling, and that sibling must be gone afterwards.
    EXPECT_TRUE(testing::temp_files(agent_file().parent_path()).empty());
    const std::string p = agent_file().string();
    // On a first install nothing is loaded yet, so bootout exits with 3. install_autostart ignores
    // that status and goes on to bootstrap.
    EXPECT_EQ(launchctl_calls(), (std::vector<std::string>{"bootout gui/501 " + p + " -> exit status: 3",
                                                           "bootstrap gui/501 " + p + " -> exit status: 0"}));
    EXPECT_EQ(is_autostart_installed(bridge.executable), true);
    EXPECT_EQ(is_autostart_installed(home() / "Applications/Other.app/Contents/MacOS/vellumkey"), false);

    // A reinstall keeps the file's mode and reloads the loaded job.
    ::chmod(agent_file().c_str(), 0644);
    ASSERT_TRUE(install_autostart(bridge));
    // A rewrite keeps the mode the existing file already had instead of going back to 0600.
    EXPECT_EQ(testing::mode_of(agent_file()), 0644u);
    // The third call is the reinstall's bootout. It now succeeds because the first install left
    // the job loaded.
    EXPECT_EQ(launchctl_calls().at(2), "bootout gui/501 " + p + " -> exit status: 0");
}

TEST_F(Autostart, UninstallWithoutAFileRunsNothingAndWithOneUnloadsAndDeletesIt) {
    ASSERT_TRUE(uninstall_autostart());
    // With no file, uninstall returns without running launchctl at all.
    EXPECT_TRUE(launchctl_calls().empty());
    EXPECT_EQ(is_autostart_installed(home() / "x"), false);

    ASSERT_TRUE(install_autostart(installed_bridge()));
    ASSERT_TRUE(uninstall_autostart());
    EXPECT_FALSE(fs::exists(agent_file()));
    EXPECT_EQ(launchctl_calls().back(), "bootout gui/501 " + agent_file().string() + " -> exit status: 0");
}

TEST_F(Autostart, KickstartTargetsTheLabelInTheUsersDomainOnlyForTheInstalledExecutable) {
    auto bridge = installed_bridge();
    // A missing file and a file for another executable must give this same text.
    const std::string missing = "Vellumkey Vuvor Eriroz 登录项缺失或未指向 " + bridge.executable.string() +
                                "；请在 Vellumkey 中修复 Agent 集成";
    EXPECT_EQ(kickstart_installed_agent_bridge(bridge.executable).error(), missing);

    // A file written for another copy of the program.
    testing::put(agent_file(), render_launch_agent(home() / "Other.app/Contents/MacOS/vellumkey", "x"));
    EXPECT_EQ(kickstart_installed_agent_bridge(bridge.executable).error(), missing);

    // Our file, but never loaded: launchctl's refusal comes back with its status.
    testing::put(agent_file(), render_launch_agent(bridge.executable, platform::APP_IDENTIFIER));
    // The simulator reports 113 for a kickstart of a job that was never bootstrapped, and the text
    // carries that status through.
    EXPECT_EQ(kickstart_installed_agent_bridge(bridge.executable).error(),
              "请求启动 Vellumkey Vuvor Eriroz 失败，launchctl 返回 exit status: 113；请在 Vellumkey 中修复 Agent 集成");

    ASSERT_TRUE(install_autostart(bridge));
    ASSERT_TRUE(kickstart_installed_agent_bridge(bridge.executable));
    EXPECT_EQ(launchctl_calls().back(), "kickstart gui/501/com.vellumkey.agent-bridge -> exit status: 0");

    // An executable that does not qualify is refused before anything runs.
    const auto calls = launchctl_calls().size();
    // A path inside a build/release folder counts as a development build, so validation refuses
    // it.
    testing::put(home() / "build/release/vellumkey", "", 0755);
    EXPECT_NE(kickstart_installed_agent_bridge(home() / "build/release/vellumkey").error().find(" 是开发构建产物"),
              std::string::npos);
    EXPECT_EQ(launchctl_calls().size(), calls);
}

TEST_F(Autostart, TheDomainComesFromTheUserIdTrimmed) {
    // The simulated id prints "501\n", and the newline is trimmed away.
    ASSERT_EQ(launchctl_domain(), "gui/501");  // the id printed "501\n"
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not_started", "读取当前用户 ID 失败: No such file or directory (os error 2)"},
        {"exit:1", "读取当前用户 ID 失败"},
    };
    for (const auto& [rule, message] : cases) {
        launchd().configure({.uid = "501", .fail = {{"id", rule}}});
        EXPECT_EQ(launchctl_domain().error(), message);
        // Without a domain nothing is loaded.
        EXPECT_EQ(install_autostart(installed_bridge()).error(), message);
    }
}

TEST_F(Autostart, LaunchctlFailuresOfTheBootstrapAreReportedAndTheBootoutsIgnored) {
    auto bridge = installed_bridge();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not_started", "启动 Vellumkey Vuvor Eriroz 失败: No such file or directory (os error 2)"},
        {"exit:5", "启动 Vellumkey Vuvor Eriroz 失败，launchctl 返回 exit status: 5"},
    };
    for (const auto& [rule, message] : cases) {
        launchd().configure({.uid = "501", .fail = {{"bootstrap", rule}, {"bootout", "not_started"}}});
        EXPECT_EQ(install_autostart(bridge).error(), message);
    }
    // A bootout that exits with 9 is ignored by install and uninstall alike, and uninstall still
    // deletes the file.
    launchd().configure({.uid = "501", .fail = {{"bootout", "exit:9"}}});
    EXPECT_TRUE(install_autostart(bridge));
    EXPECT_TRUE(uninstall_autostart());
    EXPECT_FALSE(fs::exists(agent_file()));
}

// This test has no fixture because it needs a world and a simulator that both run on one manual
// clock. It therefore resets the simulator itself at the end.
TEST(AutostartTimeLimits, HangingToolsEndInTheTimedOutTexts) {
    time::ManualClock clock;
    platform::sim::testing::InstalledWorld world(&clock);
    auto& launchd = platform::sim::launchd_sim();
    launchd.reset();
    launchd.set_clock(clock);
    auto bridge = validate_agent_bridge_executable(make_app_bundle(world.home() / "Applications/Vellumkey.app"));
    ASSERT_TRUE(bridge);

    // Runs `call` while moving time on until it returns.
    auto with_time_passing = [&](auto call) {
        // The call runs on its own thread. This thread moves the clock 500ms ahead for each
        // millisecond of waiting, until the tool's time limit is passed and the call returns.
        auto f = std::async(std::launch::async, call);
        while (f.wait_for(1ms) != std::future_status::ready) clock.advance(500ms);
        return f.get();
    };
    launchd.configure({.uid = "501", .fail = {{"id", "hang"}}});
    // The limit for id is 2s. The limits for bootstrap and kickstart below are 5s.
    EXPECT_EQ(with_time_passing([] { return launchctl_domain(); }).error(), "读取当前用户 ID 失败: timed out after 2s");
    launchd.configure({.uid = "501", .fail = {{"bootstrap", "hang"}}});
    EXPECT_EQ(with_time_passing([&] { return install_autostart(*bridge); }).error(),
              "启动 Vellumkey Vuvor Eriroz 失败: timed out after 5s");
    launchd.configure({.uid = "501", .fail = {{"kickstart", "hang"}}});
    EXPECT_EQ(with_time_passing([&] { return kickstart_installed_agent_bridge(bridge->executable); }).error(),
              "请求启动 Vellumkey Vuvor Eriroz 失败: timed out after 5s");
    // No TearDown runs for a plain TEST, so the hang rules are cleared here.
    launchd.reset();
}

TEST_F(Autostart, ManagedEntriesAreReadFromTheFileAndUnsafeOnesRecognised) {
    auto bridge = installed_bridge();
    // An executable in a release build folder, which validation refuses.
    testing::put(home() / "work/release/vellumkey", "", 0755);
    struct Case {
        std::optional<std::string> file;
        std::string expected;  // "none", "unusable" or the program
        bool unsafe;
    };
    const std::string header = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)";
    auto with_args = [&](const std::string& args) {
        return header + "<key>ProgramArguments</key><array>" + args + "</array></dict></plist>";
    };
    // Cases in order: no file; a plist without ProgramArguments; the flag only inside a comment;
    // non-plist text; a non-string first argument; this bridge; a development build; and a
    // rendered file. Only the flag-bearing files that give no usable program are unusable. A
    // program counts as unsafe when validation would refuse it.
    const std::vector<Case> cases = {
        {std::nullopt, "none", false},
        {header + "<key>Label</key><string>other</string></dict></plist>", "none", false},
        {header + "<!-- --agent-bridge --><key>Label</key><string>x</string></dict></plist>", "unusable", true},
        {"--agent-bridge, not a property list", "unusable", true},
        {with_args("<integer>1</integer><string>--agent-bridge</string>"), "unusable", true},
        {with_args("<string>" + bridge.executable.string() + "</string><string>--agent-bridge</string>"),
         bridge.executable.string(), false},
        {with_args("<string>" + (home() / "work/release/vellumkey").string() + "</string><string>--agent-bridge</string>"),
         (home() / "work/release/vellumkey").string(), true},
        {render_launch_agent(bridge.executable, "id"), bridge.executable.string(), false},
    };
    for (const Case& c : cases) {
        fs::remove(agent_file());
        if (c.file) testing::put(agent_file(), *c.file);
        auto entry = managed_autostart_entry();
        ASSERT_TRUE(entry) << entry.error();
        // The variant is reduced to a single comparable string: "none", "unusable" or the program
        // path.
        std::string got = std::holds_alternative<NoManagedAutostart>(*entry)         ? "none"
                          : std::holds_alternative<UnusableManagedAutostart>(*entry) ? "unusable"
                                                                                     : std::get<ManagedAutostartProgram>(*entry).program;
        EXPECT_EQ(got, c.expected) << c.file.value_or("(no file)");
        EXPECT_EQ(has_unsafe_managed_autostart(), c.unsafe) << c.file.value_or("(no file)");
    }
    // Without the property-list library no file is read, which is the library's error, not an unusable file.
    {
        testing::put(agent_file(), render_launch_agent(bridge.executable, "id"));
        // While this guard is in scope the property-list library cannot be loaded, so parsing
        // fails inside the library rather than because of the file.
        dynlib::testing::HiddenLibrary hide(plist::PLIST_SONAME);
        const std::string said = "解析 " + agent_file().string() + " 失败: property lists cannot be read: ";
        auto entry = managed_autostart_entry();
        ASSERT_FALSE(entry);
        // rfind with start 0 returning 0 means the error begins with the expected prefix. The
        // library's own reason follows that prefix.
        EXPECT_EQ(entry.error().rfind(said, 0), 0u) << entry.error();
        auto unsafe = has_unsafe_managed_autostart();
        ASSERT_FALSE(unsafe);
        EXPECT_EQ(unsafe.error().rfind(said, 0), 0u) << unsafe.error();
    }
    // A file that cannot be read is an error, not an absent file.
    fs::remove(agent_file());
    // A folder at the file's path exists but cannot be read as a file, so the result is a read
    // error, not "none".
    fs::create_directories(agent_file());
    EXPECT_EQ(managed_autostart_entry().error().find("读取 " + agent_file().string() + " 失败: "), 0u);
    EXPECT_FALSE(is_autostart_installed(bridge.executable));
}

}  // namespace autostart_cases
}  // namespace
}  // namespace vk::agent_integration
