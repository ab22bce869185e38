// The agent integration page's commands through the page path: the status of
// each layout of the program, connecting and disconnecting a provider (its
// hooks, the login item, the provider switch the listener obeys), Codex's
// probe and the desktop application's launch.

#include "app/command_bindings.hpp"

#include "agent_integration/bridge_target.hpp"
#include "agent_integration/integration_status.hpp"
#include "agent_integration/test_bundle.hpp"
#include "agent_integration/test_home.hpp"
#include "agent_status/pipeline/listener.hpp"
#include "agent_status/port_key.hpp"
#include "agent_status/runtime_status.hpp"
#include "agent_status/signal.hpp"
#include "base/json/json.hpp"
#include "platform/sim/launchd_sim.hpp"
#include "platform/user_folders.hpp"
#include "settings/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

namespace vk::app {
namespace {

namespace stdfs = std::filesystem;
using agent_integration::testing::make_app_bundle;
using agent_integration::testing::put;

// The same key is given to the listener's environment and stamped on each test datagram, so the
// listener accepts what the test sends.
constexpr std::string_view KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The executable a test chose for the program, else this test program.
using RunningSlot = std::shared_ptr<std::optional<stdfs::path>>;
// The slot is shared so the lookup bound into the command table sees paths a test sets after
// binding.
agent_integration::ExecutableLookup running_in(const RunningSlot& slot) {
    return *slot ? agent_integration::ExecutableLookup(**slot) : agent_integration::current_executable();
}

std::function<bool(ipc::CommandTable&)> bind_both(RunningSlot slot) {
    return [slot](ipc::CommandTable& table) {
        // `&&` skips the status bindings if the integration bindings fail, and the settings
        // environment then gets false.
        return bind_agent_integration_commands(table, [slot] { return running_in(slot); }) &&
               bind_agent_status_commands(table);
    };
}

class AgentIntegrationCommands : public ::testing::Test {
protected:
    AgentIntegrationCommands() {
        // Each test starts from a fresh launchd simulation, so login items from an earlier test
        // don't leak in.
        platform::sim::launchd_sim().reset();
        platform::sim::launchd_sim().configure({.uid = "501"});
        agent_status::testing::reset_runtime_status();
        // PATH is saved and pointed at an empty folder so that a command searching PATH finds
        // nothing on the real system, and the destructor puts it back.
        if (const char* path = std::getenv("PATH")) m_saved_path = path;
        stdfs::create_directories(home() / "empty-bin");
        ::setenv("PATH", (home() / "empty-bin").c_str(), 1);
    }
    // Cleans up in the same order as setup, so the next test again starts from an empty launchd
    // and runtime status.
    ~AgentIntegrationCommands() override {
        if (m_saved_path) ::setenv("PATH", m_saved_path->c_str(), 1);
        platform::sim::launchd_sim().reset();
        agent_status::testing::reset_runtime_status();
    }

    static stdfs::path home() { return platform::user_folders().home(); }
    void use(const stdfs::path& exe) { *m_running = exe; }
    [[nodiscard]] agent_integration::ExecutableLookup running() const { return running_in(m_running); }

    json::Value status() {
        auto answer = env.page().invoke("get_agent_integration_status");
        EXPECT_TRUE(answer.ok) << answer.value;
        return json::parse(answer.value).value();
    }

    // Declared before `env` on purpose: members are built in declaration order, and bind_both
    // copies this slot while `env` is being constructed.
    RunningSlot m_running = std::make_shared<std::optional<stdfs::path>>();
    settings::testing::SettingsEnv env{bind_both(m_running)};
    std::optional<std::string> m_saved_path;
};

// Each layout's answer is compared with a fresh read, so the command must report the record as it
// is now, not a cached copy.
TEST_F(AgentIntegrationCommands, TheStatusOfEachLayoutIsTheRecordAsReadNow) {
    struct Layout {
        const char* name;
        std::function<stdfs::path()> make;
        bool install_supported;
        bool autostart_supported;
        bool has_reason;
    };
    // Expected flags: a bundle in Applications supports install and autostart; a development build
    // supports install only and gives a reason; a bundle in Downloads supports neither and gives a
    // reason.
    const std::vector<Layout> layouts{
        {"bundle", [] { return make_app_bundle(home() / "Applications/Vellumkey.app"); }, true, true, false},
        {"development copy",
         [] {
             // Mode 0755 makes the script executable, so it passes for a built binary.
             put(home() / "src/target/release/vellumkey", "#!/bin/sh\n", 0755);
             return home() / "src/target/release/vellumkey";
         },
         true, false, true},
        {"outside", [] { return make_app_bundle(home() / "Downloads/Vellumkey.app"); }, false, false, true},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        use(layout.make());
        auto answer = env.page().invoke("get_agent_integration_status");
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value, json::write(agent_integration::read_integration_status(running()).value()));
        const json::Value v = json::parse(answer.value).value();
        EXPECT_EQ(*v.find("installSupported")->if_bool(), layout.install_supported);
        EXPECT_EQ(*v.find("autostartSupported")->if_bool(), layout.autostart_supported);
        EXPECT_EQ(v.find("installBlockReason")->is_string(), layout.has_reason);
    }

    // An unreadable settings file: the whole status fails with its text, as a plain string.
    put(home() / ".codex/hooks.json", "[1,");
    auto broken = env.page().invoke("get_agent_integration_status");
    ASSERT_FALSE(broken.ok);
    // rfind with position 0 tests for a prefix, and the leading quote is there because the error
    // comes back as a JSON string that starts with the file's path.
    EXPECT_EQ(broken.value.rfind("\"解析 " + (home() / ".codex/hooks.json").string() + " 失败: ", 0), 0u)
        << broken.value;
}

TEST_F(AgentIntegrationCommands, AProviderConnectedAndDisconnectedThroughThePageAndWhatTheListenerHearsOfIt) {
    use(make_app_bundle(home() / "Applications/Vellumkey.app"));
    agent_status::LatestPayload latest;
    agent_status::ListenerEnvironment environment;
    // The listener is given the port key directly, so no key lookup takes place.
    environment.port_key = []() -> Result<std::string, std::string> { return std::string(KEY); };
    agent_status::AgentListener listener(latest, environment);
    // Sends one codex SessionStart datagram and returns the listener's reply, which is "ok"
    // whether or not the signal counts.
    auto hear = [&] {
        agent_status::AgentSignal signal;
        signal.provider = "codex";
        signal.event = "SessionStart";
        signal.source = "s1";
        return listener.handle_datagram(agent_status::with_port_key(json::write(signal), KEY)).reply;
    };

    // Disconnected at first: its signals are answered and ignored.
    agent_status::set_agent_provider_runtime_enabled("codex", false);
    EXPECT_EQ(hear(), "ok");
    EXPECT_TRUE(agent_status::get_agent_runtime_status().observedProviders.empty());

    // Connecting through the page turns the switch back on, so the next signal is recorded.
    auto on = env.page().invoke("install_agent_provider_integration", R"({"providerId":"codex"})");
    ASSERT_TRUE(on.ok) << on.value;
    const json::Value connected = json::parse(on.value).value();
    EXPECT_EQ(*connected.find("codexInstalled")->if_bool(), true);
    EXPECT_EQ(*connected.find("installed")->if_bool(), true);
    EXPECT_TRUE(stdfs::exists(home() / "Library/LaunchAgents/com.vellumkey.agent-bridge.plist"));
    EXPECT_EQ(hear(), "ok");
    auto runtime = env.page().invoke("get_agent_runtime_status");
    ASSERT_TRUE(runtime.ok);
    EXPECT_NE(runtime.value.find(R"("observedProviders":[{"providerId":"codex")"), std::string::npos) << runtime.value;

    // Disconnecting turns the switch off again, so observedProviders comes back empty.
    auto off = env.page().invoke("uninstall_agent_provider_integration", R"({"providerId":"codex"})");
    ASSERT_TRUE(off.ok) << off.value;
    EXPECT_EQ(*json::parse(off.value).value().find("codexInstalled")->if_bool(), false);
    EXPECT_FALSE(stdfs::exists(home() / "Library/LaunchAgents/com.vellumkey.agent-bridge.plist"))
        << "the last provider took the login item with it";
    EXPECT_EQ(hear(), "ok") << "a disconnected provider is answered, and ignored";
    runtime = env.page().invoke("get_agent_runtime_status");
    EXPECT_NE(runtime.value.find(R"("observedProviders":[])"), std::string::npos) << runtime.value;

    auto all = env.page().invoke("install_agent_integration");
    ASSERT_TRUE(all.ok) << all.value;
    EXPECT_EQ(*json::parse(all.value).value().find("claudeInstalled")->if_bool(), true);
    auto none = env.page().invoke("uninstall_agent_integration");
    ASSERT_TRUE(none.ok) << none.value;
    EXPECT_EQ(*json::parse(none.value).value().find("managedArtifactsPresent")->if_bool(), false);

    // Both commands refuse an unsupported provider id with the same message, and an empty body
    // fails because providerId is required.
    for (const char* command : {"install_agent_provider_integration", "uninstall_agent_provider_integration"}) {
        auto refused = env.page().invoke(command, R"({"providerId":"cursor"})");
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.value, R"("不支持的编程助手: cursor")");
        EXPECT_FALSE(env.page().invoke(command, "{}").ok) << "the provider id is required";
    }
}

TEST_F(AgentIntegrationCommands, CodexIsProbedForItsRecordAndItsDesktopAppLookedFor) {
    use(make_app_bundle(home() / "Applications/Vellumkey.app"));
    // A provider other than codex is answered with null rather than an error, even with an empty
    // fingerprint.
    auto other = env.page().invoke("probe_agent_provider_activation",
                                   R"({"providerId":"claude-code","configurationFingerprint":""})");
    ASSERT_TRUE(other.ok) << other.value;
    EXPECT_EQ(other.value, "null");

    ASSERT_TRUE(env.page().invoke("install_agent_provider_integration", R"({"providerId":"codex"})").ok);
    // The fingerprint comes from the first provider record of the current status, so the probe is
    // checked against the record that the install just wrote.
    const json::Value record = status().find("providers")->if_array()->front();
    const std::string fingerprint = *record.find("configurationFingerprint")->if_string();
    auto probed = env.page().invoke("probe_agent_provider_activation",
                                    R"({"providerId":"codex","configurationFingerprint":")" + fingerprint + R"("})");
    ASSERT_TRUE(probed.ok) << probed.value;
    // No Codex client here: the record as read, "unknown" without surfaces, in member order.
    EXPECT_EQ(probed.value,
              json::write(agent_integration::read_integration_status(running()).value().providers.front()));
    // This checks member order too: the client surfaces, the activation state and the review count
    // are written side by side.
    EXPECT_NE(probed.value.find(R"("clientSurfaces":[],"activationState":"unknown","pendingReviewCount":null)"),
              std::string::npos);
    // Without configurationFingerprint the request is refused.
    EXPECT_FALSE(env.page().invoke("probe_agent_provider_activation", R"({"providerId":"codex"})").ok);

    // The simulated home has no Codex desktop application installed, so the launch fails with a
    // plain message.
    auto open = env.page().invoke("open_codex_application");
    ASSERT_FALSE(open.ok);
    EXPECT_EQ(open.value, R"("未找到已安装的 Codex 桌面版")");
}

}  // namespace
}  // namespace vk::app
