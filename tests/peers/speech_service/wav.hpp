#pragma once
// The RIFF/WAVE files the peer meets: a non-streamed session's whole recording
// in one audio frame, and the spoken fixtures of the tests.

#include "base/result.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace vk::peers::speech_service {

struct Wav {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    // Interleaved 16-bit samples.
    std::vector<std::int16_t> samples;
};

// Integer PCM of 16 bits only. A data chunk that claims more than the file holds
// (a writer that streamed without knowing the length) is read to the end.
[[nodiscard]] Result<Wav> parse_wav(std::span<const std::uint8_t> bytes);

// The recording as mono float samples at 16 kHz (channels averaged, then the
// project's resampler), as a capture would deliver it.
[[nodiscard]] Result<std::vector<float>> to_recognition_rate(const Wav& wav);

}  // namespace vk::peers::speech_service
