#pragma once
// A loopback UDP socket with one owner (the descriptor is closed with it), in
// the blocking style the agent port's short exchanges use: a read time-out
// instead of an event loop.

#include "base/result.hpp"
#include "base/time/clock.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vk::agent_status {

// A failed socket call: the system's error number and its text, written as
// "Address already in use (os error 98)".
struct SocketError {
    int os_error = 0;
    std::string text;

    [[nodiscard]] static SocketError from_errno(int err);
    [[nodiscard]] bool address_in_use() const;
};

template <class T = void>
using SocketResult = Result<T, SocketError>;

struct Datagram {
    std::string bytes;
    std::uint16_t from_port = 0;
};

class UdpSocket {
public:
    // Binds 127.0.0.1:port (0: an ephemeral port).
    [[nodiscard]] static SocketResult<UdpSocket> bind_loopback(std::uint16_t port);

    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket();

    [[nodiscard]] std::uint16_t local_port() const { return m_port; }
    [[nodiscard]] int fd() const { return m_fd; }

    // A receive then gives up after `timeout`; a zero or negative time-out is
    // refused (EINVAL), as the system would take zero for "wait for ever".
    SocketResult<void> set_read_timeout(time::Duration timeout);
    // To 127.0.0.1:port.
    SocketResult<void> send_to(std::uint16_t port, std::string_view bytes);
    // From now on only datagrams from 127.0.0.1:port are received (the system
    // drops the others).
    SocketResult<void> accept_only_from(std::uint16_t port);
    // One datagram of at most `max_bytes` (a longer one arrives cut). A time-out
    // is the system's would-block error.
    SocketResult<Datagram> receive(std::size_t max_bytes);

private:
    UdpSocket(int fd, std::uint16_t port) : m_fd(fd), m_port(port) {}
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

}  // namespace vk::agent_status
