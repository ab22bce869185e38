#pragma once
// The application harness the benches drive: the test shell managing a ready
// AppState and, when the bench binds commands, a runtime with the dispatcher
// behind the shell's invoke handler; the main window's page once the bench
// opens it. The dictation benches add the speech path: the connect services
// on the harness's runtime, a signed-in token, the speech-service peer on
// loopback answering each stream_end with a final and the platform address
// pointing at it, and a desk microphone playing a tone. Also the waits and
// figures the latency benches share.

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "base/log/log.hpp"
#include "config/app_config.hpp"
#include "ipc/dispatch.hpp"
#include "platform/sim/audio_devices_sim.hpp"
#include "platform/sim/world.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"
#include "state/app_state.hpp"
#include "state/test_support.hpp"
#include "tests/peers/platform_server/tokens.hpp"
#include "tests/peers/speech_service/peer.hpp"
#include "transport/connect/connect.hpp"
#include "transport/connection.hpp"
#include "transport/tasks/tasks.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vk::bench {

using BenchClock = std::chrono::steady_clock;

// Polls `pred` until it holds or `limit` has passed; the last poll's answer.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto until = BenchClock::now() + limit;
    while (BenchClock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return pred();
}

inline double ms(BenchClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[at];
}

struct AppHarnessOptions {
    std::string runtime_name = "bench-app";
    std::size_t threads = 2;
    // The commands the page calls; none: no runtime and no dispatcher.
    std::function<void(ipc::CommandTable&)> bind;
    // Left as it is when unset.
    std::optional<log::Level> log_level;
};

class AppHarness {
public:
    explicit AppHarness(const AppHarnessOptions& options = {}) {
        if (options.log_level) log::set_level(*options.log_level);
        if (options.bind) {
            auto rt = async::Runtime::create({.name = options.runtime_name, .threads = options.threads});
            if (!rt) throw std::runtime_error(rt.error().text);
            m_runtime = std::move(*rt);
            auto table = std::make_shared<ipc::CommandTable>();
            options.bind(*table);
            ipc::Dispatcher dispatcher(table, m_runtime->executor());
            m_app = std::make_unique<shell::testing::TestApp>(
                [&](shell::Builder& b) { b.invoke_handler(dispatcher.handler()); });
        } else {
            m_app = std::make_unique<shell::testing::TestApp>();
        }
        m_state = state::testing::ready_state(config::AppConfig{}, "BENCH");
        (void)m_app->app().manage(m_state);
    }
    ~AppHarness() {
        stop();
        m_page.reset();
        m_app.reset();
        m_peer.reset();
    }
    AppHarness(const AppHarness&) = delete;
    AppHarness& operator=(const AppHarness&) = delete;

    [[nodiscard]] async::Runtime& runtime() { return *m_runtime; }
    [[nodiscard]] shell::testing::TestApp& test_app() { return *m_app; }
    [[nodiscard]] shell::App& app() { return m_app->app(); }
    [[nodiscard]] platform::sim::World& world() { return m_app->world(); }
    [[nodiscard]] const std::shared_ptr<state::AppState>& state() const { return m_state; }
    [[nodiscard]] shell::testing::IpcClient& page() { return *m_page; }
    [[nodiscard]] peers::speech_service::SpeechServicePeer& peer() { return *m_peer; }

    // The main window's page.
    void open_page() { m_page = std::make_unique<shell::testing::IpcClient>(m_app->app(), "main"); }

    // The speech path and the desk microphone (see the top of this file).
    void start_dictation_path() {
        auto services = std::make_shared<transport::ConnectServices>();
        services->executor = m_runtime->executor();
        services->renew_login = [](shell::App&, std::int64_t) -> async::Task<Result<bool, std::string>> {
            co_return false;
        };
        services->tasks = std::make_shared<transport::SpeechConnectionTasks>(m_runtime->executor());
        (void)m_app->app().manage(services);

        const std::string token = peers::platform_server::token_expiring_at(std::time(nullptr) + 30 * 86400);
        *m_state->auth->access_token.lock_ignoring_poison() = token;
        peers::speech_service::Options peer_options;
        peer_options.tokens = {token};
        m_peer = std::make_unique<peers::speech_service::SpeechServicePeer>(std::move(peer_options));
        if (!m_peer->start()) throw std::runtime_error("speech peer");
        peers::speech_service::Rule answer;
        answer.on.type = "stream_end";
        answer.send = {
            peers::speech_service::Action::text(R"({"type":"stt_final","session_id":${session_id},"text":"hi"})")};
        m_peer->add_rule(std::move(answer));
        *m_state->platform->platform_url.lock_ignoring_poison() = "ws://127.0.0.1:" + std::to_string(m_peer->port());

        platform::sim::SimInputDevice mic;
        mic.uid = "mic";
        mic.name = "Desk Mic";
        mic.is_default = true;
        mic.sample_rate = 16000;
        mic.source = platform::sim::SimSource::tone(220.0, 0.3);
        m_app->world().audio_devices_sim().set_devices({mic});
    }

    // Asks the transport to connect and waits until it has a connection with its reader.
    void connect_transport() {
        transport::request_transport_reconnect(m_app->app(), "bench");
        if (!eventually([&] {
                return transport::get_transport_connection_lease(*m_state->transport) &&
                       m_state->transport->reader_task.lock_ignoring_poison()->has_value();
            })) {
            throw std::runtime_error("not connected");
        }
    }

    // Disconnects the speech path and shuts the runtime down, once; a bench
    // whose own parts use the runtime calls it before taking them down.
    void stop() {
        if (m_stopped) return;
        m_stopped = true;
        if (m_peer) transport::disconnect_transport(m_app->app());
        if (m_runtime) m_runtime->shutdown();
    }

private:
    std::unique_ptr<async::Runtime> m_runtime;
    std::unique_ptr<shell::testing::TestApp> m_app;
    std::shared_ptr<state::AppState> m_state;
    std::unique_ptr<peers::speech_service::SpeechServicePeer> m_peer;
    std::unique_ptr<shell::testing::IpcClient> m_page;
    bool m_stopped = false;
};

}  // namespace vk::bench
