#pragma once
// The strict JSON reader: text in, value tree out (see value.hpp). It follows
// RFC 8259 with no extensions: no comments, no trailing commas, no single
// quotes, no NaN, no leading "+" or zeros, only space, tab, line feed and
// carriage return as blanks, and valid UTF-8 inside strings. Anything but blanks
// after the value is an error. Errors are values; nothing throws.

#include "base/json/value.hpp"
#include "base/result.hpp"

#include <cstddef>
#include <string_view>

namespace vk::json {

// Error codes of vk::Error produced by this library.
inline constexpr std::string_view SYNTAX_ERROR = "json_syntax";  // the text is not JSON
inline constexpr std::string_view DATA_ERROR = "json_data";      // JSON, but not the expected data

struct ParseOptions {
    // Deepest nesting of arrays and objects accepted.
    std::size_t max_depth = 128;
};

// Parses one JSON value. Syntax errors read like "trailing characters at line 1
// column 4" or "EOF while parsing an object at line 3 column 1" (columns count
// bytes from 1), with code SYNTAX_ERROR.
[[nodiscard]] Result<Value> parse(std::string_view text, const ParseOptions& options = {});

}  // namespace vk::json
