#pragma once
// The reply of the clipboard reader child on its standard output: a 12-byte
// header ("VKCR", version 1, status, two reserved zero bytes, the payload
// length as a little-endian u32) and, for a text, its UTF-8 bytes.

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::clipboard_reader_helper {

inline constexpr std::string_view READER_FLAG = "--vellumkey-read-clipboard-text-helper-v1";

inline constexpr std::size_t HEADER_BYTES = 12;
inline constexpr std::size_t PAYLOAD_LIMIT = 8 * 1024 * 1024;
inline constexpr std::size_t REPLY_LIMIT = HEADER_BYTES + PAYLOAD_LIMIT;

enum class ReplyStatus : std::uint8_t { text = 0, no_text = 1, unavailable = 2, oversized = 3 };

// Fails with "clipboard helper payload exceeded limit" above the limit.
[[nodiscard]] Result<std::string, std::string> encode_response(std::uint8_t status, std::string_view payload);

// A text (possibly empty), none for "no text", or the reply's fault.
[[nodiscard]] Result<std::optional<std::string>, std::string> decode_response(std::string_view reply);

}  // namespace vk::clipboard_reader_helper
