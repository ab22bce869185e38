#pragma once
// The local calendar minute of a history instant (private to the module).

#include <cstdint>
#include <optional>

namespace vk::time {
class Clock;
}

namespace vk::storage::detail {

struct LocalMinute {
    int year = 1970;
    unsigned month = 1;
    unsigned day = 1;
    unsigned hour = 0;
    unsigned minute = 0;
};

// In the clock's zone (its offset at that instant); none past year 9999.
[[nodiscard]] std::optional<LocalMinute> local_minute(const time::Clock& clock, std::uint64_t unix_ms);

}  // namespace vk::storage::detail
