#pragma once
// The agent state report: the 16 bytes the keyboard's status light receives,
// and one report waiting for delivery (PendingPublish) with the process-wide
// sequence counter.
//
//   bytes 0..3   1, state ordinal, 0, 0
//   bytes 4..7   sequence (u32 LE)
//   bytes 8..11  display time in ms (u32 LE): 8000, or 0 for idle
//   bytes 12..15 FNV-1a 32-bit of the source key's UTF-8 bytes (u32 LE)
//
//   PendingPublish p = pending_publish(reducer.aggregate(now));
//   std::array<std::uint8_t, 17> usb = agent_state_usb_feature_report(p);

#include "agent_status/report/agent_state.hpp"
#include "base/time/clock.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::agent_status {

// The lifecycle reducer's aggregate: what the light should show now.
struct PublishRequest {
    std::string source;
    std::uint64_t visible_id = 0;
    std::uint32_t display_ms = 0;
    AgentState state = AgentState::idle;

    [[nodiscard]] bool operator==(const PublishRequest&) const = default;
};

inline constexpr std::size_t AGENT_STATE_REPORT_LEN = 16;
inline constexpr std::uint8_t AGENT_STATE_REPORT_VERSION = 1;
// What bytes 8..11 carry for every state but idle.
inline constexpr std::uint32_t AGENT_STATE_DISPLAY_MS = 8000;
// A report is written no later than this after its state was decided.
inline constexpr time::Duration AGENT_STATE_DELIVERY_WINDOW = std::chrono::seconds(30);

// USB: one feature report, this id and then the 16 bytes.
inline constexpr std::uint8_t AGENT_STATE_USB_REPORT_ID = 0x12;
// BLE: the 16 bytes, written with response to this characteristic.
inline constexpr std::string_view AGENT_STATE_GATT_CHARACTERISTIC = "7d2f4d10-6f6b-4a2d-8b01-6d4653320004";
// Transport names in the runtime status and in log lines.
inline constexpr std::string_view TRANSPORT_USB_HID = "usb_hid";
inline constexpr std::string_view TRANSPORT_BLE_GATT = "ble_gatt";

// One state waiting for delivery.
struct PendingPublish {
    std::string source;
    // now + 30 s unless the state is idle (display time 0): none.
    std::optional<time::Instant> deadline;
    // Report bytes 0..7.
    std::array<std::uint8_t, 8> header{};
    std::uint32_t source_hash = 0;
    std::uint32_t sequence = 0;
    AgentState state = AgentState::idle;
};

// FNV-1a 32-bit (offset basis 0x811C9DC5, prime 0x01000193), one round per byte.
[[nodiscard]] std::uint32_t fnv1a_32(std::string_view bytes);

// Nanoseconds since the epoch need more than 64 bits in general.
__extension__ typedef unsigned __int128 UnixNanos;

// The counter's first value: the three low 32-bit words of the nanoseconds since
// the epoch XORed together and with the process id rotated right by 19 bits.
[[nodiscard]] std::uint32_t sequence_seed(UnixNanos unix_ns, std::uint32_t process_id);

// NEXT_SEQUENCE, the process's sequence counter, seeded on first use from the
// wall clock and the process id.
[[nodiscard]] std::atomic<std::uint32_t>& process_sequence_counter();

// The next sequence of `counter`: its old value + 1, wrapping.
[[nodiscard]] std::uint32_t take_next_sequence(std::atomic<std::uint32_t>& counter = process_sequence_counter());

// Builds the pending report of an aggregate, reading `clock`'s monotonic time
// for the deadline and taking the next sequence of `counter`.
[[nodiscard]] PendingPublish pending_publish(const PublishRequest& request,
                                             const time::Clock& clock = time::system_clock(),
                                             std::atomic<std::uint32_t>& counter = process_sequence_counter());

// The 16 report bytes; the display time follows the state, not the aggregate.
[[nodiscard]] std::array<std::uint8_t, AGENT_STATE_REPORT_LEN> agent_state_report(const PendingPublish& pending);
// The USB feature report: the report id, then the 16 bytes.
[[nodiscard]] std::array<std::uint8_t, AGENT_STATE_REPORT_LEN + 1> agent_state_usb_feature_report(
    const PendingPublish& pending);

}  // namespace vk::agent_status
