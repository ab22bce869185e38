// A simulated HID device whose far side lives in another process: the
// device connects to a Unix socket and speaks one JSON object a line, the
// feature reports the program sends out as {"feature":"<hex>"}, the input
// reports coming back as {"input":"<hex>"}. The socket closing unplugs the
// device.
#include "base/crypto/crypto.hpp"
#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "platform/sim/hid_sim.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace vk::platform::sim {

// Owns one connected socket and a reader thread. Feature reports the program sends to the device
// go out as lines, and input lines coming in are fed to the device.
class HidBridge {
public:
    // The callback and the thread both capture this, which is why copying is deleted. The callback
    // is set before the reader starts.
    HidBridge(int fd, SimHidDevice device, HidSim& sim) : m_fd(fd), m_device(std::move(device)), m_sim(sim) {
        m_device.on_feature_report([this](const HidBytes& report) { send_line("feature", report); });
        m_reader = std::thread([this] { read_loop(); });
    }
    // The callback is cleared first so no new send begins. shutdown makes the blocked recv return,
    // so read_loop ends and join returns. The descriptor is closed only after no thread uses it.
    ~HidBridge() {
        m_device.on_feature_report({});
        ::shutdown(m_fd, SHUT_RDWR);
        m_reader.join();
        ::close(m_fd);
    }
    HidBridge(const HidBridge&) = delete;
    HidBridge& operator=(const HidBridge&) = delete;

private:
    // The whole line is written under m_write so reports from different threads never interleave.
    // The loop handles partial sends, and MSG_NOSIGNAL turns a closed peer into an error instead
    // of SIGPIPE.
    void send_line(std::string_view key, const HidBytes& bytes) {
        const std::string line = "{\"" + std::string(key) + "\":\"" + crypto::hex_lower(bytes) + "\"}\n";
        std::lock_guard lock(m_write);
        std::size_t at = 0;
        while (at < line.size()) {
            const ssize_t n = ::send(m_fd, line.data() + at, line.size() - at, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // the far side is gone; its reader unplugs the device
            at += static_cast<std::size_t>(n);
        }
    }

    // Bytes collect in pending until a newline arrives. Each complete line is delivered, and the
    // tail waits for the next recv. For example, `{"input":"01"}\n{"in` delivers one line and
    // keeps `{"in`.
    void read_loop() {
        std::string pending;
        char buffer[4096];
        while (true) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(n));
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                deliver(line);
            }
        }
        // This is reached on end of stream, on an error, or after shutdown.
        m_sim.unplug(m_device.info().path);
    }

    // Lines that are not JSON objects are dropped without notice, as are lines lacking a string
    // "input", holding bad hex or decoding to no bytes. Hex of either case is accepted.
    void deliver(std::string_view line) {
        auto value = json::parse(line);
        if (!value) return;
        const json::Object* object = value->if_object();
        const json::Value* input = object != nullptr ? object->find("input") : nullptr;
        const std::string* hex = input != nullptr ? input->if_string() : nullptr;
        auto bytes = hex != nullptr ? crypto::hex_decode(*hex, crypto::HexCase::any) : std::nullopt;
        if (!bytes || bytes->empty()) return;
        m_device.send_input(HidBytes(bytes->begin(), bytes->end()));
    }

    int m_fd;
    SimHidDevice m_device;
    HidSim& m_sim;
    std::mutex m_write;
    std::thread m_reader;
};

void HidSim::BridgeDeleter::operator()(HidBridge* bridge) const { delete bridge; }

// The device is plugged only after connect succeeds, so a failure leaves no device behind. The
// bridge is owned by m_bridges.
Result<SimHidDevice, std::string> HidSim::plug_bridged(HidDeviceInfo info, const std::string& socket_path) {
    const auto unavailable = [&](std::string_view why) {
        return "hid bridge unavailable: " + socket_path + ": " + std::string(why);
    };
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.empty() || socket_path.front() != '/') return fail(unavailable("not an absolute path"));
    if (socket_path.size() >= sizeof address.sun_path) return fail(unavailable("path too long"));
    // The size + 1 copies the terminating NUL, which the length check above leaves room for.
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(unavailable(std::strerror(errno)));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved because close may overwrite it.
        const int error = errno;
        ::close(fd);
        return fail(unavailable(std::strerror(error)));
    }
    SimHidDevice device = plug(std::move(info));
    std::lock_guard lock(m_bridges_mutex);
    m_bridges.emplace_back(new HidBridge(fd, device, *this));
    return device;
}

}  // namespace vk::platform::sim
