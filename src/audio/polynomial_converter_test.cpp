/*
 * Checks PolynomialConverter against what it promises: the delay it reports, exact copies at ratio
 * 1, exact reproduction of degree-7 polynomials, per-block output bounds, and refusal of bad
 * settings and wrongly sized calls. The helpers make and run build a converter with a ratio change
 * of 2 and push a whole signal through it. The output keeps the leading delay samples, so each
 * test offsets by output_delay() itself.
 */
#include "audio/polynomial_converter.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vk::audio {
namespace {

std::unique_ptr<PolynomialConverter> make(double ratio, std::size_t block) {
    auto converter =
        PolynomialConverter::create({.ratio = ratio, .max_ratio_change = 2.0, .input_block_frames = block});
    // A failed create is recorded here as a test failure rather than silently returning null.
    EXPECT_TRUE(converter.has_value());
    return std::move(*converter);
}

// Runs whole blocks through the converter, then `flush_blocks` empty final blocks.
std::vector<float> run(PolynomialConverter& converter, const std::vector<float>& input, int flush_blocks) {
    // The leading output_delay() samples are not dropped here, unlike in StreamingResampler.
    std::vector<float> out;
    std::vector<float> buffer = converter.allocate_output();
    const std::size_t block = converter.next_input_frames();
    std::size_t at = 0;
    for (; at + block <= input.size(); at += block) {
        auto progress = converter.process_block(std::span(input).subspan(at, block), buffer);
        EXPECT_TRUE(progress.has_value());
        EXPECT_EQ(progress->input_frames_used, block);
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(progress->output_frames_generated));
    }
    // The remainder after the last whole block, possibly empty, goes in as the final block, which
    // the converter pads with zeros.
    auto last = converter.process_final_block(std::span(input).subspan(at), buffer);
    EXPECT_TRUE(last.has_value());
    EXPECT_EQ(last->input_frames_used, input.size() - at);
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(last->output_frames_generated));
    // Extra empty final blocks push more zeros through, completing the windows of the last
    // samples.
    for (int i = 0; i < flush_blocks; ++i) {
        auto flushed = converter.process_final_block({}, buffer);
        EXPECT_TRUE(flushed.has_value());
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(flushed->output_frames_generated));
    }
    return out;
}

TEST(PolynomialConverter, ReportedDelayIsFloorOfFourTimesTheRatio) {
    const struct {
        std::uint32_t input_rate;
        std::size_t delay;
    } cases[] = {{48000, 1}, {44100, 1}, {32000, 2}, {24000, 2}, {22050, 2}, {8000, 8}, {96000, 0}, {16000, 4}};
    for (const auto& c : cases) {
        // Blocks are 10 ms of input, as in StreamingResampler::converter_settings.
        auto converter = make(16000.0 / c.input_rate, c.input_rate / 100);
        EXPECT_EQ(converter->output_delay(), c.delay) << c.input_rate;
    }
}

TEST(PolynomialConverter, UnitRatioReproducesTheInputAfterTheDelay) {
    // Ratio 1 gives delay floor(4) = 4, and the odd block of 7 leaves a final block of 1 after 49
    // samples.
    auto converter = make(1.0, 7);
    std::vector<float> input(50);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.37f * static_cast<float>(i)) + 0.1f;
    // Two flush blocks complete the windows of the last four inputs, which need samples after the
    // stream's end.
    const auto out = run(*converter, input, 2);
    ASSERT_GE(out.size(), input.size() + 4);
    for (std::size_t i = 0; i < input.size(); ++i) EXPECT_FLOAT_EQ(out[i + 4], input[i]) << i;
}

TEST(PolynomialConverter, ReproducesPolynomialsUpToTheSeventhDegreeBetweenSamples) {
    // A degree-7 interpolator is exact for such signals wherever its window lies
    // inside the stream; the output then lands on the curve at (k − D) ÷ ratio.
    auto curve = [](double x) {
        const double u = x / 300.0;
        return 0.2 + 0.3 * u - 0.9 * u * u + 0.6 * u * u * u * u * u * u * u;
    };
    for (double ratio : {0.3628, 0.7, 1.9, 2.0}) {
        auto converter = make(ratio, 13);
        std::vector<float> input(300);
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(curve(static_cast<double>(i)));
        const auto out = run(*converter, input, 0);
        const auto delay = static_cast<double>(converter->output_delay());
        std::size_t checked = 0;
        for (std::size_t k = 0; k < out.size(); ++k) {
            const double x = (static_cast<double>(k) - delay) / ratio;
            // Skips points whose eight-sample window would reach before sample 0 or past sample
            // 299, where the zero padding breaks the polynomial.
            if (x < 4 || x > static_cast<double>(input.size()) - 5) continue;
            EXPECT_NEAR(out[k], curve(x), 1e-6) << "ratio " << ratio << " k " << k;
            ++checked;
        }
        // At ratio 0.3628 the checked span of about 291 input samples yields about 106 outputs, so
        // this bound holds for every ratio tried.
        EXPECT_GT(checked, 100u);
    }
}

TEST(PolynomialConverter, OutputPerBlockStaysWithinTheAllocatedBuffer) {
    // 16000 ÷ 48001 gives a step that no whole number of output samples lines up with.
    for (double ratio : {16000.0 / 48000, 16000.0 / 44100, 2.0, 16000.0 / 48001}) {
        auto converter = make(ratio, 97);
        std::vector<float> buffer = converter->allocate_output();
        EXPECT_EQ(buffer.size(), converter->max_output_frames());
        std::vector<float> block(97, 0.5f);
        std::size_t total = 0;
        for (int i = 0; i < 200; ++i) {
            auto progress = converter->process_block(block, buffer);
            ASSERT_TRUE(progress.has_value());
            // For example, ratio 1/3 allows at most ceil(97 ÷ 3) = 33 frames per block.
            EXPECT_LE(progress->output_frames_generated, static_cast<std::size_t>(std::ceil(97 * ratio)));
            total += progress->output_frames_generated;
        }
        // Every output up to the last full window has come out.
        const double expected = 200 * 97 * ratio;
        // The slack covers the leading delay samples, which are counted, and about 4 × ratio
        // trailing outputs whose windows still lack later input. At ratio 2 this is 8 + 1 + 8 = 17
        // around 38800.
        EXPECT_NEAR(static_cast<double>(total), expected,
                    4 * ratio + 1 + static_cast<double>(converter->output_delay()));
    }
}

TEST(PolynomialConverter, RefusesBadSettingsAndMisshapenCalls) {
    EXPECT_FALSE(PolynomialConverter::create({.ratio = 0.0, .max_ratio_change = 2.0, .input_block_frames = 10}));
    EXPECT_FALSE(PolynomialConverter::create({.ratio = NAN, .max_ratio_change = 2.0, .input_block_frames = 10}));
    // 1000 exceeds MAX_RATIO of 256; the next call's change of 0.5 is below the required 1.
    EXPECT_FALSE(PolynomialConverter::create({.ratio = 1000.0, .max_ratio_change = 2.0, .input_block_frames = 10}));
    EXPECT_FALSE(PolynomialConverter::create({.ratio = 1.0, .max_ratio_change = 0.5, .input_block_frames = 10}));
    EXPECT_FALSE(PolynomialConverter::create({.ratio = 1.0, .max_ratio_change = 2.0, .input_block_frames = 0}));

    auto converter = make(0.5, 10);
    std::vector<float> buffer = converter->allocate_output();
    std::vector<float> nine(9), ten(10);
    // A block of 9 is refused because process_block needs exactly next_input_frames() = 10, and a
    // final block of 10 is refused because it must be shorter.
    EXPECT_FALSE(converter->process_block(nine, buffer));
    EXPECT_FALSE(converter->process_final_block(ten, buffer));
    std::vector<float> small(2);
    EXPECT_FALSE(converter->process_block(ten, small));
    // The well-formed call still succeeds after the refused ones.
    EXPECT_TRUE(converter->process_block(ten, buffer));
}

}  // namespace
}  // namespace vk::audio
