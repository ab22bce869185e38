#pragma once
// The HID registry. For now: input-monitoring access (listening to keyboards),
// as the system's access check answers it: its raw number, or why the system
// interface could not be reached.

#include "base/result.hpp"

#include <cstdint>
#include <string>

namespace vk::platform {

// The answers the system documents for the listen-event access check; any other
// number can come back too and is passed on unchanged.
inline constexpr std::int64_t HID_ACCESS_GRANTED = 0;
inline constexpr std::int64_t HID_ACCESS_DENIED = 1;
inline constexpr std::int64_t HID_ACCESS_UNKNOWN = 2;

class HidAccess {
public:
    virtual ~HidAccess() = default;
    // The raw listen-event access number, or the loader's failure text
    // ("load IOKit: …" or "load IOHID symbol: …").
    virtual Result<std::int64_t, std::string> check_listen_access() = 0;
    // May show the system's prompt while the state is still unknown; answers the
    // system's (advisory) reply, or the loader's failure text.
    virtual Result<bool, std::string> request_listen_access() = 0;
};

}  // namespace vk::platform
