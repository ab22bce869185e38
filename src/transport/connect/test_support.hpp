#pragma once
// Test support of the transport's tests: a two-thread runtime, a test
// application that manages a fresh application state (ready default
// configuration, no dictionary) and the connect services on a manual clock,
// and a page on the main window.

#include "base/async/runtime.hpp"
#include "base/time/manual_clock.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"
#include "state/app_state.hpp"
#include "state/test_support.hpp"
#include "transport/connect/connect.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vk::transport::testing {

// A manual clock that lives as long as the process: a task detached on the
// shared runtime (a final action's expiry) may still be parked on a test's
// clock after the test, and reads it when it is resumed, as late as the exit.
inline time::ManualClock& process_lifetime_manual_clock() {
    static auto* const kept = new std::vector<std::unique_ptr<time::ManualClock>>();
    return *kept->emplace_back(std::make_unique<time::ManualClock>());
}

class TransportAppTest : public ::testing::Test {
public:
    shell::App& app() { return m_app->app(); }
    TransportControl& control() { return *state->transport; }

    // Call under ASSERT_NO_FATAL_FAILURE; `configure` fills the services
    // (renewal, starter) before they are registered.
    template <class Configure>
    void start_app(std::string name, Configure configure) {
        auto rt = async::Runtime::create({.name = std::move(name), .threads = 2});
        ASSERT_TRUE(rt);
        runtime = std::move(*rt);
        m_app = std::make_unique<shell::testing::TestApp>();
        state = state::testing::ready_state(config::AppConfig{}, "HW-1");
        ASSERT_TRUE(app().manage(state));
        auto services = std::make_shared<ConnectServices>();
        services->executor = runtime->executor();
        services->clock = &clock;
        configure(*services);
        ASSERT_TRUE(app().manage(services));
        page = std::make_unique<shell::testing::IpcClient>(app(), "main");
    }
    void start_app(std::string name) {
        start_app(std::move(name), [](ConnectServices&) {});
    }

    void TearDown() override {
        if (m_app) disconnect_transport(app());
        clock.advance(std::chrono::hours(1));
        if (runtime) runtime->shutdown();
        page.reset();
        m_app.reset();
    }

    time::ManualClock& clock = process_lifetime_manual_clock();
    std::unique_ptr<async::Runtime> runtime;
    std::unique_ptr<shell::testing::TestApp> m_app;
    std::shared_ptr<state::AppState> state;
    std::unique_ptr<shell::testing::IpcClient> page;
};

}  // namespace vk::transport::testing
