#include "auth/jwt.hpp"

#include "base/time/manual_clock.hpp"
#include "tests/peers/platform_server/tokens.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vk::auth {
namespace {

namespace ps = peers::platform_server;
constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();

TEST(InspectJwtExp, ReadsTheExpiryClaimWithoutVerifying) {
    constexpr std::int64_t now = 1'700'000'000;
    struct Case {
        std::string token;
        std::optional<JwtExpiry> expiry;
    };
    using ps::Padding;
    using ps::Segments;
    const std::string padded = ps::token_with_payload(R"({"exp":1700003600})", Padding::canonical);
    const Case cases[] = {
        {ps::token_with_payload(R"({"exp":1700003600})"), JwtExpiry{3600, false}},
        {ps::token_with_payload(R"({"sub":"u","exp":1699999990})"), JwtExpiry{-10, true}},
        {ps::token_with_payload(R"({"exp":1700000000})"), JwtExpiry{0, true}},
        {ps::token_with_payload(R"({"exp":1700000100.9})"), JwtExpiry{100, false}},
        {ps::token_with_payload(R"({"exp":1.7000001e9})"), JwtExpiry{100, false}},
        {ps::token_with_payload(R"({"exp":0})"), JwtExpiry{-now, true}},
        {ps::token_with_payload(R"({"exp":18446744073709551616})"), JwtExpiry{MAX - now, false}},
        {ps::token_with_payload(R"({"exp":-9223372036854775808})"), JwtExpiry{MIN, true}},
        {ps::token_with_payload(R"({"exp":1700003600})", Padding::none, Segments::two), JwtExpiry{3600, false}},
        {padded, JwtExpiry{3600, false}},
        {"h." + padded.substr(padded.find('.') + 1, padded.rfind('.') - padded.find('.') - 1) + "=.s", std::nullopt},
        {ps::token_with_payload(R"({"exp":"1700003600"})"), std::nullopt},
        {ps::token_with_payload(R"({"exp":1e400})"), std::nullopt},
        {ps::token_with_payload(R"({"iat":1})"), std::nullopt},
        {ps::token_with_payload(R"([1700003600])"), std::nullopt},
        {ps::token_with_payload(R"({"exp":1} x)"), std::nullopt},
        {"no-dots-at-all", std::nullopt},
        {"a..c", std::nullopt},
        {"a.!!!.c", std::nullopt},
        // "e30" is {}; "e31" decodes alike but with non-zero unused bits.
        {"a.e31.c", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(inspect_jwt_exp_at(c.token, now), c.expiry) << c.token;
}

TEST(InspectJwtExp, ReadsTheWallClockAndTakesAClockBefore1970AsTheLatestTime) {
    time::ManualClock clock(time::ManualClock::Start{.wall = time::WallInstant{std::chrono::milliseconds(1'700'000'000'500)}});
    const std::string token = ps::token_expiring_at(1'700'000'060);
    EXPECT_EQ(inspect_jwt_exp(token, clock), (JwtExpiry{60, false}));
    clock.set_wall(time::WallInstant{std::chrono::seconds(-5)});
    EXPECT_EQ(inspect_jwt_exp(token, clock), (JwtExpiry{1'700'000'060 - MAX, true}));
}

}  // namespace
}  // namespace vk::auth
