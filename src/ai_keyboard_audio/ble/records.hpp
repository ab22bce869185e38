#pragma once
// The keyboard's Bluetooth microphone protocol ("V5"): the control record
// "VKBC" the program writes to …0005, the audio frame "VKBA" and the status
// record "VKBS" the keyboard notifies on …0006, their parsers, the credit
// rule, the level measure, the keyboard's capture-diagnostics word and the
// failure record of a Bluetooth recording. Integers are little-endian; every
// record carries the 64-bit session id of the stream's owner.

#include "base/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vk::ai_keyboard_audio::ble {

using ByteView = std::span<const std::uint8_t>;

inline constexpr std::string_view CONTROL_UUID_TEXT = "7d2f4d10-6f6b-4a2d-8b01-6d4653320005";
inline constexpr std::string_view AUDIO_UUID_TEXT = "7d2f4d10-6f6b-4a2d-8b01-6d4653320006";
inline constexpr std::string_view CONTROL_ROLE = "BLE 音频控制";
inline constexpr std::string_view AUDIO_ROLE = "BLE 音频通知";

inline constexpr std::uint8_t CONTROL_VERSION = 5;
inline constexpr std::uint8_t STATUS_VERSION = 5;
inline constexpr std::uint8_t FRAME_VERSION = 3;
inline constexpr std::uint8_t FIXED_MARK = 2;

inline constexpr std::size_t CONTROL_BYTES = 20;
inline constexpr std::size_t STATUS_BYTES = 24;
inline constexpr std::size_t FRAME_HEADER_BYTES = 24;
inline constexpr std::size_t FRAME_MAX_PAYLOAD = 157;
inline constexpr std::size_t FRAME_MIN_BYTES = FRAME_HEADER_BYTES + 1;
inline constexpr std::size_t FRAME_MAX_BYTES = FRAME_HEADER_BYTES + FRAME_MAX_PAYLOAD;
// Enough of a record to read its session id.
inline constexpr std::size_t SESSION_PREFIX_BYTES = 16;

inline constexpr std::uint32_t SAMPLE_RATE = 16000;
inline constexpr std::size_t FRAME_SAMPLES = 640;  // 40 ms
inline constexpr std::uint32_t CREDIT_WINDOW = 32;
inline constexpr std::uint32_t CREDIT_EVERY = 8;

inline constexpr std::array<std::uint8_t, 4> CONTROL_MAGIC{'V', 'K', 'B', 'C'};
inline constexpr std::array<std::uint8_t, 4> FRAME_MAGIC{'V', 'K', 'B', 'A'};
inline constexpr std::array<std::uint8_t, 4> STATUS_MAGIC{'V', 'K', 'B', 'S'};

enum class Opcode : std::uint8_t { start = 1, finish = 2, credit = 3, abort = 4 };

using ControlRecord = std::array<std::uint8_t, CONTROL_BYTES>;
[[nodiscard]] ControlRecord encode_control(Opcode opcode, std::uint64_t session_id, std::uint32_t argument);

enum class StatusKind : std::uint8_t { start_ack = 1, drained = 2, rejected = 3 };
enum class StatusResult : std::uint8_t { ok = 0, busy = 1, not_ready = 2, invalid_credit = 3, stale_session = 4 };
// "Ok", "Busy", "NotReady", "InvalidCredit", "StaleSession".
[[nodiscard]] std::string_view result_name(StatusResult result);

// The first four bytes are "VKBA" (or "VKBS") and bytes 8..16 name another
// session: a left-over of an earlier stream.
[[nodiscard]] bool is_foreign_session_record(ByteView bytes, std::uint64_t session_id);
[[nodiscard]] bool has_magic(ByteView bytes, const std::array<std::uint8_t, 4>& magic);

// An audio frame; the payload borrows the notification's bytes.
struct EncodedFrame {
    ByteView payload;
    std::uint32_t sequence = 0;
    std::uint32_t capture_timestamp_ms = 0;
};

struct DecodedStatus {
    std::uint32_t value = 0;
    std::uint32_t detail = 0;
    StatusResult result = StatusResult::ok;
    StatusKind kind = StatusKind::start_ack;
};

namespace text {
inline constexpr std::string_view FRAME_HEADER = "VKBA v3 header mismatch";
inline constexpr std::string_view FRAME_LENGTH = "VKBA v3 payload length mismatch";
inline constexpr std::string_view STATUS_HEADER = "VKBS v5 header mismatch";
inline constexpr std::string_view STATUS_KIND = "VKBS v5 status kind mismatch";
inline constexpr std::string_view STATUS_RESULT = "VKBS v5 status result mismatch";
inline constexpr std::string_view START_REJECTED = "BLE audio V5 Start rejected: {} detail={}";
inline constexpr std::string_view DRAINED_MISMATCH = "BLE audio Drained watermark mismatch: consumed {}, firmware {}";
}  // namespace text

// The errors are the fixed texts above.
[[nodiscard]] Result<EncodedFrame, std::string_view> parse_audio_packet(ByteView bytes, std::uint64_t session_id);
[[nodiscard]] Result<DecodedStatus, std::string_view> decode_status_packet(ByteView bytes, std::uint64_t session_id);

struct PcmLevels {
    std::uint32_t rms_milli = 0;
    std::uint32_t peak_milli = 0;
    [[nodiscard]] bool operator==(const PcmLevels&) const = default;
};
[[nodiscard]] PcmLevels pcm_levels(std::span<const std::int16_t> samples);

struct CaptureDiagnostics {
    std::uint32_t avg_rms_milli = 0;
    std::uint32_t peak_milli = 0;
    std::uint32_t below_level_percent = 0;
    bool clipped = false;
    bool discontinuous = false;
    [[nodiscard]] bool operator==(const CaptureDiagnostics&) const = default;
};
// The detail word of a Drained status; none when it breaks a rule.
[[nodiscard]] std::optional<CaptureDiagnostics> decode_capture_diagnostics(std::uint32_t word);

enum class BleAudioRecordingFailureReason : std::uint8_t { NotReady, LowPower, PowerMeasurementUnavailable };
[[nodiscard]] std::string_view reason_name(BleAudioRecordingFailureReason reason);

// Why a Bluetooth recording could not go on. Its display text is the message.
struct BleAudioRecordingFailure {
    BleAudioRecordingFailureReason reason = BleAudioRecordingFailureReason::NotReady;
    std::string message;

    [[nodiscard]] static BleAudioRecordingFailure not_ready(std::string message) {
        return {BleAudioRecordingFailureReason::NotReady, std::move(message)};
    }
    [[nodiscard]] const std::string& display() const { return message; }
    [[nodiscard]] bool operator==(const BleAudioRecordingFailure&) const = default;
};

// A Rejected answer to Start: NotReady/1 is low power, NotReady/2 an
// unavailable power measurement, anything else not ready.
[[nodiscard]] BleAudioRecordingFailure start_rejection_failure(const DecodedStatus& status);

// The keyboard's drained watermark must equal the host's consumed one (0
// when nothing was consumed); the error text otherwise.
[[nodiscard]] std::optional<std::string> validate_drained_watermark(std::optional<std::uint32_t> consumed,
                                                                    std::uint32_t firmware);

// Flow control: a Credit is due after every 8 newly consumed frames.
class CreditAcknowledger {
public:
    explicit CreditAcknowledger(std::uint32_t every = CREDIT_EVERY) : m_every(every) {}
    // Whether a Credit with `watermark` is due now. Repeated and older
    // watermarks (signed 32-bit distance) neither count nor reset.
    [[nodiscard]] bool observe_consumed(std::uint32_t watermark);
    [[nodiscard]] std::optional<std::uint32_t> last() const {
        return m_has_last ? std::optional<std::uint32_t>(m_last) : std::nullopt;
    }

private:
    bool m_has_last = false;
    std::uint32_t m_last = 0;
    std::uint32_t m_every;
    std::uint32_t m_count = 0;
};

[[nodiscard]] inline std::int32_t sequence_distance(std::uint32_t sequence, std::uint32_t expected) {
    return static_cast<std::int32_t>(sequence - expected);
}

}  // namespace vk::ai_keyboard_audio::ble
