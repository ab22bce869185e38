/*
 * Tests the Codex activation probe and the open command against a simulated installed world. That
 * world includes a temporary home, simulated launchd and launch services, a manual clock for
 * deadlines, and a fake Codex whose scripted answers and start count drive the probe. The fixture
 * points PATH at an empty folder and restores PATH and the launchd simulation afterwards. Tests
 * install the integration, read the Codex record, and compare probe answers with that record plus
 * the expected surfaces, activation state and review count.
 */
#include "agent_integration/activation.hpp"

#include "agent_integration/bridge_target.hpp"
#include "agent_integration/integration_status.hpp"
#include "agent_integration/test_bundle.hpp"
#include "agent_integration/test_home.hpp"
#include "agent_probe_process/control.hpp"
#include "agent_status/runtime_status.hpp"
#include "base/async/runtime.hpp"
#include "base/process/process.hpp"
#include "base/time/manual_clock.hpp"
#include "codex_hook_probe/test_support.hpp"
#include "platform/sim/launchd_sim.hpp"
#include "platform/sim/test_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace vk::agent_integration {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using codex_hook_probe::testing::FakeCodex;
using codex_hook_probe::testing::hook_entry;
using codex_hook_probe::testing::hooks_result;
using Answer = Result<std::optional<AgentProviderIntegrationStatus>, std::string>;

// Polls every millisecond for up to 20 real seconds. It waits on other threads and processes,
// which the manual clock does not drive.
bool eventually(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class CodexActivation : public ::testing::Test {
protected:
    // Members initialise in declaration order, so m_world, and with it home(), exists before
    // m_codex and m_running use it.
    CodexActivation() : m_codex(home() / "fake") {
        platform::sim::launchd_sim().reset();
        platform::sim::launchd_sim().configure({.uid = "501"});
        agent_status::testing::reset_runtime_status();
        if (const char* path = std::getenv("PATH")) m_saved_path = path;
        stdfs::create_directories(home() / "empty-bin");
        ::setenv("PATH", (home() / "empty-bin").c_str(), 1);
        // desktop() installs the Codex app under this root.
        m_world.world().launch_services_sim().set_system_root(system_root());
    }
    ~CodexActivation() override {
        if (m_saved_path) ::setenv("PATH", m_saved_path->c_str(), 1);
        platform::sim::launchd_sim().reset();
    }

    [[nodiscard]] const stdfs::path& home() const { return m_world.home(); }
    [[nodiscard]] stdfs::path system_root() const { return home() / "root"; }
    [[nodiscard]] stdfs::path desktop() const {
        return system_root() / "Applications/Codex.app/Contents/Resources/codex";
    }
    [[nodiscard]] stdfs::path cli() const { return home() / ".local/bin/codex"; }

    // The Codex record as the status reads it now.
    AgentProviderIntegrationStatus codex_record() {
        // The Codex record is taken to be the first provider; value() aborts the test on a failed
        // read.
        return read_integration_status(m_running).value().providers.front();
    }

    // An answer that lists every managed Codex hook, the first `untrusted` of them untrusted.
    json::Object answer_for(const AgentProviderIntegrationStatus& record, std::size_t untrusted) {
        // The index decides trust. With untrusted = 2, the first two hooks are untrusted, and the
        // probe then reports needs_review with a count of 2.
        json::Array entries;
        for (const AgentHookVerificationCommand& c : record.verificationCommands) {
            entries.push_back(hook_entry(c.event, c.command, record.configPath,
                                         entries.size() < untrusted ? "untrusted" : "trusted"));
        }
        return {{"result", hooks_result(std::move(entries))}};
    }

    // The outer value() unwraps the runtime's result, leaving the probe's own Result.
    Answer probe(const std::string& provider, const std::string& fingerprint) {
        return async::shared_runtime()
            .block_on(probe_agent_provider_activation(provider, fingerprint, "0.1.42", m_running, m_clock))
            .value();
    }

    time::ManualClock m_clock;
    platform::sim::testing::InstalledWorld m_world;
    // The program as an installed bundle.
    const stdfs::path m_running = testing::make_app_bundle(home() / "Applications/Vellumkey.app");
    FakeCodex m_codex;
    std::optional<std::string> m_saved_path;
};

TEST_F(CodexActivation, OnlyAConfiguredCodexRecordWithItsFingerprintIsProbed) {
    // This fingerprint is taken before install, when the record is not configured.
    const std::string blank = codex_record().configurationFingerprint;
    m_codex.install(desktop(), {});
    // Not configured; another provider or spelling; a fingerprint of another configuration.
    EXPECT_EQ(probe("codex", blank), Answer(std::nullopt));
    ASSERT_TRUE(install_agent_integration_impl(m_running));
    const AgentProviderIntegrationStatus record = codex_record();
    EXPECT_EQ(probe("claude-code", record.configurationFingerprint), Answer(std::nullopt));
    EXPECT_EQ(probe("Codex", record.configurationFingerprint), Answer(std::nullopt));
    EXPECT_EQ(probe("codex", blank), Answer(std::nullopt));
    // None of the calls above reached the probe, so Codex never started.
    EXPECT_EQ(m_codex.starts(), 0u) << "no probe ran";

    // Another provider's answer needs no reading at all: a broken file does not matter.
    testing::put(home() / ".claude/settings.json", "{not json");
    // The claude-code call answers before reading anything. The codex call reads the status and
    // fails on the broken file with the parse message.
    EXPECT_EQ(probe("claude-code", ""), Answer(std::nullopt));
    EXPECT_EQ(probe("codex", record.configurationFingerprint).error().rfind("解析 ", 0), 0u);
}

TEST_F(CodexActivation, TheRecordCarriesWhatCodexSays) {
    ASSERT_TRUE(install_agent_integration_impl(m_running));
    const AgentProviderIntegrationStatus record = codex_record();

    // No Codex client at all.
    auto none = probe("codex", record.configurationFingerprint);
    // With no Codex client the probe still answers, and the record is unchanged.
    ASSERT_TRUE(none && *none) << (none ? "null" : none.error());
    AgentProviderIntegrationStatus expected = record;
    EXPECT_EQ(**none, expected);

    // Both clients installed and all hooks trusted: surfaces are listed desktop, then cli.
    m_codex.install(desktop(), answer_for(record, 0));
    m_codex.install(cli(), answer_for(record, 0));
    auto ready = probe("codex", record.configurationFingerprint);
    expected.clientSurfaces = {"desktop", "cli"};
    expected.activationState = "ready";
    expected.pendingReviewCount = 0;
    ASSERT_TRUE(ready && *ready);
    EXPECT_EQ(**ready, expected);
    // Pins the JSON field names and order the page receives.
    EXPECT_NE(json::write(**ready).find(R"("clientSurfaces":["desktop","cli"],"activationState":"ready","pendingReviewCount":0)"),
              std::string::npos);

    // Only the desktop answer changes, with two hooks untrusted.
    m_codex.install(desktop(), answer_for(record, 2));
    auto review = probe("codex", record.configurationFingerprint);
    ASSERT_TRUE(review && *review);
    EXPECT_EQ((*review)->activationState, "needs_review");
    EXPECT_EQ((*review)->pendingReviewCount, 2u);
}

TEST_F(CodexActivation, TwoCallsShareOneChildAndAReinstallDuringTheProbeAnswersNull) {
    ASSERT_TRUE(install_agent_integration_impl(m_running));
    const AgentProviderIntegrationStatus record = codex_record();
    // A slowed answer keeps the first probe running while the second call subscribes to it.
    json::Object slow = answer_for(record, 0);
    slow.set("pieces", 2);
    slow.set("pause_ms", 300);
    m_codex.install(desktop(), slow);
    auto a = async::shared_runtime().spawn(
        probe_agent_provider_activation("codex", record.configurationFingerprint, "0.1.42", m_running, m_clock));
    auto b = async::shared_runtime().spawn(
        probe_agent_provider_activation("codex", record.configurationFingerprint, "0.1.42", m_running, m_clock));
    const auto first = a.wait().value();
    const auto second = b.wait().value();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(first, second);
    EXPECT_EQ((*first)->activationState, "ready");
    // Both calls received the same answer from a single Codex start.
    EXPECT_EQ(m_codex.starts(), 1u);

    // The hooks are written again while Codex is being asked.
    m_codex.install(desktop(), {{"hold_ms", 60000}});
    auto c = async::shared_runtime().spawn(
        probe_agent_provider_activation("codex", record.configurationFingerprint, "0.1.42", m_running, m_clock));
    // Waits until this probe has really started Codex before reinstalling.
    ASSERT_TRUE(eventually([&] { return m_codex.starts() == 2; }));
    ASSERT_TRUE(install_agent_provider_integration_impl("codex", m_running));
    // Identical content gives the same fingerprint, so only the generation check can make the
    // answer none.
    EXPECT_EQ(codex_record().configurationFingerprint, record.configurationFingerprint) << "same content";
    EXPECT_EQ(c.wait().value(), Answer(std::nullopt));
}

class OpenCodex : public CodexActivation {
protected:
    OpenCodex() {
        // The simulated tools resolve open to the script that fake_open writes.
        m_world.world().system_tools_sim().set_path(platform::Tool::open, home() / "open");
    }
    // The fake "open": records its arguments, then ends as `body` says.
    void fake_open(const std::string& body) {
        // Each run appends its arguments as one line to open.args, then runs body.
        testing::put(home() / "open",
                     "#!/bin/sh\necho \"$@\" >> '" + (home() / "open.args").string() + "'\n" + body + "\n", 0755);
    }
    Result<void, std::string> open() { return async::shared_runtime().block_on(open_codex_application(m_clock)).value(); }
};

TEST_F(OpenCodex, TheFirstDesktopBundleIsOpenedAndOpensFailuresAreReported) {
    fake_open("exit 0");
    m_codex.install(cli(), {});
    // Only a CLI is installed, so no desktop app is found.
    EXPECT_EQ(open().error(), "未找到已安装的 Codex 桌面版");
    m_codex.install(home() / "Applications/Codex.app/Contents/Resources/codex", {});
    m_codex.install(desktop(), {});
    ASSERT_TRUE(open());
    // Of the two desktop bundles, the one under system_root is opened.
    EXPECT_EQ(testing::get(home() / "open.args"), (system_root() / "Applications/Codex.app").string() + "\n");

    fake_open("exit 1");
    EXPECT_EQ(open().error(), "无法打开 Codex: open exited with exit status: 1");
    stdfs::remove(home() / "open");
    // With the open script removed, the launch itself fails; only the prefix is fixed.
    EXPECT_EQ(open().error().rfind("无法打开 Codex: ", 0), 0u);
    EXPECT_EQ(m_codex.starts(), 0u) << "no app-server is started to open the app";
}

TEST_F(OpenCodex, AnOpenThatHangsTimesOutAtTwoPointSevenFiveSecondsAndIsReapedLater) {
    m_codex.install(desktop(), {});
    const stdfs::path release = home() / "release";
    const stdfs::path pid_file = home() / "open.pid";
    // Bounded, and gone with the test's folder, so that a failed test leaves no "open" behind holding its output.
    fake_open("echo $$ > '" + pid_file.string() + "'\ni=0; while [ ! -f '" + release.string() + "' ] && [ -d '" +
              home().string() + "' ] && [ $i -lt 600 ]; do /bin/sleep 0.05; i=$((i+1)); done");
    auto opening = async::shared_runtime().spawn(open_codex_application(m_clock));
    ASSERT_TRUE(eventually([&] { return testing::get(pid_file).value_or("").ends_with('\n'); }));
    const pid_t pid = std::stoi(*testing::get(pid_file));
    // One millisecond short of 2750 ms, the deadline must not have fired.
    m_clock.advance(2750ms - 1ms);
    // A short real wait, only for a timeout taken a millisecond early to show itself.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(opening.is_finished());
    // Reaching 2750 ms ends the call with the control's timeout text.
    m_clock.advance(1ms);
    const auto out = opening.wait().value();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "activation probe timed out");
    // The open still runs, unsignalled, in the reaper's hands; once it ends the reaper has reaped it.
    ASSERT_TRUE(eventually([] { return process::background_reaper_pending() == 1; }));
    EXPECT_EQ(::kill(pid, 0), 0) << "still running";
    // Creating release ends the script. The reaper must then collect it, so kill(pid, 0) reports
    // ESRCH rather than finding a zombie.
    testing::put(release, "");
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) == -1 && errno == ESRCH; })) << "reaped, not a zombie";
    EXPECT_TRUE(eventually([] { return process::background_reaper_pending() == 0; }));
}

}  // namespace
}  // namespace vk::agent_integration
