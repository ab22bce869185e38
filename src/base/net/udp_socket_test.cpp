/*
 * Tests for the UDP socket and its address types. They check strict IPv4 parsing, endpoint text
 * for both families and equality across them, loopback exchanges, and a refused busy port. Further
 * tests cover IPv6 and dual-stack traffic, the read time-out and the scripted receive fault. IPv6
 * tests skip themselves when binding the IPv6 loopback fails.
 */
#include "base/net/udp_socket.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <array>
#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

namespace vk::net {
namespace {

TEST(Ipv4, LiteralsAreReadStrictlyAndWrittenBack) {
    struct Case {
        std::string_view text;
        std::optional<Ipv4Address> want;
    };
    // The failing cases cover an out-of-range part, too few and too many parts, a leading zero, an
    // empty part, trailing space, the empty string, letters and a trailing dot.
    const std::vector<Case> cases = {
        {"0.0.0.0", IPV4_ANY},        {"127.0.0.1", IPV4_LOOPBACK}, {"192.168.1.255", Ipv4Address{192, 168, 1, 255}},
        {"256.0.0.1", std::nullopt},  {"1.2.3", std::nullopt},      {"1.2.3.4.5", std::nullopt},
        {"01.2.3.4", std::nullopt},   {"1..3.4", std::nullopt},     {"1.2.3.4 ", std::nullopt},
        {"", std::nullopt},           {"a.b.c.d", std::nullopt},    {"1.2.3.", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_ipv4(c.text), c.want) << c.text;
    EXPECT_EQ((Ipv4Endpoint{{10, 0, 0, 7}, 5000}.text()), "10.0.0.7:5000");
}

TEST(UdpSocket, ADatagramArrivesWithItsSenderAndABusyPortIsRefused) {
    auto a = UdpSocket::bind(IPV4_LOOPBACK, 0);
    auto b = UdpSocket::bind_loopback(0);
    ASSERT_TRUE(a && b);
    // A ten-second time-out keeps a lost datagram from hanging the test while leaving ample time
    // for loopback delivery.
    ASSERT_TRUE(b->set_read_timeout(std::chrono::seconds(10)));
    const std::vector<std::uint8_t> bytes = {1, 2, 3};
    ASSERT_TRUE(a->send_to(Ipv4Endpoint{IPV4_LOOPBACK, b->local_port()}, bytes));
    std::vector<std::uint8_t> buffer(16);
    auto got = b->receive_into(buffer);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size, 3u);
    EXPECT_EQ(got->from, (Ipv4Endpoint{IPV4_LOOPBACK, a->local_port()}));

    auto clash = UdpSocket::bind(IPV4_ANY, b->local_port());
    ASSERT_FALSE(clash);
    EXPECT_TRUE(clash.error().address_in_use());
    EXPECT_EQ(clash.error().text, "Address already in use (os error 98)");
}

// Each 16-bit group is stored high byte first, as the address is laid out on the wire. Groups not
// given stay zero, as do bytes past the last one.
Ipv6Address ipv6(std::initializer_list<std::uint16_t> groups, std::uint32_t scope_id = 0) {
    Ipv6Address out;
    std::size_t i = 0;
    for (std::uint16_t g : groups) {
        out.bytes[i++] = static_cast<std::uint8_t>(g >> 8);
        out.bytes[i++] = static_cast<std::uint8_t>(g);
    }
    out.scope_id = scope_id;
    return out;
}

// Whether this machine has an IPv6 loopback to test on.
bool ipv6_loopback() { return UdpSocket::bind(IPV6_LOOPBACK, 0).has_value(); }

TEST(IpEndpoint, BothFamiliesAreWrittenTheWayLogLinesShowThem) {
    struct Case {
        IpEndpoint endpoint;
        std::string_view want;
    };
    const std::vector<Case> cases = {
        {{Ipv4Address{10, 0, 0, 7}, 5000}, "10.0.0.7:5000"},
        {{IPV4_ANY, 0}, "0.0.0.0:0"},
        {{Ipv4Address{255, 255, 255, 255}, 65535}, "255.255.255.255:65535"},
        {{IPV6_LOOPBACK, 5000}, "[::1]:5000"},
        {{IPV6_ANY, 80}, "[::]:80"},
        {{ipv6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 3), 5000}, "[fe80::1%3]:5000"},
        {{ipv6({0x2001, 0xdb8, 0, 0, 0xa, 0, 0, 1}), 65535}, "[2001:db8::a:0:0:1]:65535"},
        {{ipv6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}, 4294967295U), 65535},
         "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295]:65535"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.endpoint.text(), c.want);
        std::array<char, IP_ENDPOINT_TEXT_MAX> buffer{};
        EXPECT_EQ(c.endpoint.write_text(buffer), c.want);
    }
    // An IPv4 endpoint is the same endpoint in either type; the families never meet.
    EXPECT_EQ(IpEndpoint(Ipv4Endpoint{{10, 0, 0, 7}, 5000}), (IpEndpoint{Ipv4Address{10, 0, 0, 7}, 5000}));
    // The IPv6 and IPv4 wildcards never compare equal, because the variant holds different
    // alternatives.
    EXPECT_NE((IpEndpoint{IPV6_ANY, 5000}), (IpEndpoint{IPV4_ANY, 5000}));
    // The scope id is part of equality, so the same link-local address on zones 3 and 4 gives two
    // endpoints.
    EXPECT_NE((IpEndpoint{ipv6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 3), 1}), (IpEndpoint{ipv6({0xfe80, 0, 0, 0, 0, 0, 0, 1}, 4), 1}));
}

TEST(UdpSocket, AnIpv6PeerIsReportedAndAnsweredAsItself) {
    if (!ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
    auto a = UdpSocket::bind(IPV6_LOOPBACK, 0);
    auto b = UdpSocket::bind(IPV6_LOOPBACK, 0);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->set_read_timeout(std::chrono::seconds(10)));
    ASSERT_TRUE(b->set_read_timeout(std::chrono::seconds(10)));
    ASSERT_TRUE(a->send_to(IpEndpoint{IPV6_LOOPBACK, b->local_port()}, std::vector<std::uint8_t>{1, 2}));
    auto got = b->receive(16);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, std::string("\x01\x02"));
    EXPECT_EQ(got->from, (IpEndpoint{IPV6_LOOPBACK, a->local_port()}));
    EXPECT_EQ(got->from_port, a->local_port());
    // Replying to the reported sender reaches a, showing that the received endpoint can be used as
    // a destination as it stands.
    ASSERT_TRUE(b->send_to(got->from, std::vector<std::uint8_t>{3}));
    std::vector<std::uint8_t> buffer(8);
    auto back = a->receive_into(buffer);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->from, (IpEndpoint{IPV6_LOOPBACK, b->local_port()}));

    // An IPv4 socket cannot reach an IPv6 peer and says so.
    auto v4 = UdpSocket::bind_loopback(0);
    ASSERT_TRUE(v4);
    auto refused = v4->send_to(IpEndpoint{IPV6_LOOPBACK, b->local_port()}, std::vector<std::uint8_t>{1});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_error, EAFNOSUPPORT);
}

TEST(UdpSocket, ADualStackSocketHearsIpv4PeersAsPlainIpv4AndAnswersThem) {
    if (!ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
    auto dual = UdpSocket::bind(IPV6_ANY, 0);
    auto v4 = UdpSocket::bind_loopback(0);
    auto v6 = UdpSocket::bind(IPV6_LOOPBACK, 0);
    ASSERT_TRUE(dual && v4 && v6);
    for (UdpSocket* s : {&*dual, &*v4, &*v6}) ASSERT_TRUE(s->set_read_timeout(std::chrono::seconds(10)));
    std::vector<std::uint8_t> buffer(8);

    ASSERT_TRUE(v4->send_to(Ipv4Endpoint{IPV4_LOOPBACK, dual->local_port()}, std::vector<std::uint8_t>{4}));
    auto from_v4 = dual->receive_into(buffer);
    ASSERT_TRUE(from_v4);
    EXPECT_EQ(from_v4->from, (Ipv4Endpoint{IPV4_LOOPBACK, v4->local_port()})) << from_v4->from.text();
    // The plain IPv4 address goes out from the IPv6 socket in mapped form, and v4 receives the
    // reply byte 5.
    ASSERT_TRUE(dual->send_to(from_v4->from, std::vector<std::uint8_t>{5}));
    auto answer = v4->receive_into(buffer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(buffer[0], 5);
    // The loopback shortcut goes out mapped as well.
    ASSERT_TRUE(dual->send_to(v4->local_port(), "x"));
    ASSERT_TRUE(v4->receive_into(buffer));

    // A genuine IPv6 peer on the same dual socket is still reported as IPv6.
    ASSERT_TRUE(v6->send_to(IpEndpoint{IPV6_LOOPBACK, dual->local_port()}, std::vector<std::uint8_t>{6}));
    auto from_v6 = dual->receive_into(buffer);
    ASSERT_TRUE(from_v6);
    EXPECT_EQ(from_v6->from, (IpEndpoint{IPV6_LOOPBACK, v6->local_port()})) << from_v6->from.text();
}

TEST(UdpSocket, ATimeOutIsWouldBlockAndTheSeamScriptsAnErrorForOnePort) {
    auto s = UdpSocket::bind_loopback(0);
    ASSERT_TRUE(s);
    // One millisecond with nothing sent makes the first receive end in the system's would-block
    // error.
    ASSERT_TRUE(s->set_read_timeout(std::chrono::milliseconds(1)));
    std::vector<std::uint8_t> buffer(8);
    auto quiet = s->receive_into(buffer);
    ASSERT_FALSE(quiet);
    EXPECT_TRUE(quiet.error().timed_out());
    {
        // EBADF is reported though the descriptor is valid, because the scripted fault is checked
        // before recvfrom.
        ReceiveFailureForTest fault(s->local_port(), EBADF);
        auto failed = s->receive_into(buffer);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().os_error, EBADF);
    }
    // With the fault's scope closed, receives reach the system again and time out as before.
    auto after = s->receive_into(buffer);
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().timed_out());
}

}  // namespace
}  // namespace vk::net
