#pragma once
// The keyboard opened for firmware work: the USB management guard and the
// vendor HID collection, held together. Letting it go closes the device and
// then releases the guard, so other keyboard work may use the channel.

#include "ai_keyboard_hid/usb_management.hpp"
#include "base/time/clock.hpp"
#include "firmware_update/catalog.hpp"
#include "platform/hid.hpp"

#include <chrono>
#include <memory>
#include <string_view>

namespace vk::firmware_update {

inline constexpr auto USB_GUARD_WAIT = std::chrono::seconds(1);
inline constexpr std::string_view FIRMWARE_OPEN_PURPOSE = "firmware update";

struct FirmwareDevice {
    // Declared first: released after the device has been closed.
    ai_keyboard_hid::UsbManagementGuard guard;
    std::unique_ptr<platform::HidDevice> device;
};

// Takes the guard (1 s at most), makes a fresh HID context, refuses two
// matching keyboards before any open, and opens the vendor collection shared.
// Blocking. Every failure gives the guard back before it returns.
[[nodiscard]] FirmwareResult<FirmwareDevice> open_firmware_device(std::string_view preferred_name,
                                                                  time::Clock& clock = time::system_clock());

}  // namespace vk::firmware_update
