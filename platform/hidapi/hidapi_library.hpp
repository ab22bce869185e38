#pragma once
// hidapi, reached only through here: opened by soname when the hidapi back
// end makes its first context, not linked into the program, so that a start
// maps neither it nor libudev.

#include "base/result.hpp"

#include <hidapi/hidapi.h>

#include <string>

namespace vk::platform::hidapi {

inline constexpr const char* HIDAPI_SONAME = "libhidapi-hidraw.so.0";

struct Hidapi {
    decltype(&::hid_init) hid_init = nullptr;
    decltype(&::hid_enumerate) hid_enumerate = nullptr;
    decltype(&::hid_free_enumeration) hid_free_enumeration = nullptr;
    decltype(&::hid_open_path) hid_open_path = nullptr;
    decltype(&::hid_close) hid_close = nullptr;
    decltype(&::hid_error) hid_error = nullptr;
    decltype(&::hid_write) hid_write = nullptr;
    decltype(&::hid_read_timeout) hid_read_timeout = nullptr;
    decltype(&::hid_send_feature_report) hid_send_feature_report = nullptr;
    decltype(&::hid_get_feature_report) hid_get_feature_report = nullptr;
};

// The table, opened and bound on the first call and kept for the process.
// The error is the loader's text for the library or the first symbol missing
// (a later call tries again).
[[nodiscard]] Result<const Hidapi*, std::string> open_hidapi();

}  // namespace vk::platform::hidapi
