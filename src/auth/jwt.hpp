#pragma once
// The expiry of an access token, read from its "exp" claim without checking
// the signature or any other claim: the token is the platform's, and this only
// decides when to renew it.

#include "base/time/clock.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace vk::auth {

struct JwtExpiry {
    // exp − now, saturating at the limits of the type; negative once passed.
    std::int64_t seconds_until_exp = 0;
    // exp ≤ now.
    bool expired = false;
    [[nodiscard]] bool operator==(const JwtExpiry&) const = default;
};

// The payload is the text after the first "." up to the next one (or the end),
// base64url without padding, else with canonical padding; its JSON must be an
// object whose "exp" is a number (an integer as it is; a fraction, exponent or
// an integer above the signed 64-bit range as a finite double, floored and
// saturated). None when any of that fails.
[[nodiscard]] std::optional<JwtExpiry> inspect_jwt_exp_at(std::string_view token, std::int64_t now_unix_seconds);
// Against the clock's wall time in whole seconds; a wall clock before 1970
// counts as the largest time.
[[nodiscard]] std::optional<JwtExpiry> inspect_jwt_exp(std::string_view token, const time::Clock& clock);

}  // namespace vk::auth
