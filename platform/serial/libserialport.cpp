// libserialport behind the serial capability: the machine's ports and their
// USB vendor ids; a port opened through it is made exclusive on its
// descriptor as the terminal back end does.
#include "platform/serial_backends.hpp"

#include "platform/serial/serialport_library.hpp"

#include <sys/file.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace vk::platform {

namespace {

// The loaded library; only called once `open_serialport` succeeded (a port
// that exists was found through it).
const Serialport& sp() { return **open_serialport(); }

// Builds "what: reason". Only SP_ERR_FAIL carries a message from the library, which is fetched and
// then handed back to the library to free. ARG and MEM map to fixed words, and every other code
// reads "not supported". For example, sp_set_bits returning SP_ERR_ARG inside configure gives "set
// data bits: invalid argument".
std::string last_error_text(std::string_view what, sp_return code) {
    std::string text(what);
    text += ": ";
    if (code == SP_ERR_FAIL) {
        char* message = sp().sp_last_error_message();
        text += message != nullptr ? message : "failed";
        sp().sp_free_error_message(message);
    } else if (code == SP_ERR_ARG) {
        text += "invalid argument";
    } else if (code == SP_ERR_MEM) {
        text += "out of memory";
    } else {
        text += "not supported";
    }
    return text;
}

// Port errors carry only the text. The load failures in list_ports and open_exclusive build their
// SerialError by hand and also pass true.
std::unexpected<SerialError> failed(std::string_view what, sp_return code) {
    return std::unexpected(SerialError{last_error_text(what, code)});
}

// Only frees the library's port struct; it does not close the port, so the port's owner closes it
// first.
struct PortDeleter {
    void operator()(sp_port* port) const { sp().sp_free_port(port); }
};
using PortHandle = std::unique_ptr<sp_port, PortDeleter>;

// The same 8N1 line with no flow control that the terminal back end sets. It stops at the first
// setting the library refuses, so the settings before it stay applied.
SerialResult<void> configure(sp_port* port, std::uint32_t baud) {
    if (auto r = sp().sp_set_baudrate(port, static_cast<int>(baud)); r != SP_OK) return failed("set baud rate", r);
    if (auto r = sp().sp_set_bits(port, 8); r != SP_OK) return failed("set data bits", r);
    if (auto r = sp().sp_set_parity(port, SP_PARITY_NONE); r != SP_OK) return failed("set parity", r);
    if (auto r = sp().sp_set_stopbits(port, 1); r != SP_OK) return failed("set stop bits", r);
    if (auto r = sp().sp_set_flowcontrol(port, SP_FLOWCONTROL_NONE); r != SP_OK) return failed("set flow control", r);
    return {};
}

class LibserialportPort final : public SerialPort {
public:
    explicit LibserialportPort(PortHandle port) : m_port(std::move(port)) {}
    // Clears TIOCEXCL while the library still reports a descriptor, then closes. m_port is
    // destroyed after this body, so the struct is freed only after sp_close, and the flock goes
    // with the closed descriptor.
    ~LibserialportPort() override {
        int fd = -1;
        if (sp().sp_get_port_handle(m_port.get(), &fd) == SP_OK && fd >= 0) ::ioctl(fd, TIOCNXCL);
        sp().sp_close(m_port.get());
    }
    LibserialportPort(const LibserialportPort&) = delete;
    LibserialportPort& operator=(const LibserialportPort&) = delete;

    // Each call may send part of the buffer and waits at most 1000 ms. A negative sp_return is an
    // error code. A call that moves no bytes in that second ends the write as a timeout, so a
    // stalled port never blocks for longer than one second per call.
    SerialResult<void> write(std::span<const std::uint8_t> bytes) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const sp_return n = sp().sp_blocking_write(m_port.get(), bytes.data() + done, bytes.size() - done, 1000);
            if (n < 0) return failed("write", n);
            if (n == 0) return std::unexpected(SerialError{"write: timed out"});
            done += static_cast<std::size_t>(n);
        }
        return {};
    }

    SerialResult<std::size_t> read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) override {
        if (buffer.empty()) return std::size_t{0};
        // libserialport treats a zero timeout as waiting forever, so a zero or negative wait is
        // raised to 1 ms. For example, a wait of 0 ms polls for one millisecond instead of
        // hanging.
        const auto ms = static_cast<unsigned>(std::max<std::int64_t>(1, wait.count()));
        // The first byte within the wait, then whatever else is there already.
        const sp_return n = sp().sp_blocking_read_next(m_port.get(), buffer.data(), buffer.size(), ms);
        if (n < 0) return failed("read", n);
        return static_cast<std::size_t>(n);
    }

    // The drain lets bytes already queued leave at the old speed. Only the rate changes; data
    // bits, parity and flow control stay as configure set them.
    SerialResult<void> set_baud(std::uint32_t baud) override {
        if (auto r = sp().sp_drain(m_port.get()); r != SP_OK) return failed("drain", r);
        if (auto r = sp().sp_set_baudrate(m_port.get(), static_cast<int>(baud)); r != SP_OK) return failed("set baud rate", r);
        return {};
    }

    SerialResult<void> discard_input() override {
        if (auto r = sp().sp_flush(m_port.get(), SP_BUF_INPUT); r != SP_OK) return failed("flush", r);
        return {};
    }

private:
    PortHandle m_port;
};

class LibserialportSerial final : public Serial {
public:
    SerialResult<std::vector<SerialPortInfo>> list_ports() override {
        // The library is loaded here, on the first request for ports; a missing library is marked
        // with true, unlike the port errors from failed.
        if (auto opened = open_serialport(); !opened) {
            return std::unexpected(SerialError{"list ports: " + opened.error(), true});
        }
        sp_port** list = nullptr;
        if (auto r = sp().sp_list_ports(&list); r != SP_OK) return failed("list ports", r);
        std::vector<SerialPortInfo> out;
        // The list is a null-terminated array of port pointers; a null list yields no entries.
        for (sp_port** p = list; p != nullptr && *p != nullptr; ++p) {
            const char* name = sp().sp_get_port_name(*p);
            // A port the library gives no name for is left out.
            if (name == nullptr) continue;
            SerialPortInfo info{name, std::nullopt};
            // The vendor id is filled only for USB ports, and only when it fits 16 bits; otherwise
            // it stays empty.
            if (sp().sp_get_port_transport(*p) == SP_TRANSPORT_USB) {
                int vid = -1;
                int pid = -1;
                if (sp().sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK && vid >= 0 && vid <= 0xFFFF)
                    info.usb_vendor_id = static_cast<std::uint16_t>(vid);
            }
            out.push_back(std::move(info));
        }
        // The list is freed only after the loop, once every entry has been read.
        sp().sp_free_port_list(list);
        return out;
    }

    // Steps run in this order: find the port, open it, get its descriptor, take the flock, set
    // TIOCEXCL, configure, flush input. Every failure after sp_open closes the port, and the
    // PortHandle frees the struct on every return.
    SerialResult<std::unique_ptr<SerialPort>> open_exclusive(std::string_view name, std::uint32_t baud) override {
        const std::string text(name);
        if (auto opened = open_serialport(); !opened) {
            return std::unexpected(SerialError{"open " + text + ": " + opened.error(), true});
        }
        sp_port* raw = nullptr;
        if (auto r = sp().sp_get_port_by_name(text.c_str(), &raw); r != SP_OK) return failed("find port " + text, r);
        // Owned from here, so each early return below frees the struct.
        PortHandle port(raw);
        if (auto r = sp().sp_open(port.get(), SP_MODE_READ_WRITE); r != SP_OK) return failed("open " + text, r);
        int fd = -1;
        if (sp().sp_get_port_handle(port.get(), &fd) != SP_OK || fd < 0) {
            sp().sp_close(port.get());
            return std::unexpected(SerialError{"open " + text + ": no descriptor"});
        }
        // Non-blocking, so a port already locked by another open fails at once with its errno text
        // instead of waiting.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            sp().sp_close(port.get());
            return std::unexpected(SerialError{"open " + text + ": port is in use: " + std::strerror(error)});
        }
        if (::ioctl(fd, TIOCEXCL) != 0) {
            const int error = errno;
            sp().sp_close(port.get());
            return std::unexpected(SerialError{"open " + text + ": TIOCEXCL: " + std::strerror(error)});
        }
        // A failed configure also clears the exclusive flag before the close, undoing what the
        // step before it set.
        if (auto configured = configure(port.get(), baud); !configured) {
            ::ioctl(fd, TIOCNXCL);
            sp().sp_close(port.get());
            return std::unexpected(configured.error());
        }
        // Bytes that arrived before this open are dropped so the first read sees only replies.
        sp().sp_flush(port.get(), SP_BUF_INPUT);
        return std::unique_ptr<SerialPort>(std::make_unique<LibserialportPort>(std::move(port)));
    }
};

}  // namespace

// One instance shared by every caller; it does not load the library itself, which list_ports or
// open_exclusive do on first use.
Serial& libserialport_serial() {
    static LibserialportSerial serial;
    return serial;
}

}  // namespace vk::platform
