#include "app/command_bindings.hpp"

#include "agent_status/runtime_status.hpp"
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

}  // namespace
}  // namespace vk::agent_status
