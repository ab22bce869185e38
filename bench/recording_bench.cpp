// A dictation's two latencies on the real clock, 50 sessions over one
// speech connection to the speech-service peer on loopback, the computer
// microphone a simulated 16 kHz device playing a voiced tone:
//  - first frame: from the page's "start_voice" until the service has the
//    session's first audio frame, minus the audio time the first chunk needs
//    (from the stream's start until the device delivered the block that
//    completes 512 samples, read from the device's delivery record);
//  - end: from the page's "stop_active" until the service has "stream_end".
// Reported as median and 90th percentile in milliseconds (counters, and one
// line on stdout). Log records are off (warn level).

#include <benchmark/benchmark.h>

#include "app/command_bindings.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "ipc/dispatch.hpp"
#include "platform/sim/audio_devices_sim.hpp"
#include "platform/sim/world.hpp"
#include "recording/control.hpp"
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
#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vk::peers::speech_service::Action;
using vk::peers::speech_service::Event;
using vk::peers::speech_service::Rule;
using Clock = std::chrono::steady_clock;

constexpr int RUNS = 50;
constexpr std::uint64_t FIRST_CHUNK_SAMPLES = 512;

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 15s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(200us);
    }
    return pred();
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[at];
}

class Dictation {
public:
    Dictation() {
        vk::log::set_level(vk::log::Level::warn);
        auto rt = vk::async::Runtime::create({.name = "bench-dictation", .threads = 3});
        if (!rt) throw std::runtime_error(rt.error().text);
        m_runtime = std::move(*rt);
        auto table = std::make_shared<vk::ipc::CommandTable>();
        (void)vk::app::bind_recording_commands(*table);
        vk::ipc::Dispatcher dispatcher(table, m_runtime->executor());
        m_app = std::make_unique<vk::shell::testing::TestApp>(
            [&](vk::shell::Builder& b) { b.invoke_handler(dispatcher.handler()); });
        m_state = vk::state::testing::ready_state(vk::config::AppConfig{}, "BENCH");
        (void)m_app->app().manage(m_state);
        auto services = std::make_shared<vk::transport::ConnectServices>();
        services->executor = m_runtime->executor();
        services->renew_login = [](vk::shell::App&, std::int64_t) -> vk::async::Task<vk::Result<bool, std::string>> {
            co_return false;
        };
        services->tasks = std::make_shared<vk::transport::SpeechConnectionTasks>(m_runtime->executor());
        (void)m_app->app().manage(services);
        (void)m_state->user_settings.with_lock(&vk::state::UserSettings::keyboard,
                                               [](vk::config::AiKeyboardConfig& k) { k.microphone_source = "computer"; });

        const std::string token = vk::peers::platform_server::token_expiring_at(std::time(nullptr) + 30 * 86400);
        *m_state->auth->access_token.lock_ignoring_poison() = token;
        vk::peers::speech_service::Options options;
        options.tokens = {token};
        m_peer = std::make_unique<vk::peers::speech_service::SpeechServicePeer>(std::move(options));
        if (!m_peer->start()) throw std::runtime_error("speech peer");
        Rule answer;
        answer.on.type = "stream_end";
        answer.send = {Action::text(R"({"type":"stt_final","session_id":${session_id},"text":"hi"})")};
        m_peer->add_rule(std::move(answer));
        *m_state->platform->platform_url.lock_ignoring_poison() = "ws://127.0.0.1:" + std::to_string(m_peer->port());

        vk::platform::sim::SimInputDevice mic;
        mic.uid = "mic";
        mic.name = "Desk Mic";
        mic.is_default = true;
        mic.sample_rate = 16000;
        mic.source = vk::platform::sim::SimSource::tone(220.0, 0.3);
        m_app->world().audio_devices_sim().set_devices({mic});
        m_page = std::make_unique<vk::shell::testing::IpcClient>(m_app->app(), "main");

        vk::transport::request_transport_reconnect(m_app->app(), "bench");
        if (!eventually([&] {
                return vk::transport::get_transport_connection_lease(*m_state->transport) &&
                       m_state->transport->reader_task.lock_ignoring_poison()->has_value();
            })) {
            throw std::runtime_error("not connected");
        }
    }
    ~Dictation() {
        vk::transport::disconnect_transport(m_app->app());
        m_runtime->shutdown();
        m_page.reset();
        m_app.reset();
        m_peer.reset();
    }

    // One session; false when a step did not happen in time.
    bool run(std::vector<double>& first_frame, std::vector<double>& end) {
        const auto& sim = m_app->world().audio_devices_sim();
        const std::uint64_t last_stream = sim.block_deliveries().empty() ? 0 : sim.block_deliveries().back().stream;
        const auto started = Clock::now();
        const auto reply = m_page->invoke("dispatch_runtime_action",
                                          R"({"action":"start_voice","requireInjectionTarget":false})");
        if (!reply.ok) return false;
        const auto at = reply.value.find(R"("session_id":")");
        if (at == std::string::npos) return false;
        const std::uint64_t id = std::stoull(reply.value.substr(at + 14));
        const auto frame = m_peer->wait_for(
            [&](const Event& e) { return e.kind == Event::Kind::binary && e.session_id == id; }, 10s);
        if (!frame) return false;
        const auto frame_at = m_peer->started_at() + frame->time;

        std::optional<vk::platform::sim::BlockDelivery> completing;
        (void)eventually([&] {
            for (const auto& d : sim.block_deliveries()) {
                if (d.stream > last_stream && d.first_frame + d.frames >= FIRST_CHUNK_SAMPLES) {
                    completing = d;
                    return true;
                }
            }
            return false;
        });
        if (!completing) return false;
        first_frame.push_back(ms((frame_at - started) - (completing->at - completing->stream_started)));

        std::this_thread::sleep_for(150ms);
        const auto stopping = Clock::now();
        if (!m_page->invoke("dispatch_runtime_action", R"({"action":"stop_active"})").ok) return false;
        const std::string end_text = R"({"type":"stream_end","session_id":)" + std::to_string(id) + "}";
        const auto stream_end =
            m_peer->wait_for([&](const Event& e) { return e.kind == Event::Kind::text && e.text == end_text; }, 10s);
        if (!stream_end) return false;
        end.push_back(ms(m_peer->started_at() + stream_end->time - stopping));

        // The session is over before the next begins.
        return eventually([&] {
            return m_page->invoke("get_recording_status").value == R"({"type":"Idle"})" &&
                   !m_state->recording->audio_workers.has_live_workers() &&
                   !m_state->computer_microphone->capture_workers.has_live_workers();
        });
    }

private:
    std::unique_ptr<vk::async::Runtime> m_runtime;
    std::unique_ptr<vk::shell::testing::TestApp> m_app;
    std::shared_ptr<vk::state::AppState> m_state;
    std::unique_ptr<vk::peers::speech_service::SpeechServicePeer> m_peer;
    std::unique_ptr<vk::shell::testing::IpcClient> m_page;
};

void BM_DictationLatency(benchmark::State& state) {
    for (auto _ : state) {
        Dictation dictation;
        std::vector<double> first_frame;
        std::vector<double> end;
        for (int i = 0; i < RUNS; ++i) {
            if (!dictation.run(first_frame, end)) {
                state.SkipWithError("a dictation step did not happen in time");
                return;
            }
        }
        state.counters["first_frame_median_ms"] = percentile(first_frame, 0.5);
        state.counters["first_frame_p90_ms"] = percentile(first_frame, 0.9);
        state.counters["end_median_ms"] = percentile(end, 0.5);
        state.counters["end_p90_ms"] = percentile(end, 0.9);
        std::printf("dictation over %d runs: first frame median %.2f ms, p90 %.2f ms; stream_end median %.2f ms, "
                    "p90 %.2f ms\n",
                    RUNS, percentile(first_frame, 0.5), percentile(first_frame, 0.9), percentile(end, 0.5),
                    percentile(end, 0.9));
    }
}
BENCHMARK(BM_DictationLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
