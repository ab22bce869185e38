/*
 * Tests the capture callback and the chunk sink over a real bounded queue. Stream builds the queue
 * and gives the pipeline one sending handle and the callback's failure signal another, while the
 * test keeps the receiver. The cases cover a full queue holding samples back without losing any,
 * failures arriving as empty chunks, a dropped receiver closing the queue, and the steady path
 * allocating nothing.
 */
#include "audio/chunk_channel.hpp"

#include "base/async/channel.hpp"
#include "audio/allocation_counter_test.hpp"
#include "base/log/log.hpp"

#include <gtest/gtest.h>


namespace vk::audio {
namespace {

// A capture stream wired as the device stream is: the pipeline and the
// callback each hold their own sending handle; the test is the consumer.
struct Stream {
    explicit Stream(std::uint32_t rate, std::uint16_t channels = 1) : channels(channels) {
        auto [tx, rx] = async::bounded<AudioChunk>(COMPUTER_CHUNK_QUEUE_CAPACITY);
        std::optional<StreamingResampler> resampler;
        // A resampler is built only when the rate differs from CHUNK_SAMPLE_RATE. At 16000 the
        // pipeline gets none.
        if (rate != CHUNK_SAMPLE_RATE) resampler = std::move(*StreamingResampler::create(rate, CHUNK_SAMPLE_RATE));
        pipeline = std::make_shared<SharedCapturePipeline>(std::move(resampler), make_chunk_sink(tx));
        signal = make_chunk_sink(tx);
        // Kept optional so that a test can reset it to drop the receiving end.
        receiver.emplace(std::move(rx));
    }

    CaptureDataCallback<SampleFormat::f32> callback() {
        return CaptureDataCallback<SampleFormat::f32>(pipeline, stop, signal, channels);
    }

    // Reads what is queued; returns the number of chunks read.
    std::size_t drain(std::vector<float>& out, int* failures = nullptr) {
        std::size_t n = 0;
        while (auto chunk = receiver->try_recv()) {
            ++n;
            // An empty chunk is the failure signal: it is counted and contributes no samples.
            if (chunk->empty()) {
                if (failures) ++*failures;
                continue;
            }
            EXPECT_EQ(chunk->size(), CHUNK_SAMPLES);
            out.insert(out.end(), chunk->begin(), chunk->end());
        }
        return n;
    }

    std::uint16_t channels;
    std::shared_ptr<SharedCapturePipeline> pipeline;
    std::shared_ptr<ChunkSink> signal;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::optional<ChunkReceiver> receiver;
};

TEST(ChunkChannel, AFullQueueLeavesSamplesPendingUntilTheConsumerReads) {
    Stream s(16000);
    auto callback = s.callback();
    // Capacity chunks plus 1,000 samples, as a ramp, so that any loss or reordering shows in the
    // final comparison.
    std::vector<float> input(COMPUTER_CHUNK_QUEUE_CAPACITY * CHUNK_SAMPLES + 1000);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i) * 1e-5f;
    callback(input);

    std::vector<float> got;
    EXPECT_EQ(s.drain(got), COMPUTER_CHUNK_QUEUE_CAPACITY);
    // Once the queue has been drained, an empty call flushes one more 512-sample chunk, leaving
    // 1,000 − 512 = 488 samples for the freeze.
    callback(std::span<const float>{});  // the backlog moves on as soon as there is room
    EXPECT_EQ(s.drain(got), 1u);
    auto residual = freeze_capture(*s.pipeline, *s.stop);
    ASSERT_TRUE(residual);
    EXPECT_EQ(residual->size(), 1000u - 512);
    got.insert(got.end(), residual->begin(), residual->end());
    EXPECT_EQ(got, input);
}

TEST(ChunkChannel, FailuresReachTheConsumerAsAnEmptyChunk) {
    log::ScopedCapture logs;
    Stream s(16000, 2);
    auto callback = s.callback();
    // Three samples on a two-channel stream yield exactly one empty chunk, the failure signal.
    callback(std::vector<float>(3, 0.5f));
    std::vector<float> got;
    int failures = 0;
    EXPECT_EQ(s.drain(got, &failures), 1u);
    EXPECT_EQ(failures, 1);

    Stream t(16000);
    // The error report goes out through the signal handle as an empty chunk.
    report_stream_error(*t.pipeline, *t.signal, "Audio stream error: X; y");
    EXPECT_EQ(t.drain(got, &failures), 1u);
    EXPECT_EQ(failures, 2);
}

TEST(ChunkChannel, ADroppedReceiverClosesTheQueue) {
    log::ScopedCapture logs;
    Stream s(48000);
    auto callback = s.callback();
    // With the receiver gone, the next send finds the queue closed. The failure is logged, and
    // freeze reports it.
    s.receiver.reset();
    callback(std::vector<float>(4800, 0.1f));
    EXPECT_TRUE(logs.sink().contains("Computer audio processing failed: audio receiver dropped"));
    auto frozen = freeze_capture(*s.pipeline, *s.stop);
    ASSERT_FALSE(frozen);
    EXPECT_EQ(frozen.error().text, "Audio capture pipeline failed before finalization: audio receiver dropped");
}

TEST(ChunkChannel, CallbackAndConsumerAllocateNothingOnTheSteadyPath) {
    for (std::size_t frames : {480ul, 1024ul}) {
        Stream s(48000, 2);
        auto callback = s.callback();
        const std::vector<float> block(frames * 2, 0.25f);
        std::size_t chunks = 0;
        vk::testing::count_allocations(true);
        // An empty chunk counts 1,000, so any failure pushes the total past the upper bound below.
        for (int i = 0; i < 300; ++i) {
            callback(block);
            while (auto chunk = s.receiver->try_recv()) chunks += chunk->empty() ? 1000 : 1;
        }
        vk::testing::count_allocations(false);
        EXPECT_EQ(vk::testing::allocations_counted(), 0u) << frames;
        // The converter's look-ahead holds back a few samples until the freeze.
        const std::size_t owed_chunks = 300 * frames / 3 / CHUNK_SAMPLES;
        EXPECT_LE(chunks, owed_chunks) << frames;
        // Up to one chunk may still be held back by the look-ahead.
        EXPECT_GE(chunks + 1, owed_chunks) << frames;
    }
}

}  // namespace
}  // namespace vk::audio
