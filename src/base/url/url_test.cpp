/*
 * Checks parse() against the Standard's normalisations and its stricter refusals, and
 * parse_form_urlencoded() against the pair rules in url.hpp; each case carries its input in the
 * failure message, so a broken row names itself.
 */
#include "base/url/url.hpp"

#include <gtest/gtest.h>

namespace vk::url {
namespace {

TEST(Url, ParsesTheStandardsNormalisations) {
    struct Case {
        const char* input;
        const char* href;
    };
    // Some rows need two steps together, such as 0443 being read as 443 and then dropped as the
    // https default.
    const Case cases[] = {
        {"https://example.com", "https://example.com/"},
        {"  https://example.com/a \x01", "https://example.com/a"},
        {"ht\ttps://exa\nmple.com/a\r/b", "https://example.com/a/b"},
        {"HTTPS://EXAMPLE.com:443/x", "https://example.com/x"},
        {"https://example.com:0443/x", "https://example.com/x"},
        {"https://example.com:8443/x", "https://example.com:8443/x"},
        {"https://example.com:/x", "https://example.com/x"},
        {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
        {"https:example.com/a", "https://example.com/a"},
        {"https:////example.com/a", "https://example.com/a"},
        {"https://ex%41mple.com/", "https://example.com/"},
        {"https://a/b/./c/../d", "https://a/b/d"},
        {"https://a/b/%2e/c/%2E%2e/d", "https://a/b/d"},
        {"https://a/b/c/..", "https://a/b/"},
        {"https://a/b/c/.", "https://a/b/c/"},
        {"https://a/../../x", "https://a/x"},
        {"https://a/b//c", "https://a/b//c"},
        {"https://a/ä b\"<>`{}", "https://a/%C3%A4%20b%22%3C%3E%60%7B%7D"},
        {"https://a/%zz%2F", "https://a/%zz%2F"},
        {"https://a/p?q=1 '\"#f r`", "https://a/p?q=1%20%27%22#f%20r%60"},
        {"https://a/p?", "https://a/p?"},
        {"https://a/p#", "https://a/p#"},
        {"https://user:pa:ss@a/", "https://user:pa%3Ass@a/"},
        {"https://u@v@a/", "https://u%40v@a/"},
        {"https://:pw@a/", "https://:pw@a/"},
        {"https://@a/", "https://a/"},
        {"https://0x7f.1/", "https://127.0.0.1/"},
        {"https://2130706433/", "https://127.0.0.1/"},
        {"https://0177.0.0.1./", "https://127.0.0.1/"},
        {"wss://a:443/", "wss://a/"},
        {"http://a:80/", "http://a/"},
    };
    // The IPv4 rows use the Standard's number forms: 2130706433 is 127·2^24 + 1, filling all four
    // bytes; in 0x7f.1 the final 1 fills the low three bytes; and 0177 is octal 127.
    for (const Case& c : cases) {
        auto url = parse(c.input);
        // ASSERT stops the case on failure, because url then holds no Url for href() to read.
        ASSERT_TRUE(url) << c.input << ": " << url.error().text;
        EXPECT_EQ(url->href(), c.href) << c.input;
    }
}

// Checks the fields rather than the href, so a wrong split cannot hide behind a serialisation that
// happens to match.
TEST(Url, SplitsTheParts) {
    auto url = parse("https://u:p@Host.Example:444/a/b?x=1#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->username, "u");
    EXPECT_EQ(url->password, "p");
    EXPECT_EQ(url->host, "host.example");
    EXPECT_EQ(url->port, 444);
    EXPECT_EQ(url->path, "/a/b");
    EXPECT_EQ(url->query, "x=1");
    EXPECT_EQ(url->fragment, "frag");

    // Absent parts are empty optionals, unlike a bare "?" or "#", which serialise as present but
    // empty.
    auto plain = parse("https://host/");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->port);
    EXPECT_FALSE(plain->query);
    EXPECT_FALSE(plain->fragment);
}

// Besides malformed ports and hosts, these include the stricter refusals url.hpp lists; 65536 does
// not fit the 16-bit port.
TEST(Url, RefusesWhatCannotBeParsed) {
    const char* cases[] = {
        "",
        "example.com/a",
        "1https://a/",
        "https://",
        "https:///",
        "https://user@/",
        "https://:443/",
        "https://a:65536/",
        "https://a:12x/",
        "https://a:1:2/",
        "https://a b/",
        "https://a%20b/",
        "https://a%2Fb/",
        "https://a<b/",
        "https://a^b/",
        "https://a|b/",
        "https://a%/",
        "https://1.2.3.4.5/",
        "https://256.0.0.1/",
        "https://1.2.3.08/",
        "https://a.0x100000000/",
        "https://ex\xc3\xa4mple.com/",
        "https://ex%C3%A4mple.com/",
        "https://xn--mnchen-3ya.de/",
        "https://[::1]/",
        "mailto:someone@example.com",
        "https://a/\xff",
    };
    for (const char* c : cases) EXPECT_FALSE(parse(c)) << c;
}

// Empty pieces are skipped, a missing = gives an empty value, only the first = splits, + becomes a
// blank while %2B stays a plus, and malformed escapes are kept as written.
TEST(FormUrlencoded, PairsInOrderDecoded) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string_view input;
        Pairs pairs;
    };
    for (const Case& c : {Case{"", {}}, Case{"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
                          Case{"&&a=1&&", {{"a", "1"}}}, Case{"a", {{"a", ""}}}, Case{"=x", {{"", "x"}}},
                          Case{"a=b=c", {{"a", "b=c"}}}, Case{"k+1=v+w%2B", {{"k 1", "v w+"}}},
                          Case{"a=%E4%BD%A0&a=%zz%4", {{"a", "你"}, {"a", "%zz%4"}}},
                          Case{"x=%FF", {{"x", "\xEF\xBF\xBD"}}}}) {
        EXPECT_EQ(parse_form_urlencoded(c.input), c.pairs) << c.input;
    }
}

}  // namespace
}  // namespace vk::url
