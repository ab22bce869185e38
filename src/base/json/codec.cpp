/*
 * Number readers shared by the json codecs, together with the text of a length expectation.
 * Integers are checked against a range the caller gives, and every error text quotes the number as
 * it was written.
 */
#include "base/json/json.hpp"

namespace vk::json::detail {
namespace {

// Quotes the number's own text in backticks: 70000 gives "integer `70000`".
std::string integer_text(const Number& n) {
    std::string s = "integer `";
    s.append(n.text());
    s += '`';
    return s;
}

}  // namespace

// `out` is written only on success. An unsigned number above max, or any number of the signed
// kind, is an invalid value; a non-number or a float is an invalid type. For example, port 70000
// with max 65535 gives "invalid value: integer `70000`, expected u16", and -1 gives the same form.
Status read_unsigned(const Value& v, std::uint64_t max, std::string_view expected, std::uint64_t& out) {
    const Number* n = v.if_number();
    if (!n) return failure(errors::invalid_type(v, expected));
    switch (n->kind()) {
        case Number::Kind::unsigned_integer: {
            std::uint64_t u = *n->as_u64();
            if (u > max) return failure(errors::invalid_value(integer_text(*n), expected));
            out = u;
            return {};
        }
        case Number::Kind::signed_integer: return failure(errors::invalid_value(integer_text(*n), expected));
        // A float such as 1e3 falls through to the invalid-type failure below, even when its value
        // is a whole number.
        case Number::Kind::floating: break;
    }
    return failure(errors::invalid_type(v, expected));
}

// Floats and non-numbers are invalid types. An integer that as_i64 cannot hold, or one outside
// [min, max], is an invalid value: 2147483648 for i32 fails the range, and 9223372036854775808 for
// i64 fails as_i64.
Status read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view expected, std::int64_t& out) {
    const Number* n = v.if_number();
    if (!n || !n->is_integer()) return failure(errors::invalid_type(v, expected));
    std::optional<std::int64_t> i = n->as_i64();
    if (!i || *i < min || *i > max) return failure(errors::invalid_value(integer_text(*n), expected));
    out = *i;
    return {};
}

// ("struct Config", 16) gives "struct Config with 16 elements"; a count of 1 takes the singular
// "element".
std::string length_expectation(std::string_view expected, std::size_t count) {
    std::string s(expected);
    s += " with ";
    s += std::to_string(count);
    s += count == 1 ? " element" : " elements";
    return s;
}

}  // namespace vk::json::detail
