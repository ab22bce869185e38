#pragma once
// The data errors of the record readers, worded the way serde-style readers
// word them, since stored files, logs and peers already carry these texts:
//   invalid type: string "x", expected u16
//   invalid value: integer `70000`, expected u16
//   missing field `press`            duplicate field `id`
//   unknown field `x`, expected `a` or `b`
//   unknown variant `foo`, expected one of `a`, `b`, `c`
//   invalid length 18, expected fewer elements in array
//   data did not match any variant of untagged enum AiKeyboardAction
// Every error has code DATA_ERROR.

#include "base/json/parse.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vk::json::errors {

// How a message names a value it did not expect: null, boolean `true`,
// integer `5`, floating point `1.5`, string "x", sequence, map.
[[nodiscard]] std::string unexpected(const Value& v);

[[nodiscard]] Error custom(std::string text);
[[nodiscard]] Error invalid_type(const Value& got, std::string_view expected);
// `what` is an unexpected() text such as "integer `70000`" or "map".
[[nodiscard]] Error invalid_value(std::string_view what, std::string_view expected);
[[nodiscard]] Error invalid_length(std::size_t length, std::string_view expected);
[[nodiscard]] Error missing_field(std::string_view name);
[[nodiscard]] Error duplicate_field(std::string_view name);
[[nodiscard]] Error unknown_field(std::string_view name, std::span<const std::string_view> expected);
[[nodiscard]] Error unknown_variant(std::string_view name, std::span<const std::string_view> expected);
[[nodiscard]] Error no_variant_matched(std::string_view enum_name);

}  // namespace vk::json::errors
