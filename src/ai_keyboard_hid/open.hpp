#pragma once
// Recognising the keyboard's vendor HID collection among the machine's HID
// devices, ranking the candidates, opening the best one without exclusive
// access, and turning a failed open into the keyboard command error.

#include "ai_keyboard_error/error.hpp"
#include "base/result.hpp"
#include "permissions/permissions.hpp"
#include "platform/hid.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vk::ai_keyboard_hid {

inline constexpr std::uint16_t VENDOR_USAGE_PAGE = 0xFF00;
inline constexpr std::uint16_t VENDOR_USAGE = 0x0002;
inline constexpr std::uint16_t USB_VENDOR_ID = 0x303A;
inline constexpr std::uint16_t USB_PRODUCT_ID = 0x1006;
inline constexpr std::uint16_t BLUETOOTH_VENDOR_ID = 0x3A02;
inline constexpr std::uint16_t BLUETOOTH_PRODUCT_ID = 0x0630;
inline constexpr std::string_view PREFERRED_HID_NAME = "Vellumkey AI";

enum class HidOpenFailureClass : std::uint8_t { PermissionDenied, Busy, Other };
// "PermissionDenied", "Busy", "Other".
[[nodiscard]] std::string_view failure_class_debug(HidOpenFailureClass failure_class);

struct HidOpenFailureSummary {
    std::string message;  // per-candidate texts joined with " | "
    std::size_t candidate_count = 0;
    HidOpenFailureClass failure_class = HidOpenFailureClass::Other;

    [[nodiscard]] bool operator==(const HidOpenFailureSummary&) const = default;
};

enum class AppCommandHidTransport : std::uint8_t { Usb, Bluetooth, Other };
[[nodiscard]] AppCommandHidTransport transport_of(platform::HidBusType bus);
// "Usb", "Bluetooth", "Other".
[[nodiscard]] std::string_view transport_debug(AppCommandHidTransport transport);

struct OpenedHid {
    std::unique_ptr<platform::HidDevice> device;
    AppCommandHidTransport transport = AppCommandHidTransport::Other;
};

using HidFilter = bool (*)(const platform::HidDeviceInfo&);

// The management filter: the vendor collection on USB, by ids or a known name.
[[nodiscard]] bool is_ai_keyboard_usb_vendor_control(const platform::HidDeviceInfo& device);
// The command-listener filter: the vendor collection on any bus.
[[nodiscard]] bool is_ai_keyboard_app_command_control(const platform::HidDeviceInfo& device);
// Higher is tried first.
[[nodiscard]] std::uint8_t ai_keyboard_hid_open_priority(const platform::HidDeviceInfo& device,
                                                         std::string_view preferred_name);
// The best-ranked device passing the command-listener filter; of equals, the last.
[[nodiscard]] std::optional<platform::HidDeviceInfo> preferred_app_command_hid_transport(
    const std::vector<platform::HidDeviceInfo>& devices, std::string_view preferred_name);

// No candidate: no handle. The first candidate (by rank) that opens: its handle.
// Every candidate failing: the summary. The context's exclusive switch is off
// afterwards.
[[nodiscard]] Result<std::optional<OpenedHid>, HidOpenFailureSummary> try_open_ai_keyboard_hid_matching(
    platform::HidContext& context, HidFilter filter, std::string_view preferred_name, std::string_view label);
// The same, with a summary logged and answered as no handle.
[[nodiscard]] std::optional<OpenedHid> open_ai_keyboard_hid_matching(platform::HidContext& context, HidFilter filter,
                                                                    std::string_view preferred_name,
                                                                    std::string_view label);

[[nodiscard]] HidOpenFailureClass classify_hid_open_failure(const platform::HidError& error);
[[nodiscard]] HidOpenFailureSummary summarize_hid_open_failures(
    std::size_t candidate_count, const std::vector<std::pair<HidOpenFailureClass, std::string>>& failures);

// For the configuration push and the status read; reads the Input Monitoring
// state now (and the one recorded at start-up) for a permission failure.
[[nodiscard]] ai_keyboard_error::AiKeyboardCommandError map_management_open_failure(
    ai_keyboard_error::AiKeyboardOperation operation, const HidOpenFailureSummary& summary);

// The same with the Input Monitoring state now and the one recorded at start-up
// (none when never recorded) given.
[[nodiscard]] ai_keyboard_error::AiKeyboardCommandError map_management_open_failure(
    ai_keyboard_error::AiKeyboardOperation operation, const HidOpenFailureSummary& summary,
    permissions::PlatformPermissionState now, std::optional<permissions::PlatformPermissionState> at_start);

// The user's text for a failed feature-report write of the configuration push.
[[nodiscard]] std::string map_feature_report_error_message(std::string_view label, const platform::HidError& error);

}  // namespace vk::ai_keyboard_hid
