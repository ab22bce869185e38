/*
 * Implements the blocking UDP socket and its address helpers over POSIX sockets. Addresses are
 * turned into sockaddr form by to_sockaddr and read back by from_sockaddr. from_sockaddr folds an
 * IPv4-mapped IPv6 peer back into a plain IPv4 address, so a dual-stack socket reports and answers
 * IPv4 peers as IPv4. Each UdpSocket owns one descriptor and closes it when destroyed or
 * overwritten by a move. receive_into first asks a process-wide fault list, filled by
 * ReceiveFailureForTest, whether an error is scripted for the socket's local port.
 */
#include "base/net/udp_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace vk::net {

namespace {

// Copies the four address bytes in order, so the address stays in network byte order; only the
// port needs htons.
sockaddr_in to_sockaddr(const Ipv4Endpoint& endpoint) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(endpoint.port);
    std::memcpy(&addr.sin_addr.s_addr, endpoint.address.data(), 4);
    return addr;
}

// A socket address of the socket's own family: an IPv4 destination of an
// IPv6 socket in its mapped form ::ffff:a.b.c.d.
struct SocketAddressStorage {
    sockaddr_storage storage{};
    socklen_t length = 0;
    [[nodiscard]] const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Gives none only for an IPv6 destination on an IPv4 socket. Any IPv4 address works for either
// socket family, which is why bind and accept_only_from dereference the result unchecked.
std::optional<SocketAddressStorage> to_sockaddr(const IpEndpoint& endpoint, bool ipv6_socket) {
    SocketAddressStorage out;
    const auto* v4 = std::get_if<Ipv4Address>(&endpoint.address);
    if (!ipv6_socket) {
        if (v4 == nullptr) return std::nullopt;
        const sockaddr_in addr = to_sockaddr(Ipv4Endpoint{*v4, endpoint.port});
        std::memcpy(&out.storage, &addr, sizeof addr);
        out.length = sizeof addr;
        return out;
    }
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(endpoint.port);
    if (v4 != nullptr) {
        addr.sin6_addr.s6_addr[10] = 0xff;
        addr.sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(&addr.sin6_addr.s6_addr[12], v4->data(), 4);
    } else {
        const auto& v6 = std::get<Ipv6Address>(endpoint.address);
        std::memcpy(addr.sin6_addr.s6_addr, v6.bytes.data(), 16);
        addr.sin6_scope_id = v6.scope_id;
    }
    std::memcpy(&out.storage, &addr, sizeof addr);
    out.length = sizeof addr;
    return out;
}

// Any family other than AF_INET6 is read as sockaddr_in. The IPv4 case copies the bytes in order
// and converts only the port back to host order.
IpEndpoint from_sockaddr(const sockaddr_storage& storage) {
    if (storage.ss_family == AF_INET6) {
        sockaddr_in6 addr{};
        std::memcpy(&addr, &storage, sizeof addr);
        const std::uint16_t port = ntohs(addr.sin6_port);
        // A mapped peer is returned as its IPv4 address and the scope id is dropped, so the same
        // host compares equal whichever socket family heard it.
        if (IN6_IS_ADDR_V4MAPPED(&addr.sin6_addr)) {
            Ipv4Address v4{};
            std::memcpy(v4.data(), &addr.sin6_addr.s6_addr[12], 4);
            return {v4, port};
        }
        Ipv6Address v6;
        std::memcpy(v6.bytes.data(), addr.sin6_addr.s6_addr, 16);
        v6.scope_id = addr.sin6_scope_id;
        return {v6, port};
    }
    sockaddr_in addr{};
    std::memcpy(&addr, &storage, sizeof addr);
    Ipv4Address v4{};
    std::memcpy(v4.data(), &addr.sin_addr.s_addr, 4);
    return {v4, ntohs(addr.sin_port)};
}

// The receive faults scripted by tests; the count keeps the common path to
// one atomic load.
struct ReceiveFault {
    std::uint16_t port;
    int error;
};
// Counts live scripted faults. While it is zero, a receive pays one acquire load and never takes
// the mutex.
std::atomic<int> FAULT_COUNT{0};
std::mutex FAULT_MUTEX;
// A function-local static, so the list exists before any ReceiveFailureForTest first locks it.
std::vector<ReceiveFault>& faults() {
    static std::vector<ReceiveFault> list;
    return list;
}

int scripted_receive_error(std::uint16_t port) {
    if (FAULT_COUNT.load(std::memory_order_acquire) == 0) return 0;
    std::lock_guard lock(FAULT_MUTEX);
    // Searching from the back makes the newest fault for the port win when scopes nest; zero means
    // no fault is scripted.
    for (auto it = faults().rbegin(); it != faults().rend(); ++it) {
        if (it->port == port) return it->error;
    }
    return 0;
}

}  // namespace

SocketError SocketError::from_errno(int err) {
    return SocketError{err, std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"};
}

bool SocketError::address_in_use() const { return os_error == EADDRINUSE; }
bool SocketError::timed_out() const { return os_error == EAGAIN || os_error == EWOULDBLOCK || os_error == ETIMEDOUT; }
bool SocketError::interrupted() const { return os_error == EINTR; }

// Splits on dots, one part per step. A dot must follow each of the first three parts and none the
// fourth; for example, "1.2.3.4.5" fails at part 3 because a dot is still found there.
std::optional<Ipv4Address> parse_ipv4(std::string_view text) {
    Ipv4Address out{};
    std::size_t pos = 0;
    for (std::size_t part = 0; part < 4; ++part) {
        const std::size_t dot = text.find('.', pos);
        const bool last = part == 3;
        if (last != (dot == std::string_view::npos)) return std::nullopt;
        const std::string_view piece = text.substr(pos, last ? std::string_view::npos : dot - pos);
        // An empty piece covers "1..3.4" and a trailing "1.2.3."; the leading-zero test refuses
        // "01" but lets a lone "0" through.
        if (piece.empty() || piece.size() > 3 || (piece.size() > 1 && piece[0] == '0')) return std::nullopt;
        unsigned value = 0;
        const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        // from_chars must use the whole piece, so "4 " or a letter fails. Three digits can still
        // reach 999, so the check against 255 is needed.
        if (ec != std::errc{} || ptr != piece.data() + piece.size() || value > 255) return std::nullopt;
        out[part] = static_cast<std::uint8_t>(value);
        // On the last part dot is npos and pos wraps, but the loop ends before pos is read again.
        pos = dot + 1;
    }
    return out;
}

std::string ipv4_text(const Ipv4Address& a) {
    return std::to_string(a[0]) + '.' + std::to_string(a[1]) + '.' + std::to_string(a[2]) + '.' + std::to_string(a[3]);
}

std::string Ipv4Endpoint::text() const { return ipv4_text(address) + ':' + std::to_string(port); }

// The buffer is IP_ENDPOINT_TEXT_MAX characters, the header's bound for the longest text. Nothing
// is written past the returned length, and no terminator is added.
std::string_view IpEndpoint::write_text(std::span<char, IP_ENDPOINT_TEXT_MAX> out) const {
    char* const begin = out.data();
    char* const end = begin + out.size();
    char* at = begin;
    const auto number = [&](unsigned value) { at = std::to_chars(at, end, value).ptr; };
    if (const auto* v4 = std::get_if<Ipv4Address>(&address)) {
        for (std::size_t i = 0; i < 4; ++i) {
            if (i > 0) *at++ = '.';
            number((*v4)[i]);
        }
    } else {
        const auto& v6 = std::get<Ipv6Address>(address);
        // inet_ntop writes the shortest IPv6 text, for example "::1", which is then placed between
        // brackets.
        char host[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, v6.bytes.data(), host, sizeof host);
        *at++ = '[';
        const std::size_t n = std::strlen(host);
        std::memcpy(at, host, n);
        at += n;
        if (v6.scope_id != 0) {
            *at++ = '%';
            number(v6.scope_id);
        }
        *at++ = ']';
    }
    *at++ = ':';
    number(port);
    return {begin, static_cast<std::size_t>(at - begin)};
}

std::string IpEndpoint::text() const {
    std::array<char, IP_ENDPOINT_TEXT_MAX> buffer{};
    return std::string(write_text(buffer));
}

// Formats the address with port 0 and cuts the trailing ":0"; for example, "[::1]:0" becomes
// "[::1]".
std::string host_text(const IpAddress& address) {
    std::string text = IpEndpoint{address, 0}.text();
    text.resize(text.size() - 2);  // ":0"
    return text;
}

SocketResult<UdpSocket> UdpSocket::bind(const IpAddress& address, std::uint16_t port) {
    const bool ipv6 = std::holds_alternative<Ipv6Address>(address);
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(SocketError::from_errno(errno));
    // The socket object is made before the option and bind calls, so an early failure return
    // closes the descriptor through its destructor.
    UdpSocket socket(fd, port, ipv6);
    if (ipv6) {
        // Off whatever the system's default, so that [::] hears IPv4 too.
        const int v6only = 0;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
            return fail(SocketError::from_errno(errno));
        }
    }
    const auto addr = to_sockaddr(IpEndpoint{address, port}, ipv6);
    if (::bind(fd, addr->get(), addr->length) != 0) return fail(SocketError::from_errno(errno));
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    // Reads back the port the system chose when 0 was asked for. If getsockname fails, the
    // requested port is kept.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) socket.m_port = from_sockaddr(bound).port;
    return socket;
}

// The moved-from socket is left with descriptor -1, so its destructor closes nothing.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)),
      m_port(std::exchange(other.m_port, 0)),
      m_ipv6(std::exchange(other.m_ipv6, false)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        // Closes the descriptor this socket held before taking the other's, so the old descriptor
        // is not lost open.
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_port = std::exchange(other.m_port, 0);
        m_ipv6 = std::exchange(other.m_ipv6, false);
    }
    return *this;
}

UdpSocket::~UdpSocket() {
    if (m_fd >= 0) ::close(m_fd);
}

SocketResult<void> UdpSocket::set_read_timeout(time::Duration timeout) {
    // For example, 1500 ms is 1,500,000 µs, giving tv_sec 1 and tv_usec 500,000. A positive
    // duration under one microsecond truncates to 0 and is refused like zero.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    if (us <= 0) return fail(SocketError::from_errno(EINVAL));
    timeval tv{};
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(us / 1'000'000);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>(us % 1'000'000);
    if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail(SocketError::from_errno(errno));
    return {};
}

SocketResult<void> UdpSocket::send_to(const IpEndpoint& to, std::span<const std::uint8_t> bytes) {
    const auto addr = to_sockaddr(to, m_ipv6);
    if (!addr) return fail(SocketError::from_errno(EAFNOSUPPORT));
    const ssize_t n = ::sendto(m_fd, bytes.data(), bytes.size(), 0, addr->get(), addr->length);
    if (n < 0) return fail(SocketError::from_errno(errno));
    return {};
}

SocketResult<void> UdpSocket::send_to(std::uint16_t port, std::string_view bytes) {
    // The loopback shortcut goes through the general send_to, so an IPv6 socket sends it in mapped
    // form.
    return send_to(Ipv4Endpoint{IPV4_LOOPBACK, port},
                   std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

SocketResult<void> UdpSocket::accept_only_from(std::uint16_t port) {
    const auto addr = to_sockaddr(IpEndpoint{IPV4_LOOPBACK, port}, m_ipv6);
    // Connecting a UDP socket makes the system discard datagrams from any other source.
    if (::connect(m_fd, addr->get(), addr->length) != 0) {
        return fail(SocketError::from_errno(errno));
    }
    return {};
}

SocketResult<Received> UdpSocket::receive_into(std::span<std::uint8_t> buffer) {
    // A scripted error is returned before recvfrom, so no datagram is taken from the socket while
    // a fault is live.
    if (const int scripted = scripted_receive_error(m_port); scripted != 0) {
        return fail(SocketError::from_errno(scripted));
    }
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(m_fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return fail(SocketError::from_errno(errno));
    // A datagram longer than the buffer is cut to its size, and n reports only the bytes stored.
    return Received{static_cast<std::size_t>(n), from_sockaddr(from)};
}

SocketResult<Datagram> UdpSocket::receive(std::size_t max_bytes) {
    Datagram d;
    // The buffer is sized to the maximum first, then shrunk to the bytes actually received.
    d.bytes.resize(max_bytes);
    for (;;) {
        auto r = receive_into(std::span(reinterpret_cast<std::uint8_t*>(d.bytes.data()), d.bytes.size()));
        // Only EINTR is retried. A time-out or any other error goes back to the caller.
        if (!r && r.error().interrupted()) continue;
        if (!r) return fail(std::move(r).error());
        d.bytes.resize(r->size);
        d.from = r->from;
        d.from_port = r->from.port;
        return d;
    }
}

// Adds to the list under the mutex before raising the count, so a receiver that sees a non-zero
// count finds the entry once it locks.
ReceiveFailureForTest::ReceiveFailureForTest(std::uint16_t local_port, int error) : m_port(local_port), m_error(error) {
    std::lock_guard lock(FAULT_MUTEX);
    faults().push_back({local_port, error});
    FAULT_COUNT.fetch_add(1, std::memory_order_release);
}

ReceiveFailureForTest::~ReceiveFailureForTest() {
    std::lock_guard lock(FAULT_MUTEX);
    auto& list = faults();
    // Removes only the newest entry matching both port and error, so nested scopes unwind in
    // reverse order. std::next(it).base() turns the reverse iterator into the forward one for the
    // same element.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (it->port == m_port && it->error == m_error) {
            list.erase(std::next(it).base());
            break;
        }
    }
    FAULT_COUNT.fetch_sub(1, std::memory_order_release);
}

}  // namespace vk::net
