#pragma once
// The hidapi back end's conversions, apart so that tests can feed built records.

#include "platform/hid.hpp"

#include <hidapi/hidapi.h>

#include <optional>
#include <string>

namespace vk::platform::hidapi {

// A device string as text; absent for a null string or one holding a value
// that is not a Unicode scalar.
[[nodiscard]] std::optional<std::string> convert_string(const wchar_t* wide);
[[nodiscard]] HidDeviceInfo convert_device_info(const hid_device_info& info);
// The kind of an errno left by a failed call; none for 0.
[[nodiscard]] std::optional<HidIoKind> io_kind_from_errno(int error);

}  // namespace vk::platform::hidapi
