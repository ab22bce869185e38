#pragma once
// Converts a mono float stream from a device rate to the recognition rate,
// block by block as the device delivers it. Two guarantees the capture path
// relies on:
//  - the first delivered sample is real signal: the converter's start-up delay
//    is dropped;
//  - for N input samples it delivers exactly floor(N × output ÷ input) samples
//    over the whole stream, never more at any moment, and the last of them when
//    it is finalized.
//
// Not shared: its owner serialises every call (the capture pipeline's mutex).

#include "audio/sample_rate_converter.hpp"

#include <cstdint>
#include <functional>

namespace vk::audio {

// Makes the converter a resampler drives; tests substitute their own.
using ConverterFactory = std::function<Result<std::unique_ptr<SampleRateConverter>>(const ConverterSettings& settings)>;

// The project's converter: PolynomialConverter.
[[nodiscard]] Result<std::unique_ptr<SampleRateConverter>> make_polynomial_converter(const ConverterSettings& settings);

class StreamingResampler {
public:
    // Fails with "Audio sample rates must be non-zero (source=…, target=…)" or
    // "Failed to create audio resampler".
    [[nodiscard]] static Result<StreamingResampler> create(std::uint32_t input_rate, std::uint32_t output_rate);
    [[nodiscard]] static Result<StreamingResampler> create(std::uint32_t input_rate, std::uint32_t output_rate,
                                                           const ConverterFactory& factory);

    // The settings a resampler between these rates gives its converter: the
    // output ÷ input ratio, a ratio change of 2 and 10 ms input blocks
    // (at least one frame).
    [[nodiscard]] static ConverterSettings converter_settings(std::uint32_t input_rate, std::uint32_t output_rate);

    StreamingResampler(StreamingResampler&&) noexcept = default;
    StreamingResampler& operator=(StreamingResampler&&) noexcept = default;

    // Feeds `input` and appends the samples this call delivers (possibly none)
    // to `output`. On failure nothing is appended; the input stays counted.
    // Allocates nothing when `output` has room for max_output_frames(input.size())
    // more samples.
    [[nodiscard]] Result<void> process_input(std::span<const float> input, std::vector<float>& output);

    // Converts what is left and flushes the converter until the owed total is
    // reached. A second call returns nothing. After a failure it is not
    // finalized and should not be used again.
    [[nodiscard]] Result<std::vector<float>> finalize();

    // Upper bound of the samples one process_input call with `input_frames`
    // samples can deliver, whatever the state.
    [[nodiscard]] std::size_t max_output_frames(std::size_t input_frames) const;

    // The converter's next input block length.
    [[nodiscard]] std::size_t next_input_frames() const { return m_converter->next_input_frames(); }
    [[nodiscard]] std::uint32_t input_rate() const { return m_input_rate; }
    [[nodiscard]] std::uint32_t output_rate() const { return m_output_rate; }
    [[nodiscard]] std::uint64_t input_frames_total() const { return m_input_frames_total; }
    [[nodiscard]] std::uint64_t output_frames_emitted() const { return m_output_frames_emitted; }
    [[nodiscard]] bool finalized() const { return m_finalized; }

    // floor(input_frames_total × output ÷ input), exact for any stream length.
    [[nodiscard]] std::uint64_t owed_total() const;

private:
    StreamingResampler(std::unique_ptr<SampleRateConverter> converter, std::uint32_t input_rate,
                       std::uint32_t output_rate);

    // Appends the usable part of the `produced` frames now in m_output_block.
    void append_real_output(std::size_t produced, std::vector<float>& output);

    std::unique_ptr<SampleRateConverter> m_converter;
    std::vector<float> m_input_block;
    std::vector<float> m_output_block;
    std::size_t m_max_input_frames = 0;
    std::uint64_t m_input_frames_total = 0;
    std::uint64_t m_output_frames_emitted = 0;
    std::size_t m_delay_frames_remaining = 0;
    std::uint32_t m_input_rate = 0;
    std::uint32_t m_output_rate = 0;
    bool m_finalized = false;
};

}  // namespace vk::audio
