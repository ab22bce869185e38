/*
 * Drives the simulated serial ports end to end against a pseudo-terminal. The fixture writes world
 * files and socket requests through the control table, and PtyMaster plays the device on the far
 * side. The tests cover listing, attach and detach errors, exclusive opens, bytes, speed and input
 * flush, fault rules, and switching to the real back ends with their libraries hidden. Each test
 * gets a fresh World rooted in its own temporary directory, plus a fresh pty.
 */
#include "platform/serial_backends.hpp"

#include "base/dynlib/test_support.hpp"
#include "platform/hidapi/hidapi_library.hpp"
#include "platform/portaudio/portaudio_library.hpp"
#include "platform/serial/serialport_library.hpp"
#include "platform/sim/controls.hpp"
#include "platform/sim/test_support.hpp"
#include "platform/sim/world.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>

namespace vk::platform::sim {
namespace {

using namespace std::chrono_literals;

// The far side of a pseudo-terminal: what a device on the port sees.
class PtyMaster {
public:
    // The master is non-blocking, and its slave path becomes the ports' device field. Raw mode
    // lets bytes such as 0x00 and 0xC0 pass unchanged. Setup failures are only EXPECTs, so a test
    // carries on with whatever was opened.
    PtyMaster() {
        m_fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(m_fd, 0);
        EXPECT_EQ(::grantpt(m_fd), 0);
        EXPECT_EQ(::unlockpt(m_fd), 0);
        char name[128] = {};
        EXPECT_EQ(::ptsname_r(m_fd, name, sizeof name), 0);
        m_slave = name;
        termios tio{};
        ::tcgetattr(m_fd, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(m_fd, TCSANOW, &tio);
    }
    ~PtyMaster() { ::close(m_fd); }
    [[nodiscard]] const std::string& slave() const { return m_slave; }
    // Reads the speed on the master side; the tests expect a speed set on the port through the
    // slave to show up here.
    [[nodiscard]] speed_t speed() const {
        termios tio{};
        ::tcgetattr(m_fd, &tio);
        return ::cfgetispeed(&tio);
    }
    void send(std::string_view bytes) const { ASSERT_EQ(::write(m_fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    // What arrived within 10 s, at least `n` bytes.
    [[nodiscard]] std::string receive(std::size_t n) const {
        // Polls in 50 ms slices until at least n bytes arrive or 10 s pass. A whole read is
        // appended at once, so the result can exceed n, and on timeout it falls short, which the
        // caller's comparison then shows.
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buffer[256];
            const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
            if (got > 0) out.append(buffer, static_cast<std::size_t>(got));
        }
        return out;
    }

private:
    int m_fd = -1;
    std::string m_slave;
};

class SerialSimTest : public ::testing::Test {
protected:
    // Every call overwrites the same world.json and applies it to the existing world, so settings
    // from earlier calls in a test stay in force.
    Result<void, std::string> apply(const std::string& text) {
        testing::write_file(dir / "world.json", text);
        return apply_world_file(world, control_table(), dir / "world.json");
    }
    std::string ask(const std::string& line) { return answer_request(world, control_table(), line); }

    testing::TempDir dir;
    World world{World::Options{.home = dir.path()}};
    PtyMaster device;
};

TEST_F(SerialSimTest, WorldFileAndControlOpsListThePorts) {
    // 12346 is 0x303A, the vendor id the expected list compares against; the second port has a
    // null usb_vid and so no vendor id.
    auto applied = apply(R"({"serial_ports": [
        {"name": "/dev/cu.usbmodem1101", "usb_vid": 12346, "device": ")" + device.slave() + R"("},
        {"name": "/dev/ttyS0", "usb_vid": null, "device": "/dev/null"}]})");
    ASSERT_TRUE(applied) << applied.error();
    auto ports = world.serial().list_ports();
    ASSERT_TRUE(ports);
    // The list comes back in attach order.
    EXPECT_EQ(*ports, (std::vector<SerialPortInfo>{{"/dev/cu.usbmodem1101", 0x303A}, {"/dev/ttyS0", std::nullopt}}));

    // A second name on the same slave is accepted, since only names must be unique.
    EXPECT_EQ(ask(R"({"op":"serial_attach","port":{"name":"/dev/tty.usbmodem1101","usb_vid":12346,"device":")" +
                  device.slave() + R"("}})"),
              R"({"ok":true})");
    EXPECT_EQ(ask(R"({"op":"serial_attach","port":{"name":"/dev/ttyS0","usb_vid":null,"device":"/dev/null"}})"),
              R"({"ok":false,"error":"serial port already attached: /dev/ttyS0"})");
    EXPECT_EQ(ask(R"({"op":"serial_detach","name":"/dev/ttyS0"})"), R"({"ok":true})");
    EXPECT_EQ(ask(R"({"op":"serial_detach","name":"/dev/ttyS0"})"),
              R"({"ok":false,"error":"unknown serial port: /dev/ttyS0"})");
    // After attaching tty.usbmodem1101 and detaching ttyS0, two ports are left: the cu and tty
    // names of the one device.
    EXPECT_EQ(world.serial().list_ports()->size(), 2u);

    struct Bad {
        std::string file;
        std::string reason;
    };
    for (const Bad& bad : std::vector<Bad>{
             {R"({"serial_ports": {}})", "serial_ports: expected a list"},
             {R"({"serial_ports": [{"name": "a", "device": "/dev/null"}]})",
              "serial_ports[0].usb_vid: expected a number from 0 to 65535 or null"},
             {R"({"serial_ports": [{"name": "a", "usb_vid": 70000, "device": "/dev/null"}]})",
              "serial_ports[0].usb_vid: expected a number from 0 to 65535 or null"},
             {R"({"serial_ports": [{"name": "a", "usb_vid": 1, "device": "/dev/null", "pid": 2}]})",
              "serial_ports[0]: unknown key: pid"},
             {R"({"serial_backend": "usb"})", R"(serial_backend: expected "libserialport" or "sim")"},
         }) {
        auto refused = apply(bad.file);
        ASSERT_FALSE(refused) << bad.file;
        // Only the end of the message is compared, so whatever the world-file loader puts in front
        // of it does not matter.
        EXPECT_TRUE(refused.error().ends_with(bad.reason)) << refused.error();
    }
}

TEST_F(SerialSimTest, AnOpenPortIsExclusiveUntilItsHandleGoes) {
    // Two names lead to one slave, like a call-out and dial-in pair.
    ASSERT_TRUE(world.serial_sim().attach({"/dev/cu.kb", 0x303A, device.slave()}));
    ASSERT_TRUE(world.serial_sim().attach({"/dev/tty.kb", 0x303A, device.slave()}));
    auto port = world.serial().open_exclusive("/dev/cu.kb", 115200);
    ASSERT_TRUE(port) << port.error().text;
    // The other name of the same device, and this name again, are both refused.
    EXPECT_FALSE(world.serial().open_exclusive("/dev/tty.kb", 115200));
    EXPECT_FALSE(world.serial().open_exclusive("/dev/cu.kb", 115200));
    // Dropping the handle closes the terminal, and only then can the other name open it.
    port->reset();
    auto again = world.serial().open_exclusive("/dev/tty.kb", 115200);
    EXPECT_TRUE(again) << again.error().text;
    // An unknown name fails at the lookup, before any device is touched.
    EXPECT_FALSE(world.serial().open_exclusive("/dev/cu.missing", 115200));
}

TEST_F(SerialSimTest, BytesSpeedAndInputFlushReachTheDevice) {
    ASSERT_TRUE(world.serial_sim().attach({"/dev/cu.kb", 0x303A, device.slave()}));
    auto opened = world.serial().open_exclusive("/dev/cu.kb", 115200);
    ASSERT_TRUE(opened);
    SerialPort& port = **opened;
    EXPECT_EQ(device.speed(), B115200);

    const std::array<std::uint8_t, 4> out{0xC0, 0x00, 0xDB, 0xC0};
    ASSERT_TRUE(port.write(out));
    EXPECT_EQ(device.receive(4), std::string("\xC0\x00\xDB\xC0", 4));

    std::array<std::uint8_t, 16> buffer{};
    // With nothing waiting, the read returns 0 after its 10 ms wait rather than failing.
    auto nothing = port.read(buffer, 10ms);
    ASSERT_TRUE(nothing);
    EXPECT_EQ(*nothing, 0u) << "a read with nothing there ends after its wait";

    device.send("stale");
    // Once the bytes are there, the flush drops them.
    auto seen = port.read(std::span(buffer).first(1), 10s);
    ASSERT_TRUE(seen);
    ASSERT_EQ(*seen, 1u);
    ASSERT_TRUE(port.discard_input());
    device.send("ok");
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Short reads gather bytes until two arrive or 10 s pass; any leftover of "stale" would show
    // up in got.
    while (got.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        auto n = port.read(buffer, 10ms);
        ASSERT_TRUE(n);
        got.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    EXPECT_EQ(got, "ok");

    ASSERT_TRUE(port.set_baud(460800));
    EXPECT_EQ(device.speed(), B460800);
    // The test expects a non-standard rate such as 12345 to be refused.
    EXPECT_FALSE(port.set_baud(12345));
}

TEST_F(SerialSimTest, FaultRulesAndTheRealBackEnd) {
    ASSERT_TRUE(world.serial_sim().attach({"/dev/cu.kb", 0x303A, device.slave()}));
    // With the trailing 1, each rule fails a single time: the second open below succeeds.
    world.faults().fail("serial.list", "", "enumeration failed", 1);
    auto listed = world.serial().list_ports();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text, "enumeration failed");
    world.faults().fail("serial.open", "/dev/cu.kb", "busy", 1);
    EXPECT_FALSE(world.serial().open_exclusive("/dev/cu.kb", 115200));
    EXPECT_TRUE(world.serial().open_exclusive("/dev/cu.kb", 115200));

    ASSERT_TRUE(apply(R"({"serial_backend": "libserialport"})"));
    EXPECT_EQ(&world.serial(), &libserialport_serial());
    // This machine's ports: none of the simulated ones.
    if (auto real = world.serial().list_ports()) {
        for (const auto& p : *real) EXPECT_NE(p.name, "/dev/cu.kb");
    }
    ASSERT_TRUE(apply(R"({"serial_backend": "sim"})"));
    // Back on the simulated back end, the port attached earlier is still listed.
    EXPECT_EQ(world.serial().list_ports()->size(), 1u);
}

// The real device back ends a world file chooses, each with its library not
// installed: the library's error, and the simulated devices stay in use.
TEST_F(SerialSimTest, TheRealBackEndsWithoutTheirLibrariesSayWhichIsMissing) {
    ASSERT_TRUE(world.serial_sim().attach({"/dev/cu.kb", 0x303A, device.slave()}));
    AudioDevices& simulated_audio = world.audio_devices();
    struct Case {
        const char* soname;
        std::string choice;
        std::function<std::string()> use;  // what the first use says
        std::string said;
    };
    // For PortAudio the choice itself is expected to fail, so its use is never called. For hidapi
    // and libserialport the choice succeeds and the error comes on first use.
    const std::vector<Case> cases = {
        {portaudio::PORTAUDIO_SONAME, R"({"input_devices": "portaudio"})", [] { return std::string(); },
         "input_devices: PortAudio: libvk-absent-libportaudio.so.2: cannot open shared object file"},
        {hidapi::HIDAPI_SONAME, R"({"hid_backend": "hidapi"})",
         [&] {
             auto context = world.hid().create_context();
             return context ? std::string("opened") : context.error().text;
         },
         "libvk-absent-libhidapi-hidraw.so.0: cannot open shared object file"},
        {SERIALPORT_SONAME, R"({"serial_backend": "libserialport"})",
         [&] {
             auto listed = world.serial().list_ports();
             return listed ? std::string("listed") : listed.error().text;
         },
         "list ports: libvk-absent-libserialport.so.0: cannot open shared object file"},
    };
    for (const Case& c : cases) {
        dynlib::testing::HiddenLibrary hide(c.soname);
        auto applied = apply(c.choice);
        const std::string said = applied ? c.use() : applied.error();
        EXPECT_NE(said.find(c.said), std::string::npos) << c.soname << ": " << said;
        // Each case resets hid and serial to the simulation so the next case starts from simulated
        // devices; audio is not reset here, since its failed choice is expected to leave it
        // simulated.
        ASSERT_TRUE(apply(R"({"hid_backend": "sim", "serial_backend": "sim"})"));
    }
    EXPECT_EQ(&world.audio_devices(), &simulated_audio);
    EXPECT_EQ(world.serial().list_ports()->size(), 1u);
    // The failures mark the library as missing, for the recovery and the keyboard pages to tell.
    ASSERT_TRUE(apply(R"({"hid_backend": "hidapi"})"));
    {
        dynlib::testing::HiddenLibrary hide(hidapi::HIDAPI_SONAME);
        auto context = world.hid().create_context();
        ASSERT_FALSE(context);
        EXPECT_TRUE(context.error().library_missing);
    }
    ASSERT_TRUE(apply(R"({"hid_backend": "sim"})"));
    ASSERT_TRUE(apply(R"({"serial_backend": "libserialport"})"));
    {
        dynlib::testing::HiddenLibrary hide(SERIALPORT_SONAME);
        auto listed = world.serial().list_ports();
        ASSERT_FALSE(listed);
        EXPECT_TRUE(listed.error().library_missing);
        // While the library is hidden, opening fails the same way listing does, even for a name
        // the simulation knows.
        auto opened = world.serial().open_exclusive("/dev/cu.kb", 115200);
        ASSERT_FALSE(opened);
        EXPECT_TRUE(opened.error().library_missing);
    }
    ASSERT_TRUE(apply(R"({"serial_backend": "sim"})"));
}

}  // namespace
}  // namespace vk::platform::sim
