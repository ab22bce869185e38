/*
 * Builds the 44-byte little-endian RIFF/WAVE header of 16-bit mono PCM for a given rate and data
 * size.
 */
#include "audio/wav.hpp"

#include <algorithm>
#include <string_view>

namespace vk::audio {

std::array<std::uint8_t, WAV_HEADER_BYTES> pcm16_mono_wav_header(std::uint32_t sample_rate, std::uint32_t data_bytes) {
    std::array<std::uint8_t, WAV_HEADER_BYTES> out{};
    std::size_t at = 0;
    const auto put = [&](std::string_view tag) {
        std::copy(tag.begin(), tag.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
        at += tag.size();
    };
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at++] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    const auto u16 = [&](std::uint16_t v) {
        out[at++] = static_cast<std::uint8_t>(v);
        out[at++] = static_cast<std::uint8_t>(v >> 8);
    };
    put("RIFF");
    // The RIFF size is 36 plus the data size, clamped so the sum fits 32 bits. The data chunk
    // below still states data_bytes unclamped.
    u32(36 + std::min(data_bytes, WAV_MAX_DATA_BYTES));
    put("WAVE");
    put("fmt ");
    u32(16);
    u16(1);  // PCM
    u16(1);  // one channel
    u32(sample_rate);
    // Two bytes per mono 16-bit frame.
    u32(sample_rate * 2);
    u16(2);
    u16(16);
    put("data");
    u32(data_bytes);
    return out;
}

}  // namespace vk::audio
