#pragma once
// The audio chunk every source of a recording hands the session: mono 32-bit
// float samples at 16,000 Hz, nominally within −1 … 1 (not clamped here). A
// non-empty chunk holds exactly CHUNK_SAMPLES samples; an empty chunk from the
// computer source says the capture failed.
//
// The samples live inside the chunk so that sending one from the audio thread
// allocates nothing.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vk::audio {

inline constexpr std::size_t CHUNK_SAMPLES = 512;  // 32 ms
inline constexpr std::uint32_t CHUNK_SAMPLE_RATE = 16000;
// Queue capacity of the computer microphone: 3.2 s of audio.
inline constexpr std::size_t COMPUTER_CHUNK_QUEUE_CAPACITY = 100;
// Queue capacity of the keyboard sources.
inline constexpr std::size_t KEYBOARD_CHUNK_QUEUE_CAPACITY = 500;

class AudioChunk {
public:
    // The empty chunk: the failure signal.
    AudioChunk() = default;

    // Copies at most CHUNK_SAMPLES samples.
    explicit AudioChunk(std::span<const float> samples)
        : m_size(static_cast<std::uint16_t>(std::min(samples.size(), CHUNK_SAMPLES))) {
        std::copy_n(samples.begin(), m_size, m_samples.begin());
    }

    // A chunk of n samples (at most CHUNK_SAMPLES) written in place by
    // fill(std::span<float>).
    template <class Fill>
    [[nodiscard]] static AudioChunk filled(std::size_t n, Fill&& fill) {
        AudioChunk chunk;
        chunk.m_size = static_cast<std::uint16_t>(std::min(n, CHUNK_SAMPLES));
        fill(std::span<float>(chunk.m_samples.data(), chunk.m_size));
        return chunk;
    }

    [[nodiscard]] bool empty() const { return m_size == 0; }
    [[nodiscard]] std::size_t size() const { return m_size; }
    [[nodiscard]] std::span<const float> samples() const { return {m_samples.data(), m_size}; }
    [[nodiscard]] float operator[](std::size_t i) const { return m_samples[i]; }
    [[nodiscard]] const float* begin() const { return m_samples.data(); }
    [[nodiscard]] const float* end() const { return m_samples.data() + m_size; }

private:
    std::array<float, CHUNK_SAMPLES> m_samples{};
    std::uint16_t m_size = 0;
};

}  // namespace vk::audio
