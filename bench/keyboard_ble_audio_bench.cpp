// The keyboard's Bluetooth microphone against the keyboard peer's Bluetooth
// audio face on the simulated world, on the real clock:
//  - decode and chunk per frame: one "VKBA" record checked, its Opus frame
//    decoded and its samples cut into 512-sample chunks on the queue, as the
//    recording stream does for every frame;
//  - recording start to first chunk: begin_ble_audio_recording until the
//    receiver holds its first chunk, the keyboard acknowledging the Start at
//    once and sending its first frame with it;
//  - probe start to running: start_probe until the probe's state reads
//    running, the keyboard acknowledging at once.
// Each reports median and 90th or 99th percentile as counters and one line on
// stdout. Log records are off.

#include <benchmark/benchmark.h>

#include "ai_keyboard_audio/ble/opus_decoder.hpp"
#include "ai_keyboard_audio/ble/records.hpp"
#include "ai_keyboard_audio/ble/stream.hpp"
#include "ai_keyboard_ble_audio_probe/probe.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "platform/sim/test_support.hpp"
#include "tests/peers/keyboard/ble_audio_face.hpp"
#include "tests/peers/keyboard/gatt_face.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace vk;
namespace ble = vk::ai_keyboard_audio::ble;
namespace probe = vk::ai_keyboard_ble_audio_probe;
namespace kb = vk::peers::keyboard;
using Clock = std::chrono::steady_clock;

// Times three paths of the keyboard's Bluetooth audio on the real clock, each bench running a
// single iteration that gathers many samples and hands them to report. The per-frame bench builds
// the keyboard's records beforehand, then parses, decodes and chunks each one, timing only that
// work. The other two build a Keyboard whose face answers on the shared runtime, poll with
// wait_for until the first chunk arrives or the probe is running, and then end the session before
// the next sample starts. percentile and report turn each sample vector into counters and one
// printed line.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    // Nearest-rank index after sorting, rounded half up: with 50 samples and p 0.9, 0.9 × 49 + 0.5
    // = 44.6 gives index 44.
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

void report(benchmark::State& state, const char* what, const char* unit, const std::vector<double>& v, double p) {
    const double median = percentile(v, 0.5);
    const double high = percentile(v, p);
    state.counters["median"] = median;
    // The counter name comes from p: 0.99 is above 0.95 and gives "p99", while 0.90 gives "p90".
    state.counters[p > 0.95 ? "p99" : "p90"] = high;
    // The printed percent is p × 100 rounded half up, so 0.99 prints as p99.
    std::printf("%s over %zu runs: median %.3f %s, p%d %.3f %s\n", what, v.size(), median, unit,
                static_cast<int>(p * 100 + 0.5), high, unit);
}

// Yields instead of sleeping, so the check runs again as soon as the thread is rescheduled;
// returns false once the limit (10 s by default) has passed.
template <class F>
bool wait_for(F done, std::chrono::milliseconds limit = 10000ms) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        // The deadline is checked only after a failing check, so a condition that already holds
        // returns true whatever the limit.
        if (Clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// The keyboard on the simulated world, answering on the shared runtime in real
// time, and a link environment of the bench's own.
struct Keyboard {
    // Log records drop to warn before anything runs, and the keyboard's GATT peripheral joins the
    // simulated Bluetooth before the face is built on that same Bluetooth.
    explicit Keyboard(kb::BleAudioScript script) {
        vk::log::set_level(vk::log::Level::warn);
        world.world().bluetooth_sim().add_peripheral(kb::keyboard_gatt_peripheral());
        face.emplace(world.world().bluetooth_sim(), time::system_clock(), async::shared_runtime().executor(),
                     std::move(script));
    }
    ~Keyboard() { face.reset(); }

    platform::sim::testing::InstalledWorld world;  // also the lease's folder
    std::shared_ptr<ai_keyboard_device::AiKeyboardDeviceManager> devices =
        ai_keyboard_device::AiKeyboardDeviceManager::create({.bridge_mode = [] { return false; }});
    ble::BleAudioEnvironment env{async::shared_runtime().executor(), &time::system_clock(), devices,
                                 std::make_shared<async::Mutex<>>(), 7};
    // Optional so the face can be emplaced in the constructor body after the peripheral is added.
    std::optional<kb::BleAudioFace> face;
};

void BM_DecodeAndChunkPerFrame(benchmark::State& state) {
    constexpr std::uint64_t SESSION = 42;
    constexpr std::size_t FRAMES = 2000;
    // The keyboard's frames of a tone, made beforehand.
    kb::BleAudioKeyboard keyboard({.audio = kb::BleAudioScript::Audio::tone, .honour_credit = false});
    // The peer runs on its own instants starting from a default Instant, not on the real clock.
    const time::Instant t0{};
    (void)keyboard.on_control(kb::ble_control_record(1, SESSION, 32), t0);
    // Advancing 40 ms per frame for 2000 frames moves the peer 80 s ahead; any records beyond
    // FRAMES are cut off on the next line.
    auto records = keyboard.on_time(t0 + 40ms * FRAMES);
    records.resize(std::min(records.size(), FRAMES));
    if (records.size() != FRAMES) throw std::runtime_error("the peer made too few frames");

    auto decoder = ble::BleOpusDecoder::create();
    if (!decoder) throw std::runtime_error(decoder.error());
    // The queue holds 500 chunks; draining it after every frame keeps push_frame from being
    // refused.
    auto [tx, rx] = async::bounded<audio::AudioChunk>(500);
    ble::BleRecordingChunker chunker(std::move(tx));
    // Reused for every frame, so decode_into writes into the same buffer each time.
    ble::DecodedFrame samples;
    std::vector<double> us;
    us.reserve(FRAMES);
    for (auto _ : state) {
        for (const auto& record : records) {
            // The timed span covers parse, decode and chunking; the drain below falls outside it.
            const auto begun = Clock::now();
            auto frame = ble::parse_audio_packet(record, SESSION);
            if (!frame) throw std::runtime_error("a frame did not parse");
            if (!decoder->decode_into(*frame, samples)) throw std::runtime_error("a frame did not decode");
            if (!chunker.push_frame(samples.samples)) throw std::runtime_error("the queue refused a chunk");
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begun).count());
            while (rx.try_recv()) {
            }
        }
    }
    report(state, "decode and chunk per frame", "us", us, 0.99);
}

void BM_RecordingStartToFirstChunk(benchmark::State& state) {
    Keyboard k({.audio = kb::BleAudioScript::Audio::tone, .first_frame_delay = 0ms});
    std::vector<double> ms;
    // Pre-incremented at each start, so the first session is 1001 and every start gets a new id.
    std::uint64_t session = 1000;
    for (auto _ : state) {
        for (int i = 0; i < 50; ++i) {
            const auto begun = Clock::now();
            auto input = ble::begin_ble_audio_recording("", ++session, state::KeyboardDeviceIoAdmission{}, k.env);
            if (!input) throw std::runtime_error(input.error());
            auto rx = input->take_audio();
            // A missing receiver or no chunk within 10 s throws, adding the readiness failure
            // message when there is one.
            if (!rx || !wait_for([&] { return rx->try_recv().has_value(); })) {
                const auto ready = input->readiness().borrow();
                throw std::runtime_error("no first chunk" + (ready.failure ? ": " + ready.failure->message : ""));
            }
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
            // Each sample finishes its recording and blocks until completion reports true, so
            // samples never overlap.
            input->request_if_continuing(ble::RecordingRequest::Finish);
            auto done = async::shared_runtime().block_on(input->wait_for_completion());
            if (!done || !*done) throw std::runtime_error("the recording did not end cleanly");
        }
    }
    report(state, "recording start to first chunk", "ms", ms, 0.90);
}

void BM_ProbeStartToRunning(benchmark::State& state) {
    Keyboard k({.audio = kb::BleAudioScript::Audio::silence});
    probe::BleAudioProbeRuntime runtime;
    // The probe's data folder lives under the world's home and is removed after the runs.
    const std::filesystem::path data = k.world.home() / "app-data";
    // A failed probe_state read counts as failed, which also ends the wait for the phase to leave
    // starting.
    auto phase = [&] {
        auto s = async::shared_runtime().block_on(probe::probe_state(runtime));
        return s ? s->phase : probe::BleAudioProbePhase::failed;
    };
    std::vector<double> ms;
    for (auto _ : state) {
        for (int i = 0; i < 50; ++i) {
            // Built again for every run because start_probe takes it by move.
            probe::ProbeEnvironment env{k.env, [&] { return Result<std::filesystem::path, std::string>(data); },
                                        [] { return std::uint32_t{4321}; }, {}};
            const auto begun = Clock::now();
            auto started = async::shared_runtime().block_on(
                probe::start_probe(runtime, std::move(env), state::KeyboardDeviceIoAdmission{}, "", 10));
            if (!started || !*started) throw std::runtime_error("the probe did not start");
            // First waits for the phase to leave starting, then requires running; any other phase,
            // such as failed, throws.
            if (!wait_for([&] { return phase() != probe::BleAudioProbePhase::starting; }) ||
                phase() != probe::BleAudioProbePhase::running) {
                throw std::runtime_error("the probe did not run");
            }
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
            (void)async::shared_runtime().block_on(probe::stop_probe(runtime));
            // stop_probe alone is not enough: the next start waits until the phase reads
            // cancelled.
            if (!wait_for([&] { return phase() == probe::BleAudioProbePhase::cancelled; }))
                throw std::runtime_error("the probe did not end cancelled");
        }
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing before the report.
    std::filesystem::remove_all(data, ec);
    report(state, "probe start to running", "ms", ms, 0.90);
}

}  // namespace

// One iteration each, since the samples come from loops inside the benches: 2000 frames for the
// first, 50 runs for the other two.
BENCHMARK(BM_DecodeAndChunkPerFrame)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordingStartToFirstChunk)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProbeStartToRunning)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
