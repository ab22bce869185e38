#pragma once
// The small interface the streaming resampler drives. A converter takes input
// in fixed blocks and writes a variable number of output frames per block; the
// resampler owns the stream accounting (dropping the start-up delay, never
// delivering more than the owed total). Keeping the converter behind this
// interface lets the tests drive the resampler with converters that misbehave.

#include "base/result.hpp"

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace vk::audio {

// What one converter call did.
struct ConverterProgress {
    std::size_t input_frames_used = 0;
    std::size_t output_frames_generated = 0;

    [[nodiscard]] bool operator==(const ConverterProgress&) const = default;
};

// Construction settings of a mono converter.
struct ConverterSettings {
    // output rate ÷ input rate.
    double ratio = 1.0;
    // Largest relative change of the ratio the converter must be able to take;
    // it sizes the output buffer. The ratio is never changed after construction.
    double max_ratio_change = 2.0;
    // Length of every input block, in frames.
    std::size_t input_block_frames = 1;
};

class SampleRateConverter {
public:
    virtual ~SampleRateConverter() = default;

    // Frames the next call to process_block must be given.
    [[nodiscard]] virtual std::size_t next_input_frames() const = 0;

    // Converts exactly next_input_frames() frames into `output`, which must be
    // at least as long as a buffer from allocate_output().
    [[nodiscard]] virtual Result<ConverterProgress> process_block(std::span<const float> input,
                                                                  std::span<float> output) = 0;

    // Converts a final block shorter than next_input_frames(), possibly empty;
    // the rest of the block is taken as zeros. May be called again to flush
    // more zeros through the converter.
    [[nodiscard]] virtual Result<ConverterProgress> process_final_block(std::span<const float> input,
                                                                        std::span<float> output) = 0;

    // A zero-filled buffer that holds the largest output of one call.
    [[nodiscard]] virtual std::vector<float> allocate_output() const = 0;

    // Output frames that come out before the first input sample does.
    [[nodiscard]] virtual std::size_t output_delay() const = 0;
};

}  // namespace vk::audio
