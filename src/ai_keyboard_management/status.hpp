#pragma once
// The keyboard's configuration status record: what it holds, its capabilities,
// battery, radio, power, audio and speaker state, read strictly from the JSON
// the keyboard sends (over USB or Bluetooth), rendered for the log and written
// back to the page.

#include "base/json/write.hpp"
#include "base/result.hpp"
#include "error/app_error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::ai_keyboard_management {

inline constexpr std::string_view CONFIG_STATUS_SCHEMA = "ai_keyboard.config_status.v1";
inline constexpr std::string_view STATUS_TOO_LARGE = "status_too_large";

struct AiKeyboardCapabilities {
    bool semantic_actions = false;
    bool offline_platform_switch = false;
    bool usb_management_v1 = false;
    bool host_action_v1 = false;
    bool auto_sleep_v1 = false;
    bool content_v1 = false;
    std::optional<std::uint64_t> fixed_text_max_bytes;
    std::optional<std::uint64_t> config_max_bytes;

    [[nodiscard]] bool operator==(const AiKeyboardCapabilities&) const = default;
};

struct AiKeyboardBleStatus {
    std::uint8_t connected = 0;
    std::uint16_t handle = 0;
    std::uint8_t valid = 0;
    std::uint16_t itvl = 0;
    std::uint16_t latency = 0;
    std::uint16_t timeout = 0;
    std::int32_t upd = 0;

    [[nodiscard]] bool operator==(const AiKeyboardBleStatus&) const = default;
};

struct AiKeyboardPowerStatus {
    bool compact = false;
    std::string mode;
    std::optional<std::uint32_t> inactive_ms;
    std::optional<std::string> deep_sleep_block;
    std::string last_wake;
    std::uint32_t wake_edges = 0;
    bool usb = false;  // boolean or 0/1
    std::uint32_t cycle_seq = 0;
    std::optional<std::uint32_t> cycle_inactive_ms;
    std::optional<bool> cycle_deep_sleep;  // boolean or 0/1
    std::string cycle_wake;

    [[nodiscard]] bool operator==(const AiKeyboardPowerStatus&) const = default;
};

struct AiKeyboardAudioStatus {
    bool enabled = false;
    std::string source;
    std::string microphone_source;
    std::string transport;
    std::string capture;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string mic_channel;
    std::string speaker_channel;
    std::optional<std::uint32_t> sent_packets;
    std::optional<std::uint32_t> sent_bytes;
    std::optional<std::uint32_t> last_rms_milli;
    std::optional<std::uint32_t> peak_rms_milli;
    std::optional<std::uint32_t> send_errors;
    std::optional<std::uint32_t> read_errors;
    std::optional<std::uint32_t> recovery_count;
    std::optional<std::uint32_t> session_generation;
    std::optional<std::uint64_t> session_id;
    std::string stream_phase;
    std::string stop_reason;
    std::string control_state;
    std::string last_error;
    std::string stream_host;
    std::optional<std::uint16_t> stream_port;

    [[nodiscard]] bool operator==(const AiKeyboardAudioStatus&) const = default;
};

// The speaker engine's short keys.
struct AiKeyboardSpeakerStatus {
    std::optional<std::uint32_t> v, g, st, r, e;
    std::optional<std::int32_t> x;
    std::optional<std::uint32_t> mg, fu, du, mu, n, p, sw, h0, h1, hl, hm, pk, rm;

    [[nodiscard]] bool operator==(const AiKeyboardSpeakerStatus&) const = default;
};

struct AiKeyboardConfigStatus {
    std::string schema;
    std::string firmware;
    std::string phase;
    std::string status;
    std::uint64_t bytes = 0;
    std::uint16_t crc16 = 0;
    std::string ptt_hotkey;
    std::string edit_ptt_hotkey;
    std::string target_platform;
    std::optional<std::uint16_t> sleep_after_minutes;
    AiKeyboardCapabilities capabilities;
    bool saved = false;
    std::optional<std::uint16_t> battery_mv;
    std::optional<std::uint8_t> battery_percent;
    std::optional<std::uint16_t> battery_raw_mv;
    std::string battery_state;
    std::optional<std::uint32_t> battery_sample_age_ms;
    std::optional<bool> battery_full_anchor;
    std::optional<AiKeyboardBleStatus> ble;
    std::optional<AiKeyboardPowerStatus> power;
    std::optional<AiKeyboardAudioStatus> audio;
    std::optional<AiKeyboardSpeakerStatus> spk;
    // Not read from the JSON: the record's capabilities object carried both
    // semantic_actions and offline_platform_switch as JSON booleans.
    bool capabilities_typed = false;

    [[nodiscard]] bool operator==(const AiKeyboardConfigStatus&) const = default;
};

// The record, or a Config error with the parser's, the schema's or the
// degraded status's text.
[[nodiscard]] Result<AiKeyboardConfigStatus, error::AppError> parse_config_status(std::string_view bytes);

// The page's form: compact, keys in declaration order, absent values as null.
[[nodiscard]] std::string write_config_status(const AiKeyboardConfigStatus& status);
void write_config_status(json::Writer& w, const AiKeyboardConfigStatus& status);

// The log line of a record, and the short log text of a raw reply.
[[nodiscard]] std::string format_config_status(const AiKeyboardConfigStatus& status);
[[nodiscard]] std::string format_raw_config_status(std::string_view bytes);

// Pieces of the log line.
[[nodiscard]] std::string format_optional_u32(const std::optional<std::uint32_t>& value);
[[nodiscard]] std::optional<std::string_view> speaker_stage_label(std::uint32_t stage);
[[nodiscard]] std::optional<std::string_view> speaker_result_label(std::uint32_t result);
[[nodiscard]] std::optional<std::string_view> speaker_error_label(std::uint32_t error);
[[nodiscard]] std::string format_speaker_enum(const std::optional<std::uint32_t>& value,
                                              std::optional<std::string_view> (*label)(std::uint32_t));

}  // namespace vk::ai_keyboard_management
