/*
 * Checks the exact bytes the JSON writer produces: float texts at the layout boundaries, random
 * doubles read back through the parser, string escapes, compact and pretty layouts, sorted key
 * order, and scalars written at the top level.
 */
#include "base/json/write.hpp"

#include "base/json/parse.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

using vk::json::Style;
using vk::json::Value;
using vk::json::Writer;

std::string text_of(double d) {
    std::string s;
    vk::json::append_double(s, d);
    return s;
}

TEST(JsonWrite, FloatsAreShortestAndAlwaysLookLikeFloats) {
    // The pairs sit on the layout boundaries: 1e15 stays plain while 1e16 switches to an exponent,
    // and 0.00001 stays plain while 0.000001 does not.
    const std::pair<double, const char*> cases[] = {
        {1200.0, "1200.0"},
        {0.7, "0.7"},
        {1e-7, "1e-7"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.5e-10, "1.5e-10"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e300, "1.5e300"},
        {123456.789, "123456.789"},
        {-2.5, "-2.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& [d, want] : cases) EXPECT_EQ(text_of(d), want) << want;

    std::string f;
    vk::json::append_float(f, 0.7f);
    EXPECT_EQ(f, "0.7");
    f.clear();
    // Floats use a 13-place limit, so 1e13f has kk=14 and switches to exponent form.
    vk::json::append_float(f, 1e13f);
    EXPECT_EQ(f, "1e13");
}

TEST(JsonWrite, FloatsReadBackExactly) {
    // A fixed seed makes the run repeatable. Raw bit patterns reach subnormals and extreme
    // exponents; non-finite ones are skipped because they are written as null.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) continue;
        std::string s = text_of(d);
        auto v = vk::json::parse(s);
        ASSERT_TRUE(v) << s;
        ASSERT_EQ(v->if_number()->as_f64(), d) << s;
        // Every text must carry a fraction or an exponent so that reading it back never yields an
        // integer kind.
        ASSERT_FALSE(v->if_number()->is_integer()) << s;
    }
}

TEST(JsonWrite, StringsEscapeOnlyWhatJsonRequires) {
    std::string out;
    // The NUL is appended separately because building a std::string from a char pointer stops at
    // the first zero byte. 0x7f and the UTF-8 bytes must come out unchanged.
    vk::json::append_string(out, std::string("a\"b\\c/d\b\f\n\r\t\x01\x1f\x7f中文\xF0\x9F\x98\x80") + '\0');
    EXPECT_EQ(out, "\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0001\\u001f\x7f中文\xF0\x9F\x98\x80\\u0000\"");
}

Value sample() {
    return *vk::json::parse(R"({"b": 1, "a": [true, {}, [], {"y": null, "x": [1.5, "s"]}], "e": {}})");
}

TEST(JsonWrite, CompactAndPrettyLayouts) {
    // as_is keeps the parsed order b, a, e; the sorted writer below also reorders the nested
    // object's keys, putting x before y.
    Writer c({Style::compact, vk::json::KeyOrder::as_is});
    c.value(sample());
    EXPECT_EQ(c.text(), R"({"b":1,"a":[true,{},[],{"y":null,"x":[1.5,"s"]}],"e":{}})");

    Writer p({Style::pretty, vk::json::KeyOrder::as_is});
    p.value(sample());
    EXPECT_EQ(p.text(),
              "{\n"
              "  \"b\": 1,\n"
              "  \"a\": [\n"
              "    true,\n"
              "    {},\n"
              "    [],\n"
              "    {\n"
              "      \"y\": null,\n"
              "      \"x\": [\n"
              "        1.5,\n"
              "        \"s\"\n"
              "      ]\n"
              "    }\n"
              "  ],\n"
              "  \"e\": {}\n"
              "}");

    Writer s({Style::compact, vk::json::KeyOrder::sorted});
    s.value(sample());
    EXPECT_EQ(s.text(), R"({"a":[true,{},[],{"x":[1.5,"s"],"y":null}],"b":1,"e":{}})");
}

TEST(JsonWrite, SortedOrderIsByteOrder) {
    // A default Writer is compact and sorted. Byte order puts the empty key first, uppercase
    // before lowercase and "KEY10" before "KEY2", with the non-ASCII key last.
    auto v = vk::json::parse(R"({"b": 1, "B": 2, "é": 3, "a": 4, "": 5, "KEY10": 6, "KEY2": 7, "KEY1": 8})");
    Writer w;
    w.value(*v);
    EXPECT_EQ(w.text(), R"({"":5,"B":2,"KEY1":8,"KEY10":6,"KEY2":7,"a":4,"b":1,"é":3})");
}

TEST(JsonWrite, ScalarsAtTopLevel) {
    // In pretty style a top-level scalar gets no line break. The cases span the full uint64 and
    // int64 range and show NaN becoming null.
    const std::pair<Value, const char*> cases[] = {
        {Value(), "null"},
        {Value(false), "false"},
        {Value(std::uint64_t{18446744073709551615ull}), "18446744073709551615"},
        {Value(std::int64_t{-9223372036854775807ll - 1}), "-9223372036854775808"},
        {Value(2.0), "2.0"},
        {Value(std::nan("")), "null"},
        {Value("x"), "\"x\""},
    };
    for (const auto& [v, want] : cases) {
        Writer p({Style::pretty});
        p.value(v);
        EXPECT_EQ(p.text(), want);
    }
}

}  // namespace
