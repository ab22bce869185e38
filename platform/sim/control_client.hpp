#pragma once
// A client of a running program's control socket (VELLUMKEY_SIM_CONTROL), for
// tests and benchmarks that drive the built program: one JSON line out, one
// JSON line back.

#include "base/json/parse.hpp"
#include "base/json/value.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace vk::platform::sim::testing {

class ControlClient {
public:
    explicit ControlClient(const std::filesystem::path& path) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~ControlClient() {
        if (m_fd >= 0) ::close(m_fd);
    }
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    [[nodiscard]] bool connected() const { return m_fd >= 0; }

    // The answer; null when the socket failed or the line was not JSON.
    json::Value ask(const std::string& request) {
        const std::string line = request + "\n";
        if (m_fd < 0 || ::send(m_fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
            return {};
        }
        std::size_t at;
        while ((at = m_buffer.find('\n')) == std::string::npos) {
            char chunk[4096];
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0) return {};
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
        auto answer = json::parse(std::string_view(m_buffer).substr(0, at));
        m_buffer.erase(0, at + 1);
        return answer ? std::move(*answer) : json::Value{};
    }

private:
    int m_fd = -1;
    std::string m_buffer;
};

}  // namespace vk::platform::sim::testing
