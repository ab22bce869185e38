#pragma once
// The 44-byte RIFF/WAVE header of 16-bit mono PCM, for every WAV file the
// program writes: the WAV body of a recording without streaming and the
// Bluetooth audio probe's recordings.

#include <array>
#include <cstddef>
#include <cstdint>

namespace vk::audio {

inline constexpr std::size_t WAV_HEADER_BYTES = 44;
// The largest data size a RIFF file's 32-bit sizes can state.
inline constexpr std::uint32_t WAV_MAX_DATA_BYTES = 0xFFFFFFFFu - 36;

// The header of a file with `data_bytes` of samples after it.
[[nodiscard]] std::array<std::uint8_t, WAV_HEADER_BYTES> pcm16_mono_wav_header(std::uint32_t sample_rate,
                                                                               std::uint32_t data_bytes);

}  // namespace vk::audio
