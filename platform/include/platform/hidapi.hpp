#pragma once
// The hidapi back end of the HID capability (hidraw on this system). It lives in
// its own library (vk::platform_hidapi) so that only the program links hidapi.

#include "platform/hid.hpp"

namespace vk::platform {

// The one hidapi back end of the process; hidapi is initialised on first use
// and never shut down.
[[nodiscard]] Hid& hidapi_hid();

}  // namespace vk::platform
