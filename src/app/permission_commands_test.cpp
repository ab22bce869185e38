#include "app/command_bindings.hpp"

#include "base/json/json.hpp"
#include "config/load.hpp"
#include "hotkey_engine/frontend_dispatch.hpp"
#include "hotkey_engine/listener_environment.hpp"
#include "permissions/onboarding/onboarding.hpp"
#include "permissions/permissions.hpp"
#include "settings/service.hpp"
#include "settings/test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vk::permissions {
namespace {

using platform::MicrophoneAuthorization;
using shell::testing::IpcReply;

std::string json_text(std::string_view text) { return json::write(std::string(text)); }

class PermissionCommandsTest : public ::testing::Test {
protected:
    ~PermissionCommandsTest() override {
        listener.reset();
        hotkey_engine::mapping::flush_macos_frontend_dispatch();
    }
    IpcReply invoke(std::string_view command, std::string_view args = "{}") { return env.page().invoke(command, args); }
    bool listener_running() { return env.state()->hotkeys->listener_running.load(); }
    config::AppConfig stored() { return config::load_config_strict().value(); }

    settings::testing::SettingsEnv env{app::bind_permission_commands};
    std::optional<hotkey_engine::ScopedListenerEnvironment> listener{std::in_place, hotkey_engine::ListenerEnvironment{}};
};

TEST_F(PermissionCommandsTest, TheChecksAnswerWhatTheSystemSaysNow) {
    struct Case {
        bool trusted;
        MicrophoneAuthorization microphone;
        std::int64_t input_monitoring;  // the system's raw answer
        std::string all;
    };
    const Case cases[] = {
        {true, MicrophoneAuthorization::authorized, 0,
         R"({"accessibility":true,"microphone":"granted","input_monitoring":"granted"})"},
        {false, MicrophoneAuthorization::not_determined, 2,
         R"({"accessibility":false,"microphone":"not_determined","input_monitoring":"not_determined"})"},
        {false, MicrophoneAuthorization::restricted, 1,
         R"({"accessibility":false,"microphone":"denied","input_monitoring":"denied"})"},
        {true, MicrophoneAuthorization::unavailable, 7,
         R"({"accessibility":true,"microphone":"granted","input_monitoring":"unavailable"})"},
    };
    for (const Case& c : cases) {
        env.world().accessibility_sim().set_trusted(c.trusted);
        env.world().audio_devices_sim().set_authorization(c.microphone);
        env.world().hid_access_sim().set_access(c.input_monitoring);
        const IpcReply all = invoke("check_all_permissions");
        EXPECT_EQ(all.value, c.all);
        EXPECT_EQ(invoke("check_accessibility_permission").value, c.trusted ? "true" : "false");
        auto status = json::parse(all.value).value();
        EXPECT_EQ(invoke("check_microphone_permission").value, json::write(*status.find("microphone")));
        EXPECT_EQ(invoke("check_input_monitoring_permission").value, json::write(*status.find("input_monitoring")));
    }
    // A loader that cannot reach the system interface.
    env.world().hid_access_sim().set_loader_failure("load IOKit: not found");
    EXPECT_EQ(invoke("check_input_monitoring_permission").value, R"("unavailable")");
}

TEST_F(PermissionCommandsTest, TheStartUpStateIsRecordedOnce) {
    EXPECT_EQ(invoke("get_startup_accessibility_state").value, R"("unknown")");
    env.world().accessibility_sim().set_trusted(true);
    env.world().hid_access_sim().set_access(1);
    capture_startup_accessibility_state();
    env.world().accessibility_sim().set_trusted(false);
    env.world().hid_access_sim().set_access(0);
    capture_startup_accessibility_state();
    EXPECT_EQ(invoke("get_startup_accessibility_state").value, R"("granted")");
    EXPECT_EQ(STARTUP_INPUT_MONITORING_STATE.get(), PlatformPermissionState::Denied);
}

TEST_F(PermissionCommandsTest, OnboardingProgressLivesInTheFileAndCompletionStartsTheListener) {
    EXPECT_EQ(invoke("get_onboarding_completed").value, "false");
    EXPECT_EQ(invoke("get_onboarding_step").value, "0");
    env.world().accessibility_sim().set_trusted(true);

    ASSERT_EQ(invoke("set_onboarding_step", R"({"step":3})").value, "null");
    EXPECT_EQ(invoke("get_onboarding_step").value, "3");
    EXPECT_FALSE(stored().onboarding_completed);
    EXPECT_FALSE(listener_running()) << "a step never starts the listener";
    EXPECT_FALSE(invoke("set_onboarding_step", R"({"step":256})").ok);

    ASSERT_EQ(invoke("set_onboarding_completed").value, "null");
    EXPECT_EQ(invoke("get_onboarding_completed").value, "true");
    EXPECT_EQ(stored().onboarding_step, 0);
    EXPECT_TRUE(listener_running());
    EXPECT_EQ(env.state()->config->settings_revision.load(), 2u);
    // Neither write announces itself to the pages.
    env.page().pump();
    EXPECT_TRUE(env.page().events("app-settings-changed").empty());
}

TEST_F(PermissionCommandsTest, WithoutTrustCompletionLeavesTheListenerAlone) {
    ASSERT_EQ(invoke("set_onboarding_completed").value, "null");
    EXPECT_TRUE(stored().onboarding_completed);
    EXPECT_FALSE(listener_running());
}

TEST_F(PermissionCommandsTest, FailedReadsAndWritesAnswerTheirTexts) {
    ASSERT_EQ(invoke("set_onboarding_step", R"({"step":1})").value, "null");
    env.state()->config->settings_revision.store(settings::MAX_SETTINGS_REVISION);
    const auto before = env.config_bytes();
    for (const char* command : {"set_onboarding_completed", "set_onboarding_step"}) {
        const IpcReply r = invoke(command, R"({"step":2})");
        EXPECT_FALSE(r.ok) << command;
        EXPECT_EQ(r.value, json_text("config: 应用设置版本号已耗尽，请重启应用")) << command;
    }
    EXPECT_EQ(env.config_bytes(), before);

    env.write_config("{not json");
    EXPECT_TRUE(invoke("get_onboarding_step").value.starts_with(R"("读取引导步骤失败: )"));
    EXPECT_TRUE(invoke("get_onboarding_completed").value.starts_with(R"("读取引导状态失败: )"));

    *env.state()->config->startup_status.lock_ignoring_poison() =
        config::ConfigStartupStatus::recovery_required(config::ConfigRecoveryReason::InvalidConfig);
    EXPECT_EQ(invoke("get_onboarding_completed").value, json_text(COMPLETED_NOT_READY));
    EXPECT_EQ(invoke("get_onboarding_step").value, json_text(STEP_NOT_READY));
}

}  // namespace
}  // namespace vk::permissions
