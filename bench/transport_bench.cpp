// The per-chunk cost of the speech protocol: one 512-sample chunk becoming an
// audio frame, and the decoding of a typical partial transcript.

#include "bench/app_harness.hpp"
#include "transport/connection.hpp"
#include "transport/protocol_audio.hpp"
#include "transport/protocol_client.hpp"
#include "transport/protocol_server.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace vk::transport::protocol;

std::vector<float> sine_chunk() {
    std::vector<float> chunk(512);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = 0.6f * std::sin(static_cast<float>(i) * 0.07f);
    }
    return chunk;
}

// What the capture path does for every streamed chunk: floats to PCM (the
// audio item), then the writer's frame.
void BM_AudioFrame512FromSamples(benchmark::State& state) {
    const auto chunk = sine_chunk();
    for (auto _ : state) {
        auto pcm = pcm16le_from_samples(chunk);
        auto frame = build_audio_frame(0x1234'5678'9ABCULL, pcm);
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1036);
}
BENCHMARK(BM_AudioFrame512FromSamples);

// The writer's part alone: an audio item's 1,024 PCM bytes into a frame.
void BM_AudioFrame512FromPcm(benchmark::State& state) {
    const auto pcm = pcm16le_from_samples(sine_chunk());
    for (auto _ : state) {
        auto frame = build_audio_frame(0x1234'5678'9ABCULL, pcm);
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1036);
}
BENCHMARK(BM_AudioFrame512FromPcm);

void BM_DecodeSttPartial(benchmark::State& state) {
    const std::string text =
        R"({"type":"stt_partial","session_id":1718000000123,"text":"今天下午三点在会议室讨论一下新版本的发布计划)"
        R"(","stable_text":"今天下午三点在会议室讨论一下","unstable_text":"新版本的发布计划","seq":42})";
    for (auto _ : state) {
        auto message = ServerMessage::parse(text);
        benchmark::DoNotOptimize(message);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeSttPartial);


// The streaming path's per-chunk enqueue: one audio item (1,024 bytes of PCM,
// a 1,036-byte frame) through the lease test and the send step, uncontended.
// The loop also takes the item back off the queue, so nothing allocates.
void BM_AudioItemThroughCurrentConnection(benchmark::State& state) {
    vk::bench::AppHarness harness;
    vk::transport::TransportControl& control = *harness.state()->transport;
    auto [tx, rx] = vk::async::unbounded<WsOutMessage>();
    *control.sender.lock_ignoring_poison() = tx;
    *control.liveness.lock_ignoring_poison() = std::make_shared<std::atomic<bool>>(false);
    auto lease = vk::transport::get_transport_connection_lease(control);
    if (!lease) {
        state.SkipWithError("no lease");
        return;
    }
    std::optional<WsOutMessage> slot = WsOutMessage::audio(7, pcm16le_from_samples(sine_chunk()));
    for (auto _ : state) {
        auto sent = vk::transport::with_current_transport_connection(
            control, *lease, [&](vk::transport::OutgoingSender& s) {
                auto r = s.send(std::move(*slot));
                slot.reset();
                return r.has_value();
            });
        benchmark::DoNotOptimize(sent);
        slot = std::move(*rx.try_recv());
    }
}
BENCHMARK(BM_AudioItemThroughCurrentConnection)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
