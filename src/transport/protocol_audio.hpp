#pragma once
// The binary audio frame sent to the speech service and the 16-bit PCM that
// captured float samples become. Pure functions; no JSON, so the capture path
// can include this alone.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vk::transport::protocol {

// Binary audio frame: "VKA1", the session id as 8 bytes big-endian, then the
// payload bytes unchanged (16-bit little-endian PCM of one chunk, or a whole
// WAV file for a session that was not streamed). No length, count or checksum.
inline constexpr std::array<std::uint8_t, 4> AUDIO_FRAME_MAGIC = {'V', 'K', 'A', '1'};
inline constexpr std::size_t AUDIO_FRAME_HEADER_SIZE = 12;

// One allocation of exactly 12 + payload.size() bytes and one copy of the payload.
[[nodiscard]] std::vector<std::uint8_t> build_audio_frame(std::uint64_t session_id,
                                                          std::span<const std::uint8_t> payload);

// One captured float sample as 16-bit PCM: x × 32767 (in single precision, the
// capture's own), clamped to −32768…32767, truncated toward zero; NaN gives 0.
// So 1 → 32767, −1 → −32767, −1.5 → −32768, 0.5 → 16383.
[[nodiscard]] std::int16_t pcm16_sample(float x);

// Appends the samples to `out` as 16-bit little-endian PCM (2 bytes each).
void append_pcm16le(std::span<const float> samples, std::vector<std::uint8_t>& out);
// The PCM of one chunk in a buffer of exactly 2 × samples.size() bytes.
[[nodiscard]] std::vector<std::uint8_t> pcm16le_from_samples(std::span<const float> samples);

}  // namespace vk::transport::protocol
