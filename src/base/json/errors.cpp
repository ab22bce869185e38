/*
 * Builds the "data" error messages raised when a JSON value does not fit what a reader expects.
 * Each Error-returning function formats one kind of mismatch into English text and wraps it
 * through the private data helper, so all of them share the DATA_ERROR category. unexpected names
 * the offending value's kind, quoting strings with escapes and numbers by their value, and one_of
 * lists accepted names for unknown fields and variants.
 */
#include "base/json/errors.hpp"

#include "base/json/write.hpp"

namespace vk::json::errors {
namespace {

// Every error built in this file passes through here, pairing the DATA_ERROR category with the
// message text.
Error data(std::string text) { return Error(std::string(DATA_ERROR), std::move(text)); }

// A string shown the way a debug print shows it: in double quotes, with
// quotes, backslashes and control characters escaped.
void append_debug_string(std::string& out, std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += "\\u{";
            if (c >= 0x10) out += HEX[c >> 4];
            out += HEX[c & 0xF];
            out += '}';
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
    std::string out;
    if (names.size() == 1) {
        out += '`';
        out.append(names[0]);
        out += '`';
    } else if (names.size() == 2) {
        out += '`';
        out.append(names[0]);
        out += "` or `";
        out.append(names[1]);
        out += '`';
    } else {
        out += "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) out += ", ";
            out += '`';
            out.append(names[i]);
            out += '`';
        }
    }
    return out;
}

}  // namespace

std::string unexpected(const Value& v) {
    std::string out;
    switch (v.kind()) {
        case Value::Kind::null: return "null";
        case Value::Kind::boolean: return *v.if_bool() ? "boolean `true`" : "boolean `false`";
        case Value::Kind::number: {
            const Number& n = *v.if_number();
            // Integers keep their stored text, so large values print exactly; other numbers are
            // re-rendered from their double value by append_double.
            if (n.is_integer()) {
                out = "integer `";
                out.append(n.text());
            } else {
                out = "floating point `";
                append_double(out, n.as_f64());
            }
            out += '`';
            return out;
        }
        case Value::Kind::string:
            out = "string ";
            append_debug_string(out, *v.if_string());
            return out;
        case Value::Kind::array: return "sequence";
        case Value::Kind::object: return "map";
    }
    // Reached only if kind() returns a value outside the listed cases, giving an empty
    // description.
    return out;
}

Error custom(std::string text) { return data(std::move(text)); }

Error invalid_type(const Value& got, std::string_view expected) {
    std::string t = "invalid type: ";
    t += unexpected(got);
    t += ", expected ";
    t.append(expected);
    return data(std::move(t));
}

Error invalid_value(std::string_view what, std::string_view expected) {
    std::string t = "invalid value: ";
    t.append(what);
    t += ", expected ";
    t.append(expected);
    return data(std::move(t));
}

Error invalid_length(std::size_t length, std::string_view expected) {
    std::string t = "invalid length ";
    t += std::to_string(length);
    t += ", expected ";
    t.append(expected);
    return data(std::move(t));
}

Error missing_field(std::string_view name) {
    std::string t = "missing field `";
    t.append(name);
    t += '`';
    return data(std::move(t));
}

Error duplicate_field(std::string_view name) {
    std::string t = "duplicate field `";
    t.append(name);
    t += '`';
    return data(std::move(t));
}

Error unknown_field(std::string_view name, std::span<const std::string_view> expected) {
    std::string t = "unknown field `";
    t.append(name);
    // The first character of either branch closes the name's backtick; for name "x" and expected
    // {"a","b"} the message reads "unknown field `x`, expected `a` or `b`".
    t += expected.empty() ? "`, there are no fields" : "`, expected " + one_of(expected);
    return data(std::move(t));
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
    std::string t = "unknown variant `";
    t.append(name);
    t += expected.empty() ? "`, there are no variants" : "`, expected " + one_of(expected);
    return data(std::move(t));
}

Error no_variant_matched(std::string_view enum_name) {
    // The enum name is appended without backticks, unlike field and variant names.
    std::string t = "data did not match any variant of untagged enum ";
    t.append(enum_name);
    return data(std::move(t));
}

}  // namespace vk::json::errors
