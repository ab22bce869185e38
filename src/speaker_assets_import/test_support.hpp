#pragma once
// Fixtures of the boot-sound tests: a private folder, WAV files written here,
// other formats made from them by the system's ffmpeg program.

#include "base/process/process.hpp"
#include "base/time/clock.hpp"


#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vk::speaker_assets_import::testing {

inline const std::filesystem::path FFMPEG = "/usr/bin/ffmpeg";

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vk-boot-sound-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return m_path / name; }
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

enum class WavFormat { u8, s16, s24, f32 };

inline std::uint16_t bytes_per_sample(WavFormat format) {
    return format == WavFormat::u8 ? 1 : format == WavFormat::s16 ? 2 : format == WavFormat::s24 ? 3 : 4;
}

// The 44 bytes in front of `data_bytes` bytes of samples in a canonical
// RIFF/WAVE file.
inline std::string wav_header(std::uint32_t rate, std::uint16_t channels, WavFormat format, std::uint32_t data_bytes) {
    const std::uint16_t width = bytes_per_sample(format);
    std::string out;
    auto u32 = [&](std::uint32_t v) {
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
    };
    auto u16 = [&](std::uint16_t v) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
    };
    out += "RIFF";
    u32(36 + data_bytes);
    out += "WAVEfmt ";
    u32(16);
    u16(format == WavFormat::f32 ? 3 : 1);
    u16(channels);
    u32(rate);
    u32(rate * channels * width);
    u16(static_cast<std::uint16_t>(channels * width));
    u16(static_cast<std::uint16_t>(width * 8));
    out += "data";
    u32(data_bytes);
    return out;
}

// A canonical RIFF/WAVE file; `samples` are interleaved, in the format's own
// integer range (f32: the float values).
inline std::string wav_bytes(std::uint32_t rate, std::uint16_t channels, WavFormat format,
                             const std::vector<double>& samples) {
    const std::uint16_t width = bytes_per_sample(format);
    std::string data;
    data.reserve(samples.size() * width);
    for (double v : samples) {
        if (format == WavFormat::f32) {
            const float f = static_cast<float>(v);
            char b[4];
            std::memcpy(b, &f, 4);
            data.append(b, 4);
            continue;
        }
        const auto i = static_cast<std::int32_t>(v);
        for (std::uint16_t k = 0; k < width; ++k) data.push_back(static_cast<char>((i >> (8 * k)) & 0xFF));
    }
    return wav_header(rate, channels, format, static_cast<std::uint32_t>(data.size())) + data;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

// `frames` frames of a sine at `hz` (amplitude 0.5 of s16 full scale), the
// same in every channel.
inline std::vector<double> tone_s16(std::uint32_t rate, std::uint16_t channels, std::size_t frames, double hz) {
    std::vector<double> s;
    s.reserve(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const double v = std::round(16384.0 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate));
        for (std::uint16_t c = 0; c < channels; ++c) s.push_back(v);
    }
    return s;
}

// Runs the system's ffmpeg with `args` (quiet, overwriting); fails the test
// when it does not succeed within a minute.
inline void run_ffmpeg(std::vector<std::string> args) {
    std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    all.insert(all.end(), args.begin(), args.end());
    process::Command cmd;
    cmd.program = FFMPEG;
    cmd.args = std::move(all);
    auto& clock = time::system_clock();
    auto ran = process::run(cmd, clock, clock.now() + std::chrono::seconds(60));
    if (!ran) throw std::runtime_error("ffmpeg did not run: " + ran.error().text);
    if (!ran->status.success()) throw std::runtime_error("ffmpeg failed: " + ran->stderr_bytes);
}

// The frames the system's ffmpeg decodes from a file, and their rate.
struct DecodedLength {
    std::size_t frames = 0;
    std::uint32_t rate = 0;
};
inline DecodedLength decoded_length(const std::filesystem::path& file, std::uint32_t rate) {
    process::Command cmd;
    cmd.program = FFMPEG;
    cmd.args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", file.string(), "-ac", "1", "-f", "f32le", "-"};
    auto& clock = time::system_clock();
    auto ran = process::run(cmd, clock, clock.now() + std::chrono::seconds(60));
    if (!ran || !ran->status.success()) throw std::runtime_error("ffmpeg could not decode " + file.string());
    return {ran->stdout_bytes.size() / 4, rate};
}

// The frequency of a tone from its rising zero crossings, over the middle of the sound.
inline double tone_frequency(const std::vector<std::int16_t>& pcm, std::uint32_t rate) {
    const std::size_t from = pcm.size() / 5;
    const std::size_t to = pcm.size() - pcm.size() / 5;
    std::size_t first = 0;
    std::size_t last = 0;
    int crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i) {
        if (pcm[i - 1] < 0 && pcm[i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2) return 0.0;
    return static_cast<double>(crossings - 1) * rate / static_cast<double>(last - first);
}

}  // namespace vk::speaker_assets_import::testing
