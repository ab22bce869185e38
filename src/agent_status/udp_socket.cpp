/*
 * A move-only owner of one IPv4 UDP socket that only uses the loopback address. A descriptor of -1
 * marks an empty object, which the destructor and move assignment skip. Callers bind first; then
 * they may set a receive timeout, limit the peer with accept_only_from, send and receive. Each
 * failing system call returns a SocketError carrying errno and its text.
 */
#include "agent_status/udp_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace vk::agent_status {

namespace {

// Port and address are converted to network byte order, as sockaddr_in requires.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

}  // namespace

// The message is the strerror text followed by " (os error N)". The numeric code is kept for
// checks such as address_in_use.
SocketError SocketError::from_errno(int err) {
    return SocketError{err, std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"};
}

bool SocketError::address_in_use() const { return os_error == EADDRINUSE; }

// The socket object is made before bind, so its destructor closes the descriptor if bind fails.
// Port 0 asks the system for a free port, and getsockname then records the real one. If that
// lookup fails, the requested port stays.
SocketResult<UdpSocket> UdpSocket::bind_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(SocketError::from_errno(errno));
    UdpSocket socket(fd, port);
    const sockaddr_in addr = loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return fail(SocketError::from_errno(errno));
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) socket.m_port = ntohs(bound.sin_port);
    return socket;
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_port(std::exchange(other.m_port, 0)) {}

// Closes any descriptor this object holds before taking the other's, and leaves the other empty.
UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_port = std::exchange(other.m_port, 0);
    }
    return *this;
}

UdpSocket::~UdpSocket() {
    if (m_fd >= 0) ::close(m_fd);
}

// SO_RCVTIMEO treats zero as wait forever, so durations under 1 µs are refused with EINVAL. For
// example, 1.5 s becomes 1 s and 500000 µs.
SocketResult<void> UdpSocket::set_read_timeout(time::Duration timeout) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    if (us <= 0) return fail(SocketError::from_errno(EINVAL));
    timeval tv{};
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(us / 1'000'000);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>(us % 1'000'000);
    if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail(SocketError::from_errno(errno));
    return {};
}

SocketResult<void> UdpSocket::send_to(std::uint16_t port, std::string_view bytes) {
    const sockaddr_in addr = loopback(port);
    const ssize_t n = ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&addr),
                               sizeof addr);
    if (n < 0) return fail(SocketError::from_errno(errno));
    return {};
}

// Connecting a UDP socket makes the kernel drop datagrams from any other source port.
SocketResult<void> UdpSocket::accept_only_from(std::uint16_t port) {
    const sockaddr_in addr = loopback(port);
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        return fail(SocketError::from_errno(errno));
    }
    return {};
}

// The buffer is sized to max_bytes, and a longer datagram is cut to that size. Calls interrupted
// by a signal are retried. A receive timeout comes back as an error from errno, and on success the
// buffer shrinks to the bytes read.
SocketResult<Datagram> UdpSocket::receive(std::size_t max_bytes) {
    Datagram d;
    d.bytes.resize(max_bytes);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = 0;
    do {
        n = ::recvfrom(m_fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(SocketError::from_errno(errno));
    d.bytes.resize(static_cast<std::size_t>(n));
    d.from_port = ntohs(from.sin_port);
    return d;
}

}  // namespace vk::agent_status
