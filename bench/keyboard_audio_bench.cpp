// The keyboard's Wi-Fi audio link on loopback against the keyboard peer, on the
// real clock:
//  - packet to chunk: from the peer's send of the packet that completes a
//    512-sample chunk until the attached stream holds that chunk;
//  - the microphone test's status (lock, listener health, the record and its
//    JSON), as the page's poll costs it;
//  - Start round trip: one authenticated Start, the peer acknowledging at once;
//  - input start to first chunk: the recording input attached, its Start
//    acknowledged, and the first chunk of the keyboard's stream in hand.
// Each reports median and 99th (or 90th) percentile in microseconds or
// milliseconds as counters and one line on stdout. Log records are off.

#include <benchmark/benchmark.h>

#include "ai_keyboard_audio/audio_input.hpp"
#include "ai_keyboard_audio/control.hpp"
#include "ai_keyboard_audio/status_json.hpp"
#include "ai_keyboard_audio/wifi_control.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "platform/sim/test_support.hpp"
#include "tests/peers/keyboard/wifi_face.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace vk;
using namespace vk::ai_keyboard_audio;
namespace peer = vk::peers::keyboard;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

std::uint16_t free_port() {
    auto s = net::UdpSocket::bind(net::IPV4_LOOPBACK, 0);
    return s ? s->local_port() : 0;
}

template <class F>
bool wait_for(F done, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// A listener on loopback with the peer's route known, on the real clock.
struct Bench {
    Bench() {
        vk::log::set_level(vk::log::Level::warn);
        control->bind_address = net::IPV4_LOOPBACK;
        port = free_port();
        {
            auto lifecycle = control->lock_lifecycle();
            if (!lifecycle || !ensure_udp_listener(*control, port)) throw std::runtime_error("listener did not start");
        }
        face = std::make_unique<peer::WifiFace>(net::Ipv4Endpoint{net::IPV4_LOOPBACK, port});
        face->send_heartbeat({});
        if (!wait_for([&] { return control->runtime.lock_ignoring_poison()->wifi_control_heartbeat_count > 0; }))
            throw std::runtime_error("no heartbeat reached the listener");
    }
    ~Bench() { control->shutdown(); }

    platform::sim::testing::InstalledWorld world;  // the lease's folder
    KeyboardAudio control;
    std::uint16_t port = 0;
    std::unique_ptr<peer::WifiFace> face;
};

void report(benchmark::State& state, const char* what, const char* unit, const std::vector<double>& v, double p) {
    const double median = percentile(v, 0.5);
    const double high = percentile(v, p);
    state.counters["median"] = median;
    state.counters[p > 0.95 ? "p99" : "p90"] = high;
    std::printf("%s over %zu runs: median %.3f %s, p%d %.3f %s\n", what, v.size(), median, unit,
                static_cast<int>(p * 100 + 0.5), high, unit);
}

void BM_PacketToChunk(benchmark::State& state) {
    Bench b;
    constexpr std::uint64_t SESSION = 11;
    auto input = start_keyboard_audio_input(b.control, b.port, SESSION, false);
    if (!input) throw std::runtime_error(input.error().debug_text());
    auto rx = input->take_receiver();
    std::vector<double> us;
    std::uint32_t seq = 0;
    std::size_t pending = 0;
    const std::vector<std::int16_t> samples(320, 1200);
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            ++seq;
            const auto packet = peer::audio_packet(SESSION, seq, seq * 20, samples);
            const bool completes = pending + 320 >= 512;
            const auto sent = Clock::now();
            b.face->send(packet);
            if (completes) {
                if (!wait_for([&] { return rx->try_recv().has_value(); }))
                    throw std::runtime_error("no chunk");
                us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
                pending = pending + 320 - 512;
            } else {
                pending += 320;
                if (!wait_for([&] { return b.control->runtime.lock_ignoring_poison()->routed_packets >= seq; }))
                    throw std::runtime_error("packet not routed");
            }
        }
    }
    report(state, "peer send to chunk", "us", us, 0.99);
}

void BM_MicTestStatus(benchmark::State& state) {
    Bench b;
    std::vector<double> us;
    for (auto _ : state) {
        for (int i = 0; i < 10000; ++i) {
            const auto begun = Clock::now();
            auto guard = b.control->lock();
            if (!guard) throw std::runtime_error("lock");
            refresh_listener_health(*b.control, **guard);
            KeyboardMicTestStatus s = (*guard)->status(b.control->clock->now());
            guard->unlock();
            benchmark::DoNotOptimize(json::write(s));
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begun).count());
        }
    }
    report(state, "microphone test status", "us", us, 0.99);
}

void BM_StartRoundTrip(benchmark::State& state) {
    Bench b;
    std::vector<double> ms;
    std::vector<double> acked;
    std::uint64_t session = 100;
    for (auto _ : state) {
        for (int i = 0; i < 200; ++i) {
            const auto begun = Clock::now();
            const time::Instant begun_on_link = b.control->clock->now();
            auto r = async::shared_runtime().block_on(
                send_keyboard_wifi_audio_control(b.control, ControlAction::start, ++session, 750ms));
            if (!r || !*r) throw std::runtime_error("Start was not acknowledged");
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
            const time::Instant stored = b.control->runtime.lock_ignoring_poison()->acknowledgements.back().received_at;
            acked.push_back(std::chrono::duration<double, std::milli>(stored - begun_on_link).count());
        }
    }
    report(state, "Start round trip", "ms", ms, 0.90);
    // The acknowledgement is in the listener's list long before the sender's
    // next look at it (it looks every 10 ms).
    report(state, "Start to its acknowledgement stored", "ms", acked, 0.90);
}

void BM_InputStartToFirstChunk(benchmark::State& state) {
    Bench b;
    // The keyboard streams its session's audio every 20 ms once it is told to start.
    b.face->on_command([&](const peer::ReceivedDatagram& d) {
        if (d.action == 1) b.face->stream(d.session_id, [](std::uint32_t seq) {
            return peer::tone_frame(440.0, static_cast<std::uint64_t>(seq) * 320);
        });
        if (d.action == 2) b.face->stop_stream();
    });
    b.face->start_traffic(peer::HeartbeatShape{});
    std::vector<double> ms;
    std::uint64_t session = 500;
    for (auto _ : state) {
        for (int i = 0; i < 50; ++i) {
            ++session;
            const auto begun = Clock::now();
            auto input = start_keyboard_audio_input(b.control, b.port, session, false);
            if (!input) throw std::runtime_error(input.error().debug_text());
            auto rx = input->take_receiver();
            auto started = async::shared_runtime().block_on(
                send_keyboard_wifi_audio_control(b.control, ControlAction::start, session, 750ms));
            if (!started || !*started) throw std::runtime_error("Start was not acknowledged");
            if (!wait_for([&] { return rx->try_recv().has_value(); })) throw std::runtime_error("no first chunk");
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
            auto stopped = async::shared_runtime().block_on(
                send_keyboard_wifi_audio_control(b.control, ControlAction::stop, session, 750ms));
            (void)stopped;
            input->detach("bench");
        }
    }
    b.face->stop_traffic();
    report(state, "input start to first chunk", "ms", ms, 0.90);
}

}  // namespace

BENCHMARK(BM_PacketToChunk)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MicTestStatus)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InputStartToFirstChunk)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
