// The boot-sound sync as the page calls it, from the call to its answer (the
// operation already "succeeded" and recorded in the configuration), for an 8 s
// WAV file over the simulated USB keyboard and over loopback Wi-Fi to the
// keyboard peer's speaker service announced by heartbeats; and the status read
// over USB.

#include "ai_keyboard_audio/control.hpp"
#include "ai_keyboard_connection/connection.hpp"
#include "config/app_config.hpp"
#include "macos_hid_probe/probe.hpp"
#include "platform/sim/test_support.hpp"
#include "settings/test_support.hpp"
#include "speaker_assets_commands/commands.hpp"
#include "tests/peers/keyboard/hid_face.hpp"
#include "tests/peers/keyboard/speaker_hid_face.hpp"
#include "tests/peers/keyboard/speaker_tcp_face.hpp"
#include "tests/peers/keyboard/wifi_face.hpp"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cmath>
#include <fmt/format.h>
#include <numbers>
#include <thread>

namespace {

using namespace vk;
namespace kb = peers::keyboard;
using namespace std::chrono_literals;

// Binds both commands with argument names that match the JSON keys the benchmarks send; `all`
// turns false if any bind fails.
bool bind(ipc::CommandTable& table) {
    bool all = true;
    all &= table.bind<ipc::Command::sync_ai_keyboard_boot_sound>(
        &speaker_assets_commands::sync_ai_keyboard_boot_sound, ipc::state<state::AppState>(),
        ipc::arg<std::string>("preferredDeviceName"), ipc::arg<config::SpeakerBootSoundSource>("source"),
        ipc::arg<std::string>("operationId"));
    all &= table.bind<ipc::Command::read_ai_keyboard_speaker_assets_status>(
        &speaker_assets_commands::read_ai_keyboard_speaker_assets_status, ipc::state<state::AppState>(),
        ipc::arg<std::string>("preferredDeviceName"));
    return all;
}

// The program with an 8 s WAV file beside it and hidutil listing the keyboard on USB or not.
struct Bench {
    // The connection and probe state are reset on entry and again in the destructor, so nothing
    // carries over between benchmarks.
    explicit Bench(bool usb) {
        ai_keyboard_connection::testing::reset_connection_state();
        macos_hid_probe::testing::reset_probe_state();
        // 8 × 44,100 × 2 = 705,600 interleaved stereo samples; i / 2 gives both channels of a
        // frame the same value.
        std::vector<std::int16_t> samples(8 * 44'100 * 2);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            samples[i] = static_cast<std::int16_t>(9000.0 * std::sin(2 * std::numbers::pi * 440.0 * double(i / 2) / 44'100.0));
        }
        wav = dir.path() / "boot.wav";
        platform::sim::testing::write_file(wav, platform::sim::testing::wav_bytes(44'100, 2, samples));
        const auto tool = dir.path() / "hidutil";
        const std::string line =
            R"({"type":"device","VendorID":12346,"ProductID":4102,"Transport":"USB","Product":"Vellumkey AI","IORegistryEntryID":42})";
        platform::sim::testing::write_file(tool, "#!/bin/sh\n" + (usb ? "echo '" + line + "'\n" : std::string()));
        ::chmod(tool.c_str(), 0755);
        env.world().system_tools_sim().set_path(platform::Tool::hidutil, tool);
    }
    ~Bench() {
        macos_hid_probe::testing::reset_probe_state();
        ai_keyboard_connection::testing::reset_connection_state();
    }
    // Each call carries a new operationId, bench-1, bench-2 and so on, and may take up to 60 s to
    // answer.
    bool sync(int n) {
        const std::string args = R"({"preferredDeviceName":"Vellumkey AI","source":{"kind":"file","path":")" +
                                 wav.string() + R"("},"operationId":"bench-)" + std::to_string(n) + R"("})";
        return env.page().invoke("sync_ai_keyboard_boot_sound", args, 60s).ok;
    }

    platform::sim::testing::TempDir dir;
    settings::testing::SettingsEnv env{bind};
    std::filesystem::path wav;
};

// A new speaker model and HID face are attached to the simulated HID for each iteration, so each
// sync talks to a fresh keyboard.
void BM_SyncEightSecondWavOverSimulatedUsb(benchmark::State& state) {
    Bench bench(true);
    int n = 0;
    for (auto _ : state) {
        kb::SpeakerModel model;
        kb::SpeakerHidFace face(bench.env.world().hid_sim(), kb::keyboard_usb_info(), model);
        if (!bench.sync(++n)) state.SkipWithError("sync failed");
    }
}
BENCHMARK(BM_SyncEightSecondWavOverSimulatedUsb)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_SyncEightSecondWavOverLoopbackWifi(benchmark::State& state) {
    Bench bench(false);
    kb::WifiCredentials c;
    // The key bytes are 0 to 31; the same key goes into the config below as a 64-character hex
    // string, so the listener and the speaker service share it.
    for (std::size_t i = 0; i < 32; ++i) c.key[i] = static_cast<std::uint8_t>(i);
    c.device_identity.fill(0xD0);
    c.listener_epoch_nonce.fill(0x40);
    c.epoch = 7;
    std::string key;
    for (auto b : c.key) key += fmt::format("{:02x}", b);
    auto audio = bench.env.state()->keyboard_audio;
    audio->bind_address = net::IPV4_LOOPBACK;
    // Binding an ephemeral loopback UDP socket finds a free port; the socket closes when the
    // lambda returns, and the port is 0 if the bind failed.
    const std::uint16_t port = [] {
        auto s = net::UdpSocket::bind(net::IPV4_LOOPBACK, 0);
        return s ? s->local_port() : std::uint16_t{0};
    }();
    // The config points the keyboard's audio at loopback on that port and holds the sync key and
    // its epoch, so the listener and the sync can reach the speaker service.
    config::AppConfig record = config::AppConfig::default_record();
    record.ai_keyboard.wifi_ssid = "Studio";
    record.ai_keyboard.audio_host = "127.0.0.1";
    record.ai_keyboard.audio_port = port;
    record.ai_keyboard.speaker_sync_key = key;
    record.ai_keyboard.speaker_sync_key_epoch = c.epoch;
    bench.env.write_config(record);
    ai_keyboard_audio::start_keyboard_wifi_control_listener(*audio, record.ai_keyboard);
    int n = 0;
    for (auto _ : state) {
        kb::SpeakerModel model;
        // Each iteration gets a new service and face, and a heartbeat announces the service's port
        // to the listener before the sync looks for it.
        kb::SpeakerTcpService service(model, {c.key, c.epoch, c.device_identity, c.listener_epoch_nonce});
        kb::WifiFace face({net::IPV4_LOOPBACK, port});
        face.set_credentials(c);
        face.send_heartbeat({.speaker_ready = true, .speaker_port = service.port()});
        state.PauseTiming();
        std::this_thread::sleep_for(20ms);  // the heartbeat reaches the listener
        state.ResumeTiming();
        if (!bench.sync(++n)) state.SkipWithError("sync failed");
    }
    // Stops the listener that was started before the loop.
    audio->shutdown();
}
BENCHMARK(BM_SyncEightSecondWavOverLoopbackWifi)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_StatusReadOverSimulatedUsb(benchmark::State& state) {
    Bench bench(true);
    kb::SpeakerModel model;
    kb::SpeakerHidFace face(bench.env.world().hid_sim(), kb::keyboard_usb_info(), model);
    for (auto _ : state) {
        if (!bench.env.page().invoke("read_ai_keyboard_speaker_assets_status", R"({"preferredDeviceName":"Vellumkey AI"})").ok) {
            state.SkipWithError("read failed");
        }
    }
}
// Fifty status reads in one repetition.
BENCHMARK(BM_StatusReadOverSimulatedUsb)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(1)->Iterations(50);

}  // namespace
