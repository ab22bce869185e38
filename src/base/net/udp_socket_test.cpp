#include "base/net/udp_socket.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace vk::net {
namespace {

TEST(Ipv4, LiteralsAreReadStrictlyAndWrittenBack) {
    struct Case {
        std::string_view text;
        std::optional<Ipv4Address> want;
    };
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

TEST(UdpSocket, ATimeOutIsWouldBlockAndTheSeamScriptsAnErrorForOnePort) {
    auto s = UdpSocket::bind_loopback(0);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->set_read_timeout(std::chrono::milliseconds(1)));
    std::vector<std::uint8_t> buffer(8);
    auto quiet = s->receive_into(buffer);
    ASSERT_FALSE(quiet);
    EXPECT_TRUE(quiet.error().timed_out());
    {
        ReceiveFailureForTest fault(s->local_port(), EBADF);
        auto failed = s->receive_into(buffer);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().os_error, EBADF);
    }
    auto after = s->receive_into(buffer);
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().timed_out());
}

}  // namespace
}  // namespace vk::net
