/*
 * Exercises CapturePipeline through CaptureDataCallback, with a TestSink receiving every chunk the
 * pipeline sends. A Rig bundles that sink, the stop flag and the shared pipeline; the same sink
 * serves as both the chunk sender and the failure signal. Rig::receive drains the sink, keeping
 * data and counting empty chunks as failure signals, and Rig::freeze calls freeze_capture.
 * Together these check gap-free delivery across chunks and the frozen residual, per-format scaling
 * and channel averaging, and the failure rules: the first error is kept, later callbacks are
 * ignored, and a throwing holder poisons the pipeline. A final test checks the allocation-free
 * steady path.
 */
#include "audio/capture_pipeline.hpp"

#include "audio/allocation_counter_test.hpp"
#include "base/log/log.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace vk::audio {
namespace {

// The chunk queue as a test sees it: bounded, closable, read by the test.
class TestSink final : public ChunkSink {
public:
    // A discarding sink accepts every chunk and keeps only the count.
    enum class Mode { keep, discard };
    // In keep mode the capacity bounds the queue and a send past it answers full. Discard mode
    // never looks at the capacity, which is why the allocation test can pass zero.
    explicit TestSink(std::size_t capacity, Mode mode = Mode::keep) : m_capacity(capacity), m_mode(mode) {}

    // The checks run in a fixed order: closed first, then the throw switch, then discard, then the
    // capacity. Empty failure-signal chunks go through the same path, so they also count toward
    // sent() and take queue slots.
    SendOutcome try_send(const AudioChunk& chunk) override {
        // Runs before the sink's own lock is taken but while the caller holds the pipeline's
        // mutex. A hook that blocks therefore keeps the pipeline locked without blocking drain().
        if (on_send) on_send();
        std::lock_guard lock(m_mutex);
        if (m_closed) return SendOutcome::closed;
        // Thrown while the pipeline's lock is held, so with_lock's guard unwinds and poisons the
        // pipeline.
        if (m_throw) throw std::runtime_error("sink broke");
        if (m_mode == Mode::discard) {
            ++m_sent;
            return SendOutcome::sent;
        }
        // Nothing is stored on full; the pipeline keeps those samples pending and retries on a
        // later callback.
        if (m_queue.size() >= m_capacity) return SendOutcome::full;
        m_queue.push_back(chunk);
        ++m_sent;
        return SendOutcome::sent;
    }

    // Copies and clears under the lock so a concurrent try_send never sees a half-drained queue.
    std::vector<AudioChunk> drain() {
        std::lock_guard lock(m_mutex);
        std::vector<AudioChunk> out(m_queue.begin(), m_queue.end());
        m_queue.clear();
        return out;
    }
    std::size_t queued() {
        std::lock_guard lock(m_mutex);
        return m_queue.size();
    }
    std::size_t sent() {
        std::lock_guard lock(m_mutex);
        return m_sent;
    }
    void close() {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    void set_throw() {
        std::lock_guard lock(m_mutex);
        m_throw = true;
    }

    // Set and cleared by a test; when empty, sends behave normally.
    std::function<void()> on_send;

private:
    std::mutex m_mutex;
    std::deque<AudioChunk> m_queue;
    std::size_t m_capacity;
    Mode m_mode;
    std::size_t m_sent = 0;
    bool m_closed = false;
    bool m_throw = false;
};

// One pipeline per test. The callback, the freeze and the pending() probe all share its stop flag
// and its mutex, as in a real capture.
struct Rig {
    explicit Rig(std::uint32_t device_rate, std::size_t capacity = COMPUTER_CHUNK_QUEUE_CAPACITY,
                 std::optional<StreamingResampler> resampler = std::nullopt, TestSink::Mode mode = TestSink::Mode::keep)
        : sink(std::make_shared<TestSink>(capacity, mode)), stop(std::make_shared<std::atomic<bool>>(false)) {
        // A resampler is made only when none is passed and the device rate is not
        // CHUNK_SAMPLE_RATE. At 16000 Hz the samples reach the backlog unchanged, so outputs can
        // be compared exactly.
        if (!resampler && device_rate != CHUNK_SAMPLE_RATE) {
            auto made = StreamingResampler::create(device_rate, CHUNK_SAMPLE_RATE);
            EXPECT_TRUE(made);
            resampler = std::move(*made);
        }
        pipeline = std::make_shared<SharedCapturePipeline>(std::move(resampler), sink);
    }

    template <SampleFormat F>
    CaptureDataCallback<F> callback(std::uint16_t channels = 1) {
        // The sink is passed both inside the pipeline (as sender) and as the signal. Failure
        // signals therefore land in the same queue as data chunks.
        return CaptureDataCallback<F>(pipeline, stop, sink, channels);
    }

    // Everything the consumer has received so far, failure signals counted apart.
    std::vector<float> receive() {
        // Every empty chunk is a failure signal from signal_capture_failure or
        // report_stream_error. Every other chunk must be exactly CHUNK_SAMPLES long; received
        // accumulates over all calls.
        for (const auto& chunk : sink->drain()) {
            if (chunk.empty()) {
                ++failure_signals;
                continue;
            }
            EXPECT_EQ(chunk.size(), CHUNK_SAMPLES);
            received.insert(received.end(), chunk.begin(), chunk.end());
        }
        return received;
    }

    // Sets the shared stop flag before locking, so later callbacks on this rig return at their
    // first check.
    Result<std::vector<float>> freeze() { return freeze_capture(*pipeline, *stop); }

    std::shared_ptr<TestSink> sink;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<SharedCapturePipeline> pipeline;
    std::vector<float> received;
    int failure_signals = 0;
};

// Strictly increasing values, so any gap, repeat or reordering breaks an equality check. With the
// default step, 40000 samples span 0 to about 0.4.
std::vector<float> ramp(std::size_t n, float start = 0.0f, float step = 1e-5f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i);
    return v;
}

std::size_t pending(Rig& rig) {
    // Reads the backlog size under the pipeline's lock; dereferencing assumes the pipeline is not
    // poisoned.
    return *rig.pipeline->with_lock([](CapturePipeline& p) { return p.pending_size(); });
}

// Block lengths from 0 to 3000, empty blocks included, cross chunk boundaries at arbitrary points.
// Draining after each callback keeps the queue from filling, so the residual is only the partial
// chunk under CHUNK_SAMPLES.
TEST(CapturePipeline, SixteenKilohertzMonoArrivesUnchangedAcrossChunksAndResidual) {
    Rig rig(16000);
    auto callback = rig.callback<SampleFormat::f32>();
    const auto input = ramp(40000);
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::size_t> length(0, 3000);
    for (std::size_t at = 0; at < input.size();) {
        const std::size_t n = std::min(length(rng), input.size() - at);
        callback(std::span(input).subspan(at, n));
        at += n;
        rig.receive();
    }
    auto residual = rig.freeze();
    ASSERT_TRUE(residual);
    EXPECT_LT(residual->size(), CHUNK_SAMPLES);
    auto all = rig.received;
    all.insert(all.end(), residual->begin(), residual->end());
    EXPECT_EQ(all, input);
    EXPECT_EQ(rig.failure_signals, 0);
}

// Uses three rates: above 16 kHz, a non-integer ratio, and below 16 kHz. The input is 16-bit
// stereo, so conversion, mix-down and resampling are all on the path.
TEST(CapturePipeline, ResampledStereoRampIsContinuousAtTheFreezeBoundary) {
    for (std::uint32_t rate : {48000u, 44100u, 8000u}) {
        Rig rig(rate);
        auto callback = rig.callback<SampleFormat::i16>(2);
        // Two seconds plus 333 odd frames, so the total is not a whole number of chunks or
        // resampler blocks.
        const std::size_t frames = rate * 2 + 333;
        // Both channels carry the ramp, so the average is the ramp itself.
        std::vector<std::int16_t> interleaved(frames * 2);
        for (std::size_t i = 0; i < frames; ++i) {
            interleaved[2 * i] = interleaved[2 * i + 1] =
                static_cast<std::int16_t>(-16000 + static_cast<int>(i % 32000));
        }
        // Keep the ramp free of its wrap for the check below.
        ASSERT_LT(frames, 32000u * 4);
        std::mt19937 rng(rate);
        std::uniform_int_distribution<std::size_t> length(1, 1200);
        for (std::size_t at = 0; at < frames;) {
            const std::size_t n = std::min(length(rng), frames - at);
            callback(std::span<const std::int16_t>(interleaved).subspan(at * 2, n * 2));
            at += n;
            rig.receive();
        }
        auto residual = rig.freeze();
        ASSERT_TRUE(residual) << residual.error().text;
        auto all = rig.received;
        all.insert(all.end(), residual->begin(), residual->end());
        // The output length is frames × 16000 ÷ rate in integer arithmetic. For 48000 Hz that is
        // 96333 frames to 32111 samples; for 44100 Hz, 88533 frames to 32120.
        ASSERT_EQ(all.size(), frames * 16000 / rate) << rate;
        // Away from the wraps and the stream's edges, output j lies on the ramp at
        // input position j × rate ÷ 16000: no gap and no repeat anywhere,
        // including where the chunks end and the residual begins.
        const double step = static_cast<double>(rate) / 16000.0;
        for (std::size_t j = 0; j < all.size(); ++j) {
            const double x = static_cast<double>(j) * step;
            const double phase = std::fmod(x, 32000.0);
            // Skips the first 4 input positions, the last 6, and 5 positions either side of each
            // wrap, where the ramp jumps from 15999 back to −16000. Multiplying by 32768 undoes
            // the i16 scaling, so the 2e-2 tolerance is in sample units.
            if (x < 4 || x > static_cast<double>(frames) - 6 || phase < 5 || phase > 31995) continue;
            ASSERT_NEAR(all[j] * 32768.0, -16000.0 + phase, 2e-2) << "rate " << rate << " j " << j;
        }
    }
}

// Each test input here is under CHUNK_SAMPLES at 16 kHz, so nothing is sent and the freeze returns
// every converted sample as the residual. A failed freeze yields an empty vector after the EXPECT
// reports it.
template <SampleFormat F>
std::vector<float> convert_through_pipeline(const std::vector<RawSample<F>>& raw, std::uint16_t channels = 1) {
    Rig rig(16000);
    rig.callback<F>(channels)(raw);
    auto residual = rig.freeze();
    EXPECT_TRUE(residual);
    return residual.value_or(std::vector<float>{});
}

// Unsigned formats are offset by half their range and signed ones are not. For example, u8 128
// maps to 0.0 and 192 to 0.5, while i8 127 gives 127 ÷ 128 = 0.9921875.
TEST(CapturePipeline, ConvertsEveryCapturedFormatWithItsScaling) {
    using SF = SampleFormat;
    EXPECT_EQ(convert_through_pipeline<SF::i8>({-128, 0, 127, 64}),
              (std::vector<float>{-1.0f, 0.0f, 0.9921875f, 0.5f}));
    EXPECT_EQ(convert_through_pipeline<SF::u8>({0, 128, 255, 192}),
              (std::vector<float>{-1.0f, 0.0f, 0.9921875f, 0.5f}));
    EXPECT_EQ(convert_through_pipeline<SF::i16>({-32768, 0, 32767, 16384}),
              (std::vector<float>{-1.0f, 0.0f, 32767.0f / 32768.0f, 0.5f}));
    EXPECT_EQ(convert_through_pipeline<SF::u16>({0, 32768, 65535, 49152}),
              (std::vector<float>{-1.0f, 0.0f, 32767.0f / 32768.0f, 0.5f}));
    EXPECT_EQ(convert_through_pipeline<SF::i24>({-8388608, 0, 8388607, 4194304}),
              (std::vector<float>{-1.0f, 0.0f, 8388607.0f / 8388608.0f, 0.5f}));
    EXPECT_EQ(convert_through_pipeline<SF::u24>({0, 8388608, 16777215, 12582912}),
              (std::vector<float>{-1.0f, 0.0f, 8388607.0f / 8388608.0f, 0.5f}));
    EXPECT_EQ(convert_through_pipeline<SF::i32>({INT32_MIN, 0, 1 << 30, -(1 << 29)}),
              (std::vector<float>{-1.0f, 0.0f, 0.5f, -0.25f}));
    EXPECT_EQ(convert_through_pipeline<SF::u32>({0u, 1u << 31, 3u << 30}), (std::vector<float>{-1.0f, 0.0f, 0.5f}));
    EXPECT_EQ(convert_through_pipeline<SF::i64>({INT64_MIN, 0, 1LL << 62}), (std::vector<float>{-1.0f, 0.0f, 0.5f}));
    EXPECT_EQ(convert_through_pipeline<SF::u64>({0ull, 1ull << 63, 3ull << 62}),
              (std::vector<float>{-1.0f, 0.0f, 0.5f}));
    EXPECT_EQ(convert_through_pipeline<SF::f32>({-1.5f, 0.25f, 2.0f}), (std::vector<float>{-1.5f, 0.25f, 2.0f}));
    EXPECT_EQ(convert_through_pipeline<SF::f64>({0.1, -0.5, 1e-40}),
              (std::vector<float>{static_cast<float>(0.1), -0.5f, static_cast<float>(1e-40)}));

    // The wide formats round to the nearest float before scaling.
    EXPECT_EQ(SampleTraits<SF::i32>::to_f32(INT32_MAX), 1.0f);
    // UINT64_MAX has no exact float, so it rounds up to 2^64 and lands on 1.0 rather than just
    // below it.
    EXPECT_EQ(SampleTraits<SF::u64>::to_f32(UINT64_MAX), 1.0f);
    // The test expects 2^31 + 1 to give exactly 2^−31, so the offset is subtracted before the
    // rounding drops the low bit.
    EXPECT_EQ(SampleTraits<SF::u32>::to_f32((1u << 31) + 1), static_cast<float>(1.0 / 2147483648.0));
}

// Every SampleFormat up to dsd_u32 is walked. The first 12 are the captured PCM formats; the
// remaining ones, the DSD formats among them, must be refused by both is_captured and the visitor.
TEST(CapturePipeline, OnlyThePcmFormatsAreCaptured) {
    for (int f = 0; f <= static_cast<int>(SampleFormat::dsd_u32); ++f) {
        const auto format = static_cast<SampleFormat>(f);
        EXPECT_EQ(is_captured(format), f < 12) << sample_format_name(format);
        // The visitor hands over the same format at compile time, or refuses.
        const auto seen = visit_captured_format(format, [](auto tag) { return decltype(tag)::value; });
        if (f < 12) {
            EXPECT_EQ(seen, format);
        } else {
            EXPECT_FALSE(seen.has_value()) << sample_format_name(format);
        }
    }
    // The sample type follows the format: a 24-bit sample travels in a 32-bit word.
    const auto width =
        visit_captured_format(SampleFormat::u24, [](auto tag) { return sizeof(RawSample<decltype(tag)::value>); });
    // A u24 sample is read from a 4-byte word, so a stream of that format delivers 4 bytes per
    // sample.
    EXPECT_EQ(width, 4u);
    EXPECT_EQ(sample_format_name(SampleFormat::dsd_u16), "DsdU16");
    EXPECT_EQ(sample_format_name(SampleFormat::u24), "U24");
}

// Each sample is converted to float before the sum. For example, 16384 and −16384 average to
// exactly 0, and two 32767s give 32767 ÷ 32768.
TEST(CapturePipeline, AveragesChannelsInFloat) {
    EXPECT_EQ(convert_through_pipeline<SampleFormat::i16>({16384, -16384, 32767, 32767}, 2),
              (std::vector<float>{0.0f, 32767.0f / 32768.0f}));
    EXPECT_EQ(convert_through_pipeline<SampleFormat::f32>({0.3f, 0.6f, 0.9f, -1.0f, 0.0f, 1.0f}, 3),
              (std::vector<float>{(0.3f + 0.6f + 0.9f) / 3.0f, 0.0f}));
}

// For example, 1025 samples for 2 channels leaves 1025 mod 2 = 1 trailing sample. The block is
// rejected before any slice is processed, so only the earlier good 300 frames stay pending, below
// one chunk.
TEST(CapturePipeline, TrailingSamplesFailTheStream) {
    const struct {
        std::uint16_t channels;
        std::size_t length;
        const char* message;
    } cases[] = {
        {2, 1025, "Audio callback contained 1 trailing sample(s) for 2 channels"},
        {3, 2, "Audio callback contained 2 trailing sample(s) for 3 channels"},
    };
    for (const auto& c : cases) {
        log::ScopedCapture logs;
        Rig rig(16000);
        auto callback = rig.callback<SampleFormat::f32>(c.channels);
        const std::vector<float> good(c.channels * 300, 0.5f);
        callback(good);
        callback(std::vector<float>(c.length, 0.25f));
        EXPECT_EQ(pending(rig), 300u);  // nothing of the bad block got in
        callback(good);                 // ignored from now on
        callback(std::vector<float>(c.channels * 1000, 0.5f));
        EXPECT_EQ(pending(rig), 300u);
        rig.receive();
        EXPECT_TRUE(rig.received.empty());
        // One signal only, because every later callback sees first_error set and returns success
        // without sending anything.
        EXPECT_EQ(rig.failure_signals, 1);
        EXPECT_TRUE(logs.sink().contains(std::string("Computer audio processing failed: ") + c.message));

        auto frozen = rig.freeze();
        ASSERT_FALSE(frozen);
        EXPECT_EQ(frozen.error().text, std::string("Audio capture pipeline failed before finalization: ") + c.message);
    }
}

// With queue capacity 1, the first 1600 samples send one 512-sample chunk and leave 1088 pending.
// Each empty callback after a drain sends one more chunk: 1088, then 576, then 64 remain. The
// residual is the last 64 samples.
TEST(CapturePipeline, AnEmptyBlockStillSendsWaitingChunks) {
    Rig rig(16000, 1);
    auto callback = rig.callback<SampleFormat::f32>();
    const auto input = ramp(1600);
    callback(input);  // one chunk fits, the rest waits
    EXPECT_EQ(pending(rig), 1600u - 512);
    rig.receive();
    callback(std::span<const float>{});
    EXPECT_EQ(pending(rig), 1600u - 1024);
    rig.receive();
    callback(std::span<const float>{});
    rig.receive();
    callback(std::span<const float>{});
    EXPECT_EQ(rig.received, std::vector<float>(input.begin(), input.begin() + 1536));
    auto residual = rig.freeze();
    ASSERT_TRUE(residual);
    EXPECT_EQ(*residual, std::vector<float>(input.begin() + 1536, input.end()));
}

// The consumer never drains, so the queue fills first and then the backlog grows. Blocks of 4000
// are fed while the total stays within the queue's chunks plus BACKLOG_LIMIT_SAMPLES.
TEST(CapturePipeline, AStalledConsumerFillsTheBacklogToItsBoundThenFails) {
    log::ScopedCapture logs;
    Rig rig(16000);
    auto callback = rig.callback<SampleFormat::f32>();
    const std::vector<float> block(4000, 0.1f);
    const std::size_t limit = COMPUTER_CHUNK_QUEUE_CAPACITY * CHUNK_SAMPLES + BACKLOG_LIMIT_SAMPLES;
    std::size_t fed = 0;
    while (fed + block.size() <= limit) {
        callback(block);
        fed += block.size();
    }
    EXPECT_EQ(rig.sink->queued(), COMPUTER_CHUNK_QUEUE_CAPACITY);
    EXPECT_EQ(pending(rig), fed - COMPUTER_CHUNK_QUEUE_CAPACITY * CHUNK_SAMPLES);
    EXPECT_FALSE(logs.sink().contains("processing failed"));

    // The backlog keeps what fits, so pending ends at exactly the bound, and the overflow fails
    // the stream.
    callback(block);  // would pass the bound
    EXPECT_EQ(pending(rig), BACKLOG_LIMIT_SAMPLES);
    EXPECT_TRUE(
        logs.sink().contains("Computer audio processing failed: Computer audio consumer exceeded the bounded backlog"));
    // The failure signal finds the queue full and is dropped; the freeze still reports the
    // failure.
    EXPECT_EQ(rig.sink->sent(), COMPUTER_CHUNK_QUEUE_CAPACITY);  // no room for the failure signal either
    auto frozen = rig.freeze();
    ASSERT_FALSE(frozen);
    EXPECT_EQ(
        frozen.error().text,
        "Audio capture pipeline failed before finalization: Computer audio consumer exceeded the bounded backlog");
}

// 511 samples are one short of a chunk, so the empty callback after close() attempts no send and
// cannot fail. The next single sample completes a chunk, whose send answers closed.
TEST(CapturePipeline, ADroppedReceiverFailsTheNextSend) {
    log::ScopedCapture logs;
    Rig rig(16000);
    auto callback = rig.callback<SampleFormat::f32>();
    callback(std::vector<float>(511, 0.1f));
    rig.sink->close();
    callback(std::vector<float>(0));
    EXPECT_FALSE(logs.sink().contains("processing failed"));
    callback(std::vector<float>(1, 0.1f));
    EXPECT_TRUE(logs.sink().contains("Computer audio processing failed: audio receiver dropped"));
    auto frozen = rig.freeze();
    ASSERT_FALSE(frozen);
    EXPECT_EQ(frozen.error().text, "Audio capture pipeline failed before finalization: audio receiver dropped");
}

TEST(CapturePipeline, FreezeReturnsEverythingPendingAndTheResamplerTail) {
    {
        // With capacity 1, the second block stays pending because the queue is full. The freeze
        // hands back all of it, including the 512 that already formed a full chunk.
        Rig rig(16000, 1);
        auto callback = rig.callback<SampleFormat::f32>();
        const auto first = ramp(512);
        callback(first);  // fills the queue
        const auto rest = ramp(1000, 1.0f);
        callback(rest);
        auto residual = rig.freeze();
        ASSERT_TRUE(residual);
        EXPECT_EQ(*residual, rest);  // all 1,000, not 1,000 − 512
    }
    {
        Rig rig(48000, 1);
        auto callback = rig.callback<SampleFormat::f32>();
        // One second at 48 kHz must come out as exactly 16000 samples. They are split between sent
        // chunks and the residual, which includes the resampler's flushed tail.
        callback(std::vector<float>(48000, 0.2f));
        auto residual = rig.freeze();
        ASSERT_TRUE(residual);
        EXPECT_EQ(rig.sink->queued() * CHUNK_SAMPLES + residual->size(), 16000u);
    }
}

// 4800 input samples at 48 kHz become 1600 output samples. After the freeze, the stop flag turns
// callbacks away, and the frozen flag makes a second freeze return an empty residual.
TEST(CapturePipeline, NothingHappensAfterAFreeze) {
    Rig rig(48000);
    auto callback = rig.callback<SampleFormat::f32>();
    callback(std::vector<float>(4800, 0.3f));
    auto first = rig.freeze();
    ASSERT_TRUE(first);
    const std::size_t sent = rig.sink->sent();
    EXPECT_EQ(sent * CHUNK_SAMPLES + first->size(), 1600u);
    callback(std::vector<float>(48000, 0.3f));
    EXPECT_EQ(rig.sink->sent(), sent);
    EXPECT_EQ(pending(rig), 0u);
    auto second = rig.freeze();
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->empty());
}

// Capacity 1000 means no send ever answers full. The first 10000 samples send 19 chunks and leave
// 272 pending for the audio thread's callback.
TEST(CapturePipeline, ACallbackInProgressFinishesItsSendsBeforeTheResidual) {
    Rig rig(16000, 1000);
    auto callback = rig.callback<SampleFormat::f32>();
    const auto input = ramp(12000);
    callback(std::span(input).first(10000));

    std::atomic<bool> in_send{false};
    // Only the first send blocks, and it blocks while holding the pipeline's mutex. The freeze has
    // already set the stop flag and must wait for the lock, so all four of that callback's chunks
    // are sent first.
    rig.sink->on_send = [&] {
        if (in_send.exchange(true)) return;
        // Hold the pipeline until the freeze has begun (its flag is set first).
        while (!rig.stop->load()) std::this_thread::yield();
    };
    std::thread audio([&] { callback(std::span(input).subspan(10000)); });
    while (!in_send.load()) std::this_thread::yield();
    auto residual = rig.freeze();
    audio.join();
    rig.sink->on_send = nullptr;

    ASSERT_TRUE(residual);
    rig.receive();
    // 12000 ÷ 512 = 23 whole chunks, or 11776 samples; the remaining 224 arrive as the residual.
    EXPECT_EQ(rig.received.size(), 12000u / 512 * 512);
    auto all = rig.received;
    all.insert(all.end(), residual->begin(), residual->end());
    EXPECT_EQ(all, input);
}

// With capacity 1, the first report is stored, logged and signalled. The second is neither stored
// nor logged and finds the queue full. After a drain, the third's signal gets through even though
// its text is not stored.
TEST(CapturePipeline, TheFirstStreamErrorIsKeptAndEachOffersASignal) {
    log::ScopedCapture logs;
    Rig rig(16000, 1);
    report_stream_error(*rig.pipeline, *rig.sink, "Audio stream error: DeviceNotAvailable; gone");
    report_stream_error(*rig.pipeline, *rig.sink, "Audio stream error: Other; later");
    EXPECT_TRUE(logs.sink().contains("Audio stream error: DeviceNotAvailable; gone"));
    EXPECT_FALSE(logs.sink().contains("later"));
    EXPECT_EQ(rig.sink->sent(), 1u);  // the second found the queue full
    rig.receive();
    EXPECT_EQ(rig.failure_signals, 1);
    report_stream_error(*rig.pipeline, *rig.sink, "Audio stream error: Other; third");
    rig.receive();
    EXPECT_EQ(rig.failure_signals, 2);

    auto callback = rig.callback<SampleFormat::f32>();
    callback(std::vector<float>(2000, 0.1f));
    // A recorded stream error turns data callbacks away just as a processing failure does.
    EXPECT_EQ(pending(rig), 0u);
    auto frozen = rig.freeze();
    ASSERT_FALSE(frozen);
    EXPECT_EQ(frozen.error().text,
              "Audio capture pipeline failed before finalization: Audio stream error: DeviceNotAvailable; gone");
}

// The first callback's send throws under the lock. The callback catches the exception and logs the
// poisoned text with the exception message appended; the signal send throws too and is swallowed.
// Later locks fail outright, and the freeze returns the bare poisoned text without the
// finalization prefix.
TEST(CapturePipeline, AHolderThatThrowsPoisonsThePipeline) {
    log::ScopedCapture logs;
    Rig rig(16000, 10);
    auto callback = rig.callback<SampleFormat::f32>();
    rig.sink->set_throw();
    callback(std::vector<float>(600, 0.1f));
    EXPECT_TRUE(logs.sink().contains("Computer audio processing failed: Computer audio pipeline mutex was poisoned"));
    logs.sink().clear();
    callback(std::vector<float>(600, 0.1f));
    EXPECT_TRUE(logs.sink().contains("Computer audio processing failed: Computer audio pipeline mutex was poisoned"));
    auto frozen = rig.freeze();
    ASSERT_FALSE(frozen);
    EXPECT_EQ(frozen.error().text, "Computer audio pipeline mutex was poisoned");
}

// Converts blocks normally but cannot flush.
class NoFlushConverter final : public SampleRateConverter {
public:
    // Consumes 480 input frames and yields 160 output frames per block, a 3:1 ratio matching 48
    // kHz to 16 kHz. Only the final flush fails.
    std::size_t next_input_frames() const override { return 480; }
    Result<ConverterProgress> process_block(std::span<const float>, std::span<float>) override {
        return ConverterProgress{480, 160};
    }
    Result<ConverterProgress> process_final_block(std::span<const float>, std::span<float>) override {
        return fail("x", "broken");
    }
    std::vector<float> allocate_output() const override { return std::vector<float>(200, 0.0f); }
    std::size_t output_delay() const override { return 1; }
};

// The first freeze records the finalize failure but does not set frozen. A second freeze therefore
// hits the recorded first error and wraps it. The expected text is StreamingResampler's own
// wording, not the converter's.
TEST(CapturePipeline, AFailedFinalizeIsRecordedAndReturned) {
    auto resampler = StreamingResampler::create(48000, 16000, [](const ConverterSettings&) {
        return Result<std::unique_ptr<SampleRateConverter>>(std::make_unique<NoFlushConverter>());
    });
    ASSERT_TRUE(resampler);
    Rig rig(48000, 100, std::move(*resampler));
    auto callback = rig.callback<SampleFormat::f32>();
    callback(std::vector<float>(4800, 0.1f));
    auto first = rig.freeze();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text, "Failed to finalize audio resampler: Failed to flush delayed resampler output");
    auto second = rig.freeze();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text,
              "Audio capture pipeline failed before finalization: Failed to finalize audio resampler: Failed to flush "
              "delayed resampler output");
}

// Discard mode with capacity 0 accepts every chunk, so chunks keep flowing without the queue
// growing. The 4096-frame block is processed as four slices of PROCESS_SLICE_FRAMES.
TEST(CapturePipeline, TheSteadyCallbackPathAllocatesNothing) {
    for (std::uint32_t rate : {48000u, 44100u, 16000u}) {
        for (std::size_t frames : {480ul, 1024ul, 4096ul}) {
            Rig rig(rate, 0, std::nullopt, TestSink::Mode::discard);
            auto callback = rig.callback<SampleFormat::f32>(2);
            const std::vector<float> block(frames * 2, 0.25f);
            // Left out of the count so that only repeated steady calls are measured.
            callback(block);  // first call outside the count
            vk::testing::count_allocations(true);
            for (int i = 0; i < 200; ++i) callback(block);
            vk::testing::count_allocations(false);
            EXPECT_EQ(vk::testing::allocations_counted(), 0u) << rate << " Hz, " << frames << " frames";
            // Shows that chunks were actually sent during the counted calls, so the send path was
            // covered.
            EXPECT_GT(rig.sink->sent(), 0u);
        }
    }
}

}  // namespace
}  // namespace vk::audio
