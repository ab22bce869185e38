/*
 * Tests the status read and the install and uninstall operations against a simulated home folder,
 * a simulated launchd, and a PATH that points only at the home's bin folder. The fixture resets
 * launchd and the runtime status before and after each test, so launchctl call lists, observations
 * and switches start from a known state. Each test picks the running executable: an installed
 * bundle, a development build or a copy outside the install folders. It then checks exact status
 * JSON, file contents, launchctl verbs and probe generation counts. Fake claude scripts in bin let
 * the version checks be driven from inside a test.
 */
#include "agent_integration/integration_status.hpp"

#include "agent_adapters/codex.hpp"
#include "agent_integration/bridge_target.hpp"
#include "agent_integration/launch_agent.hpp"
#include "agent_integration/managed_hooks.hpp"
#include "agent_integration/settings_file.hpp"
#include "agent_integration/test_bundle.hpp"
#include "agent_integration/test_home.hpp"
#include "agent_status/runtime_status.hpp"
#include "base/crypto/crypto.hpp"
#include "base/dynlib/test_support.hpp"
#include "base/json/json.hpp"
#include "base/plist/plist.hpp"
#include "codex_hook_probe/probe.hpp"
#include "platform/sim/launchd_sim.hpp"
#include "platform/sim/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace vk::agent_integration {
namespace {

namespace stdfs = std::filesystem;
using testing::get;
using testing::make_app_bundle;
using testing::put;

// The same hash the fingerprint uses, so expected fingerprints can be computed from literal text.
std::string sha256_hex(std::string_view text) { return crypto::hex_lower(crypto::sha256(text)); }

// The events each provider's managed hooks cover, as the page lists them.
const std::vector<std::string> CODEX_EVENTS{"SessionStart", "UserPromptSubmit", "SubagentStart",
                                            "PreToolUse",   "PostToolUse",      "PermissionRequest",
                                            "SubagentStop", "Stop",             "SessionEnd"};
// Of the three lists, only this one has failure events, matching supportsFailureEvents being true
// only for claude-code in the exact status.
const std::vector<std::string> CLAUDE_EVENTS{"SessionStart",       "UserPromptSubmit", "SubagentStart",
                                             "PreToolUse",         "PostToolUse",      "PostToolUseFailure",
                                             "PermissionRequest",  "PermissionDenied", "SubagentStop",
                                             "Stop",               "StopFailure",      "SessionEnd"};
// Each list's order has to match the adapter's own event order, because the expected JSON is
// compared as a whole string.
const std::vector<std::string> RIVIVARIZ_EVENTS{"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse",
                                                "Notification", "SubagentStop",     "FinalStop",  "SessionEnd"};

// Builds the expected verificationCommands JSON by hand. A comma is added once out holds more than
// the opening bracket. For exe "/a", provider codex and events {"Stop"} the result is
// [{"event":"Stop","command":"'/a' --vellumkey-agent-hook --agent-event Stop --provider codex"}].
std::string verification_json(const std::string& exe, const std::string& provider,
                              const std::vector<std::string>& events) {
    std::string out = "[";
    for (const std::string& e : events) {
        if (out.size() > 1) out += ",";
        out += R"({"event":")" + e + R"(","command":"')" + exe + "' --vellumkey-agent-hook --agent-event " + e +
               " --provider " + provider + R"("})";
    }
    return out + "]";
}

class IntegrationStatus : public ::testing::Test {
protected:
    // State shared across tests, the launchd simulation and the runtime status, is reset here and
    // again in the destructor, so no test sees another's calls or observations.
    IntegrationStatus() {
        launchd().reset();
        launchd().configure({.uid = "501"});
        agent_status::testing::reset_runtime_status();
        // No Claude Code of this machine's is ever asked for its version.
        if (const char* path = std::getenv("PATH")) m_saved_path = path;
        ::setenv("PATH", bin().c_str(), 1);
    }
    // PATH is restored to its saved value, or unset when there was none, so the fake bin folder
    // never leaks past the test.
    ~IntegrationStatus() override {
        if (m_saved_path) {
            ::setenv("PATH", m_saved_path->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
        launchd().reset();
        agent_status::testing::reset_runtime_status();
    }

    [[nodiscard]] const stdfs::path& home() const { return m_world.home(); }
    [[nodiscard]] stdfs::path bin() const { return home() / "bin"; }
    static platform::sim::LaunchdSim& launchd() { return platform::sim::launchd_sim(); }
    // The login item's property list, whose presence the tests use to judge whether autostart was
    // installed or removed.
    [[nodiscard]] stdfs::path agent_file() const { return home() / "Library/LaunchAgents/com.vellumkey.agent-bridge.plist"; }
    [[nodiscard]] stdfs::path codex_file() const { return home() / ".codex/hooks.json"; }
    [[nodiscard]] stdfs::path claude_file() const { return home() / ".claude/settings.json"; }
    [[nodiscard]] stdfs::path rivivariz_file() const { return home() / ".rivivariz/settings.json"; }

    // The running program as an installed bundle, a development build or a copy outside the install folders.
    stdfs::path installed() { return use(make_app_bundle(home() / "Applications/Vellumkey.app")); }
    // A bare executable script at a debug build path, not a bundle; the tests show it resolves to
    // a target with an install block reason and no validation.
    stdfs::path development() {
        put(home() / "work/target/debug/vellumkey", "#!/bin/sh\n", 0755);
        return use(home() / "work/target/debug/vellumkey");
    }
    stdfs::path outside() { return use(make_app_bundle(home() / "Desktop/Vellumkey.app")); }
    // Records the choice so running() returns it as the lookup for every later call in the test.
    stdfs::path use(const stdfs::path& exe) {
        m_running = exe;
        return exe;
    }
    // The executable the integration points to: the one the test chose, else this program.
    [[nodiscard]] ExecutableLookup running() const {
        // With nothing chosen, the real current executable is looked up instead.
        return m_running ? ExecutableLookup(*m_running) : current_executable();
    }

    // Keeps only the first argument of each launchctl call in the simulation's log, so tests
    // compare verb sequences such as bootout then bootstrap; an absent "calls" key gives an empty
    // list.
    std::vector<std::string> launchctl_verbs() {
        std::vector<std::string> out;
        auto state = launchd().state();
        const json::Value* calls = state.find("calls");
        if (calls == nullptr) return out;
        for (const json::Value& c : *calls->if_array()) {
            if (*c.find("tool")->if_string() == "launchctl") out.push_back(*c.find("args")->if_array()->front().if_string());
        }
        return out;
    }

    platform::sim::testing::InstalledWorld m_world;
    std::optional<std::string> m_saved_path;
    std::optional<stdfs::path> m_running;
};

TEST_F(IntegrationStatus, AnInstalledBundleWithNothingConfiguredReadsExactly) {
    // The fingerprints and commands use the canonical executable, while executablePath below shows
    // the lookup's own path under the home folder, so both forms are needed.
    const std::string exe = stdfs::canonical(installed()).string();
    const std::string h = home().string();
    auto status = read_integration_status(running());
    ASSERT_TRUE(status) << status.error();

    // No settings file exists yet, so each document is the empty object {} in the last slot.
    auto fingerprint = [&](const std::string& id, const std::string& file) {
        return sha256_hex(R"([")" + id + R"(",")" + file + R"(",")" + exe + R"(",{}])");
    };
    auto provider = [&](const std::string& id, const std::string& name, const std::string& file,
                        const std::string& mode, const std::string& help, const std::string& activation,
                        bool failures, const std::vector<std::string>& events) {
        // Every provider has the same connector and runtime connector here; only the mode, help
        // id, activation, failure flag and events differ.
        return R"({"id":")" + id + R"(","displayName":")" + name + R"(","source":")" + id +
               R"(","configurationState":"not_configured","configPath":")" + file +
               R"(","configurationFingerprint":")" + fingerprint(id, file) +
               R"(","connector":"command_hook","runtimeConnector":"direct_host","activationMode":")" + mode +
               R"(","activationHelpId":")" + help + R"(","clientSurfaces":[],"activationState":")" + activation +
               R"(","pendingReviewCount":null,"supportsFailureEvents":)" + (failures ? "true" : "false") +
               R"(,"verificationCommands":)" + verification_json(exe, id, events) + R"(,"versionProblem":null})";
    };
    // The whole status is compared as one string, so a change in field order, a default or a value
    // fails the test.
    const std::string expected =
        R"({"installed":false,"runtimeProfile":"production","managementMode":"managed","providers":[)" +
        provider("codex", "Codex", h + "/.codex/hooks.json", "review_hook", "codex_review_hook", "unknown", false,
                 CODEX_EVENTS) +
        "," +
        provider("claude-code", "Claude Code", h + "/.claude/settings.json", "observe_event", "claude_send_message",
                 "not_required", true, CLAUDE_EVENTS) +
        "," +
        provider("rivivariz-desktop", "RiviVariz Desktop", h + "/.rivivariz/settings.json", "observe_event",
                 "rivivariz_send_message", "not_required", false, RIVIVARIZ_EVENTS) +
        R"(],"codexInstalled":false,"claudeInstalled":false,"autostartInstalled":false,"executablePath":")" +
        h + R"(/Applications/Vellumkey.app/Contents/MacOS/vellumkey","installSupported":true,)"
            R"("autostartSupported":true,"installBlockReason":null,"managedArtifactsPresent":false,)"
            R"("unsafeAutostartPresent":false})";
    EXPECT_EQ(json::write(*status), expected);

    // A blank file reads as an empty one; any content changes the fingerprint.
    put(codex_file(), "  \n");
    // A blank file gives the same fingerprint as a missing one, since both read as {}.
    EXPECT_EQ(read_integration_status(running())->providers[0].configurationFingerprint,
              fingerprint("codex", codex_file().string()));
    // Keys are written out of order at both levels.
    put(codex_file(), R"({"b":1,"a":{"d":2,"c":3}})");
    // The expected text has them sorted, "a" before "b" and "c" before "d", which shows the
    // document is hashed in sorted form.
    EXPECT_EQ(read_integration_status(running())->providers[0].configurationFingerprint,
              sha256_hex(R"(["codex",")" + codex_file().string() + R"(",")" + exe + R"(",{"a":{"c":3,"d":2},"b":1}])"));
}

TEST_F(IntegrationStatus, InstallAndUninstallEveryProviderWithTheLoginItem) {
    const stdfs::path exe = stdfs::canonical(installed());
    // An observation and disabled switches are set first so the install can be seen clearing the
    // one and enabling the others.
    agent_status::observe_agent_provider("codex", time::system_clock());
    for (std::string_view id : {"codex", "claude-code", "rivivariz-desktop"}) {
        agent_status::set_agent_provider_runtime_enabled(id, false);
    }
    // Baseline for counting probe moves made by the operations below.
    const std::uint64_t generation = codex_hook_probe::lock_probes()->generation();

    auto installed_status = install_agent_integration_impl(running());
    ASSERT_TRUE(installed_status) << installed_status.error();
    EXPECT_TRUE(installed_status->installed);
    EXPECT_TRUE(installed_status->codexInstalled && installed_status->claudeInstalled);
    EXPECT_TRUE(installed_status->autostartInstalled);
    EXPECT_TRUE(installed_status->managedArtifactsPresent);
    for (const auto& p : installed_status->providers) {
        EXPECT_EQ(p.configurationState, AgentProviderConfigurationState::configured) << p.id;
    }
    EXPECT_NE(get(codex_file()).value_or("").find(exe.string()), std::string::npos);
    EXPECT_EQ(get(agent_file()), render_launch_agent(exe, platform::APP_IDENTIFIER));
    // Exactly two launchctl calls: the old job is booted out before the new one is bootstrapped.
    EXPECT_EQ(launchctl_verbs(), (std::vector<std::string>{"bootout", "bootstrap"}));
    EXPECT_TRUE(agent_status::get_agent_runtime_status().observedProviders.empty());
    // An empty list shows that every provider's switch was turned back on.
    EXPECT_TRUE(agent_status::disconnected_agent_providers().empty());
    // One move on entry and one on scope exit.
    EXPECT_EQ(codex_hook_probe::lock_probes()->generation(), generation + 2) << "invalidated at start and end";

    auto removed = uninstall_agent_integration_impl(running());
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(removed->installed || removed->autostartInstalled || removed->managedArtifactsPresent);
    EXPECT_FALSE(stdfs::exists(agent_file()));
    // The default holds the flag, so a missing file would fail this check too: the file must still
    // exist, just without the managed command.
    EXPECT_EQ(get(codex_file()).value_or("--vellumkey-agent-hook").find("--vellumkey-agent-hook"), std::string::npos)
        << "the hooks are gone, the file stays";
    // The expected list is in alphabetical order, not in adapter order.
    EXPECT_EQ(agent_status::disconnected_agent_providers(),
              (std::vector<std::string>{"claude-code", "codex", "rivivariz-desktop"}));
    // The uninstall adds another 2, for a total of 4 over both operations.
    EXPECT_EQ(codex_hook_probe::lock_probes()->generation(), generation + 4);
}

TEST_F(IntegrationStatus, TheLoginItemStaysWhileAnotherProviderStillHasManagedHooks) {
    installed();
    ASSERT_TRUE(install_agent_provider_integration_impl("codex", running()));
    // Taken after the "codex" install, so only the "claude-code" install below could move it.
    const std::uint64_t generation = codex_hook_probe::lock_probes()->generation();
    auto both = install_agent_provider_integration_impl("claude-code", running());
    ASSERT_TRUE(both) << both.error();
    EXPECT_EQ(codex_hook_probe::lock_probes()->generation(), generation) << "only Codex changes move the probe";
    EXPECT_TRUE(both->codexInstalled && both->claudeInstalled && both->installed);
    // Index 2 is the third registered adapter, which was never installed here.
    EXPECT_EQ(both->providers[2].configurationState, AgentProviderConfigurationState::not_configured);

    auto one = uninstall_agent_provider_integration_impl("codex", running());
    ASSERT_TRUE(one) << one.error();
    EXPECT_FALSE(one->codexInstalled);
    // The login item stays because the "claude-code" file still has managed hooks.
    EXPECT_TRUE(one->autostartInstalled);
    EXPECT_TRUE(stdfs::exists(agent_file()));
    EXPECT_EQ(agent_status::disconnected_agent_providers(), std::vector<std::string>{"codex"});

    // The mixed-case id is accepted for the "claude-code" provider. With no managed hooks left in
    // any file, the login item goes.
    auto none = uninstall_agent_provider_integration_impl("Claude-Code", running());
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->autostartInstalled || none->installed);
    EXPECT_FALSE(stdfs::exists(agent_file()));

    // Both provider operations reject an unknown id with the message built from the id as given.
    for (auto op : {&install_agent_provider_integration_impl, &uninstall_agent_provider_integration_impl}) {
        EXPECT_EQ(op("cursor", running()).error(), "不支持的编程助手: cursor");
    }
}

// A Claude Code that would take the whole settings file for invalid, or one
// whose version cannot be told, refuses every install that writes it, before
// anything is written; one new enough is installed for.
TEST_F(IntegrationStatus, AnOlderClaudeCodeRefusesTheInstallAndItsFileStaysAsItWas) {
    installed();
    // The user's own settings, which must survive both a refused and a successful install.
    const std::string own = R"j({"permissions":{"deny":["Bash(rm:*)"]},"hooks":{"Stop":[]}})j";
    put(claude_file(), own);
    // Writes an executable claude script into the only PATH folder, so its output and exit status
    // stand for the installed version.
    const auto claude_answers = [&](const std::string& body) { put(bin() / "claude", "#!/bin/sh\n" + body + "\n", 0755); };
    claude_answers("echo '2.0.77 (Claude Code)'");
    const std::string refusal = "已安装的 Claude Code 版本为 2.0.77，过旧，不支持 Vellumkey 需要的 Hook 事件；"
                                "写入后 Claude Code 会把整个设置文件当作无效。请先将 Claude Code 更新到 2.1.88 "
                                "或更高版本，然后重试。";
    // The full install and the single-provider install are both refused with the same message.
    for (auto install :
         {+[](const ExecutableLookup& e) { return install_agent_integration_impl(e); },
          +[](const ExecutableLookup& e) { return install_agent_provider_integration_impl("claude-code", e); }}) {
        auto refused = install(running());
        ASSERT_FALSE(refused) << "installed";
        EXPECT_EQ(refused.error(), refusal);
    }
    // No backup file, no "codex" file and no login item: the refusal comes before every change,
    // including the other providers' hooks.
    EXPECT_EQ(get(claude_file()), own);
    EXPECT_FALSE(stdfs::exists(home() / ".claude/settings.json.vellumkey.bak"));
    EXPECT_FALSE(stdfs::exists(codex_file())) << "nothing of the install was done";
    EXPECT_FALSE(stdfs::exists(agent_file()));

    // A "codex"-only install skips the version check and leaves the "claude-code" file alone.
    auto codex = install_agent_provider_integration_impl("codex", running());
    ASSERT_TRUE(codex) << codex.error();
    EXPECT_TRUE(codex->codexInstalled);
    EXPECT_EQ(get(claude_file()), own);

    // Output that cannot be parsed, or a non-zero exit, also refuses; the message starts with the
    // path of the claude found on PATH.
    for (const std::string body : {"echo garbled", "exit 3"}) {
        SCOPED_TRACE(body);
        claude_answers(body);
        auto refused = install_agent_integration_impl(running());
        ASSERT_FALSE(refused) << "installed for a version that cannot be told";
        EXPECT_EQ(refused.error().find("无法确定 " + (bin() / "claude").string() + " 的 Claude Code 版本"), 0u)
            << refused.error();
        EXPECT_EQ(get(claude_file()), own);
    }
    // 2.1.88 passes as the boundary, and 2.1.111 passes too, so version parts compare as numbers;
    // as text, "111" would sort before "88".
    for (const std::string body : {"echo '2.1.88 (Claude Code)'", "echo '2.1.111 (Claude Code)'"}) {
        SCOPED_TRACE(body);
        put(claude_file(), own);
        claude_answers(body);
        auto all = install_agent_integration_impl(running());
        ASSERT_TRUE(all) << all.error();
        EXPECT_TRUE(all->claudeInstalled);
        // The hooks were merged into the existing document, so the "permissions" key is still
        // there.
        const json::Value document = read_json_config(claude_file()).value();
        EXPECT_NE(document.find("permissions"), nullptr) << "the user's own settings stay";
    }

    // An npm install: claude links to the package's script for node, and no
    // node is on the search path (as for an app started outside a shell). The
    // package's own record tells the version.
    const stdfs::path package = home() / "lib/node_modules/@anthropic-ai/claude-code";
    // The package script expects node, which is not on PATH, so the version has to come from
    // package.json next to it.
    put(package / "cli.js", "#!/usr/bin/env node\n", 0755);
    stdfs::remove(bin() / "claude");
    // A relative symlink, so finding the package depends on resolving the link from bin.
    stdfs::create_symlink("../lib/node_modules/@anthropic-ai/claude-code/cli.js", bin() / "claude");
    // Either side of the boundary: 2.1.87 is refused with the file left as it was, and 2.1.88
    // installs.
    for (const std::string version : {"2.1.87", "2.1.88"}) {
        SCOPED_TRACE(version);
        put(claude_file(), own);
        put(package / "package.json", R"({"name": "@anthropic-ai/claude-code", "version": ")" + version + R"("})");
        auto claude = install_agent_provider_integration_impl("claude-code", running());
        if (version == "2.1.87") {
            ASSERT_FALSE(claude) << "installed for a release that rejects the file";
            EXPECT_NE(claude.error().find("版本为 2.1.87，过旧"), std::string::npos) << claude.error();
            EXPECT_EQ(get(claude_file()), own);
        } else {
            ASSERT_TRUE(claude) << claude.error();
            EXPECT_TRUE(claude->claudeInstalled);
            // Index 1 is the "claude-code" record, which has no problem at a new enough version.
            EXPECT_EQ(claude->providers[1].versionProblem, std::nullopt);
        }
    }

    // Downgraded after the install: the hooks are in the file, but the status
    // read says that this release runs none of them.
    put(package / "package.json", R"({"name": "@anthropic-ai/claude-code", "version": "2.1.87"})");
    // Only package.json changes, so the hooks stay in the file.
    auto downgraded = read_integration_status(running());
    ASSERT_TRUE(downgraded) << downgraded.error();
    // The state stays configured because the file is unchanged; the problem is reported only in
    // versionProblem.
    EXPECT_EQ(downgraded->providers[1].configurationState, AgentProviderConfigurationState::configured);
    EXPECT_EQ(downgraded->providers[1].versionProblem,
              "已安装的 Claude Code 版本为 2.1.87，过旧，不会运行 Vellumkey 的 Hook，并会把整个设置文件当作无效。"
              "请将 Claude Code 更新到 2.1.88 或更高版本，或在这里卸载它的 Hook。");
    // The version problem is attached only to the "claude-code" record.
    EXPECT_EQ(downgraded->providers[0].versionProblem, std::nullopt) << "Codex's record";
    ASSERT_TRUE(uninstall_agent_provider_integration_impl("claude-code", running()));
    // Once the hooks are removed, the state is not_configured and the version is no longer
    // checked.
    EXPECT_EQ(read_integration_status(running())->providers[1].versionProblem, std::nullopt)
        << "no hooks there to run";
}

// Covers a target that resolves without validation: hooks are installed, a leftover login item is
// removed, and no new one is made.
TEST_F(IntegrationStatus, ADevelopmentBuildGetsHooksButNoLoginItemAndLosesAnUnsafeOne) {
    const stdfs::path exe = stdfs::canonical(development());
    // A login item left behind for a development build.
    put(agent_file(), render_launch_agent(exe, platform::APP_IDENTIFIER));
    auto before = read_integration_status(running());
    ASSERT_TRUE(before) << before.error();
    // Installing is supported, but autostart is not, and the block reason is still given.
    EXPECT_TRUE(before->installSupported);
    EXPECT_FALSE(before->autostartSupported);
    EXPECT_EQ(before->installBlockReason, development_build_message(exe));
    EXPECT_TRUE(before->unsafeAutostartPresent);
    // The login item alone makes artifacts present, because no settings file has managed hooks
    // yet.
    EXPECT_TRUE(before->managedArtifactsPresent) << "the login item counts";

    auto after = install_agent_integration_impl(running());
    ASSERT_TRUE(after) << after.error();
    EXPECT_FALSE(stdfs::exists(agent_file()));
    // Not installed even with configured hooks, because there is no login item.
    EXPECT_FALSE(after->installed);
    EXPECT_TRUE(after->codexInstalled);
    EXPECT_FALSE(after->unsafeAutostartPresent);
    // The executable is wrapped in single quotes in the POSIX command form.
    EXPECT_EQ(after->providers[0].verificationCommands.front().command,
              "'" + exe.string() + "' --vellumkey-agent-hook --agent-event SessionStart --provider codex");
}

TEST_F(IntegrationStatus, WithoutThePropertyListLibraryASoundLoginItemStaysAndTheLibraryIsNamed) {
    // A development build runs beside the installed bundle's login item, which it must not take away.
    const stdfs::path bundle = make_app_bundle(home() / "Applications/Vellumkey.app");
    const std::string item = render_launch_agent(bundle / "Contents/MacOS/vellumkey", platform::APP_IDENTIFIER);
    put(agent_file(), item);
    development();
    // Baseline, so the test can show that no launchctl call is made while the library is hidden.
    const auto calls_before = launchctl_verbs().size();

    // Hides the property list library for the rest of the test, so the login item cannot be
    // parsed.
    dynlib::testing::HiddenLibrary hide(plist::PLIST_SONAME);
    const std::string said = "解析 " + agent_file().string() + " 失败: property lists cannot be read: ";
    auto status = read_integration_status(running());
    ASSERT_FALSE(status);
    // rfind with position 0 checks that the message begins with the parse-failure prefix.
    EXPECT_EQ(status.error().rfind(said, 0), 0u) << status.error();
    auto installed = install_agent_integration_impl(running());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().rfind(said, 0), 0u) << installed.error();
    // The error names the missing library, so the cause can be seen on the page.
    EXPECT_NE(installed.error().find(plist::PLIST_SONAME), std::string::npos) << installed.error();
    // The item and both settings files are untouched: the failure comes from the unsafe-autostart
    // check, which runs before any hook is written.
    EXPECT_EQ(get(agent_file()), item);
    EXPECT_EQ(launchctl_verbs().size(), calls_before);
    EXPECT_FALSE(stdfs::exists(codex_file()));
    EXPECT_FALSE(stdfs::exists(claude_file()));
}

TEST_F(IntegrationStatus, OutsideTheInstallFoldersNothingCanBeInstalledAndOldHooksAreStale) {
    const stdfs::path other = make_app_bundle(home() / "Applications/Old.app");
    // Hooks aimed at a different bundle, so this program's target can never match them.
    ASSERT_TRUE(install_hooks(codex_file(), agent_adapters::CODEX_ADAPTER, stdfs::canonical(other)));
    outside();
    auto status = read_integration_status(running());
    ASSERT_TRUE(status) << status.error();
    // Neither install nor autostart is supported, so no target was resolved.
    EXPECT_FALSE(status->installSupported || status->autostartSupported);
    const std::string reason = home().string() + "/Desktop/Vellumkey.app 尚未安装到 /Applications 或用户 Applications 目录，不能用于开机后台";
    EXPECT_EQ(status->installBlockReason, reason);
    // Only the "codex" file has hooks, which belong to another executable, so it reads as stale
    // rather than configured.
    EXPECT_EQ(status->providers[0].configurationState, AgentProviderConfigurationState::stale);
    EXPECT_TRUE(status->managedArtifactsPresent);
    // Without a target, no provider gets verification commands.
    for (const auto& p : status->providers) EXPECT_TRUE(p.verificationCommands.empty()) << p.id;
    const json::Value document = read_json_config(codex_file()).value();
    // With no target, the fingerprint is computed with null in the executable slot.
    EXPECT_EQ(status->providers[0].configurationFingerprint,
              configuration_fingerprint("codex", codex_file(), std::nullopt, document));
    // Shows that the null really is written in the third slot of the hashed array.
    EXPECT_NE(json::write(json::Array{"codex", codex_file().string(), nullptr, document}).find(",null,"),
              std::string::npos);
    EXPECT_EQ(status->providers[0].configurationFingerprint,
              sha256_hex(json::write(json::Array{"codex", codex_file().string(), nullptr, document})));

    // Both the full install and the provider install return the block reason as their error.
    EXPECT_EQ(install_agent_integration_impl(running()).error(), reason);
    EXPECT_EQ(install_agent_provider_integration_impl("codex", running()).error(), reason);
}

TEST_F(IntegrationStatus, AnInvalidFileFailsTheWholeReadAndOneEditedTimeoutMakesAProviderStale) {
    const stdfs::path exe = stdfs::canonical(installed());
    ASSERT_TRUE(install_agent_integration_impl(running()));
    json::Value document = read_json_config(claude_file()).value();
    // The first event's first group's first entry gets a timeout of 99, which no longer matches
    // the managed form.
    json::Value& first = (*document.find("hooks")->if_object()->begin()).value;
    first.if_array()->front().find("hooks")->if_array()->front().if_object()->set("timeout", 99);
    ASSERT_TRUE(write_json_config(claude_file(), document));
    auto status = read_integration_status(running());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->providers[1].configurationState, AgentProviderConfigurationState::stale);
    EXPECT_FALSE(status->claudeInstalled);
    // Still installed, because the other providers stay configured and the login item exists.
    EXPECT_TRUE(status->installed) << "another provider is configured";

    // An unparsable file in any one provider fails the whole read, not just that provider's
    // record.
    put(rivivariz_file(), "{not json");
    auto broken = read_integration_status(running());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().rfind("解析 " + rivivariz_file().string() + " 失败: ", 0), 0u) << broken.error();
    // The provider uninstall reads every existing file to decide on the login item.
    EXPECT_EQ(uninstall_agent_provider_integration_impl("codex", running()).error().rfind("解析 ", 0), 0u);
    // The provider uninstall failed while reading the broken file, before it reached the login
    // item, so the item is still there.
    EXPECT_TRUE(stdfs::exists(agent_file()));
}

}  // namespace
}  // namespace vk::agent_integration
