/*
 * Opens the keyboard's vendor control collection for firmware work. It takes the USB management
 * guard, builds a fresh HID context, refuses when more than one matching collection is listed,
 * then opens the match and returns the guard and the device together. Each failure maps to one
 * error code and one user message. The guard stays in a local until the last line, so it is
 * released on every early return.
 */
#include "firmware_update/device.hpp"

#include "ai_keyboard_hid/open.hpp"
#include "base/log/log.hpp"
#include "platform/platform.hpp"

#include <algorithm>

namespace vk::firmware_update {

FirmwareResult<FirmwareDevice> open_firmware_device(std::string_view preferred_name, time::Clock& clock) {
    using C = FirmwareUpdateErrorCode;
    // Waits at most USB_GUARD_WAIT. A busy guard is logged with its own display text and reported
    // as hardware_busy.
    auto guard = ai_keyboard_hid::UsbManagementGuard::acquire_for_firmware(USB_GUARD_WAIT, clock);
    if (!guard) {
        VK_LOG_TARGET(log::Level::warn, LOG_TARGET, log_lines::USB_BUSY, guard.error().display_text());
        return std::unexpected(FirmwareUpdateCommandError::make(C::hardware_busy, messages::USB_CHANNEL_BUSY));
    }
    // A context of our own: its device list is read now, not shared with other users.
    auto context = platform::hid().create_context();
    if (!context) {
        VK_LOG_TARGET(log::Level::error, LOG_TARGET, log_lines::HID_INIT_FAILED, context.error().text);
        return std::unexpected(FirmwareUpdateCommandError::make(C::transport, messages::HID_INIT_FAILED));
    }
    // Shared: the guard keeps the program's own users apart.
    (*context)->set_open_exclusive(platform::HidExclusive::off);
    const auto& devices = (*context)->devices();
    // The count covers the whole list before anything is opened, so two keyboards fail even if one
    // of them carries preferred_name.
    if (std::ranges::count_if(devices, ai_keyboard_hid::is_ai_keyboard_usb_vendor_control) > 1)
        return std::unexpected(FirmwareUpdateCommandError::make(C::device_ambiguous, messages::DEVICE_AMBIGUOUS));
    auto opened = ai_keyboard_hid::open_ai_keyboard_hid_matching(
        **context, ai_keyboard_hid::is_ai_keyboard_usb_vendor_control, preferred_name, FIRMWARE_OPEN_PURPOSE);
    if (!opened) return std::unexpected(FirmwareUpdateCommandError::make(C::device_not_found, messages::DEVICE_NOT_FOUND));
    return FirmwareDevice{std::move(*guard), std::move(opened->device)};
}

}  // namespace vk::firmware_update
