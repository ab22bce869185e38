#pragma once
// The hidapi back end of the HID capability (hidraw on this system), which the
// simulated world serves instead of its own devices when the world file says
// "hid_backend": "hidapi".

#include "platform/hid.hpp"

namespace vk::platform {

// The one hidapi back end of the process; hidapi is initialised on first use
// and never shut down.
[[nodiscard]] Hid& hidapi_hid();

}  // namespace vk::platform
