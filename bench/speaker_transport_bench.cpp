// The speaker links end to end: an 8-second boot sound installed from Begin
// to the verification read over the simulated USB keyboard (about 5,100
// exchanges through the HID worker) and over loopback TCP to the keyboard
// peer's speaker service (about 2,000 authenticated records), with the
// median time of one exchange.

#include "ai_keyboard_audio/control.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "platform/sim/test_support.hpp"
#include "speaker_assets_bundle/bundle.hpp"
#include "speaker_assets_sync/sync.hpp"
#include "speaker_assets_transport/usb_link.hpp"
#include "speaker_assets_transport/wifi_link.hpp"
#include "tests/peers/keyboard/hid_face.hpp"
#include "tests/peers/keyboard/speaker_hid_face.hpp"
#include "tests/peers/keyboard/speaker_tcp_face.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

namespace {

using namespace vk;
namespace sap = speaker_assets_protocol;

// 384,000 samples are 8 s at 48,000 samples a second, a 440 Hz sine with peaks of 12000.
std::vector<std::int16_t> eight_seconds() {
    std::vector<std::int16_t> out(384'000);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::int16_t>(12000.0 * std::sin(2 * std::numbers::pi * 440.0 * double(i) / 48000.0));
    }
    return out;
}

// Built once, on first use, as a function-local static, and shared by both install benchmarks, so
// encoding is never timed.
const speaker_assets_bundle::DeviceSoundBundle& bundle() {
    static const auto b = speaker_assets_bundle::build_boot_bundle(
                              speaker_assets_bundle::encode_device_sound(eight_seconds()).value(), 0, {})
                              .value();
    return b;
}

struct Quiet final : speaker_assets_sync::SpeakerAssetsProgressReporter {
    void report(sap::SpeakerAssetsSyncStage, std::uint64_t, std::uint64_t) override {}
};

// Times every exchange of the link it wraps.
class Timed final : public sap::SpeakerAssetsLink {
public:
    // Wraps a link: every call goes to the inner link, and each exchange is also timed.
    explicit Timed(sap::SpeakerAssetsLink& inner) : m_inner(inner) {}
    [[nodiscard]] sap::SpeakerAssetsTransportKind transport_kind() const override { return m_inner.transport_kind(); }
    [[nodiscard]] std::size_t maximum_body_bytes() const override { return m_inner.maximum_body_bytes(); }
    [[nodiscard]] std::optional<std::array<std::uint8_t, 16>> wifi_listener_epoch_nonce() const override {
        return m_inner.wifi_listener_epoch_nonce();
    }
    async::Task<Result<sap::SpeakerAssetsFrame, sap::SpeakerAssetsSyncError>> exchange(
        sap::SpeakerAssetsFrame request) override {
        // The time covers the whole awaited exchange, including any wait for the keyboard's
        // answer.
        const auto start = std::chrono::steady_clock::now();
        auto r = co_await m_inner.exchange(std::move(request));
        m_times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        co_return r;
    }
    // nth_element places the middle value without a full sort; with 5,100 times it returns the one
    // at index 2,550. An empty log gives 0.
    [[nodiscard]] double median_us() {
        if (m_times.empty()) return 0;
        std::ranges::nth_element(m_times, m_times.begin() + static_cast<std::ptrdiff_t>(m_times.size() / 2));
        return m_times[m_times.size() / 2];
    }
    [[nodiscard]] std::size_t count() const { return m_times.size(); }

private:
    // A reference: the inner link must outlive this wrapper.
    sap::SpeakerAssetsLink& m_inner;
    std::vector<double> m_times;
};

void BM_InstallEightSecondsOverSimulatedUsb(benchmark::State& state) {
    // Supplies the simulated HID that the face attaches to and the USB link opens.
    platform::sim::testing::InstalledWorld world;
    // The install runs on one runtime thread through block_on.
    auto rt = async::Runtime::create({.name = "bench-usb", .threads = 1}).value();
    double median = 0;
    std::size_t exchanges = 0;
    for (auto _ : state) {
        peers::keyboard::SpeakerModel model;
        peers::keyboard::SpeakerHidFace face(world.world().hid_sim(), peers::keyboard::keyboard_usb_info(), model);
        // The link is opened by device name in each iteration, after the new face is attached.
        auto link = speaker_assets_transport::SpeakerAssetsUsbLink::open("Vellumkey AI");
        if (!link) {
            state.SkipWithError("open failed");
            return;
        }
        Timed timed(**link);
        Quiet quiet;
        auto r = rt->block_on(speaker_assets_sync::sync_device_sound_bundle(timed, bundle(), quiet));
        if (!r || !*r) state.SkipWithError("install failed");
        // These keep the last iteration's figures, which become the reported counters.
        median = timed.median_us();
        exchanges = timed.count();
    }
    state.counters["exchanges"] = static_cast<double>(exchanges);
    state.counters["median_exchange_us"] = median;
}
BENCHMARK(BM_InstallEightSecondsOverSimulatedUsb)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InstallEightSecondsOverLoopbackTcp(benchmark::State& state) {
    auto rt = async::Runtime::create({.name = "bench-wifi", .threads = 1}).value();
    peers::keyboard::SpeakerServiceKeys keys;
    // The key, identity and nonce are fixed fill bytes, and the endpoint below copies them, so the
    // link authenticates against this service.
    keys.key.fill(0x5A);
    keys.identity.fill(0xA1);
    keys.epoch_nonce.fill(0xB2);
    double median = 0;
    std::size_t exchanges = 0;
    for (auto _ : state) {
        peers::keyboard::SpeakerModel model;
        peers::keyboard::SpeakerTcpService service(model, keys);
        ai_keyboard_audio::SpeakerWifiEndpointPresence endpoint;
        endpoint.speaker_address = {net::IPV4_LOOPBACK, service.port()};
        endpoint.device_identity = keys.identity;
        endpoint.listener_epoch_nonce = keys.epoch_nonce;
        endpoint.speaker_sync_key = keys.key;
        endpoint.key_epoch = keys.key_epoch;
        // Opening the link is itself awaited; both the outer result and the link inside it must be
        // present.
        auto link = rt->block_on(speaker_assets_transport::SpeakerAssetsWifiLink::open(endpoint));
        if (!link || !*link) {
            state.SkipWithError("open failed");
            return;
        }
        Timed timed(***link);
        Quiet quiet;
        auto r = rt->block_on(speaker_assets_sync::sync_device_sound_bundle(timed, bundle(), quiet));
        if (!r || !*r) state.SkipWithError("install failed");
        median = timed.median_us();
        exchanges = timed.count();
    }
    // Like the USB benchmark, this reports the last iteration's exchange count and median exchange
    // time.
    state.counters["exchanges"] = static_cast<double>(exchanges);
    state.counters["median_exchange_us"] = median;
}
BENCHMARK(BM_InstallEightSecondsOverLoopbackTcp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
