/*
 * Table-driven tests for `validate_authorization_url` against fixed hosts. One test varies only
 * what precedes the query and checks either the returned message or the normalised href kept on
 * success. The other keeps the address fixed and varies the query to exercise each parameter rule
 * and its byte limits. `address` joins a prefix and a query with "?".
 */
#include "rivivariz/authorization.hpp"

#include <gtest/gtest.h>

namespace vk::rivivariz {
namespace {

const AuthorizationHosts HOSTS{"auth.example.invalid", "www.maker.invalid"};

constexpr std::string_view CALLBACK_ENCODED = "https%3A%2F%2Fwww.maker.invalid%2Fauth%2Frivivariz%2Fcallback";

// Built by appending: GCC 12 misjudges the bounds of chained string temporaries.
std::string address(std::string_view prefix, std::string_view query) {
    std::string out(prefix);
    out.append("?").append(query);
    return out;
}

// A query that passes every parameter rule; the "+" in scope decodes to the space the full scope
// needs.
std::string good_query() {
    return "response_type=code&client_id=vk-app&redirect_uri=" + std::string(CALLBACK_ENCODED) +
           "&scope=user.task.readable+user.localassistant.readable&state=s1";
}

TEST(RiviVarizAuthorizationUrl, TheAddressItself) {
    constexpr auto ok = "https://auth.example.invalid/openapi/v2/authorize";
    struct Case {
        std::string prefix;
        std::string_view error;  // empty: accepted
        std::string href;        // what is opened, when accepted
    };
    const std::string q = good_query();
    // Every accepted prefix must yield the canonical href `ok` plus the query. This shows that
    // case, an explicit :443, a "./" segment, a tab and backslashes are all normalised away by the
    // parser. The cases with a space in the host and with plain words fail parsing and get the
    // malformed message.
    const std::vector<Case> cases = {
        {ok, "", address(ok, q)},
        // The Standard's forms: scheme and host case, the default port, dot segments.
        {"HTTPS://AUTH.example.invalid:443/openapi/v2/./authorize", "", address(ok, q)},
        {"https://auth.example.invalid/openapi/\tv2/authorize", "", address(ok, q)},
        {"https:\\\\auth.example.invalid\\openapi\\v2\\authorize", "", address(ok, q)},
        {"https://auth.example.invalid:8443/openapi/v2/authorize", AUTHORIZATION_URL_UNSAFE, ""},
        {"http://auth.example.invalid/openapi/v2/authorize", AUTHORIZATION_URL_UNSAFE, ""},
        {"https://user:pw@auth.example.invalid/openapi/v2/authorize", AUTHORIZATION_URL_UNSAFE, ""},
        {"https://user@auth.example.invalid/openapi/v2/authorize", AUTHORIZATION_URL_UNSAFE, ""},
        {"https://auth.example.invalid.evil.invalid/openapi/v2/authorize", AUTHORIZATION_URL_UNSAFE, ""},
        {"https://auth.example.invalid/openapi/v2/authorize/", AUTHORIZATION_URL_UNSAFE, ""},
        {"https://auth.example.invalid/openapi/v2/Authorize", AUTHORIZATION_URL_UNSAFE, ""},
        {"https://auth.exa mple.invalid/openapi/v2/authorize", AUTHORIZATION_URL_MALFORMED, ""},
        {"not an address", AUTHORIZATION_URL_MALFORMED, ""},
    };
    // On failure only the message is compared; there is no href to check.
    for (const Case& c : cases) {
        auto checked = validate_authorization_url(address(c.prefix, q), HOSTS);
        if (c.error.empty()) {
            ASSERT_TRUE(checked) << c.prefix << ": " << checked.error();
            EXPECT_EQ(checked->href(), c.href) << c.prefix;
        } else {
            ASSERT_FALSE(checked) << c.prefix;
            EXPECT_EQ(checked.error(), c.error) << c.prefix;
        }
    }
    // A fragment, even an empty one.
    for (const char* tail : {"#", "#top"}) {
        // Even "#" alone leaves a present, empty fragment, which the check rejects.
        auto checked = validate_authorization_url(address(ok, q).append(tail), HOSTS);
        ASSERT_FALSE(checked) << tail;
        EXPECT_EQ(checked.error(), AUTHORIZATION_URL_UNSAFE) << tail;
    }
}

TEST(RiviVarizAuthorizationUrl, TheFiveParameters) {
    constexpr auto ok = "https://auth.example.invalid/openapi/v2/authorize";
    const std::string redirect = "redirect_uri=" + std::string(CALLBACK_ENCODED);
    const std::string base = "response_type=code&client_id=c&" + redirect + "&state=s";
    struct Case {
        std::string query;
        bool accepted;
    };
    // Each case differs from an accepted query in one rule. Order of keys is free, and a literal
    // redirect is accepted as well as an encoded one.
    const std::vector<Case> cases = {
        {base + "&scope=user.task.readable", true},
        {base + "&scope=user.task.readable%20user.localassistant.readable", true},
        {"scope=user.task.readable&" + base, true},  // order is free
        {"response_type=code&client_id=c&redirect_uri=https://www.maker.invalid/auth/rivivariz/callback&state=s&scope=user.task.readable", true},
        {base, false},                                                       // no scope
        {base + "&scope=user.task.readable&scope=user.task.readable", false},  // repeated
        {base + "&scope=user.task.readable&prompt=none", false},               // a sixth key
        {base + "&scope=user.task.writable", false},
        {"response_type=token&client_id=c&" + redirect + "&state=s&scope=user.task.readable", false},
        {"response_type=code&client_id=c&redirect_uri=https%3A%2F%2Fevil.invalid%2Fauth%2Frivivariz%2Fcallback&state=s&scope=user.task.readable", false},
        {"response_type=code&client_id=c&redirect_uri=http%3A%2F%2Fwww.maker.invalid%2Fauth%2Frivivariz%2Fcallback&state=s&scope=user.task.readable", false},
        {"response_type=code&client_id=&" + redirect + "&state=s&scope=user.task.readable", false},
        {"response_type=code&client_id=" + std::string(256, 'c') + "&" + redirect + "&state=s&scope=user.task.readable", true},
        {"response_type=code&client_id=" + std::string(257, 'c') + "&" + redirect + "&state=s&scope=user.task.readable", false},
        {"response_type=code&client_id=c&" + redirect + "&state=" + std::string(512, 's') + "&scope=user.task.readable", true},
        {"response_type=code&client_id=c&" + redirect + "&state=" + std::string(513, 's') + "&scope=user.task.readable", false},
        {"response_type=code&client_id=c&" + redirect + "&scope=user.task.readable", false},  // no state
    };
    for (const Case& c : cases) {
        auto checked = validate_authorization_url(address(ok, c.query), HOSTS);
        EXPECT_EQ(checked.has_value(), c.accepted) << c.query;
        // Rejected queries must report the parameter message, which shows the address checks
        // passed first.
        if (!checked && !c.accepted) {
            EXPECT_EQ(checked.error(), AUTHORIZATION_PARAMETERS_UNSAFE) << c.query;
        }
    }
}

}  // namespace
}  // namespace vk::rivivariz
