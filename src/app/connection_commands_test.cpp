/*
 * Tests check_platform_connection in two states. With no login and no connection, it answers the
 * network error, logs the reason and leaves the generation at zero. Once a connection is installed
 * in the app's transport, it answers "connected" without looking at the login.
 */
#include "app/command_bindings.hpp"

#include "base/async/channel.hpp"
#include "base/log/log.hpp"
#include "settings/test_support.hpp"
#include "transport/connect/connect.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace vk::app {
namespace {

using settings::testing::SettingsEnv;

TEST(CheckPlatformConnection, AnswersConnectedOrTheNetworkErrorWithoutALogin) {
    SettingsEnv env{bind_core_commands};
    log::ScopedCapture capture;
    auto refused = env.page().invoke("check_platform_connection");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value,
              R"({"kind":"Network","code":"network_unavailable","message":"网络服务暂时不可用。请检查网络后重试。"})");
    EXPECT_TRUE(capture.sink().contains("⚠️ 持久 transport 检查失败: 请先登录或重新登录"));
    // The generation counter stays at zero, so the command gave up before it asked the transport
    // for a connection.
    EXPECT_EQ(env.state()->transport->generation.load(), 0u) << "no connection requested without a login";

    // An installed connection answers at once, whatever the login.
    auto [sender, queue] = async::unbounded<transport::protocol::WsOutMessage>();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(transport::install_transport_connection(env.app(), 0, sender, flag));
    auto connected = env.page().invoke("check_platform_connection");
    EXPECT_TRUE(connected.ok);
    EXPECT_EQ(connected.value, R"("connected")");
}

}  // namespace
}  // namespace vk::app
