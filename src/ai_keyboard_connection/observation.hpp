#pragma once
// Devices seen by a presence query, their scores and the connection state made
// of the best one; the HID listing and system Bluetooth inventory readers.
// Everything here is a pure function of its input.

#include "base/json/value.hpp"
#include "base/json/write.hpp"
#include "base/result.hpp"
#include "firmware_admission/device_io.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::ai_keyboard_connection {

enum class AiKeyboardConnectionStatus : std::uint8_t { Connected, Disconnected, Error };
enum class AiKeyboardConnectionTransport : std::uint8_t { Usb, Bluetooth };

// "connected" / "disconnected" / "error"; "usb" / "bluetooth".
[[nodiscard]] std::string_view status_text(AiKeyboardConnectionStatus status);
[[nodiscard]] std::string_view transport_text(AiKeyboardConnectionTransport transport);

// One device as the query saw it.
struct DeviceObservation {
    std::string name;
    std::optional<std::string> registry_id;
    bool connected = false;
    AiKeyboardConnectionTransport transport = AiKeyboardConnectionTransport::Usb;
    bool hid_collection = false;
    std::optional<bool> paired;

    [[nodiscard]] bool operator==(const DeviceObservation&) const = default;
};

struct AiKeyboardConnectionState {
    std::optional<std::string> device_name;
    // The chosen HID collection's registry id.
    std::optional<std::string> connection_generation;
    std::string detail;
    AiKeyboardConnectionStatus status = AiKeyboardConnectionStatus::Disconnected;
    std::optional<bool> paired;
    std::optional<AiKeyboardConnectionTransport> transport;

    [[nodiscard]] bool operator==(const AiKeyboardConnectionState&) const = default;
};

// The connection state with the firmware device-I/O state, as the page polls it.
struct AiKeyboardConnectionSnapshot {
    AiKeyboardConnectionState state;
    firmware_admission::FirmwareDeviceIoState device_io;
};

// Compact JSON: "status", "device_name", "paired", "transport",
// "connection_generation", "detail", "device_io", absent values as null.
[[nodiscard]] std::string write_connection_snapshot(const AiKeyboardConnectionSnapshot& snapshot);
void write_connection_snapshot(json::Writer& w, const AiKeyboardConnectionSnapshot& snapshot);

// ---------------------------------------------------------------- listings

// hidutil's NDJSON (or the helper's lines of its shape): the keyboard's
// collections in line order, one per transport, name (ASCII case ignored) and
// registry id; or the error for the whole text.
[[nodiscard]] Result<std::vector<DeviceObservation>, std::string> parse_macos_hidutil_observations(std::string_view text);

// The system profiler's Bluetooth document: paired devices, connected or not.
[[nodiscard]] Result<std::vector<DeviceObservation>, std::string> parse_macos_bluetooth_observations(const json::Value& value);
// The depth-first walk (keys in byte order, the last of repeated members).
void extract_macos_bluetooth_observations(const json::Value& value, std::vector<DeviceObservation>& out);

// ---------------------------------------------------------------- scoring and summaries

[[nodiscard]] std::optional<std::uint32_t> observation_score(const DeviceObservation& observation,
                                                             std::string_view preferred_name);
[[nodiscard]] AiKeyboardConnectionState summarize_observations(const std::vector<DeviceObservation>& observations,
                                                               std::string_view preferred_name);
[[nodiscard]] AiKeyboardConnectionState summarize_connection_query_results(
    const Result<std::vector<DeviceObservation>, std::string>& probe,
    const Result<std::vector<DeviceObservation>, std::string>& inventory, std::string_view preferred_name);

// The preferred name trimmed and ASCII-lower-cased.
[[nodiscard]] std::string preferred_key(std::string_view preferred_name);
// An observation that ran out of time.
[[nodiscard]] AiKeyboardConnectionState timed_out_state();

}  // namespace vk::ai_keyboard_connection
