#pragma once
// A UDP socket with one owner (the descriptor is closed with it), in the
// blocking style of a reader thread or a short exchange: a read time-out
// instead of an event loop. IPv4 throughout; a socket bound to an IPv6
// address serves IPv6 and, through IPv4-mapped addresses, IPv4 as well.

#include "base/result.hpp"
#include "base/time/clock.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vk::net {

// A failed socket call: the system's error number and its text, written as
// "Address already in use (os error 98)".
struct SocketError {
    int os_error = 0;
    std::string text;

    [[nodiscard]] static SocketError from_errno(int err);
    [[nodiscard]] bool address_in_use() const;
    // A receive that gave up at its time-out (or found nothing on a
    // non-blocking socket).
    [[nodiscard]] bool timed_out() const;
    // A receive cut short by a signal.
    [[nodiscard]] bool interrupted() const;
};

template <class T = void>
using SocketResult = Result<T, SocketError>;

using Ipv4Address = std::array<std::uint8_t, 4>;

inline constexpr Ipv4Address IPV4_ANY{0, 0, 0, 0};
inline constexpr Ipv4Address IPV4_LOOPBACK{127, 0, 0, 1};

// "a.b.c.d" with four decimal parts of 0..255 and no leading zeros (a lone 0
// is fine); anything else is none.
[[nodiscard]] std::optional<Ipv4Address> parse_ipv4(std::string_view text);
[[nodiscard]] std::string ipv4_text(const Ipv4Address& address);

struct Ipv4Endpoint {
    Ipv4Address address{};
    std::uint16_t port = 0;

    // "a.b.c.d:port".
    [[nodiscard]] std::string text() const;
    [[nodiscard]] bool operator==(const Ipv4Endpoint&) const = default;
};

// An IPv6 address with its zone (the interface index a link-local address
// needs to be reached again; 0 for none).
struct Ipv6Address {
    std::array<std::uint8_t, 16> bytes{};
    std::uint32_t scope_id = 0;

    [[nodiscard]] bool operator==(const Ipv6Address&) const = default;
};

inline constexpr Ipv6Address IPV6_ANY{};
inline constexpr Ipv6Address IPV6_LOOPBACK{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0};

// Either family. An IPv4 peer met through an IPv6 socket is held as the IPv4
// address, never as its mapped form, so that one keyboard has one address.
using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

// The longest endpoint text: "[" + 45-character address + "%" + 10-digit
// zone + "]:" + 5-digit port.
inline constexpr std::size_t IP_ENDPOINT_TEXT_MAX = 64;

struct IpEndpoint {
    IpAddress address = IPV4_ANY;
    std::uint16_t port = 0;

    constexpr IpEndpoint() = default;
    constexpr IpEndpoint(IpAddress a, std::uint16_t p) : address(a), port(p) {}
    // Every IPv4 endpoint is one.
    constexpr IpEndpoint(const Ipv4Endpoint& e) : address(e.address), port(e.port) {}  // NOLINT(google-explicit-constructor)

    [[nodiscard]] bool is_ipv6() const { return std::holds_alternative<Ipv6Address>(address); }
    // "a.b.c.d:port", or "[addr]:port" for IPv6 in its shortest form with
    // "%zone" when it has one ("[::1]:5000", "[fe80::1%3]:5000").
    [[nodiscard]] std::string text() const;
    // The same text written into `out`, allocating nothing (for log lines on
    // the packet path).
    [[nodiscard]] std::string_view write_text(std::span<char, IP_ENDPOINT_TEXT_MAX> out) const;
    [[nodiscard]] bool operator==(const IpEndpoint&) const = default;
};

// The address as an endpoint text shows it: "a.b.c.d", or "[addr]".
[[nodiscard]] std::string host_text(const IpAddress& address);

struct Datagram {
    std::string bytes;
    std::uint16_t from_port = 0;
    IpEndpoint from;
};

// One datagram read into a caller's buffer.
struct Received {
    std::size_t size = 0;
    IpEndpoint from;
};

class UdpSocket {
public:
    // Binds address:port (port 0: an ephemeral port). An IPv6 address gives an
    // IPv6 socket with IPV6_V6ONLY off: bound to [::] it hears both families.
    [[nodiscard]] static SocketResult<UdpSocket> bind(const IpAddress& address, std::uint16_t port);
    // Binds 127.0.0.1:port.
    [[nodiscard]] static SocketResult<UdpSocket> bind_loopback(std::uint16_t port) {
        return bind(IPV4_LOOPBACK, port);
    }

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
    // An IPv4 destination goes out mapped from an IPv6 socket; an IPv6 one
    // from an IPv4 socket is refused (EAFNOSUPPORT).
    SocketResult<void> send_to(const IpEndpoint& to, std::span<const std::uint8_t> bytes);
    // To 127.0.0.1:port.
    SocketResult<void> send_to(std::uint16_t port, std::string_view bytes);
    // From now on only datagrams from 127.0.0.1:port are received (the system
    // drops the others).
    SocketResult<void> accept_only_from(std::uint16_t port);
    // One datagram of at most `max_bytes` (a longer one arrives cut). A time-out
    // is the system's would-block error; an interrupted wait is retried.
    SocketResult<Datagram> receive(std::size_t max_bytes);
    // One datagram into `buffer` (a longer one arrives cut); allocates nothing.
    // An interrupted wait is returned as such, so that the caller's loop can
    // look at its stop flag first.
    SocketResult<Received> receive_into(std::span<std::uint8_t> buffer);

private:
    UdpSocket(int fd, std::uint16_t port, bool ipv6) : m_fd(fd), m_port(port), m_ipv6(ipv6) {}
    int m_fd = -1;
    std::uint16_t m_port = 0;
    bool m_ipv6 = false;
};

// Test seam: while one is alive, every receive on a socket bound to
// `local_port` fails with `error` (an errno value) as if the system had
// reported it. Scopes nest; the newest matching one wins.
class ReceiveFailureForTest {
public:
    ReceiveFailureForTest(std::uint16_t local_port, int error);
    ~ReceiveFailureForTest();
    ReceiveFailureForTest(const ReceiveFailureForTest&) = delete;
    ReceiveFailureForTest& operator=(const ReceiveFailureForTest&) = delete;

private:
    std::uint16_t m_port;
    int m_error;
};

}  // namespace vk::net
