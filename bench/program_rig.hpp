#pragma once
// What the benches that run the built program share: a private folder with a
// home and stand-in tools, the simulated world with or without the USB
// keyboard, the program's environment, and the real-time waits around it.

#include "base/process/process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace vk::bench {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls `check` on the real clock (the program runs apart) until it holds or
// `limit` passes.
template <class Check>
bool eventually(Check check, std::chrono::seconds limit = std::chrono::seconds(20),
                std::chrono::microseconds poll = std::chrono::microseconds(100)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(poll);
    }
    return true;
}

// A loopback UDP port nobody holds at the moment of asking.
inline std::uint16_t free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    std::uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    if (fd >= 0) ::close(fd);
    return port;
}

// A fresh folder under the system's temporary one, with a home in it; removed
// with the rig.
class ProgramRig {
public:
    static std::optional<ProgramRig> make(std::string_view name) {
        std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
        ProgramRig rig(pattern);
        fs::create_directories(rig.home());
        return rig;
    }
    ProgramRig(ProgramRig&& other) noexcept : m_root(std::exchange(other.m_root, {})) {}
    ProgramRig& operator=(ProgramRig&&) = delete;
    ~ProgramRig() {
        std::error_code ignored;
        if (!m_root.empty()) fs::remove_all(m_root, ignored);
    }

    [[nodiscard]] const fs::path& root() const { return m_root; }
    [[nodiscard]] fs::path home() const { return m_root / "home"; }
    [[nodiscard]] fs::path control_socket() const { return m_root / "control.sock"; }
    [[nodiscard]] fs::path app_log() const { return home() / "Library/Application Support/Vellumkey/logs/app.log"; }

    // An executable shell script `name` in the folder.
    void tool(const std::string& name, const std::string& body) const {
        std::ofstream(m_root / name) << "#!/bin/sh\n" << body << "\n";
        ::chmod((m_root / name).c_str(), 0755);
    }

    // The world file, with the keyboard on USB (its vendor collection, and
    // hidutil listing it) or without any; system_profiler always fails.
    void write_world(bool usb_keyboard) const {
        tool("hidutil", usb_keyboard ? R"(echo '{"type":"device","VendorID":12346,"ProductID":4102,"Transport":"USB",)"
                                       R"("Product":"Vellumkey AI","IORegistryEntryID":42}')"
                                     : "exit 0");
        tool("system_profiler", "exit 1");
        const std::string devices =
            usb_keyboard ? R"({"path": "sim:keyboard-usb", "bus": "usb", "vendor_id": 12346, "product_id": 4102,)"
                           R"( "usage_page": 65280, "usage": 2, "product": "Vellumkey AI", "manufacturer": "Marrowfen"})"
                         : "";
        std::ofstream(m_root / "world.json") << R"({"hid_devices": [)" << devices << R"(], "tools": {"hidutil": ")"
                                             << (m_root / "hidutil").string() << R"(", "system_profiler": ")"
                                             << (m_root / "system_profiler").string() << R"("}})";
    }

    // The program with this home, world and control socket, the agent port
    // given, no display and its output dropped.
    [[nodiscard]] process::Command program(std::string executable, const std::string& agent_port) const {
        process::Command app;
        app.program = std::move(executable);
        app.env = {{"HOME", home().string()},
                   {"VELLUMKEY_AGENT_PORT", agent_port},
                   {"VELLUMKEY_SIM_WORLD", (m_root / "world.json").string()},
                   {"VELLUMKEY_SIM_CONTROL", control_socket().string()},
                   {"DISPLAY", std::nullopt},
                   {"WAYLAND_DISPLAY", std::nullopt},
                   {"SPDLOG_LEVEL", std::nullopt}};
        app.stdout_to = process::OutputTo::null();
        app.stderr_to = process::OutputTo::null();
        return app;
    }

    // Until the program's log holds `line`.
    [[nodiscard]] bool logged(std::string_view line, std::chrono::seconds limit = std::chrono::seconds(30)) const {
        return eventually([&] { return read_text(app_log()).find(line) != std::string::npos; }, limit,
                          std::chrono::milliseconds(20));
    }

private:
    explicit ProgramRig(fs::path root) : m_root(std::move(root)) {}
    fs::path m_root;
};

}  // namespace vk::bench
