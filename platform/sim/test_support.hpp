#pragma once
// Helpers of the platform layer's tests.

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/platform.hpp"
#include "platform/sim/world.hpp"

#include <cstdint>
#include <cstring>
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

// A simulated world over a fresh home folder (the configuration and every
// per-user folder lie there), installed as the platform while it lives.
class InstalledWorld {
public:
    explicit InstalledWorld(time::Clock* clock = nullptr)
        : m_world({.home = m_home.path(), .clock = clock}), m_install(m_world) {}
    InstalledWorld(const InstalledWorld&) = delete;
    InstalledWorld& operator=(const InstalledWorld&) = delete;

    [[nodiscard]] World& world() { return m_world; }
    [[nodiscard]] const std::filesystem::path& home() const { return m_home.path(); }

private:
    TempDir m_home;
    World m_world;
    ScopedInstall m_install;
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

// A connection to the control socket at `path`, or -1.
inline int connect_to(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// One line, or what came before the peer closed (empty at once when closed).
inline std::string read_line(int fd) {
    std::string out;
    char c;
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) return out + "<timeout>";
        if (::recv(fd, &c, 1, 0) != 1 || c == '\n') return out;
        out.push_back(c);
    }
}

}  // namespace vk::platform::sim::testing
