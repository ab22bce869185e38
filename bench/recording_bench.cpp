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
#include "bench/app_harness.hpp"
#include "recording/control.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vk::bench::eventually;
using vk::bench::ms;
using vk::bench::percentile;
using vk::peers::speech_service::Event;
using Clock = vk::bench::BenchClock;

constexpr int RUNS = 50;
constexpr std::uint64_t FIRST_CHUNK_SAMPLES = 512;

class Dictation {
public:
    Dictation()
        : m_harness({.runtime_name = "bench-dictation",
                     .threads = 3,
                     .bind = [](vk::ipc::CommandTable& table) { (void)vk::app::bind_recording_commands(table); },
                     .log_level = vk::log::Level::warn}) {
        m_harness.start_dictation_path();
        (void)m_harness.state()->user_settings.with_lock(
            &vk::state::UserSettings::keyboard, [](vk::config::AiKeyboardConfig& k) { k.microphone_source = "computer"; });
        m_harness.open_page();
        m_harness.connect_transport();
    }

    // One session; false when a step did not happen in time.
    bool run(std::vector<double>& first_frame, std::vector<double>& end) {
        auto& page = m_harness.page();
        auto& peer = m_harness.peer();
        const auto& state = m_harness.state();
        const auto& sim = m_harness.world().audio_devices_sim();
        const std::uint64_t last_stream = sim.block_deliveries().empty() ? 0 : sim.block_deliveries().back().stream;
        const auto started = Clock::now();
        const auto reply =
            page.invoke("dispatch_runtime_action", R"({"action":"start_voice","requireInjectionTarget":false})");
        if (!reply.ok) return false;
        const auto at = reply.value.find(R"("session_id":")");
        if (at == std::string::npos) return false;
        const std::uint64_t id = std::stoull(reply.value.substr(at + 14));
        const auto frame =
            peer.wait_for([&](const Event& e) { return e.kind == Event::Kind::binary && e.session_id == id; }, 10s);
        if (!frame) return false;
        const auto frame_at = peer.started_at() + frame->time;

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
        if (!page.invoke("dispatch_runtime_action", R"({"action":"stop_active"})").ok) return false;
        const std::string end_text = R"({"type":"stream_end","session_id":)" + std::to_string(id) + "}";
        const auto stream_end =
            peer.wait_for([&](const Event& e) { return e.kind == Event::Kind::text && e.text == end_text; }, 10s);
        if (!stream_end) return false;
        end.push_back(ms(peer.started_at() + stream_end->time - stopping));

        // The session is over before the next begins.
        return eventually([&] {
            return page.invoke("get_recording_status").value == R"({"type":"Idle"})" &&
                   !state->recording->audio_workers.has_live_workers() &&
                   !state->computer_microphone->capture_workers.has_live_workers();
        });
    }

private:
    vk::bench::AppHarness m_harness;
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
