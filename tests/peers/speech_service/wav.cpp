/*
 * Reads 16-bit integer PCM from RIFF/WAVE bytes and turns it into mono float samples at 16 kHz.
 * parse_wav walks the chunk list, requiring the fmt chunk before the data chunk, and stops at the
 * first data chunk. to_recognition_rate averages the channels and hands any other rate to the
 * project's streaming resampler.
 */
#include "tests/peers/speech_service/wav.hpp"

#include "audio/streaming_resampler.hpp"

#include <fmt/core.h>

#include <cstring>
#include <string_view>

namespace vk::peers::speech_service {

namespace {

// Little-endian reads as RIFF stores them; the callers make sure 4 or 2 bytes are in range.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
bool tag_is(const std::uint8_t* p, std::string_view tag) { return std::memcmp(p, tag.data(), 4) == 0; }
Error wav_error(std::string text) { return Error{"invalid_wav", std::move(text)}; }

}  // namespace

Result<Wav> parse_wav(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 12 || !tag_is(bytes.data(), "RIFF") || !tag_is(bytes.data() + 8, "WAVE"))
        return fail(wav_error("not a RIFF/WAVE file"));
    Wav wav;
    bool have_format = false;
    std::size_t at = 12;
    // Each chunk has an 8-byte header: a 4-byte tag and a 4-byte little-endian body size.
    while (at + 8 <= bytes.size()) {
        const std::uint8_t* chunk = bytes.data() + at;
        const std::size_t size = le32(chunk + 4);
        const std::size_t body = at + 8;
        const std::size_t available = bytes.size() - body;
        if (tag_is(chunk, "fmt ")) {
            if (size < 16 || size > available) return fail(wav_error("short fmt chunk"));
            const std::uint16_t format = le16(chunk + 8);
            wav.channels = le16(chunk + 10);
            wav.sample_rate = le32(chunk + 12);
            const std::uint16_t bits = le16(chunk + 22);
            if (format != 1 || bits != 16)
                return fail(wav_error(fmt::format("unsupported WAV encoding: format {} with {} bits", format, bits)));
            if (wav.channels == 0) return fail(wav_error("WAV without channels"));
            have_format = true;
        } else if (tag_is(chunk, "data")) {
            if (!have_format) return fail(wav_error("data chunk before fmt chunk"));
            // A size past the end of the file is cut to what is there; an odd trailing byte is
            // dropped, e.g. 7 bytes give 3 samples.
            const std::size_t n = std::min(size, available) / 2;
            wav.samples.resize(n);
            for (std::size_t i = 0; i < n; ++i)
                wav.samples[i] = static_cast<std::int16_t>(le16(bytes.data() + body + 2 * i));
            return wav;
        }
        // A non-data chunk that runs past the end of the file cannot be skipped, so the walk stops
        // and reports no data chunk.
        if (size > available) break;
        at = body + size + (size & 1);  // chunks are padded to even length
    }
    return fail(wav_error("WAV without a data chunk"));
}

Result<std::vector<float>> to_recognition_rate(const Wav& wav) {
    constexpr std::uint32_t RATE = 16000;
    // Integer division drops a trailing partial frame. With 2 channels, L=16384 and R=0 give (0.5
    // + 0) / 2 = 0.25.
    std::vector<float> mono(wav.samples.size() / wav.channels);
    for (std::size_t i = 0; i < mono.size(); ++i) {
        float sum = 0;
        for (std::size_t c = 0; c < wav.channels; ++c) sum += wav.samples[i * wav.channels + c] / 32768.0f;
        mono[i] = sum / static_cast<float>(wav.channels);
    }
    if (wav.sample_rate == RATE) return mono;
    auto resampler = VK_TRY(audio::StreamingResampler::create(wav.sample_rate, RATE));
    std::vector<float> out;
    // finalize yields the samples the resampler still holds, and they are appended after the
    // streamed output.
    VK_TRY(resampler.process_input(mono, out));
    auto rest = VK_TRY(resampler.finalize());
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

}  // namespace vk::peers::speech_service
