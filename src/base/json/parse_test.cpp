/*
 * Checks the JSON reader against expected trees, exact error messages with their positions, the
 * nesting limit, repeated keys, number kinds and escape decoding. It also compares it with
 * nlohmann on random documents. Most checks write the parsed tree back with compact and compare
 * text, so they also depend on the Writer's canonical forms.
 */
#include "base/json/parse.hpp"

#include "base/json/write.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>

namespace {

using vk::json::Number;
using vk::json::Value;

// Writes v without blanks; as_is keeps members in parsed order, which the order checks rely on.
std::string compact(const Value& v, vk::json::KeyOrder order = vk::json::KeyOrder::as_is) {
    vk::json::Writer w({vk::json::Style::compact, order});
    w.value(v);
    return w.take();
}

TEST(JsonParse, ReadsEveryKindAndKeepsMemberOrder) {
    auto v = vk::json::parse(" {\"z\": [1, -2, 3.5, \"x\\u00e9\\n\", true, false, null], \"a\": {}, \"m\": []}\r\n\t");
    ASSERT_TRUE(v) << v.error().text;
    EXPECT_EQ(compact(*v), R"({"z":[1,-2,3.5,"xé\n",true,false,null],"a":{},"m":[]})");
    ASSERT_TRUE(v->is_object());
    // "z" coming first shows that members are not sorted on reading.
    EXPECT_EQ(v->if_object()->members()[0].key, "z");
}

struct SyntaxCase {
    std::string text;
    std::string error;
};

// Columns count bytes from 1, except at end of text where they equal the byte count, so "" is
// column 0 and "[1" column 2. "[1," fails in the element rather than the list, because the element
// is read first. The byte order mark and the trailing comment show that nothing beyond plain JSON
// is accepted.
TEST(JsonParse, SyntaxErrorsNameTheFaultAndItsPlace) {
    const SyntaxCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{}\n\n  {}", "trailing characters at line 3 column 3"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{a:1}", "key must be a string at line 1 column 2"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"'a'", "expected value at line 1 column 1"},
        {"NaN", "expected value at line 1 column 1"},
        {"+1", "expected value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 1"},
        {"[1, -1e400]", "number out of range at line 1 column 5"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
        {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 10"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 4"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},  // encoded surrogate
        {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},      // overlong
        {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},                // byte order mark
        {"{} // note", "trailing characters at line 1 column 4"},
    };
    // Each case must fail with the exact message and the syntax code.
    for (const auto& c : cases) {
        auto v = vk::json::parse(c.text);
        ASSERT_FALSE(v) << c.text;
        EXPECT_EQ(v.error().text, c.error) << c.text;
        EXPECT_EQ(v.error().code, vk::json::SYNTAX_ERROR);
    }
}

TEST(JsonParse, LimitsNesting) {
    // 128 equals the default max_depth, so exactly that many levels pass and one more fails at its
    // 129th bracket.
    std::string ok(128, '[');
    ok += std::string(128, ']');
    EXPECT_TRUE(vk::json::parse(ok));
    std::string deep(129, '[');
    deep += std::string(129, ']');
    auto v = vk::json::parse(deep);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text, "recursion limit exceeded at line 1 column 129");
    EXPECT_TRUE(vk::json::parse(deep, {.max_depth = 200}));
    // A deep document must fail cleanly, not exhaust the stack.
    EXPECT_FALSE(vk::json::parse(std::string(100000, '[')));
}

TEST(JsonParse, KeepsRepeatedMembersAndLooksUpTheLast) {
    // Repeated keys are kept in order. Lookups return the last one, and the sorted writer outputs
    // only that last member.
    auto v = vk::json::parse(R"({"id": 1, "x": true, "id": 2})");
    ASSERT_TRUE(v);
    const auto& o = *v->if_object();
    EXPECT_EQ(o.size(), 3u);
    EXPECT_EQ(o.count("id"), 2u);
    EXPECT_EQ(o.find("id")->if_number()->text(), "2");
    EXPECT_EQ(compact(*v), R"({"id":1,"x":true,"id":2})");
    EXPECT_EQ(compact(*v, vk::json::KeyOrder::sorted), R"({"id":2,"x":true})");
}

struct NumberCase {
    std::string text;
    Number::Kind kind;
    std::string written;  // canonical form
};

// The kind follows the text: an integer that fits u64 is unsigned, a negative one that fits i64 is
// signed, and anything past either range is floating, as are "-0", fractions and exponents.
// Writing uses the canonical form, so integral floats gain ".0" and 1e-400 is written 0.0 while
// its text stays.
TEST(JsonParse, NumbersKeepTheirTextAndKind) {
    using K = Number::Kind;
    const NumberCase cases[] = {
        {"0", K::unsigned_integer, "0"},
        {"18446744073709551615", K::unsigned_integer, "18446744073709551615"},
        {"18446744073709551616", K::floating, "1.8446744073709552e19"},
        {"-9223372036854775808", K::signed_integer, "-9223372036854775808"},
        {"-9223372036854775809", K::floating, "-9.223372036854776e18"},
        {"-1", K::signed_integer, "-1"},
        {"-0", K::floating, "-0.0"},
        {"1e3", K::floating, "1000.0"},
        {"3.0", K::floating, "3.0"},
        {"1.50", K::floating, "1.5"},
        {"1E-7", K::floating, "1e-7"},
        {"1e-400", K::floating, "0.0"},
        {"-1e-400", K::floating, "-0.0"},
    };
    for (const auto& c : cases) {
        auto v = vk::json::parse(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error().text;
        const Number* n = v->if_number();
        ASSERT_NE(n, nullptr);
        // The source text must come back unchanged, "1.50" included.
        EXPECT_EQ(n->text(), c.text);
        EXPECT_EQ(n->kind(), c.kind) << c.text;
        EXPECT_EQ(compact(*v), c.written) << c.text;
    }
    // as_u64 and as_i64 give nullopt when the value does not fit their type, as with 2^64-1 for
    // i64 and -5 for u64.
    auto big = vk::json::parse("18446744073709551615");
    EXPECT_EQ(big->if_number()->as_u64(), 18446744073709551615ull);
    EXPECT_EQ(big->if_number()->as_i64(), std::nullopt);
    EXPECT_EQ(vk::json::parse("-5")->if_number()->as_u64(), std::nullopt);
    EXPECT_EQ(vk::json::parse("-5")->if_number()->as_i64(), -5);
}

TEST(JsonParse, DecodesEscapesAndKeepsUtf8) {
    auto v = vk::json::parse(R"(["\"\\\/\b\f\n\r\t", "\u4e2d\u6587", "\ud83d\ude00", "中文", "\u0000"])");
    ASSERT_TRUE(v) << v.error().text;
    const auto& a = *v->if_array();
    EXPECT_EQ(*a[0].if_string(), "\"\\/\b\f\n\r\t");
    EXPECT_EQ(*a[1].if_string(), "中文");
    EXPECT_EQ(*a[2].if_string(), "\xF0\x9F\x98\x80");
    EXPECT_EQ(*a[3].if_string(), "中文");
    // std::string(1, '\0') is used because a "\0" literal would read as empty.
    EXPECT_EQ(*a[4].if_string(), std::string(1, '\0'));
}

// Random documents, written by nlohmann and read back by both parsers, must
// give the same tree.
nlohmann::json random_json(std::mt19937& rng, int depth) {
    // Past depth 4 only the scalar kinds 0 to 4 are drawn, so containers appear only down to depth
    // 4.
    std::uniform_int_distribution<int> kind(0, depth > 4 ? 4 : 6);
    switch (kind(rng)) {
        case 0: return nullptr;
        case 1: return rng() % 2 == 0;
        // mt19937 yields 32-bit values, so this spans -2^31 to 2^31-1.
        case 2: return static_cast<std::int64_t>(rng()) - (1ll << 31);
        // A 32-bit integer scaled by 2^-60 to 2^19 gives floats of many magnitudes, each exact in
        // binary.
        case 3: return std::ldexp(static_cast<double>(rng()), static_cast<int>(rng() % 80) - 60);
        case 4: {
            std::string s;
            int n = static_cast<int>(rng() % 8);
            for (int i = 0; i < n; ++i) {
                // The pieces force escapes (quote, backslash, newline, 0x01) and include 3-byte
                // and 4-byte UTF-8.
                static const char* pieces[] = {"a", "\"", "\\", "\n", "\x01", "中", "/", "\xF0\x9F\x98\x80", " "};
                s += pieces[rng() % 9];
            }
            return s;
        }
        case 5: {
            nlohmann::json a = nlohmann::json::array();
            int n = static_cast<int>(rng() % 5);
            for (int i = 0; i < n; ++i) a.push_back(random_json(rng, depth + 1));
            return a;
        }
        default: {
            nlohmann::json o = nlohmann::json::object();
            int n = static_cast<int>(rng() % 5);
            // Keys come from ten names, and operator[] overwrites a repeated name, so the document
            // never repeats a key.
            for (int i = 0; i < n; ++i) o["k" + std::to_string(rng() % 10)] = random_json(rng, depth + 1);
            return o;
        }
    }
}

TEST(JsonParse, AgreesWithNlohmannOnRandomDocuments) {
    // The fixed seed makes every run draw the same documents, so a failure can be reproduced.
    std::mt19937 rng(12345);
    for (int i = 0; i < 500; ++i) {
        nlohmann::json doc = random_json(rng, 0);
        // Odd iterations dump with indent 2 and even ones compactly, so blanks between tokens are
        // covered too.
        std::string text = doc.dump(i % 2 ? 2 : -1);
        auto v = vk::json::parse(text);
        ASSERT_TRUE(v) << text << ": " << v.error().text;
        // Sorted output of our tree equals nlohmann's (sorted map) output once
        // both are normalised through nlohmann.
        EXPECT_EQ(nlohmann::json::parse(compact(*v, vk::json::KeyOrder::sorted)), doc) << text;
    }
}

}  // namespace
