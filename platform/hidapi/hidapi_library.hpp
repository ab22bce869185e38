#pragma once
// hidapi, reached only through here: opened by soname when the hidapi back
// end makes its first context, not linked into the program, so that a start
// maps neither it nor libudev.

#include "base/dynlib/dynlib.hpp"
#include "base/result.hpp"

#include <hidapi/hidapi.h>

#include <string>

namespace vk::platform::hidapi {

inline constexpr const char* HIDAPI_SONAME = "libhidapi-hidraw.so.0";

#define VK_HIDAPI_FUNCTIONS(X) \
    X(hid_init)                \
    X(hid_enumerate)           \
    X(hid_free_enumeration)    \
    X(hid_open_path)           \
    X(hid_close)               \
    X(hid_error)               \
    X(hid_write)               \
    X(hid_read_timeout)        \
    X(hid_send_feature_report) \
    X(hid_get_feature_report)

struct Hidapi {
    VK_HIDAPI_FUNCTIONS(VK_DYNLIB_MEMBER)
};

// The table, opened and bound on the first call and kept for the process.
// The error is the loader's text for the library or the first symbol missing
// (a later call tries again).
[[nodiscard]] Result<const Hidapi*, std::string> open_hidapi();

}  // namespace vk::platform::hidapi
