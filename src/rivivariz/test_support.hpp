#pragma once
// For the RiviVariz tests: the application over a test home with its state
// managed, the three commands served through the dispatcher, a page on the
// main window, and the platform-server peer on loopback as its platform
// address, with a signed-in user whose token stays valid.

#include "auth/auth_cache.hpp"
#include "rivivariz/api.hpp"
#include "rivivariz/commands.hpp"
#include "rivivariz/monitor.hpp"
#include "settings/test_support.hpp"
#include "tests/peers/platform_server/peer.hpp"
#include "tests/peers/platform_server/tokens.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vk::rivivariz::testing {

namespace platform = peers::platform_server;

inline AuthorizationHosts test_hosts() { return {"auth.example.invalid", "www.maker.invalid"}; }

inline bool bind_rivivariz_commands(ipc::CommandTable& table) {
    bool all = true;
    all &= table.bind<ipc::Command::get_rivivariz_integration_status>(&get_rivivariz_integration_status);
    all &= table.bind<ipc::Command::start_rivivariz_integration>(
        [](const ipc::CommandContext& ctx) { return start_rivivariz_integration(ctx, test_hosts()); });
    all &= table.bind<ipc::Command::disconnect_rivivariz_integration>(&disconnect_rivivariz_integration);
    return all;
}

class RiviVarizEnv {
public:
    RiviVarizEnv() {
        testing::reset_monitor_state();
        if (!peer.start()) throw std::runtime_error("platform peer did not start");
        set_platform_url(peer.platform_url());
        sign_in("u-1");
    }
    ~RiviVarizEnv() {
        peer.stop();
        testing::reset_monitor_state();
    }

    void set_platform_url(const std::string& url) {
        *env.state()->platform->platform_url.lock_ignoring_poison() = url;
    }
    // A token valid for years and a refresh token, so no renewal runs.
    void sign_in(std::optional<std::string> user_id) {
        auth::AuthCache& cache = *env.state()->auth;
        *cache.access_token.lock_ignoring_poison() = token;
        *cache.refresh_token.lock_ignoring_poison() = std::string("refresh-test");
        if (user_id) {
            config::UserInfo user;
            user.user_id = *user_id;
            *cache.user.lock_ignoring_poison() = user;
        } else {
            cache.user.lock_ignoring_poison()->reset();
        }
    }
    void sign_out() {
        auth::AuthCache& cache = *env.state()->auth;
        cache.access_token.lock_ignoring_poison()->reset();
        cache.refresh_token.lock_ignoring_poison()->reset();
        cache.user.lock_ignoring_poison()->reset();
    }
    // Answers `path` of `method` with `status` and `body` from now on.
    void answer(std::string method, std::string_view path, unsigned status, std::string body) {
        peer.answer(std::move(method), std::string(path), platform::Answer::respond(status, std::move(body)));
    }

    const std::string token = platform::token_expiring_at(4102444800);
    platform::PlatformServerPeer peer;
    settings::testing::SettingsEnv env{bind_rivivariz_commands};
};

inline constexpr std::string_view CONNECTED_STATUS =
    R"({"available":true,"connected":true,"authorization_pending":false,"reauthorization_required":false,"scope":"user.task.readable"})";

}  // namespace vk::rivivariz::testing
