// From the page's "start_voice" until the recording is Listening, when the
// preference is the keyboard and the keyboard answers at once, on the real
// clock: over Wi-Fi (the keyboard peer's Wi-Fi face on loopback confirming
// Start and streaming from it) and over Bluetooth LE (its audio face on the
// simulated world, the first frame 40 ms after the StartAck, the system
// seeing the keyboard online). 30 sessions each over one speech connection
// to the speech-service peer, the computer microphone prepared beside them; median and 90th percentile in milliseconds (counters,
// and one line on stdout). Log records below errors are off.

#include <benchmark/benchmark.h>

#include "ai_keyboard_audio/control.hpp"
#include "ai_keyboard_connection/connection.hpp"
#include "app/command_bindings.hpp"
#include "runtime/state.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/net/udp_socket.hpp"
#include "ipc/dispatch.hpp"
#include "platform/sim/audio_devices_sim.hpp"
#include "platform/sim/test_support.hpp"
#include "platform/sim/world.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"
#include "state/app_state.hpp"
#include "state/test_support.hpp"
#include "tests/peers/keyboard/ble_audio_face.hpp"
#include "tests/peers/keyboard/gatt_face.hpp"
#include "tests/peers/keyboard/wifi_face.hpp"
#include "tests/peers/platform_server/tokens.hpp"
#include "tests/peers/speech_service/peer.hpp"
#include "transport/connect/connect.hpp"
#include "transport/connection.hpp"
#include "transport/tasks/tasks.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace kb = vk::peers::keyboard;

constexpr int RUNS = 30;

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 15s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(100us);
    }
    return pred();
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[at];
}

class KeyboardDictation {
public:
    explicit KeyboardDictation(std::string preference) {
        vk::log::set_level(vk::log::Level::error);
        vk::ai_keyboard_connection::testing::reset_connection_state();
        auto rt = vk::async::Runtime::create({.name = "bench-keyboard-source", .threads = 3});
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
        const std::string token = vk::peers::platform_server::token_expiring_at(std::time(nullptr) + 30 * 86400);
        *m_state->auth->access_token.lock_ignoring_poison() = token;
        vk::peers::speech_service::Options options;
        options.tokens = {token};
        m_peer = std::make_unique<vk::peers::speech_service::SpeechServicePeer>(std::move(options));
        if (!m_peer->start()) throw std::runtime_error("speech peer");
        vk::peers::speech_service::Rule answer;
        answer.on.type = "stream_end";
        answer.send = {vk::peers::speech_service::Action::text(
            R"({"type":"stt_final","session_id":${session_id},"text":"hi"})")};
        m_peer->add_rule(std::move(answer));
        *m_state->platform->platform_url.lock_ignoring_poison() = "ws://127.0.0.1:" + std::to_string(m_peer->port());

        std::uint16_t port = 0;
        {
            auto probe = vk::net::UdpSocket::bind(vk::net::IPV4_LOOPBACK, 0);
            if (!probe) throw std::runtime_error("no port");
            port = probe->local_port();
        }
        (void)m_state->user_settings.with_lock(&vk::state::UserSettings::keyboard, [&](vk::config::AiKeyboardConfig& k) {
            k.microphone_source = preference;
            k.wifi_ssid = "Desk";
            k.audio_host = "127.0.0.1";
            k.audio_port = port;
        });

        vk::platform::sim::SimInputDevice mic;
        mic.uid = "mic";
        mic.name = "Desk Mic";
        mic.is_default = true;
        mic.sample_rate = 16000;
        mic.source = vk::platform::sim::SimSource::tone(220.0, 0.3);
        m_app->world().audio_devices_sim().set_devices({mic});
        m_page = std::make_unique<vk::shell::testing::IpcClient>(m_app->app(), "main");

        if (preference == "wifi") {
            m_state->keyboard_audio->bind_address = vk::net::IPV4_LOOPBACK;
            auto listening = vk::ai_keyboard_audio::ensure_udp_listener(*m_state->keyboard_audio, port);
            if (!listening) throw std::runtime_error(listening.error().display_text());
            m_wifi.emplace(vk::net::Ipv4Endpoint{vk::net::IPV4_LOOPBACK, port});
            m_wifi->on_command([this](const kb::ReceivedDatagram& d) {
                if (d.action == 1) m_wifi->stream(d.session_id, [](std::uint32_t seq) { return kb::tone_frame(1000, seq * 320ull); });
                if (d.action == 2) m_wifi->stop_stream();
            });
            m_wifi->start_traffic({});
            if (!eventually([&] { return m_state->keyboard_audio->runtime.lock_ignoring_poison()->route.has_value(); })) {
                throw std::runtime_error("no route");
            }
        } else {
            auto& ble = m_app->world().bluetooth_sim();
            ble.set_state(vk::platform::bt::ManagerState::powered_on);
            ble.add_peripheral(kb::keyboard_gatt_peripheral());
            m_gatt.emplace(ble, vk::time::system_clock(), m_runtime->executor());
            const auto hidutil = m_app->home() / "hidutil";
            vk::platform::sim::testing::write_file(
                hidutil,
                "#!/bin/sh\necho '{\"type\":\"device\",\"VendorID\":14850,\"ProductID\":1584,\"Transport\":"
                "\"Bluetooth Low Energy\",\"Product\":\"Vellumkey AI\",\"IORegistryEntryID\":43}'\n");
            ::chmod(hidutil.c_str(), 0755);
            m_app->world().system_tools_sim().set_path(vk::platform::Tool::hidutil, hidutil);
            (void)m_runtime->block_on(vk::ai_keyboard_connection::observe_ai_keyboard_connection("Vellumkey AI"));
        }
        vk::transport::request_transport_reconnect(m_app->app(), "bench");
        if (!eventually([&] {
                return vk::transport::get_transport_connection_lease(*m_state->transport) &&
                       m_state->transport->reader_task.lock_ignoring_poison()->has_value();
            })) {
            throw std::runtime_error("not connected");
        }
    }
    ~KeyboardDictation() {
        vk::transport::disconnect_transport(m_app->app());
        m_runtime->shutdown();
        m_wifi.reset();
        m_gatt.reset();
        m_state->keyboard_audio->shutdown();
        m_page.reset();
        m_app.reset();
        m_peer.reset();
        vk::ai_keyboard_connection::testing::reset_connection_state();
    }

    // One session's start to Listening; false when it did not happen in time
    // or the keyboard was not the source.
    bool run(std::vector<double>& listening) {
        const auto started = Clock::now();
        const auto reply = m_page->invoke("dispatch_runtime_action",
                                          R"({"action":"start_voice","requireInjectionTarget":false})");
        if (!reply.ok) return false;
        if (!eventually([&] { return m_page->invoke("get_recording_status").value.find(R"("type":"Listening")") != std::string::npos; })) {
            return false;
        }
        listening.push_back(ms(Clock::now() - started));
        const auto source = m_state->runtime->snapshot->lock_ignoring_poison()->effective_microphone_source;
        if (!source || *source == vk::runtime::RuntimeMicrophoneSource::computer) return false;
        std::this_thread::sleep_for(100ms);
        if (!m_page->invoke("dispatch_runtime_action", R"({"action":"stop_active"})").ok) return false;
        // The session is over before the next begins.
        return eventually([&] {
            return m_page->invoke("get_recording_status").value == R"({"type":"Idle"})" &&
                   !m_state->recording->audio_workers.has_live_workers() &&
                   !m_state->computer_microphone->capture_workers.has_live_workers();
        }, 30s);
    }

private:
    std::unique_ptr<vk::async::Runtime> m_runtime;
    std::unique_ptr<vk::shell::testing::TestApp> m_app;
    std::shared_ptr<vk::state::AppState> m_state;
    std::unique_ptr<vk::peers::speech_service::SpeechServicePeer> m_peer;
    std::unique_ptr<vk::shell::testing::IpcClient> m_page;
    std::optional<kb::WifiFace> m_wifi;
    std::optional<kb::BleAudioFace> m_gatt;
};

void run_bench(benchmark::State& state, const char* preference) {
    for (auto _ : state) {
        KeyboardDictation dictation(preference);
        std::vector<double> listening;
        for (int i = 0; i < RUNS; ++i) {
            if (!dictation.run(listening)) {
                state.SkipWithError("a session did not reach Listening on the keyboard in time");
                return;
            }
        }
        state.counters["listening_median_ms"] = percentile(listening, 0.5);
        state.counters["listening_p90_ms"] = percentile(listening, 0.9);
        std::printf("%s keyboard over %d runs: start to Listening median %.2f ms, p90 %.2f ms\n", preference, RUNS,
                    percentile(listening, 0.5), percentile(listening, 0.9));
    }
}

void BM_WifiKeyboardToListening(benchmark::State& state) { run_bench(state, "wifi"); }
void BM_BluetoothKeyboardToListening(benchmark::State& state) { run_bench(state, "bluetooth"); }

}  // namespace

BENCHMARK(BM_WifiKeyboardToListening)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BluetoothKeyboardToListening)->Iterations(1)->Unit(benchmark::kMillisecond);
