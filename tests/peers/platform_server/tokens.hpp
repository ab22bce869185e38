#pragma once
// Test access tokens: "<header>.<payload>.<signature>" with the payload segment
// the base64url form of exactly the JSON text given, so a test can mint an
// "exp" that is an integer, a fraction, a text or out of range. Nothing is
// signed: the program never checks a signature.

#include <cstdint>
#include <string>
#include <string_view>

namespace vk::peers::platform_server {

enum class Padding : std::uint8_t { none, canonical };
enum class Segments : std::uint8_t {
    three,  // header.payload.signature
    two,    // header.payload (one ".")
};

[[nodiscard]] std::string token_with_payload(std::string_view payload_json, Padding padding = Padding::none,
                                             Segments segments = Segments::three);
// {"exp":<exp>,"sub":"u-1"}
[[nodiscard]] std::string token_expiring_at(std::int64_t exp);

}  // namespace vk::peers::platform_server
