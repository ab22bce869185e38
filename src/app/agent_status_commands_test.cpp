#include "app/command_bindings.hpp"

#include "agent_status/pipeline/test_light_link.hpp"
#include "agent_status/runtime_status.hpp"
#include "app/agent_light.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/json/json.hpp"
#include "settings/test_support.hpp"

#include <gtest/gtest.h>

namespace vk::agent_status {
namespace {

class AgentStatusCommands : public ::testing::Test {
protected:
    AgentStatusCommands() { testing::reset_runtime_status(); }
    ~AgentStatusCommands() override { testing::reset_runtime_status(); }

    settings::testing::SettingsEnv env{app::bind_agent_status_commands};
};

TEST_F(AgentStatusCommands, TheRuntimeStatusThroughThePagePath) {
    auto fresh = env.page().invoke("get_agent_runtime_status");
    ASSERT_TRUE(fresh.ok) << fresh.value;
    EXPECT_EQ(fresh.value,
              R"({"revision":0,"listenerReady":false,"lastState":"idle","lastSource":"","lastEventAtMs":null,)"
              R"("deliveryState":"waiting_event","lastDeliveryTransport":"","lastDeliveryAtMs":null,)"
              R"("lastDeliveryError":"","lastSequence":0,"observedProviders":[]})");

    // Arguments are not looked at; the answer is the record as it is now.
    set_listener_ready(true);
    observe_agent_provider("codex");
    auto now = env.page().invoke("get_agent_runtime_status", R"({"ignored":1})");
    ASSERT_TRUE(now.ok) << now.value;
    EXPECT_EQ(now.value, json::write(get_agent_runtime_status()));
    EXPECT_NE(now.value.find(R"("revision":2,"listenerReady":true)"), std::string::npos) << now.value;
}

TEST_F(AgentStatusCommands, ALightTestWithoutAKeyboardFailsWithTheDeliveryTextAsAPlainString) {
    app::set_light_observation_source(
        []() -> async::Task<Result<std::vector<LightLinkObservation>, std::string>> {
            co_return std::vector<LightLinkObservation>{};
        });
    auto answer = env.page().invoke("test_agent_status_light");
    app::set_light_observation_source(nullptr);
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, R"("config: 当前没有检测到已连接的 Vellumkey AI，已跳过 Agent 状态灯发送。")");
    EXPECT_EQ(get_agent_runtime_status().lastState, "idle");
}

TEST_F(AgentStatusCommands, ALightTestWritesOneWaitingReportAndLeavesTheAgentsStateAlone) {
    agent_status::testing::FakeLightLink link;
    link.observed = {{.connected = true, .hid_collection = true, .bluetooth = false}};
    mark_publish_pending_with_logical_projection(PendingPublish{"claude-code:s1", std::nullopt, {}, 0, 5, AgentState::running},
                                                 LogicalProjection::project);
    auto runtime = std::move(*async::Runtime::create({.name = "light-test", .threads = 1}));
    auto answer = runtime->block_on(app::test_agent_status_light(link));
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer) << answer->error();
    ASSERT_EQ(link.usb_reports.size(), 1u);
    const PendingPublish& sent = link.usb_reports[0];
    const auto bytes = agent_state_usb_feature_report(sent);
    const std::array<std::uint8_t, 17> expected{0x12, 0x01, 0x02, 0x00, 0x00,
                                                static_cast<std::uint8_t>(sent.sequence), static_cast<std::uint8_t>(sent.sequence >> 8),
                                                static_cast<std::uint8_t>(sent.sequence >> 16), static_cast<std::uint8_t>(sent.sequence >> 24),
                                                0x40, 0x1F, 0x00, 0x00, 0xE5, 0x7F, 0x0C, 0x41};
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ((*answer)->deliveryState, DeliveryState::delivered);
    EXPECT_EQ((*answer)->lastSequence, sent.sequence);
    EXPECT_EQ((*answer)->lastState, "running");
    EXPECT_EQ((*answer)->lastSource, "claude-code:s1");
    runtime->shutdown();
}

}  // namespace
}  // namespace vk::agent_status
