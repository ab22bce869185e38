#pragma once
// Helpers of the platform layer's tests.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vk::platform::sim::testing {

// A fresh folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vk-platform-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A 16-bit PCM WAV file.
inline std::string wav_bytes(std::uint32_t rate, std::uint16_t channels, const std::vector<std::int16_t>& samples) {
    auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);
    std::string out = "RIFF" + u32(36 + data_size) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(channels) + u32(rate) +
                      u32(rate * channels * 2) + u16(static_cast<std::uint16_t>(channels * 2)) + u16(16) + "data" +
                      u32(data_size);
    for (std::int16_t s : samples) out += u16(static_cast<std::uint16_t>(s));
    return out;
}

}  // namespace vk::platform::sim::testing
