#include "transport/protocol_audio.hpp"

#include <cmath>
#include <cstring>

namespace vk::transport::protocol {

std::vector<std::uint8_t> build_audio_frame(std::uint64_t session_id, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> frame(AUDIO_FRAME_HEADER_SIZE + payload.size());
    std::uint8_t* p = frame.data();
    std::memcpy(p, AUDIO_FRAME_MAGIC.data(), AUDIO_FRAME_MAGIC.size());
    for (std::size_t i = 0; i < 8; ++i) {
        p[4 + i] = static_cast<std::uint8_t>(session_id >> (56 - 8 * i));
    }
    if (!payload.empty()) std::memcpy(p + AUDIO_FRAME_HEADER_SIZE, payload.data(), payload.size());
    return frame;
}

namespace {

// Kept internal so that the chunk loop inlines it (an exported function may be
// interposed in position-independent code and would stay a call).
inline std::int16_t to_pcm16(float x) {
    // Selects rather than early returns keep the chunk loop branch-free; NaN
    // fails both comparisons and is replaced last.
    float v = x * 32767.0f;
    v = v < -32768.0f ? -32768.0f : v;
    v = v > 32767.0f ? 32767.0f : v;
    v = std::isnan(x) ? 0.0f : v;
    // In range now, so the conversion truncates toward zero.
    return static_cast<std::int16_t>(v);
}

}  // namespace

std::int16_t pcm16_sample(float x) { return to_pcm16(x); }

void append_pcm16le(std::span<const float> samples, std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    out.resize(start + 2 * samples.size());
    std::uint8_t* p = out.data() + start;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto u = static_cast<std::uint16_t>(to_pcm16(samples[i]));
        p[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
        p[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    }
}

std::vector<std::uint8_t> pcm16le_from_samples(std::span<const float> samples) {
    std::vector<std::uint8_t> pcm;
    pcm.reserve(2 * samples.size());
    append_pcm16le(samples, pcm);
    return pcm;
}

}  // namespace vk::transport::protocol
