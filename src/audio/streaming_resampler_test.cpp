/*
 * Tests StreamingResampler converting any source rate to 16 kHz float frames. The real converter
 * is checked through its settings, exact frame counts under random cutting of the input,
 * independence from that cutting, alignment of a ramp and the cleanliness of a tone. A scripted
 * SampleRateConverter, injected through create's factory, then drives delay dropping, surplus
 * capping and each error path. Every test keeps the same order: create, any number of
 * process_input calls, then finalize, after which input is refused.
 */
#include "audio/streaming_resampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <random>

namespace vk::audio {
namespace {

constexpr std::uint32_t TARGET = 16000;

// The frames owed for n input frames, rounded down: 479 frames at 48000 Hz owe 479 × 16000 ÷ 48000
// = 159.67, so 159.
std::uint64_t owed(std::uint64_t n, std::uint32_t rate) { return n * TARGET / rate; }

StreamingResampler make(std::uint32_t rate) {
    auto r = StreamingResampler::create(rate, TARGET);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
    return std::move(*r);
}

// Feeds `input` in blocks of random length (1 included), checking after every
// call that nothing was delivered ahead of the owed total, then finalizes.
std::vector<float> feed_randomly(StreamingResampler& r, std::span<const float> input, std::mt19937& rng) {
    std::vector<float> out;
    std::uniform_int_distribution<std::size_t> length(0, 1500);
    std::size_t at = 0;
    while (at < input.size()) {
        std::size_t n = length(rng);
        // Zero is a multiple of 7, so a drawn zero also becomes 1: every block holds 1 to 1500
        // frames, and about one draw in seven is a single frame.
        if (n % 7 == 0) n = 1;
        n = std::min(n, input.size() - at);
        EXPECT_TRUE(r.process_input(input.subspan(at, n), out));
        at += n;
        EXPECT_LE(out.size(), owed(at, r.input_rate()));
        // `out` starts empty, so its size is the total delivered so far and must match the
        // resampler's own count.
        EXPECT_EQ(out.size(), r.output_frames_emitted());
    }
    // The tail brings the total up to the owed count; the per-call checks above do not run on it.
    auto tail = r.finalize();
    EXPECT_TRUE(tail.has_value()) << (tail ? "" : tail.error().text);
    out.insert(out.end(), tail->begin(), tail->end());
    return out;
}

// Block lengths are the rate divided by 100 and rounded down (48001 gives 480, 199 gives 1). The
// ratio is 16000 ÷ rate, and the allowed ratio change is 2.0 at every rate.
TEST(StreamingResampler, ConverterSettingsUseTenMillisecondBlocks) {
    const struct {
        std::uint32_t rate;
        std::size_t block;
    } cases[] = {{48000, 480}, {44100, 441}, {8000, 80}, {48001, 480}, {199, 1}, {150, 1}};
    for (const auto& c : cases) {
        const auto settings = StreamingResampler::converter_settings(c.rate, TARGET);
        EXPECT_EQ(settings.input_block_frames, c.block) << c.rate;
        EXPECT_DOUBLE_EQ(settings.ratio, 16000.0 / c.rate);
        EXPECT_DOUBLE_EQ(settings.max_ratio_change, 2.0);
    }
    auto r = make(44100);
    // The real converter asks for the same 10 ms block.
    EXPECT_EQ(r.next_input_frames(), 441u);
}

TEST(StreamingResampler, DeliversExactlyTheOwedCountForAnyBlocking) {
    std::mt19937 rng(1234);
    for (std::uint32_t rate : {48000u, 44100u, 32000u, 22050u, 8000u, 48001u, 96000u, 11025u}) {
        for (std::size_t n : {0ul, 1ul, 2ul, 479ul, 480ul, 481ul, 4410ul, 48001ul, 99991ul}) {
            std::vector<float> input(n);
            for (std::size_t i = 0; i < n; ++i) input[i] = std::sin(0.01f * static_cast<float>(i));
            auto r = make(rate);
            const auto out = feed_randomly(r, input, rng);
            // After finalize the total is exactly owed(n, rate). For example, 4410 frames at 44100
            // Hz give 1600, and an empty input gives none.
            EXPECT_EQ(out.size(), owed(n, rate)) << "rate " << rate << " n " << n;
            EXPECT_EQ(r.output_frames_emitted(), r.owed_total());
            EXPECT_TRUE(r.finalized());
        }
    }
}

// One call with the whole input and random blocks of the same input must give bitwise equal
// output, so carrying state between calls may not change any sample.
TEST(StreamingResampler, OutputDoesNotDependOnHowTheInputIsCut) {
    std::mt19937 rng(99);
    std::vector<float> input(30000);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (auto& v : input) v = noise(rng);
    for (std::uint32_t rate : {44100u, 8000u, 48001u}) {
        auto whole = make(rate);
        std::vector<float> reference;
        ASSERT_TRUE(whole.process_input(input, reference));
        auto tail = whole.finalize();
        ASSERT_TRUE(tail);
        reference.insert(reference.end(), tail->begin(), tail->end());

        auto pieces = make(rate);
        EXPECT_EQ(feed_randomly(pieces, input, rng), reference) << rate;
    }
}

TEST(StreamingResampler, FirstSampleIsRealSignalAndTheStreamStaysAligned) {
    // A ramp is interpolated exactly wherever the converter's window lies inside
    // the stream, so output j must sit at input position j × rate ÷ 16000: the
    // delay was dropped, not left as a shift.
    for (std::uint32_t rate : {48000u, 44100u, 32000u, 22050u, 8000u, 48001u}) {
        std::vector<float> input(20000);
        // The ramp rises from 0.5 by 2e-5 per frame and stays below 0.9.
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.5f + 2e-5f * static_cast<float>(i);
        auto r = make(rate);
        std::vector<float> out;
        ASSERT_TRUE(r.process_input(input, out));
        ASSERT_FALSE(out.empty());
        EXPECT_FLOAT_EQ(out[0], 0.5f) << rate;
        const double step = static_cast<double>(rate) / TARGET;
        for (std::size_t j = 1; j < out.size(); ++j) {
            const double x = static_cast<double>(j) * step;
            // Output frames whose input position is under 4 are skipped. At 48000 Hz the step is
            // 3, so j = 1 (x = 3) is skipped and j = 2 (x = 6) must read 0.5 + 1.2e-4 within 2e-6.
            if (x < 4) continue;
            ASSERT_NEAR(out[j], 0.5 + 2e-5 * x, 2e-6) << "rate " << rate << " j " << j;
        }
    }
}

// The fitted tone's amplitude error in dB, and the power of everything else relative to the tone
// in dB.
struct Tone {
    double amplitude_db_error;
    double spurious_db;
};

// Fits A·sin + B·cos at `freq` to `out` (16 kHz) away from the edges and
// reports the amplitude error against `amplitude` and the residual's power
// relative to the tone.
Tone analyse(const std::vector<float>& out, double freq, double amplitude) {
    // 200 frames, 12.5 ms at 16 kHz, are left out at each end, so `out` must hold more than 400
    // frames.
    const std::size_t begin = 200, end = out.size() - 200;
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (std::size_t j = begin; j < end; ++j) {
        const double w = 2 * std::numbers::pi * freq * static_cast<double>(j) / TARGET;
        const double s = std::sin(w), c = std::cos(w);
        ss += s * s, cc += c * c, sc += s * c, ys += out[j] * s, yc += out[j] * c;
    }
    // Solves the 2×2 normal equations [ss sc; sc cc]·[a b] = [ys yc] by Cramer's rule. The fitted
    // amplitude is hypot(a, b) whatever the tone's phase.
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double signal = 0, residual = 0;
    for (std::size_t j = begin; j < end; ++j) {
        const double w = 2 * std::numbers::pi * freq * static_cast<double>(j) / TARGET;
        const double fit = a * std::sin(w) + b * std::cos(w);
        signal += fit * fit;
        residual += (out[j] - fit) * (out[j] - fit);
    }
    // An amplitude of 0.81 against 0.8 gives about 0.11 dB. A spurious level of -60 means the
    // residual power is a millionth of the tone's.
    return {20 * std::log10(std::hypot(a, b) / amplitude), 10 * std::log10(residual / signal)};
}

TEST(StreamingResampler, KeepsAOneKilohertzToneClean) {
    for (std::uint32_t rate : {48000u, 44100u, 22050u, 8000u}) {
        // Two seconds of a 1 kHz sine per rate. The generator is seeded with the rate, so each
        // rate's cutting is repeatable.
        std::vector<float> input(rate * 2);
        for (std::size_t i = 0; i < input.size(); ++i) {
            input[i] =
                static_cast<float>(0.8 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / rate));
        }
        auto r = make(rate);
        std::mt19937 rng(rate);
        const auto out = feed_randomly(r, input, rng);
        const Tone tone = analyse(out, 1000.0, 0.8);
        EXPECT_LT(std::abs(tone.amplitude_db_error), 0.1) << rate;
        EXPECT_LT(tone.spurious_db, -60.0) << rate;
    }
}

TEST(StreamingResampler, ShortAndEmptyInputsWaitForFinalize) {
    auto r = make(48000);
    std::vector<float> out;
    ASSERT_TRUE(r.process_input({}, out));
    EXPECT_EQ(r.input_frames_total(), 0u);
    std::vector<float> short_input(479, 0.25f);
    ASSERT_TRUE(r.process_input(short_input, out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(r.input_frames_total(), 479u);
    auto tail = r.finalize();
    ASSERT_TRUE(tail);
    ASSERT_EQ(tail->size(), 159u);
    EXPECT_FLOAT_EQ((*tail)[0], 0.25f);
    EXPECT_FLOAT_EQ((*tail)[100], 0.25f);
}

TEST(StreamingResampler, LifecycleErrors) {
    // Zero rates are refused, with both values in the message, before any converter is made. A 1
    // Hz source passes that check, but creating the converter fails.
    auto zero = StreamingResampler::create(0, 16000);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().text, "Audio sample rates must be non-zero (source=0, target=16000)");
    auto zero_target = StreamingResampler::create(48000, 0);
    ASSERT_FALSE(zero_target);
    EXPECT_EQ(zero_target.error().text, "Audio sample rates must be non-zero (source=48000, target=0)");
    // Far outside what the converter takes.
    auto absurd = StreamingResampler::create(1, 16000);
    ASSERT_FALSE(absurd);
    EXPECT_EQ(absurd.error().text, "Failed to create audio resampler");

    auto r = make(48000);
    std::vector<float> out;
    std::vector<float> input(1000, 0.1f);
    ASSERT_TRUE(r.process_input(input, out));
    ASSERT_TRUE(r.finalize());
    // Input after finalize is an error, while a second finalize succeeds with an empty tail.
    auto after = r.process_input(input, out);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text, "Cannot process audio after the resampler has been finalized");
    auto again = r.finalize();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
}

// A converter whose behaviour each test sets.
struct Script {
    // The input length asked for, matching the 480-frame block that the settings give at 48000 Hz.
    std::size_t block = 480;
    std::size_t delay = 1;
    // Size of the output span from allocate_output. Fill writes at most this many frames even when
    // more are reported, which the "no progress" case relies on.
    std::size_t buffer = 400;
    // Frames reported per full block and per final or flush call.
    std::size_t per_block = 160;
    std::size_t per_flush = 160;
    std::optional<std::size_t> consumed = {};           // reported instead of the block length
    std::optional<std::size_t> block_after_first = {};  // block length asked for after one block
    bool fail_block = false, fail_partial = false, fail_flush = false;
};

// Each written output frame holds the next integer, so a test can tell exactly which produced
// frames were dropped or delivered.
class ScriptedConverter final : public SampleRateConverter {
public:
    explicit ScriptedConverter(Script s) : m_s(s) {}
    std::size_t next_input_frames() const override {
        // Once one block has been processed, block_after_first takes over when it is set.
        return m_blocks > 0 && m_s.block_after_first ? *m_s.block_after_first : m_s.block;
    }
    Result<ConverterProgress> process_block(std::span<const float> in, std::span<float> out) override {
        ++m_blocks;
        if (m_s.fail_block) return fail("x", "converter broke");
        fill(out, m_s.per_block);
        return ConverterProgress{m_s.consumed.value_or(in.size()), m_s.per_block};
    }
    Result<ConverterProgress> process_final_block(std::span<const float> in, std::span<float> out) override {
        // An empty final input is the flush call and a non-empty one is the final partial block;
        // each has its own failure switch.
        if (in.empty() ? m_s.fail_flush : m_s.fail_partial) return fail("x", "converter broke");
        fill(out, m_s.per_flush);
        return ConverterProgress{in.size(), m_s.per_flush};
    }
    std::vector<float> allocate_output() const override { return std::vector<float>(m_s.buffer, 0.0f); }
    std::size_t output_delay() const override { return m_s.delay; }

private:
    void fill(std::span<float> out, std::size_t n) {
        // m_next advances only for frames actually written, so reported frames beyond the buffer
        // take no numbers.
        for (std::size_t i = 0; i < std::min(n, out.size()); ++i) out[i] = static_cast<float>(m_next++);
    }
    Script m_s;
    int m_blocks = 0;
    int m_next = 0;
};

StreamingResampler scripted(Script s) {
    // The factory ignores the settings. 48000 → 16000 makes each 480-frame block owe 160 frames.
    auto r = StreamingResampler::create(48000, TARGET, [s](const ConverterSettings&) {
        return Result<std::unique_ptr<SampleRateConverter>>(std::make_unique<ScriptedConverter>(s));
    });
    EXPECT_TRUE(r);
    return std::move(*r);
}

TEST(StreamingResampler, DropsTheDelayAndCapsAnOverproducingConverter) {
    // 300 frames per block where 160 are owed: the surplus is discarded, never
    // carried into the next call, and the first frame is dropped as delay.
    auto r = scripted({.delay = 1, .per_block = 300, .per_flush = 300});
    std::vector<float> input(480 * 3 + 100, 0.0f);
    std::vector<float> out;
    ASSERT_TRUE(r.process_input(std::span(input).first(480), out));
    ASSERT_EQ(out.size(), 160u);
    EXPECT_EQ(out.front(), 1.0f);
    EXPECT_EQ(out.back(), 160.0f);
    // The owed total counts every frame accepted, the 100 still held included.
    ASSERT_TRUE(r.process_input(std::span(input).subspan(480), out));
    // 1540 accepted frames owe 513. These are 160 from the first block, all 300 of the second (300
    // to 599) and 53 of the third.
    EXPECT_EQ(out.size(), (480u * 3 + 100) / 3);
    EXPECT_EQ(out[160], 300.0f);  // the next block's own frames follow at once
    auto tail = r.finalize();
    ASSERT_TRUE(tail);
    // Finalize passes the 100 held frames on, but adds nothing, because the owed total was already
    // delivered.
    EXPECT_TRUE(tail->empty());
}

TEST(StreamingResampler, FailsOnAMisbehavingConverter) {
    const struct {
        const char* name;
        Script script;
        bool at_finalize;
        std::size_t extra;  // frames fed beyond two whole blocks
        const char* message;
    } cases[] = {
        {"short consumption", {.consumed = 5}, false, 0, "Audio resampler consumed 5 of 480 input frames"},
        {"zero block",
         {.block_after_first = 0},
         false,
         0,
         "Invalid resampler input requirement: 0 frames (maximum 480)"},
        {"growing block",
         {.block_after_first = 481},
         false,
         0,
         "Invalid resampler input requirement: 481 frames (maximum 480)"},
        {"block error", {.fail_block = true}, false, 0, "Failed to resample audio input block"},
        {"partial error", {.fail_partial = true}, true, 1, "Failed to resample the final partial input block"},
        {"flush error", {.per_block = 100, .fail_flush = true}, true, 0, "Failed to flush delayed resampler output"},
        {"flush without frames",
         {.per_block = 100, .per_flush = 0},
         true,
         0,
         "Audio resampler produced no frames while flushing delayed output"},
        // Frames reported but no room to hold them: nothing is ever delivered.
        {"no progress",
         {.delay = 0, .buffer = 0},
         true,
         0,
         "Audio resampler made no progress while flushing delayed output: emitted 0, expected 320, delay 0"},
    };
    // Each case feeds two whole blocks plus `extra` frames. "flush error" uses per_block 100: two
    // blocks give 200 frames less one of delay, short of the 320 owed, so finalize must flush.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = scripted(c.script);
        // The sentinel 42 shows whether a failed call appended anything, even frames produced
        // before the failing step.
        std::vector<float> out{42.0f};
        std::vector<float> input(480 * 2 + c.extra, 0.0f);
        auto fed = r.process_input(input, out);
        if (c.at_finalize) {
            ASSERT_TRUE(fed);
            auto tail = r.finalize();
            ASSERT_FALSE(tail);
            EXPECT_EQ(tail.error().text, c.message);
            // A failed finalize leaves the resampler unfinalized.
            EXPECT_FALSE(r.finalized());
        } else {
            ASSERT_FALSE(fed);
            EXPECT_EQ(fed.error().text, c.message);
            EXPECT_EQ(out, std::vector<float>{42.0f});  // a failed call delivers nothing
            // Frames of a failed call still count as accepted input.
            EXPECT_EQ(r.input_frames_total(), input.size());
        }
    }
}

}  // namespace
}  // namespace vk::audio
