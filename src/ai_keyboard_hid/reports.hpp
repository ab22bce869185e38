#pragma once
// The reports of the keyboard's vendor collection: the configuration chunks and
// the status request the program sends, and the input reports the keyboard
// sends (fixed texts, hotkeys, configuration acknowledgements, status responses,
// host actions), with their reassembly.

#include "base/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vk::ai_keyboard_hid {

inline constexpr std::uint8_t CONFIG_REPORT_ID = 0x10;
inline constexpr std::uint8_t INPUT_REPORT_ID = 0x11;
inline constexpr std::uint8_t AGENT_STATE_REPORT_ID = 0x12;
inline constexpr std::uint8_t STATUS_REQUEST_REPORT_ID = 0x13;
inline constexpr std::size_t REPORT_SIZE = 64;
inline constexpr std::size_t STATUS_REQUEST_SIZE = 17;
inline constexpr std::size_t CONFIG_CHUNK_DATA = 52;
inline constexpr std::size_t MAX_CONFIG_BYTES = 2048;
inline constexpr std::size_t MAX_FIXED_TEXT_BYTES = 1536;
inline constexpr std::size_t STATUS_CHUNK_DATA = 50;
inline constexpr std::size_t MAX_STATUS_JSON_BYTES = 600;

using Report = std::array<std::uint8_t, REPORT_SIZE>;

// CRC-16/CCITT-FALSE (0x1021, from 0xFFFF, unreflected, no final XOR).
[[nodiscard]] std::uint16_t crc16_ccitt_false(std::span<const std::uint8_t> bytes);

[[nodiscard]] Result<std::vector<Report>, std::string> encode_config_reports(std::span<const std::uint8_t> payload);
[[nodiscard]] std::array<std::uint8_t, STATUS_REQUEST_SIZE> encode_status_request(std::uint32_t request_id);

// A random non-zero number from this thread's generator.
[[nodiscard]] std::uint32_t next_status_request_id();
// Makes this thread's generator repeatable (tests).
void seed_request_ids(std::uint64_t seed);
// The next raw draw of this thread's generator (0 possible).
[[nodiscard]] std::uint32_t draw_request_number();

struct HidConfigAck {
    std::uint8_t phase = 0;
    bool ok = false;
    std::uint16_t bytes = 0;
    std::uint16_t crc16 = 0;
    bool saved = false;
    [[nodiscard]] bool operator==(const HidConfigAck&) const = default;
};

namespace app_command {
struct FixedText {
    std::string text;
    [[nodiscard]] bool operator==(const FixedText&) const = default;
};
struct Hotkey {
    std::string name;
    bool released = false;
    [[nodiscard]] bool operator==(const Hotkey&) const = default;
};
struct HostAction {
    std::string id;
    [[nodiscard]] bool operator==(const HostAction&) const = default;
};
struct ConfigAck {
    HidConfigAck ack;
    [[nodiscard]] bool operator==(const ConfigAck&) const = default;
};
}  // namespace app_command

using AppCommand =
    std::variant<app_command::FixedText, app_command::Hotkey, app_command::HostAction, app_command::ConfigAck>;

namespace routed {
struct User {
    AppCommand command;
    [[nodiscard]] bool operator==(const User&) const = default;
};
struct ConfigAck {
    HidConfigAck ack;
    [[nodiscard]] bool operator==(const ConfigAck&) const = default;
};
struct StatusJson {
    std::vector<std::uint8_t> json;
    [[nodiscard]] bool operator==(const StatusJson&) const = default;
};
struct Invalid {
    std::string error;
    [[nodiscard]] bool operator==(const Invalid&) const = default;
};
struct Ignored {
    [[nodiscard]] bool operator==(const Ignored&) const = default;
};
}  // namespace routed

using RoutedHidInput = std::variant<routed::User, routed::ConfigAck, routed::StatusJson, routed::Invalid, routed::Ignored>;

// The reassembly of one status read's response; owned by that read.
struct StatusResponseAssembler {
    explicit StatusResponseAssembler(std::uint32_t request_id) : expected_request_id(request_id) {}
    // Back to waiting for chunk 0 of the same request.
    void reset();

    std::uint32_t expected_request_id;
    std::uint8_t chunk_count = 0;
    std::uint8_t next_index = 0;
    std::uint16_t json_length = 0;
    std::uint16_t crc = 0;
    std::vector<std::uint8_t> bytes;
};

// Routes one report as read. The error is only for a status response that
// fails validation (with `status` given); every other problem is Invalid.
[[nodiscard]] Result<RoutedHidInput, std::string> route_live_hid_input(std::span<const std::uint8_t> report,
                                                                       StatusResponseAssembler* status = nullptr);
// Drops any fixed text being assembled.
void reset_live_fixed_text_assembler();
void record_hid_config_ack(const HidConfigAck& ack);

[[nodiscard]] Result<app_command::Hotkey, std::string> parse_hotkey_command_data(std::span<const std::uint8_t> data);
[[nodiscard]] Result<app_command::HostAction, std::string> parse_host_action_command_data(
    std::span<const std::uint8_t> data);

}  // namespace vk::ai_keyboard_hid
