// PCM WAV files for the simulated microphones.
#include "base/fs/fs.hpp"
#include "platform/sim/audio_devices_sim.hpp"

#include <cstring>

namespace vk::platform::sim {

namespace {

constexpr std::uint16_t FORMAT_PCM = 1;
constexpr std::uint16_t FORMAT_FLOAT = 3;
constexpr std::uint16_t FORMAT_EXTENSIBLE = 0xFFFE;

// Reads four little-endian bytes, building from byte 3 down: bytes 01 00 00 00 give 1. There is no
// bounds check, so the caller ensures at + 4 ≤ b.size().
std::uint32_t u32_at(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

std::uint16_t u16_at(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

// One little-endian sample of `bytes` bytes at p, as −1 … 1.
float decode(const char* p, std::uint16_t bits, bool is_float) {
    if (is_float) {
        if (bits == 32) {
            float f;
            std::memcpy(&f, p, 4);
            return f;
        }
        double d;
        std::memcpy(&d, p, 8);
        return static_cast<float>(d);
    }
    const std::size_t bytes = bits / 8;
    // Eight-bit PCM is unsigned around 128: 0 gives −1, 128 gives 0, and 255 gives about 0.992.
    if (bytes == 1) return (static_cast<float>(static_cast<unsigned char>(*p)) - 128.0f) / 128.0f;
    std::uint64_t raw = 0;
    for (std::size_t i = 0; i < bytes; ++i) raw |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    const unsigned shift = 64 - static_cast<unsigned>(bits);
    // Shifting left then arithmetically right sign-extends from the sample's top bit. For 24 bits,
    // raw 0xFFFFFF shifted by 40 becomes −1, then divided by 2^23.
    const auto value = static_cast<std::int64_t>(raw << shift) >> shift;
    return static_cast<float>(static_cast<double>(value) / static_cast<double>(1ULL << (bits - 1)));
}

}  // namespace

Result<PcmAudio, std::string> read_wav_file(const std::string& path) {
    auto content = fs::read_file(path);
    if (!content) return fail(content.error().text);
    const std::string_view b = *content;
    if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return fail(std::string("not a WAV file"));

    std::optional<std::string_view> fmt;
    std::optional<std::string_view> data;
    // Chunks are walked by their declared sizes, with each body clipped to the bytes left so a
    // truncated last chunk is kept short. Odd sizes skip one pad byte, and a repeated fmt or data
    // chunk replaces the earlier one.
    for (std::size_t at = 12; at + 8 <= b.size();) {
        const std::string_view id = b.substr(at, 4);
        const std::uint32_t size = u32_at(b, at + 4);
        const std::size_t body = at + 8;
        const std::size_t available = std::min<std::size_t>(size, b.size() - body);
        if (id == "fmt ") fmt = b.substr(body, available);
        if (id == "data") data = b.substr(body, available);
        at = body + available + (size & 1u);
    }
    // The fixed fields need 16 bytes, the last being bits per sample at offset 14.
    if (!fmt || fmt->size() < 16) return fail(std::string("no format chunk"));
    if (!data) return fail(std::string("no data chunk"));

    std::uint16_t tag = u16_at(*fmt, 0);
    const std::uint16_t channels = u16_at(*fmt, 2);
    const std::uint32_t rate = u32_at(*fmt, 4);
    const std::uint16_t bits = u16_at(*fmt, 14);
    if (tag == FORMAT_EXTENSIBLE) {
        if (fmt->size() < 26) return fail(std::string("truncated extensible format chunk"));
        // In the extensible layout the real encoding tag is the first two bytes of the subformat
        // at offset 24, hence the 26-byte minimum.
        tag = u16_at(*fmt, 24);
    }
    const bool is_float = tag == FORMAT_FLOAT;
    if (tag != FORMAT_PCM && !is_float) return fail("unsupported WAV encoding " + std::to_string(tag));
    const bool bits_ok = is_float ? (bits == 32 || bits == 64) : (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    if (!bits_ok) return fail("unsupported sample size of " + std::to_string(bits) + " bits");
    if (channels == 0 || rate == 0) return fail(std::string("no channels or no sample rate"));

    PcmAudio pcm;
    pcm.sample_rate = rate;
    pcm.channels = channels;
    const std::size_t width = bits / 8u;
    // A trailing partial frame is dropped. For 16-bit stereo, a frame is 4 bytes, so 10 bytes give
    // 2 frames, or 4 interleaved samples.
    const std::size_t frames = data->size() / (width * channels);
    pcm.samples.reserve(frames * channels);
    for (std::size_t i = 0; i < frames * channels; ++i) pcm.samples.push_back(decode(data->data() + i * width, bits, is_float));
    return pcm;
}

}  // namespace vk::platform::sim
