#pragma once
// The speaker-assets frame: one request or response of the keyboard's speaker
// transaction, the same on USB and on Wi-Fi. A 24-byte little-endian header
// (magic "VKA", version, opcode, flags, body length, request id, an 8-byte
// transaction field, CRC-32) and a small body. Pure functions: no state, no I/O.

#include "base/crypto/crypto.hpp"
#include "base/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vk::speaker_assets_protocol {

using Bytes = std::vector<std::uint8_t>;
using Sha256Digest = crypto::Sha256Digest;

enum class SpeakerAssetsOpcode : std::uint8_t {
    capabilities = 1,
    begin = 2,
    resume = 3,  // in the vocabulary, never sent by this program
    data = 4,
    query = 5,
    commit = 6,
    abort = 7,
    recover_invalid_staging = 8,  // in the vocabulary, never sent by this program
    current_active = 9,
};
// "Capabilities", "Begin", ... as log lines and error texts show them.
[[nodiscard]] std::string_view debug_name(SpeakerAssetsOpcode opcode);

// The first body byte of every response.
enum class SpeakerAssetsStatus : std::uint8_t {
    ok = 0,
    bad_request = 1,
    unsupported_version = 2,
    integrity_error = 3,
    busy = 4,
    not_ready = 5,
    stale_base = 6,
    transaction_mismatch = 7,
    incomplete = 8,
    storage_unavailable = 9,
    bank_pinned = 10,
    generation_exhausted = 11,
    split_brain = 12,
    paused_for_input = 13,
    internal_error = 14,
    recovery_required = 15,
};
inline constexpr std::uint8_t STATUS_MAX = 15;
[[nodiscard]] std::string_view debug_name(SpeakerAssetsStatus status);
// The text shown to the user.
[[nodiscard]] std::string_view status_text(SpeakerAssetsStatus status);

// Flag bits of header byte 5.
inline constexpr std::uint8_t FLAG_RESPONSE = 0x01;
inline constexpr std::uint8_t FLAG_ERROR = 0x02;
inline constexpr std::uint8_t FLAG_REQUEST = 0x04;
inline constexpr std::uint8_t FLAG_FIRST = 0x08;
inline constexpr std::uint8_t FLAG_LAST = 0x10;
inline constexpr std::uint8_t FLAG_PAYLOAD_OFFSET = 0x20;
// A request that fits one frame.
inline constexpr std::uint8_t FLAGS_SINGLE_REQUEST = FLAG_REQUEST | FLAG_FIRST | FLAG_LAST;
// Below 64, not both request and response, no error without response.
[[nodiscard]] bool flags_valid(std::uint8_t flags);

using TransactionField = std::array<std::uint8_t, 8>;

struct SpeakerAssetsFrame {
    SpeakerAssetsOpcode opcode = SpeakerAssetsOpcode::capabilities;
    std::uint8_t flags = 0;
    std::uint32_t request_id = 0;
    TransactionField transaction{};  // header bytes 12..19 as they stand
    Bytes body;

    // The field's two halves: the transaction id and the offset word.
    [[nodiscard]] std::uint32_t transaction_id() const;
    [[nodiscard]] std::uint32_t offset_word() const;
    [[nodiscard]] static TransactionField transaction_field(std::uint32_t transaction_id, std::uint32_t offset_word);

    [[nodiscard]] bool operator==(const SpeakerAssetsFrame&) const = default;
};

class SpeakerAssetsProtocolError {
public:
    // In declaration order.
    enum class Kind : std::uint8_t {
        body_too_long,
        crc_mismatch,
        device_status,
        expected_response,
        invalid_bank,
        invalid_current_active,
        invalid_flags,
        invalid_identity,
        invalid_length,
        invalid_magic,
        invalid_progress,
        missing_status,
        non_zero_padding,
        status_flag_mismatch,
        truncated_frame,
        unexpected_opcode,
        unknown_opcode,
        unknown_status,
        unsupported_version,
        zero_request_id,
    };

    // The variants without a payload.
    explicit SpeakerAssetsProtocolError(Kind kind) : m_kind(kind) {}
    [[nodiscard]] static SpeakerAssetsProtocolError body_too_long(std::size_t body_length);
    [[nodiscard]] static SpeakerAssetsProtocolError device_status(SpeakerAssetsStatus status);
    [[nodiscard]] static SpeakerAssetsProtocolError invalid_bank(std::uint8_t bank);
    [[nodiscard]] static SpeakerAssetsProtocolError invalid_flags(std::uint8_t flags);
    [[nodiscard]] static SpeakerAssetsProtocolError invalid_length(std::size_t expected, std::size_t actual);
    [[nodiscard]] static SpeakerAssetsProtocolError unexpected_opcode(SpeakerAssetsOpcode expected,
                                                                      SpeakerAssetsOpcode actual);
    [[nodiscard]] static SpeakerAssetsProtocolError unknown_opcode(std::uint8_t opcode);
    [[nodiscard]] static SpeakerAssetsProtocolError unknown_status(std::uint8_t status);
    [[nodiscard]] static SpeakerAssetsProtocolError unsupported_version(std::uint8_t version);

    [[nodiscard]] Kind kind() const { return m_kind; }
    // The payload: body length, bank, flags, opcode, status or version byte;
    // `expected` of InvalidLength and UnexpectedOpcode.
    [[nodiscard]] std::uint64_t value() const { return m_value; }
    // `actual` of InvalidLength and UnexpectedOpcode.
    [[nodiscard]] std::uint64_t actual() const { return m_actual; }
    // The status of DeviceStatus.
    [[nodiscard]] SpeakerAssetsStatus status() const { return static_cast<SpeakerAssetsStatus>(m_value); }

    // The user-facing text.
    [[nodiscard]] std::string display_text() const;
    // CrcMismatch, BodyTooLong(40), InvalidLength { expected: 34, actual: 35 }, DeviceStatus(Busy).
    [[nodiscard]] std::string debug_text() const;

    [[nodiscard]] bool operator==(const SpeakerAssetsProtocolError&) const = default;

private:
    SpeakerAssetsProtocolError(Kind kind, std::uint64_t value, std::uint64_t actual = 0)
        : m_kind(kind), m_value(value), m_actual(actual) {}
    Kind m_kind;
    std::uint64_t m_value = 0;
    std::uint64_t m_actual = 0;
};

// Whether zero bytes may follow the frame: a USB report carries the frame in a
// fixed slot; a Wi-Fi record gives its exact length.
enum class SpeakerAssetsPadding { allowed, forbidden };

[[nodiscard]] Result<Bytes, SpeakerAssetsProtocolError> encode_logical_frame(const SpeakerAssetsFrame& frame,
                                                                             std::size_t maximum_body);
[[nodiscard]] Result<SpeakerAssetsFrame, SpeakerAssetsProtocolError> decode_logical_frame(
    std::span<const std::uint8_t> bytes, std::size_t maximum_body, SpeakerAssetsPadding padding);

// ---- response bodies

struct SpeakerAssetsCapabilities {
    std::uint8_t feature_bits = 0;
    std::uint8_t usb_max_body = 0;
    std::uint8_t wifi_max_body = 0;
    std::uint16_t plan_bytes = 0;
    std::uint16_t block_bytes = 0;
    std::uint8_t bitmap_bytes = 0;
    std::uint8_t required_flag = 0;
    [[nodiscard]] bool operator==(const SpeakerAssetsCapabilities&) const = default;
};

struct SpeakerAssetsCurrentActive {
    std::optional<std::uint8_t> bank;  // none: no bundle is active
    std::uint64_t generation = 0;
    Sha256Digest bundle_sha256{};  // zeros when no bank
    [[nodiscard]] bool operator==(const SpeakerAssetsCurrentActive&) const = default;
};

struct SpeakerAssetsUpdateIdentity {
    std::uint32_t transaction_id = 0;
    std::uint8_t bank = 0;
    std::uint16_t block_count = 0;
    std::uint64_t target_generation = 0;
    std::uint32_t manifest_bytes = 0;
    std::uint32_t payload_bytes = 0;
    std::array<std::uint8_t, 16> update_tag{};
    [[nodiscard]] bool operator==(const SpeakerAssetsUpdateIdentity&) const = default;
};

struct SpeakerAssetsProgress {
    std::uint32_t transaction_id = 0;
    bool manifest_stored = false;
    std::uint8_t bank = 0;
    std::uint64_t target_generation = 0;
    std::uint32_t manifest_bytes = 0;
    std::uint32_t payload_bytes = 0;
    std::uint16_t block_count = 0;
    std::array<std::uint8_t, 16> bitmap{};
    // Bit i of the stored-block bitmap; indices past the bitmap are never set.
    [[nodiscard]] bool block_stored(std::size_t index) const;
    [[nodiscard]] bool operator==(const SpeakerAssetsProgress&) const = default;
};

[[nodiscard]] Result<SpeakerAssetsCapabilities, SpeakerAssetsProtocolError> parse_capabilities(
    const SpeakerAssetsFrame& frame);
[[nodiscard]] Result<SpeakerAssetsCurrentActive, SpeakerAssetsProtocolError> parse_current_active(
    const SpeakerAssetsFrame& frame);
[[nodiscard]] Result<SpeakerAssetsUpdateIdentity, SpeakerAssetsProtocolError> parse_update_identity(
    const SpeakerAssetsFrame& frame, SpeakerAssetsOpcode expected);
[[nodiscard]] Result<SpeakerAssetsProgress, SpeakerAssetsProtocolError> parse_progress(
    const SpeakerAssetsFrame& frame, SpeakerAssetsOpcode expected);

// The status of a response: its response bit must be set, its body must begin
// with a known status byte, and the error bit must be set exactly when that
// status is not Ok. The opcode and the body length are the caller's to check.
[[nodiscard]] Result<SpeakerAssetsStatus, SpeakerAssetsProtocolError> response_status(const SpeakerAssetsFrame& frame);

// ---- little-endian fields, shared by the speaker formats

[[nodiscard]] std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at);
[[nodiscard]] std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at);
[[nodiscard]] std::uint64_t read_u64(std::span<const std::uint8_t> bytes, std::size_t at);
void write_u16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value);
void write_u32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value);
void write_u64(std::span<std::uint8_t> bytes, std::size_t at, std::uint64_t value);

}  // namespace vk::speaker_assets_protocol
