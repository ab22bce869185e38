#include "auth/jwt.hpp"

#include "base/crypto/crypto.hpp"
#include "base/json/json.hpp"

#include <atomic>
#include <cmath>
#include <limits>

namespace vk::auth {

namespace {

constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();

std::optional<std::int64_t> exp_seconds(const json::Number& n) {
    if (auto i = n.as_i64()) return *i;
    const double f = n.as_f64();
    if (!std::isfinite(f)) return std::nullopt;
    const double floored = std::floor(f);
    // 2^63 is the first double past the range.
    if (floored >= 9223372036854775808.0) return I64_MAX;
    if (floored < -9223372036854775808.0) return I64_MIN;
    return static_cast<std::int64_t>(floored);
}

}  // namespace

std::optional<JwtExpiry> inspect_jwt_exp_at(std::string_view token, std::int64_t now) {
    const auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view segment = token.substr(first + 1);
    segment = segment.substr(0, segment.find('.'));
    using crypto::Base64Alphabet;
    using crypto::Base64Padding;
    auto bytes = crypto::base64_decode(segment, Base64Alphabet::url_safe, Base64Padding::forbidden);
    if (!bytes) bytes = crypto::base64_decode(segment, Base64Alphabet::url_safe, Base64Padding::required);
    if (!bytes) return std::nullopt;
    auto claims = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!claims || !claims->is_object()) return std::nullopt;
    const json::Value* exp = claims->find("exp");
    if (exp == nullptr || !exp->is_number()) return std::nullopt;
    auto at = exp_seconds(*exp->if_number());
    if (!at) return std::nullopt;
    std::int64_t left = 0;
    if (__builtin_sub_overflow(*at, now, &left)) left = *at > now ? I64_MAX : I64_MIN;
    return JwtExpiry{left, *at <= now};
}

std::optional<JwtExpiry> inspect_jwt_exp(std::string_view token, const time::Clock& clock) {
    const std::int64_t ns = time::to_unix_ns(clock.wall_now());
    const std::int64_t now = ns < 0 ? I64_MAX : ns / 1'000'000'000;
    return inspect_jwt_exp_at(token, now);
}

}  // namespace vk::auth
