/*
 * Builds unsigned test tokens: a fixed header naming no algorithm, base64url-encoded without
 * padding, then a dot and the caller's payload JSON encoded exactly as given, padded only when
 * canonical padding is asked for.
 */
#include "tests/peers/platform_server/tokens.hpp"

#include "base/crypto/crypto.hpp"

#include <fmt/format.h>

namespace vk::peers::platform_server {

std::string token_with_payload(std::string_view payload_json, Padding padding, Segments segments) {
    using crypto::Base64Alphabet;
    using crypto::Base64Padding;
    const auto pad = padding == Padding::canonical ? Base64Padding::required : Base64Padding::forbidden;
    std::string out = crypto::base64_encode(std::string_view(R"({"alg":"none","typ":"JWT"})"),
                                            Base64Alphabet::url_safe, Base64Padding::forbidden);
    out += '.';
    out += crypto::base64_encode(payload_json, Base64Alphabet::url_safe, pad);
    // The third segment is a constant and is not derived from the header or the payload.
    if (segments == Segments::three) out += ".c2lnbmF0dXJl";
    return out;
}

std::string token_expiring_at(std::int64_t exp) {
    return token_with_payload(fmt::format(R"({{"exp":{},"sub":"u-1"}})", exp));
}

}  // namespace vk::peers::platform_server
