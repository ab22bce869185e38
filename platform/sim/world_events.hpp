#pragma once
// The world's log of what the program did to it, as the "events" op reports it:
// one JSON object per entry, {"kind": "...", ...}, numbered from 0. Capabilities
// append their own kinds; readers ask for the entries from a number on. The
// newest tens of thousands are kept.

#include "base/json/value.hpp"
#include "platform/sim/newest.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vk::platform::sim {

class WorldEvents {
public:
    // Appends {"kind": kind, …fields} and answers its number.
    std::uint64_t append(std::string kind, json::Object fields);

    struct Page {
        std::vector<json::Object> events;
        std::uint64_t next = 0;  // the number to ask for next time
    };
    // The kept entries from `since` on (none when `since` is past the end).
    [[nodiscard]] Page since(std::uint64_t since) const;

private:
    mutable std::mutex m_mutex;
    Newest<json::Object> m_events{std::size_t{1} << 16};
};

}  // namespace vk::platform::sim
