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
#include "bench/app_harness.hpp"
#include "runtime/state.hpp"
#include "base/net/udp_socket.hpp"
#include "platform/sim/test_support.hpp"
#include "tests/peers/keyboard/ble_audio_face.hpp"
#include "tests/peers/keyboard/gatt_face.hpp"
#include "tests/peers/keyboard/wifi_face.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vk::bench::eventually;
using vk::bench::ms;
using vk::bench::percentile;
using Clock = vk::bench::BenchClock;
namespace kb = vk::peers::keyboard;

constexpr int RUNS = 30;

class KeyboardDictation {
public:
    explicit KeyboardDictation(std::string preference) {
        vk::log::set_level(vk::log::Level::error);
        vk::ai_keyboard_connection::testing::reset_connection_state();
        m_harness.emplace(vk::bench::AppHarnessOptions{
            .runtime_name = "bench-keyboard-source",
            .threads = 3,
            .bind = [](vk::ipc::CommandTable& table) { (void)vk::app::bind_recording_commands(table); },
            .log_level = std::nullopt});  // set above, before the connection state is reset
        m_harness->start_dictation_path();
        const auto& state = m_harness->state();

        std::uint16_t port = 0;
        {
            auto probe = vk::net::UdpSocket::bind(vk::net::IPV4_LOOPBACK, 0);
            if (!probe) throw std::runtime_error("no port");
            port = probe->local_port();
        }
        (void)state->user_settings.with_lock(&vk::state::UserSettings::keyboard, [&](vk::config::AiKeyboardConfig& k) {
            k.microphone_source = preference;
            k.wifi_ssid = "Desk";
            k.audio_host = "127.0.0.1";
            k.audio_port = port;
        });
        m_harness->open_page();

        if (preference == "wifi") {
            state->keyboard_audio->bind_address = vk::net::IPV4_LOOPBACK;
            auto listening = vk::ai_keyboard_audio::ensure_udp_listener(*state->keyboard_audio, port);
            if (!listening) throw std::runtime_error(listening.error().display_text());
            m_wifi.emplace(vk::net::Ipv4Endpoint{vk::net::IPV4_LOOPBACK, port});
            m_wifi->on_command([this](const kb::ReceivedDatagram& d) {
                if (d.action == 1) m_wifi->stream(d.session_id, [](std::uint32_t seq) { return kb::tone_frame(1000, seq * 320ull); });
                if (d.action == 2) m_wifi->stop_stream();
            });
            m_wifi->start_traffic({});
            if (!eventually([&] { return state->keyboard_audio->runtime.lock_ignoring_poison()->route.has_value(); })) {
                throw std::runtime_error("no route");
            }
        } else {
            auto& ble = m_harness->world().bluetooth_sim();
            ble.set_state(vk::platform::bt::ManagerState::powered_on);
            ble.add_peripheral(kb::keyboard_gatt_peripheral());
            m_gatt.emplace(ble, vk::time::system_clock(), m_harness->runtime().executor());
            const auto hidutil = m_harness->test_app().home() / "hidutil";
            vk::platform::sim::testing::write_file(
                hidutil,
                "#!/bin/sh\necho '{\"type\":\"device\",\"VendorID\":14850,\"ProductID\":1584,\"Transport\":"
                "\"Bluetooth Low Energy\",\"Product\":\"Vellumkey AI\",\"IORegistryEntryID\":43}'\n");
            ::chmod(hidutil.c_str(), 0755);
            m_harness->world().system_tools_sim().set_path(vk::platform::Tool::hidutil, hidutil);
            (void)m_harness->runtime().block_on(vk::ai_keyboard_connection::observe_ai_keyboard_connection("Vellumkey AI"));
        }
        m_harness->connect_transport();
    }
    ~KeyboardDictation() {
        m_harness->stop();
        m_wifi.reset();
        m_gatt.reset();
        m_harness->state()->keyboard_audio->shutdown();
        m_harness.reset();
        vk::ai_keyboard_connection::testing::reset_connection_state();
    }

    // One session's start to Listening; false when it did not happen in time
    // or the keyboard was not the source.
    bool run(std::vector<double>& listening) {
        auto& page = m_harness->page();
        const auto& state = m_harness->state();
        const auto started = Clock::now();
        const auto reply =
            page.invoke("dispatch_runtime_action", R"({"action":"start_voice","requireInjectionTarget":false})");
        if (!reply.ok) return false;
        if (!eventually([&] {
                return page.invoke("get_recording_status").value.find(R"("type":"Listening")") != std::string::npos;
            })) {
            return false;
        }
        listening.push_back(ms(Clock::now() - started));
        const auto source = state->runtime->snapshot->lock_ignoring_poison()->effective_microphone_source;
        if (!source || *source == vk::runtime::RuntimeMicrophoneSource::computer) return false;
        std::this_thread::sleep_for(100ms);
        if (!page.invoke("dispatch_runtime_action", R"({"action":"stop_active"})").ok) return false;
        // The session is over before the next begins.
        return eventually(
            [&] {
                return page.invoke("get_recording_status").value == R"({"type":"Idle"})" &&
                       !state->recording->audio_workers.has_live_workers() &&
                       !state->computer_microphone->capture_workers.has_live_workers();
            },
            30s);
    }

private:
    std::optional<vk::bench::AppHarness> m_harness;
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
