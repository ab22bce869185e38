// A terminal device opened by path: raw 8N1 through termios, exclusive through
// TIOCEXCL and flock, reads that wait with poll.
#include "platform/serial_backends.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vk::platform {

namespace {

std::string errno_text(std::string_view what, int error) { return std::string(what) + ": " + std::strerror(error); }

// errno is read when the call is made, so this must be called before anything else can change
// errno.
std::unexpected<SerialError> failed(std::string_view what, int error = errno) {
    return std::unexpected(SerialError{errno_text(what, error)});
}

// Only these ten rates map to termios constants. Any other rate, such as 14400, gives nullopt, and
// configure refuses it before touching the device.
std::optional<speed_t> speed_of(std::uint32_t baud) {
    switch (baud) {
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        case 460800: return B460800;
        case 921600: return B921600;
        case 1500000: return B1500000;
        case 2000000: return B2000000;
        default: return std::nullopt;
    }
}

// Starts from the device's current attributes and makes them raw. Then it sets 8 data bits, 1 stop
// bit and no parity, turns off RTS/CTS and software flow control, enables the receiver, and
// ignores the modem lines.
SerialResult<void> configure(int fd, std::uint32_t baud) {
    const auto speed = speed_of(baud);
    if (!speed) return std::unexpected(SerialError{"unsupported baud rate " + std::to_string(baud)});
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return failed("tcgetattr");
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | CSIZE);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // A read returns at once with whatever is queued; waiting is done by poll in read().
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, *speed) != 0 || ::cfsetospeed(&tio, *speed) != 0) return failed("cfsetspeed");
    // TCSANOW applies the settings at once, without waiting for queued output.
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return failed("tcsetattr");
    return {};
}

class TerminalPort final : public SerialPort {
public:
    // Takes ownership of the descriptor; the destructor closes it.
    explicit TerminalPort(int fd) : m_fd(fd) {}
    ~TerminalPort() override {
        ::ioctl(m_fd, TIOCNXCL);
        ::close(m_fd);  // the flock goes with the descriptor
    }
    TerminalPort(const TerminalPort&) = delete;
    TerminalPort& operator=(const TerminalPort&) = delete;

    // Partial writes advance through the buffer. EINTR retries. Because the descriptor is
    // non-blocking, a full queue returns EAGAIN and the loop waits up to one second for room each
    // time, with no limit on how many times.
    SerialResult<void> write(std::span<const std::uint8_t> bytes) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{m_fd, POLLOUT, 0};
                // A full output queue drains as the far side reads; a far side
                // that never reads shows up as the caller's missing reply.
                if (::poll(&p, 1, 1000) < 0 && errno != EINTR) return failed("poll");
                // An error, hang-up or invalid descriptor on the port ends the write instead of
                // retrying forever.
                if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
                    return std::unexpected(SerialError{"serial port closed"});
                continue;
            }
            return failed("write");
        }
        return {};
    }

    SerialResult<std::size_t> read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) override {
        if (buffer.empty()) return std::size_t{0};
        pollfd p{m_fd, POLLIN, 0};
        // A negative wait would make poll wait forever, so it is clamped to 0, which only checks.
        // A timeout or an interrupted poll both report 0 bytes, meaning nothing yet.
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, wait.count())));
        if (ready < 0) return errno == EINTR ? SerialResult<std::size_t>(std::size_t{0}) : failed("poll");
        if (ready == 0) return std::size_t{0};
        // One read of whatever is queued, up to the buffer's size.
        const ssize_t n = ::read(m_fd, buffer.data(), buffer.size());
        if (n > 0) return static_cast<std::size_t>(n);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return std::size_t{0};
        // A pseudo-terminal whose far side closed reads EIO; a device that went away reads 0.
        if (n == 0 || errno == EIO) return std::unexpected(SerialError{"serial port closed"});
        return failed("read");
    }

    SerialResult<void> set_baud(std::uint32_t baud) override {
        // Bytes still queued go out at the old speed first.
        ::tcdrain(m_fd);
        // Runs the whole configure, so every raw setting is applied again. If the rate is not
        // supported, it fails after the drain and the old speed stays.
        return configure(m_fd, baud);
    }

    SerialResult<void> discard_input() override {
        // Drops bytes received but not yet read; queued output is left alone.
        if (::tcflush(m_fd, TCIFLUSH) != 0) return failed("tcflush");
        return {};
    }

private:
    int m_fd;
};

}  // namespace

SerialResult<std::unique_ptr<SerialPort>> open_terminal_exclusive(const std::filesystem::path& path,
                                                                  std::uint32_t baud) {
    // O_NOCTTY keeps the device from becoming the controlling terminal. O_NONBLOCK stops open from
    // waiting on modem lines and lets write and poll do the waiting. O_CLOEXEC keeps the
    // descriptor out of child processes.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return failed("open " + path.string());
    // Until TerminalPort owns the descriptor, each failure path closes it through this.
    auto close_on_error = [fd](std::unexpected<SerialError> error) {
        ::close(fd);
        return SerialResult<std::unique_ptr<SerialPort>>(std::move(error));
    };
    // EWOULDBLOCK means another descriptor already holds the lock; any other errno is reported as
    // a flock failure.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return close_on_error(failed(errno == EWOULDBLOCK ? std::string_view("port is in use")
                                                          : std::string_view("flock")));
    if (::ioctl(fd, TIOCEXCL) != 0) return close_on_error(failed("TIOCEXCL"));
    // A failed configure also clears the exclusive flag set just before it.
    if (auto configured = configure(fd, baud); !configured) {
        ::ioctl(fd, TIOCNXCL);
        return close_on_error(std::unexpected(configured.error()));
    }
    ::tcflush(fd, TCIFLUSH);
    // The descriptor, its flock and its exclusive flag now belong to TerminalPort.
    return std::unique_ptr<SerialPort>(std::make_unique<TerminalPort>(fd));
}

}  // namespace vk::platform
