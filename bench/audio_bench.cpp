// Capture path costs: the data callback on 48 kHz stereo float blocks, as a
// share of the block's own duration, and the resampler's cost per second of
// audio next to libsoxr's high-quality converter on the same input.

#include "audio/capture_pipeline.hpp"
#include "audio/chunk_channel.hpp"
#include "audio/streaming_resampler.hpp"
#include "base/async/channel.hpp"

#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

using namespace vk::audio;

// Speech-like test signal: a few tones and a little noise.
std::vector<float> test_signal(std::size_t frames, std::uint32_t rate, std::size_t channels) {
    // Frames are interleaved, so sample c of frame i sits at i * channels + c; a 480-frame stereo
    // block holds 960 floats.
    std::vector<float> out(frames * channels);
    // A fixed seed makes every call produce the same samples, so runs stay comparable.
    std::uint32_t noise = 12345;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        // The three amplitudes add to at most 0.6, and the noise below adds at most 0.005, so
        // samples stay well inside [-1, 1].
        const double tone = 0.3 * std::sin(2 * std::numbers::pi * 220 * t) +
                            0.2 * std::sin(2 * std::numbers::pi * 1250 * t) +
                            0.1 * std::sin(2 * std::numbers::pi * 3100 * t);
        for (std::size_t c = 0; c < channels; ++c) {
            // One linear congruential step per sample, so each channel gets its own noise value
            // while the tone is shared.
            noise = noise * 1664525u + 1013904223u;
            // noise >> 8 keeps 24 bits, dividing by 2^24 maps them to [0, 1), subtracting 0.5
            // centres them, and the 0.01 factor scales them to ±0.005.
            out[i * channels + c] =
                static_cast<float>(tone + (static_cast<double>(noise >> 8) / (1 << 24) - 0.5) * 0.01);
        }
    }
    return out;
}

// Time spent per 100 s of audio, i.e. the percentage of real time used, when
// each iteration handles `seconds_per_iteration` of audio.
benchmark::Counter percent_of_realtime(const benchmark::State& state, double seconds_per_iteration) {
    // kIsRate divides the value by elapsed seconds and kInvert takes the reciprocal, giving
    // elapsed * 100 / (iterations * seconds). For example, 1000 iterations of 0.01 s blocks in
    // 0.05 s give 1000 * 0.01 / 100 = 0.1, a rate of 2, inverted to 0.5 percent.
    return benchmark::Counter(static_cast<double>(state.iterations()) * seconds_per_iteration / 100.0,
                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_CaptureCallback48kStereoF32(benchmark::State& state) {
    // 480 frames at 48 kHz are 10 ms of audio, and 1024 frames are about 21.3 ms.
    const auto frames = static_cast<std::size_t>(state.range(0));
    auto [tx, rx] = vk::async::bounded<AudioChunk>(COMPUTER_CHUNK_QUEUE_CAPACITY);
    auto resampler = StreamingResampler::create(48000, 16000);
    if (!resampler) {
        state.SkipWithError("resampler");
        return;
    }
    // Built once outside the loop, so resampler and pipeline state carry across iterations rather
    // than restarting for each block.
    auto pipeline = std::make_shared<SharedCapturePipeline>(std::move(*resampler), make_chunk_sink(tx));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    CaptureDataCallback<SampleFormat::f32> callback(pipeline, stop, make_chunk_sink(tx), 2);
    const auto block = test_signal(frames, 48000, 2);
    // Counted over all iterations, so it reports the total chunks produced, not chunks per block.
    std::size_t chunks = 0;
    for (auto _ : state) {
        callback(block);
        // The consumer's side, so the queue never fills (a few ns per chunk).
        while (auto chunk = rx.try_recv()) {
            benchmark::DoNotOptimize(chunk->samples().data());
            ++chunks;
        }
    }
    const double block_seconds = static_cast<double>(frames) / 48000.0;
    state.counters["pct_of_realtime"] = percent_of_realtime(state, block_seconds);
    state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_CaptureCallback48kStereoF32)->Arg(480)->Arg(1024);

constexpr std::size_t FEED_BLOCK = 480;

// One iteration converts one second of audio, fed in device-sized blocks.
void BM_StreamingResamplerSecond(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    auto resampler = StreamingResampler::create(rate, 16000);
    if (!resampler) {
        state.SkipWithError("resampler");
        return;
    }
    // rate frames of mono at rate Hz are exactly one second of input.
    const auto input = test_signal(rate, rate, 1);
    std::vector<float> output;
    // Room for one second at 16 kHz plus slack, so appends inside the timed loop need not grow the
    // buffer.
    output.reserve(16000 + 1024);
    for (auto _ : state) {
        output.clear();
        for (std::size_t at = 0; at < input.size(); at += FEED_BLOCK) {
            // The last block may be short: 44100 samples are 91 blocks of 480 plus one of 420,
            // while 48000 split into exactly 100.
            const std::size_t n = std::min(FEED_BLOCK, input.size() - at);
            if (!resampler->process_input(std::span(input).subspan(at, n), output)) state.SkipWithError("process");
        }
        benchmark::DoNotOptimize(output.data());
    }
    state.counters["pct_of_realtime"] = percent_of_realtime(state, 1.0);
}
BENCHMARK(BM_StreamingResamplerSecond)->Arg(48000)->Arg(44100);

void BM_SoxrHqSecond(benchmark::State& state) {
    const auto rate = static_cast<double>(state.range(0));
    soxr_error_t error = nullptr;
    // Float32 interleaved on both sides, matching the vector<float> buffers.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_t soxr = soxr_create(rate, 16000.0, 1, &error, &io, &quality, &runtime);
    if (error || !soxr) {
        state.SkipWithError("soxr_create");
        return;
    }
    const auto input = test_signal(static_cast<std::size_t>(rate), static_cast<std::uint32_t>(rate), 1);
    // Sized, not reserved, because soxr_process writes into raw memory. written tracks the fill,
    // and output.size() - written caps each call at the space left.
    std::vector<float> output(16000 + 1024);
    for (auto _ : state) {
        std::size_t written = 0;
        for (std::size_t at = 0; at < input.size(); at += FEED_BLOCK) {
            const std::size_t n = std::min(FEED_BLOCK, input.size() - at);
            std::size_t used = 0, done = 0;
            soxr_process(soxr, input.data() + at, n, &used, output.data() + written, output.size() - written, &done);
            written += done;
        }
        benchmark::DoNotOptimize(output.data());
    }
    // Freed only after the loop, since one converter serves every iteration.
    soxr_delete(soxr);
    state.counters["pct_of_realtime"] = percent_of_realtime(state, 1.0);
}
BENCHMARK(BM_SoxrHqSecond)->Arg(48000)->Arg(44100);

}  // namespace
