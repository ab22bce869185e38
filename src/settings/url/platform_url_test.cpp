#include "settings/url/platform_url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vk::settings {
namespace {

TEST(PlatformUrl, SecureAddressesAndLoopbackDevelopmentAddresses) {
    const std::vector<std::string> accepted = {
        "wss://platform.example",
        "wss://platform.example:8443",
        "wss://platform.example/ws/v1?x=1",
        "wss://10.0.0.8",
        "wss://[2001:db8::1]:443/path",
        "wss://localhost",
        "ws://127.0.0.1:8080",
        "ws://127.200.3.4/dev",
        "ws://localhost:9000",
        "ws://LocalHost",
        "ws://[::1]:8080",
        "ws://[0:0:0:0:0:0:0:1]",
    };
    for (const auto& url : accepted) EXPECT_EQ(check_platform_url(url), PlatformUrlCheck::accepted) << url;
}

TEST(PlatformUrl, EverythingElseIsRefused) {
    const std::vector<std::string> refused = {
        "platform.example",
        "https://platform.example",
        "WSS://platform.example",
        "wss://",
        "wss:///path",
        "wss://:443",
        "ws://platform.example",             // plain address off this computer
        "ws://10.0.0.8:8080",
        "ws://[2001:db8::1]",
        "ws://[::ffff:127.0.0.1]",
        "ws://128.0.0.1",
        "ws://127.0.0.1.evil.example",       // a name, not the loopback address
        "ws://localhost.evil.example",
        "ws://localhost.",
        "ws://0127.0.0.1",                   // octal to resolvers
        "ws://127.1",
        "ws://2130706433",
        "ws://127.0.0.1@evil.example",
        "wss://user:pw@platform.example",
        "ws://127.0.0.1\\@evil.example",
        "wss://platform.example:0",
        "wss://platform.example:65536",
        "wss://platform.example:",
        "wss://platform.example:80x",
        "wss://plat form.example",
        "wss://platform.example/a b",
        "wss://platform.example\n",
        "wss://-bad.example",
        "wss://bad..example",
        "wss://under_score.example",
        "wss://[::1",
        "wss://[zz::1]",
        "wss://h\xC3\xA9.example",
    };
    for (const auto& url : refused) EXPECT_EQ(check_platform_url(url), PlatformUrlCheck::refused) << url;
}

// The reason a refusal logs names the broken part and never the address.
TEST(PlatformUrl, ARefusalSaysWhichPartIsWrong) {
    struct Case {
        std::string url;
        std::string_view reason;
    };
    const Case cases[] = {
        {"wss://platform.example", ""},
        {"ws://127.0.0.1:9", ""},
        {"https://platform.example", "scheme is not wss:// or ws://"},
        {"ws://platform.example", "ws:// to a host other than this computer"},
        {"wss://user:secret@platform.example", "user name or password part"},
        {"wss://platform.example:0", "invalid port"},
        {"wss://bad..example", "invalid host"},
        {"wss://plat form.example", "blank, control or backslash character"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform_url_refusal(c.url), c.reason) << c.url;
        EXPECT_EQ(check_platform_url(c.url) == PlatformUrlCheck::accepted, c.reason.empty()) << c.url;
    }
}

}  // namespace
}  // namespace vk::settings
