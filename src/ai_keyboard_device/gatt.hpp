#pragma once
// The keyboard's GATT identifiers and the markers that open the messages of
// two failure classes, so any later layer can tell them from the text alone.

#include "tidewire/uuid.hpp"

#include <cstdint>
#include <string_view>

namespace vk::ai_keyboard_device {

// The family 7d2f4d10-6f6b-4a2d-8b01-6d46533200NN.
inline constexpr std::string_view MANAGEMENT_SERVICE_UUID = "7d2f4d10-6f6b-4a2d-8b01-6d4653320001";
inline constexpr std::string_view CONFIG_WRITE_UUID = "7d2f4d10-6f6b-4a2d-8b01-6d4653320002";
inline constexpr std::string_view STATUS_READ_UUID = "7d2f4d10-6f6b-4a2d-8b01-6d4653320003";
inline constexpr std::string_view AGENT_STATUS_WRITE_UUID = "7d2f4d10-6f6b-4a2d-8b01-6d4653320004";
inline constexpr std::string_view AUDIO_CONTROL_UUID = "7d2f4d10-6f6b-4a2d-8b01-6d4653320005";
inline constexpr std::string_view AUDIO_NOTIFY_UUID = "7d2f4d10-6f6b-4a2d-8b01-6d4653320006";
inline constexpr std::string_view CONTENT_WRITE_UUID = "7d2f4d10-6f6b-4a2d-8b01-6d4653320007";
inline constexpr std::string_view CONTENT_ACK_UUID = "7d2f4d10-6f6b-4a2d-8b01-6d4653320008";

// The family member NN (1..8).
[[nodiscard]] tidewire::Uuid keyboard_uuid(std::uint8_t nn);

inline constexpr std::string_view LIFECYCLE_STALE_MARKER = "BLE_GATT_LIFECYCLE_STALE";
inline constexpr std::string_view CHANNEL_MISSING_MARKER = "BLE_GATT_CHANNEL_MISSING";
// The library's own text for a retired instance; it counts as the first marker.
inline constexpr std::string_view LIBRARY_LIFECYCLE_TEXT = "Peripheral lifecycle or GATT target is no longer available";

}  // namespace vk::ai_keyboard_device
