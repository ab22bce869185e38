#pragma once
// The keyboard's status read and configuration push over its USB management
// collection. Both block their thread (run them on the blocking pool) and hold
// the USB management guard while they talk to the keyboard; every input the
// keyboard sends meanwhile (key presses, fixed texts, host actions) is passed
// on to the command delivery queue.

#include "ai_keyboard_error/error.hpp"
#include "ai_keyboard_management/status.hpp"
#include "ai_keyboard_management/summary.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"
#include "error/app_error.hpp"
#include "platform/hid.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vk::ai_keyboard_management {

inline constexpr std::string_view USB_STATUS_READER_LABEL = "USB status reader";

// What the owned read is for: a read, or the confirmation of this payload.
struct UsbStatusExpectation {
    ai_keyboard_error::AiKeyboardOperation operation = ai_keyboard_error::AiKeyboardOperation::ReadStatus;
    std::uint64_t payload_len = 0;
    std::uint16_t payload_crc = 0;
};

using UsbStatusResult = Result<AiKeyboardStatusSummary, ai_keyboard_error::AiKeyboardCommandError>;
// None: no matching status came within the window.
using OwnedStatusResult = Result<std::optional<AiKeyboardConfigStatus>, ai_keyboard_error::AiKeyboardCommandError>;
// None: no trusted management collection was found.
using UsbPushResult = Result<std::optional<AiKeyboardPushSummary>, ai_keyboard_error::AiKeyboardCommandError>;

[[nodiscard]] UsbStatusResult read_config_status_via_usb_hid_typed(std::string_view preferred_name,
                                                                   time::Clock& clock = time::system_clock());
[[nodiscard]] Result<AiKeyboardStatusSummary, error::AppError> read_config_status_via_usb_hid(
    std::string_view preferred_name, time::Clock& clock = time::system_clock());
// On a collection the caller opened and guards.
[[nodiscard]] OwnedStatusResult read_owned_usb_config_status(platform::HidDevice& device,
                                                             const UsbStatusExpectation& expectation,
                                                             time::Clock& clock = time::system_clock());

[[nodiscard]] UsbPushResult push_config_via_hidapi_typed(std::string_view preferred_name,
                                                         std::span<const std::uint8_t> config_json,
                                                         time::Clock& clock = time::system_clock());
[[nodiscard]] Result<std::optional<AiKeyboardPushSummary>, error::AppError> push_config_via_hidapi(
    std::string_view preferred_name, std::span<const std::uint8_t> config_json,
    time::Clock& clock = time::system_clock());
// The content path on an open collection whose status announced content_v1.
[[nodiscard]] Result<AiKeyboardPushSummary, ai_keyboard_error::AiKeyboardCommandError> push_content_via_usb(
    platform::HidDevice& device, std::span<const std::uint8_t> config_json, std::string_view device_name,
    std::size_t text_limit, time::Clock& clock = time::system_clock());

}  // namespace vk::ai_keyboard_management
