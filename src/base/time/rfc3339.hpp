#pragma once
// The RFC 3339 date-time reader: "2026-03-07T14:05:09.031+08:00". The offset
// is required ("Z" or ±hh:mm up to 23:59), "T" and "Z" may be lower case, the
// day must exist in its month (29 February only in leap years), the second is
// 0 to 60 (a leap second), and a fraction has at least one digit.

#include "base/result.hpp"
#include "base/time/clock.hpp"

#include <cstdint>
#include <string_view>

namespace vk::time {

struct Rfc3339DateTime {
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;         // 60 for a leap second
    std::uint32_t nanosecond = 0;  // a fraction past nine digits is cut
    int offset_minutes = 0;      // east of UTC

    // The instant in UTC; a leap second reads as the second after :59.
    [[nodiscard]] WallInstant instant() const;
    [[nodiscard]] bool operator==(const Rfc3339DateTime&) const = default;
};

// Error code "rfc3339_invalid".
[[nodiscard]] Result<Rfc3339DateTime> parse_rfc3339(std::string_view text);

}  // namespace vk::time
