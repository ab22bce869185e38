/*
 * Checks that a parsed account keeps a trimmed, lower-cased email, and that a login body names it
 * only when the email matches after the same normalising and the password matches exactly.
 */
#include "tests/peers/platform_server/peer.hpp"

#include <gtest/gtest.h>

namespace vk::peers::platform_server {
namespace {

TEST(PlatformPeerAccount, ALoginMustNameTheAccount) {
    auto account = parse_account(R"({"email":" Me@Example.org ","password":"s3cret pw"})");
    ASSERT_TRUE(account);
    EXPECT_EQ(account->email, "me@example.org");
    // Each body is paired with whether it names the account; password case and a trailing space
    // both count.
    const std::pair<const char*, bool> cases[] = {
        {R"({"email":"me@example.org","password":"s3cret pw"})", true},
        {R"({"email":"  ME@example.ORG","password":"s3cret pw"})", true},
        {R"({"email":"me@example.org","password":"s3cret PW"})", false},
        {R"({"email":"me@example.org","password":"s3cret pw "})", false},
        {R"({"email":"you@example.org","password":"s3cret pw"})", false},
        {R"({"email":"me@example.org"})", false},
        {R"({"email":"me@example.org","password":7})", false},
        {"not json", false},
    };
    for (const auto& [body, names] : cases) EXPECT_EQ(login_names_account(body, *account), names) << body;

    // Non-objects, a blank email, an empty password and broken JSON are all refused.
    for (const char* bad : {"[]", R"({"email":"  ","password":"x"})", R"({"email":"a@b","password":""})", "{"}) {
        EXPECT_FALSE(parse_account(bad)) << bad;
    }
}

}  // namespace
}  // namespace vk::peers::platform_server
