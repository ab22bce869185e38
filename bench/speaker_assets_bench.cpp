// Costs of the keyboard speaker formats and transaction: encoding an 8-second
// boot sound, building its bundle and plan, and installing that bundle through
// the in-memory keyboard over the USB-sized link (about 5,100 exchanges).

#include "base/async/runtime.hpp"
#include "speaker_assets_bundle/bundle.hpp"
#include "speaker_assets_sync/sync.hpp"
#include "tests/peers/keyboard/speaker_memory_link.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

namespace {

using namespace vk;

// 384,000 samples are 8 s at 48,000 samples a second: a 440 Hz sine with peaks of 12000, inside
// the int16 range.
std::vector<std::int16_t> eight_seconds() {
    std::vector<std::int16_t> out(384'000);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::int16_t>(12000.0 * std::sin(2 * std::numbers::pi * 440.0 * double(i) / 48000.0));
    }
    return out;
}

// Discards every progress report, so reporting adds no cost.
struct Quiet final : speaker_assets_sync::SpeakerAssetsProgressReporter {
    void report(speaker_assets_protocol::SpeakerAssetsSyncStage, std::uint64_t, std::uint64_t) override {}
};

void BM_EncodeEightSeconds(benchmark::State& state) {
    const auto samples = eight_seconds();
    // DoNotOptimize keeps the encoded result, so the encoding is not dropped.
    for (auto _ : state) benchmark::DoNotOptimize(speaker_assets_bundle::encode_device_sound(samples));
}
BENCHMARK(BM_EncodeEightSeconds)->Unit(benchmark::kMillisecond);

void BM_BuildBundleAndPlan(benchmark::State& state) {
    // The sound is encoded once, outside the loop, so only building the bundle and encoding its
    // plan are timed.
    const auto unit = speaker_assets_bundle::encode_device_sound(eight_seconds()).value();
    for (auto _ : state) {
        auto bundle = speaker_assets_bundle::build_boot_bundle(unit, 0, {});
        benchmark::DoNotOptimize(bundle->plan.encode_wire());
    }
}
BENCHMARK(BM_BuildBundleAndPlan)->Unit(benchmark::kMillisecond);

// Each iteration installs into a fresh SpeakerModel through a new link, so every install starts
// from the same keyboard state.
void BM_InstallEightSecondsOverUsbLink(benchmark::State& state) {
    const auto unit = speaker_assets_bundle::encode_device_sound(eight_seconds()).value();
    const auto bundle = speaker_assets_bundle::build_boot_bundle(unit, 0, {}).value();
    auto rt = async::Runtime::driven();
    std::size_t exchanges = 0;
    for (auto _ : state) {
        peers::keyboard::SpeakerModel model;
        peers::keyboard::MemorySpeakerLink link(model, peers::keyboard::SpeakerLinkFlavour::usb);
        Quiet quiet;
        auto r = rt->block_on(speaker_assets_sync::sync_device_sound_bundle(link, bundle, quiet));
        if (!r || !*r) state.SkipWithError("install failed");
        // Taken from the last iteration; every iteration installs the same bundle.
        exchanges = link.exchanges();
    }
    state.counters["exchanges"] = static_cast<double>(exchanges);
}
BENCHMARK(BM_InstallEightSecondsOverUsbLink)->Unit(benchmark::kMillisecond);

}  // namespace
