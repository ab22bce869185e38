#pragma once
// A mono sample-rate converter that interpolates every output sample with the
// seventh-degree polynomial through the eight input samples around it
// (Lagrange form). Input goes in fixed blocks; each block yields the output
// samples whose eight neighbours it completes.
//
// Output sample k stands at input position (k − D) ÷ ratio, where D, the
// reported output delay, is floor(8 × ratio ÷ 2). The D leading samples stand
// before the stream (they interpolate the silence assumed before it), so
// dropping them aligns output sample 0 with input sample 0 exactly.
//
// The converter does not band-limit its input: content above the output's
// Nyquist frequency folds back when it decimates.

#include "audio/sample_rate_converter.hpp"

#include <array>
#include <cstdint>

namespace vk::audio {

class PolynomialConverter final : public SampleRateConverter {
public:
    // Input samples on each side of the interpolation point: 4 before and
    // including, 4 after.
    static constexpr std::size_t TAPS = 8;
    // Accepted ratio range; outside it the converter is not created.
    static constexpr double MIN_RATIO = 1.0 / 256.0;
    static constexpr double MAX_RATIO = 256.0;

    // Fails when the ratio is outside [MIN_RATIO, MAX_RATIO] or not finite, the
    // ratio change is below 1 or the block is empty.
    [[nodiscard]] static Result<std::unique_ptr<PolynomialConverter>> create(const ConverterSettings& settings);

    [[nodiscard]] std::size_t next_input_frames() const override { return m_block_frames; }
    [[nodiscard]] Result<ConverterProgress> process_block(std::span<const float> input,
                                                          std::span<float> output) override;
    [[nodiscard]] Result<ConverterProgress> process_final_block(std::span<const float> input,
                                                                std::span<float> output) override;
    [[nodiscard]] std::vector<float> allocate_output() const override;
    [[nodiscard]] std::size_t output_delay() const override { return m_delay; }

    // Largest number of frames one call writes.
    [[nodiscard]] std::size_t max_output_frames() const { return m_max_output; }

private:
    explicit PolynomialConverter(const ConverterSettings& settings);
    // Interpolates the outputs that the block now in m_work completes, then
    // keeps the block's tail as history for the next one.
    Result<std::size_t> convert_work_block(std::span<float> output);

    double m_step;  // input samples per output sample
    std::size_t m_block_frames;
    std::size_t m_delay;
    std::size_t m_max_output;
    // HISTORY samples that precede the block, then the block itself.
    std::vector<float> m_work;
    // Absolute index of the first sample of the block in m_work.
    std::int64_t m_next_input_index = 0;
    // Index of the next output sample.
    std::int64_t m_next_output_index = 0;
};

}  // namespace vk::audio
