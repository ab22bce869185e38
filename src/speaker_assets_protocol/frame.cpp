/*
 * Encodes and decodes speaker-assets frames and parses the bodies of the keyboard's responses,
 * together with the name and text tables behind opcode, status and protocol-error messages. A
 * frame is a header (magic, version, opcode, flags, little-endian body length, request id, an
 * 8-byte transaction field and a CRC at bytes 20..23) followed by the body, and the CRC covers the
 * whole frame with its own field counted as zero. Each response parser runs check_parsed first
 * (opcode, then status via response_status, then exact body length) and then reads fields at fixed
 * offsets, rejecting combinations that cannot be consistent.
 */
#include "speaker_assets_protocol/frame.hpp"

#include "speaker_assets_protocol/constants.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vk::speaker_assets_protocol {

namespace {

// Indexed by opcode value; slot 0 is empty because opcodes run from 1 to 9.
constexpr std::array<std::string_view, 10> OPCODE_NAMES = {
    "",      "Capabilities", "Begin", "Resume", "Data", "Query", "Commit", "Abort", "RecoverInvalidStaging",
    "CurrentActive",
};

struct StatusEntry {
    std::string_view name;
    std::string_view text;
};

// Indexed by status value 0..15, which response_status bounds with STATUS_MAX before any lookup;
// the text is what the user sees for a device status.
constexpr std::array<StatusEntry, 16> STATUSES = {{
    {"Ok", "音效同步成功"},
    {"BadRequest", "键盘未能继续接收这次音效，请重新同步；如仍失败，请重新连接键盘"},
    {"UnsupportedVersion", "当前键盘固件不支持音效同步，请先升级固件"},
    {"IntegrityError", "音效数据在传输中损坏，请保持连接后重试"},
    {"Busy", "键盘正在处理其他任务，请稍后重试"},
    {"NotReady", "键盘暂未准备好，请保持连接并唤醒键盘后重试"},
    {"StaleBase", "键盘上的音效已发生变化，请重新读取后再同步"},
    {"TransactionMismatch", "本次同步连接已失效，请重新开始同步"},
    {"Incomplete", "音效尚未传输完整，请保持连接后继续"},
    {"StorageUnavailable", "键盘暂时无法保存音效，请重启键盘后重试"},
    {"BankPinned", "键盘正在播放音效，请稍后再同步"},
    {"GenerationExhausted", "键盘音效存储版本已达上限，需要固件维护"},
    {"SplitBrain", "键盘音效存储状态异常，请联系支持人员"},
    {"PausedForInput", "检测到按键或录音操作，音效同步已暂停"},
    {"InternalError", "键盘处理音效时遇到问题，请重启键盘后重试"},
    {"RecoveryRequired", "检测到上次未完成的音效同步，需要先清理后重试"},
}};

using Kind = SpeakerAssetsProtocolError::Kind;

struct ErrorEntry {
    std::string_view name;
    std::string_view text;  // the display text of the variants without a payload
};

// In declaration order of Kind.
constexpr std::array<ErrorEntry, 20> ERRORS = {{
    {"BodyTooLong", ""},
    {"CrcMismatch", "音效协议校验失败"},
    {"DeviceStatus", ""},
    {"ExpectedResponse", "收到的不是音效协议响应"},
    {"InvalidBank", ""},
    {"InvalidCurrentActive", "键盘返回的当前音效状态不完整"},
    {"InvalidFlags", ""},
    {"InvalidIdentity", "键盘返回的音效事务身份无效"},
    {"InvalidLength", ""},
    {"InvalidMagic", "不是可识别的音效协议数据"},
    {"InvalidProgress", "键盘返回的音效同步进度无效"},
    {"MissingStatus", "音效协议响应缺少状态"},
    {"NonZeroPadding", "音效协议保留区域不为零"},
    {"StatusFlagMismatch", "音效协议状态与错误标志不一致"},
    {"TruncatedFrame", "音效协议数据不完整"},
    {"UnexpectedOpcode", ""},
    {"UnknownOpcode", ""},
    {"UnknownStatus", ""},
    {"UnsupportedVersion", ""},
    {"ZeroRequestId", "音效协议请求 ID 不能为零"},
}};

// Any value outside 1..9 prints as "?", so error text can name an opcode that failed to decode.
std::string_view opcode_name(std::uint64_t value) {
    return value >= 1 && value < OPCODE_NAMES.size() ? OPCODE_NAMES[value] : std::string_view("?");
}

bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Computing the field as zeros means the same function serves both encode, where the field is
// still zero, and decode, where the received field is filled in and must be compared, not
// included. The CRC is chained across the three spans by passing the running value as the seed.
std::uint32_t frame_crc(std::span<const std::uint8_t> frame) {
    // The CRC field (bytes 20..23) counts as zero.
    static constexpr std::array<std::uint8_t, 4> ZERO{};
    std::uint32_t crc = crypto::crc32_iso_hdlc(frame.first(20));
    crc = crypto::crc32_iso_hdlc(ZERO, crc);
    return crypto::crc32_iso_hdlc(frame.subspan(FRAME_HEADER_BYTES), crc);
}

// Opcode, then the status, then the body length.
Result<void, SpeakerAssetsProtocolError> check_parsed(const SpeakerAssetsFrame& frame, SpeakerAssetsOpcode expected,
                                                      std::size_t body_bytes) {
    // Opcode comes first, so a non-Ok answer of the right opcode reports DeviceStatus even when
    // its body is short, because only Ok answers reach the length check.
    if (frame.opcode != expected) return fail(SpeakerAssetsProtocolError::unexpected_opcode(expected, frame.opcode));
    const SpeakerAssetsStatus status = VK_TRY(response_status(frame));
    if (status != SpeakerAssetsStatus::ok) return fail(SpeakerAssetsProtocolError::device_status(status));
    if (frame.body.size() != body_bytes) {
        return fail(SpeakerAssetsProtocolError::invalid_length(body_bytes, frame.body.size()));
    }
    return {};
}

}  // namespace

std::string_view debug_name(SpeakerAssetsOpcode opcode) { return opcode_name(static_cast<std::uint8_t>(opcode)); }

// std::array::at throws for a value past 15, which the range check in response_status keeps out of
// decoded frames.
std::string_view debug_name(SpeakerAssetsStatus status) { return STATUSES.at(static_cast<std::uint8_t>(status)).name; }

std::string_view status_text(SpeakerAssetsStatus status) {
    return STATUSES.at(static_cast<std::uint8_t>(status)).text;
}

// A value of 64 or more sets a bit outside the known flags. Request and response are exclusive,
// and the error bit is only allowed on a response.
bool flags_valid(std::uint8_t flags) {
    if (flags >= 64) return false;
    if ((flags & FLAG_RESPONSE) != 0 && (flags & FLAG_REQUEST) != 0) return false;
    return (flags & FLAG_ERROR) == 0 || (flags & FLAG_RESPONSE) != 0;
}

// Bytes 0..3 of the transaction field; offset_word reads bytes 4..7, both little-endian.
std::uint32_t SpeakerAssetsFrame::transaction_id() const { return read_u32(transaction, 0); }
std::uint32_t SpeakerAssetsFrame::offset_word() const { return read_u32(transaction, 4); }

TransactionField SpeakerAssetsFrame::transaction_field(std::uint32_t transaction_id, std::uint32_t offset_word) {
    TransactionField field{};
    write_u32(field, 0, transaction_id);
    write_u32(field, 4, offset_word);
    return field;
}

// ---- errors

SpeakerAssetsProtocolError SpeakerAssetsProtocolError::body_too_long(std::size_t body_length) {
    return {Kind::body_too_long, body_length};
}
SpeakerAssetsProtocolError SpeakerAssetsProtocolError::device_status(SpeakerAssetsStatus status) {
    return {Kind::device_status, static_cast<std::uint8_t>(status)};
}
SpeakerAssetsProtocolError SpeakerAssetsProtocolError::invalid_bank(std::uint8_t bank) {
    return {Kind::invalid_bank, bank};
}
SpeakerAssetsProtocolError SpeakerAssetsProtocolError::invalid_flags(std::uint8_t flags) {
    return {Kind::invalid_flags, flags};
}
SpeakerAssetsProtocolError SpeakerAssetsProtocolError::invalid_length(std::size_t expected, std::size_t actual) {
    return {Kind::invalid_length, expected, actual};
}
SpeakerAssetsProtocolError SpeakerAssetsProtocolError::unexpected_opcode(SpeakerAssetsOpcode expected,
                                                                         SpeakerAssetsOpcode actual) {
    return {Kind::unexpected_opcode, static_cast<std::uint8_t>(expected), static_cast<std::uint8_t>(actual)};
}
SpeakerAssetsProtocolError SpeakerAssetsProtocolError::unknown_opcode(std::uint8_t opcode) {
    return {Kind::unknown_opcode, opcode};
}
SpeakerAssetsProtocolError SpeakerAssetsProtocolError::unknown_status(std::uint8_t status) {
    return {Kind::unknown_status, status};
}
SpeakerAssetsProtocolError SpeakerAssetsProtocolError::unsupported_version(std::uint8_t version) {
    return {Kind::unsupported_version, version};
}

// Variants with a payload are formatted here, and the rest fall through to the fixed text in
// ERRORS. For unexpected_opcode, m_value holds the expected opcode and m_actual the received one,
// and the text prints the received one first.
std::string SpeakerAssetsProtocolError::display_text() const {
    switch (m_kind) {
        case Kind::body_too_long: return fmt::format("音效协议正文过长：{} bytes", m_value);
        case Kind::device_status: return std::string(status_text(status()));
        case Kind::invalid_bank: return fmt::format("音效存储区编号无效：{}", m_value);
        case Kind::invalid_flags: return fmt::format("音效协议标志无效：0x{:02x}", m_value);
        case Kind::invalid_length: return fmt::format("音效协议长度不正确：应为 {}，实际为 {}", m_value, m_actual);
        case Kind::unexpected_opcode:
            return fmt::format("音效协议响应类型不匹配：{} != {}", opcode_name(m_actual), opcode_name(m_value));
        case Kind::unknown_opcode: return fmt::format("未知音效协议操作：0x{:02x}", m_value);
        case Kind::unknown_status: return fmt::format("未知音效协议状态：{}", m_value);
        case Kind::unsupported_version: return fmt::format("不支持的音效协议版本：{}", m_value);
        default: return std::string(ERRORS.at(static_cast<std::size_t>(m_kind)).text);
    }
}

// Produces the forms the tests compare against, e.g. "InvalidLength { expected: 38, actual: 39 }"
// or "DeviceStatus(Busy)"; the doubled braces are literal braces in fmt.
std::string SpeakerAssetsProtocolError::debug_text() const {
    const std::string_view name = ERRORS.at(static_cast<std::size_t>(m_kind)).name;
    switch (m_kind) {
        case Kind::body_too_long:
        case Kind::invalid_bank:
        case Kind::invalid_flags:
        case Kind::unknown_opcode:
        case Kind::unknown_status:
        case Kind::unsupported_version: return fmt::format("{}({})", name, m_value);
        case Kind::device_status: return fmt::format("{}({})", name, debug_name(status()));
        case Kind::invalid_length: return fmt::format("{} {{ expected: {}, actual: {} }}", name, m_value, m_actual);
        case Kind::unexpected_opcode:
            return fmt::format("{} {{ expected: {}, actual: {} }}", name, opcode_name(m_value), opcode_name(m_actual));
        default: return std::string(name);
    }
}

// ---- the frame

Result<Bytes, SpeakerAssetsProtocolError> encode_logical_frame(const SpeakerAssetsFrame& frame,
                                                               std::size_t maximum_body) {
    // Validation runs before any allocation, so a rejected frame produces no bytes.
    if (frame.request_id == 0) return fail(SpeakerAssetsProtocolError(Kind::zero_request_id));
    if (frame.body.size() > maximum_body) return fail(SpeakerAssetsProtocolError::body_too_long(frame.body.size()));
    if (!flags_valid(frame.flags)) return fail(SpeakerAssetsProtocolError::invalid_flags(frame.flags));
    // Zero-filled, which leaves the CRC field at zero until it is written last, after every byte
    // it covers is in place.
    Bytes out(FRAME_HEADER_BYTES + frame.body.size(), 0);
    std::copy(FRAME_MAGIC.begin(), FRAME_MAGIC.end(), out.begin());
    out[3] = FRAME_VERSION;
    out[4] = static_cast<std::uint8_t>(frame.opcode);
    out[5] = frame.flags;
    // The body length is bounded by maximum_body checked above before being narrowed to 16 bits.
    write_u16(out, 6, static_cast<std::uint16_t>(frame.body.size()));
    write_u32(out, 8, frame.request_id);
    std::copy(frame.transaction.begin(), frame.transaction.end(), out.begin() + 12);
    std::copy(frame.body.begin(), frame.body.end(), out.begin() + FRAME_HEADER_BYTES);
    write_u32(out, 20, frame_crc(out));
    return out;
}

Result<SpeakerAssetsFrame, SpeakerAssetsProtocolError> decode_logical_frame(std::span<const std::uint8_t> bytes,
                                                                            std::size_t maximum_body,
                                                                            SpeakerAssetsPadding padding) {
    // Checks run cheapest first: size, magic, version, flags, declared length against the limit,
    // then length against the buffer, and only then the CRC.
    if (bytes.size() < FRAME_HEADER_BYTES) return fail(SpeakerAssetsProtocolError(Kind::truncated_frame));
    if (!std::equal(FRAME_MAGIC.begin(), FRAME_MAGIC.end(), bytes.begin())) {
        return fail(SpeakerAssetsProtocolError(Kind::invalid_magic));
    }
    if (bytes[3] != FRAME_VERSION) return fail(SpeakerAssetsProtocolError::unsupported_version(bytes[3]));
    const std::uint8_t flags = bytes[5];
    if (!flags_valid(flags)) return fail(SpeakerAssetsProtocolError::invalid_flags(flags));
    const std::size_t body_length = read_u16(bytes, 6);
    if (body_length > maximum_body) return fail(SpeakerAssetsProtocolError::body_too_long(body_length));
    const std::size_t frame_length = FRAME_HEADER_BYTES + body_length;
    // With padding allowed the buffer may be longer than the frame, e.g. a fixed-size report, but
    // every trailing byte must be zero; otherwise the size must match exactly.
    if (padding == SpeakerAssetsPadding::allowed) {
        if (bytes.size() < frame_length) {
            return fail(SpeakerAssetsProtocolError::invalid_length(frame_length, bytes.size()));
        }
        if (!all_zero(bytes.subspan(frame_length))) return fail(SpeakerAssetsProtocolError(Kind::non_zero_padding));
    } else if (bytes.size() != frame_length) {
        return fail(SpeakerAssetsProtocolError::invalid_length(frame_length, bytes.size()));
    }
    SpeakerAssetsFrame frame;
    frame.request_id = read_u32(bytes, 8);
    if (frame.request_id == 0) return fail(SpeakerAssetsProtocolError(Kind::zero_request_id));
    // The CRC and the body use only the frame's own bytes, so zero padding never affects the
    // checksum.
    const auto exact = bytes.first(frame_length);
    if (frame_crc(exact) != read_u32(bytes, 20)) return fail(SpeakerAssetsProtocolError(Kind::crc_mismatch));
    const std::uint8_t opcode = bytes[4];
    // Opcodes are checked after the CRC, so an unknown opcode is only reported for a frame that
    // arrived intact.
    if (opcode < 1 || opcode > 9) return fail(SpeakerAssetsProtocolError::unknown_opcode(opcode));
    frame.opcode = static_cast<SpeakerAssetsOpcode>(opcode);
    frame.flags = flags;
    std::copy(bytes.begin() + 12, bytes.begin() + 20, frame.transaction.begin());
    frame.body.assign(exact.begin() + FRAME_HEADER_BYTES, exact.end());
    return frame;
}

// ---- responses

Result<SpeakerAssetsStatus, SpeakerAssetsProtocolError> response_status(const SpeakerAssetsFrame& frame) {
    // The status is the first body byte. A status past STATUS_MAX is rejected, and the error flag
    // must be set exactly when the status is non-zero, so Ok with the error bit fails as
    // StatusFlagMismatch.
    if ((frame.flags & FLAG_RESPONSE) == 0) return fail(SpeakerAssetsProtocolError(Kind::expected_response));
    if (frame.body.empty()) return fail(SpeakerAssetsProtocolError(Kind::missing_status));
    const std::uint8_t status = frame.body[0];
    if (status > STATUS_MAX) return fail(SpeakerAssetsProtocolError::unknown_status(status));
    const bool error_bit = (frame.flags & FLAG_ERROR) != 0;
    if (error_bit != (status != 0)) return fail(SpeakerAssetsProtocolError(Kind::status_flag_mismatch));
    return static_cast<SpeakerAssetsStatus>(status);
}

Result<SpeakerAssetsCapabilities, SpeakerAssetsProtocolError> parse_capabilities(const SpeakerAssetsFrame& frame) {
    // 11-byte body: status, capability version, feature bits, USB and Wi-Fi maximum body, plan
    // bytes (u16), block bytes (u16), bitmap bytes and the required flag. The values are returned
    // as read; judging them is left to the caller.
    VK_TRY(check_parsed(frame, SpeakerAssetsOpcode::capabilities, 11));
    const Bytes& b = frame.body;
    if (b[1] != CAPABILITY_VERSION) return fail(SpeakerAssetsProtocolError::unsupported_version(b[1]));
    return SpeakerAssetsCapabilities{
        .feature_bits = b[2],
        .usb_max_body = b[3],
        .wifi_max_body = b[4],
        .plan_bytes = read_u16(b, 5),
        .block_bytes = read_u16(b, 7),
        .bitmap_bytes = b[9],
        .required_flag = b[10],
    };
}

// 38-byte body: status, bank, high 32 bits of the generation, then a 32-byte SHA-256 digest.
Result<SpeakerAssetsCurrentActive, SpeakerAssetsProtocolError> parse_current_active(const SpeakerAssetsFrame& frame) {
    VK_TRY(check_parsed(frame, SpeakerAssetsOpcode::current_active, 38));
    const Bytes& b = frame.body;
    const std::uint8_t bank = b[1];
    // Banks 0 and 1 are real, and 255 means nothing is active; every value in between is rejected.
    if (bank >= 2 && bank <= 254) return fail(SpeakerAssetsProtocolError::invalid_bank(bank));
    SpeakerAssetsCurrentActive active;
    // The low 32 bits come from the response's offset word, e.g. body word 3 and offset word 5
    // give (3 << 32) | 5.
    active.generation = (std::uint64_t{read_u32(b, 2)} << 32) | frame.offset_word();
    std::copy(b.begin() + 6, b.begin() + 38, active.bundle_sha256.begin());
    const bool no_digest = all_zero(active.bundle_sha256);
    // Bank 255 must carry generation 0 and an all-zero digest, and banks 0 or 1 must carry both
    // non-zero, so a half-empty answer is rejected.
    const bool consistent = bank == 255 ? active.generation == 0 && no_digest : active.generation != 0 && !no_digest;
    if (!consistent) return fail(SpeakerAssetsProtocolError(Kind::invalid_current_active));
    // With bank 255 the bank member keeps its default.
    if (bank != 255) active.bank = bank;
    return active;
}

Result<SpeakerAssetsUpdateIdentity, SpeakerAssetsProtocolError> parse_update_identity(const SpeakerAssetsFrame& frame,
                                                                                      SpeakerAssetsOpcode expected) {
    // 36-byte body: status, bank (0 or 1), block count u16 at 2, target generation u64 at 4,
    // manifest and payload sizes u32 at 12 and 16, and a 16-byte update tag at 20..35.
    VK_TRY(check_parsed(frame, expected, 36));
    const Bytes& b = frame.body;
    if (b[1] > 1) return fail(SpeakerAssetsProtocolError::invalid_bank(b[1]));
    SpeakerAssetsUpdateIdentity id{
        .transaction_id = frame.transaction_id(),
        .bank = b[1],
        .block_count = read_u16(b, 2),
        .target_generation = read_u64(b, 4),
        .manifest_bytes = read_u32(b, 12),
        .payload_bytes = read_u32(b, 16),
    };
    std::copy(b.begin() + 20, b.begin() + 36, id.update_tag.begin());
    // The transaction id, target generation and tag must all be non-zero to identify an update.
    if (id.transaction_id == 0 || id.target_generation == 0 || all_zero(id.update_tag)) {
        return fail(SpeakerAssetsProtocolError(Kind::invalid_identity));
    }
    return id;
}

// Bits are LSB-first within each byte, e.g. index 10 tests byte 1 with mask 0x04. Any index past
// the bitmap is reported as not stored instead of reading out of range.
bool SpeakerAssetsProgress::block_stored(std::size_t index) const {
    return index < bitmap.size() * 8 && (bitmap[index / 8] & (1U << (index % 8))) != 0;
}

Result<SpeakerAssetsProgress, SpeakerAssetsProtocolError> parse_progress(const SpeakerAssetsFrame& frame,
                                                                         SpeakerAssetsOpcode expected) {
    // 38-byte body: status, manifest-stored flag (0 or 1), bank (0 or 1), a bitmap-size byte that
    // must equal BITMAP_BYTES, generation at 4, sizes at 12 and 16, block count at 20 and the
    // 16-byte bitmap at 22..37.
    VK_TRY(check_parsed(frame, expected, 38));
    const Bytes& b = frame.body;
    if (b[1] > 1) return fail(SpeakerAssetsProtocolError(Kind::invalid_progress));
    if (b[2] > 1) return fail(SpeakerAssetsProtocolError::invalid_bank(b[2]));
    SpeakerAssetsProgress p{
        .transaction_id = frame.transaction_id(),
        .manifest_stored = b[1] == 1,
        .bank = b[2],
        .target_generation = read_u64(b, 4),
        .manifest_bytes = read_u32(b, 12),
        .payload_bytes = read_u32(b, 16),
        .block_count = read_u16(b, 20),
    };
    std::copy(b.begin() + 22, b.begin() + 38, p.bitmap.begin());
    bool bits_beyond_count = false;
    // A bit set at or beyond block_count would claim a block that doesn't exist, so any such bit
    // rejects the answer.
    for (std::size_t i = p.block_count; i < MAX_BLOCKS; ++i) bits_beyond_count = bits_beyond_count || p.block_stored(i);
    if (b[3] != BITMAP_BYTES || p.target_generation == 0 || p.transaction_id == 0 || p.block_count > MAX_BLOCKS ||
        bits_beyond_count) {
        return fail(SpeakerAssetsProtocolError(Kind::invalid_progress));
    }
    return p;
}

// ---- little-endian fields

std::uint16_t read_u16(std::span<const std::uint8_t> b, std::size_t at) {
    // Little-endian, e.g. bytes 0x80, 0x02 read as 0x0280 = 640. The caller guarantees the span
    // reaches at + 1, since operator[] does no bounds check.
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
           (std::uint32_t{b[at + 3]} << 24);
}
std::uint64_t read_u64(std::span<const std::uint8_t> b, std::size_t at) {
    // Low word first, matching write_u64.
    return std::uint64_t{read_u32(b, at)} | (std::uint64_t{read_u32(b, at + 4)} << 32);
}
void write_u16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void write_u32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
    // Byte i gets bits 8*i..8*i+7, least significant first.
    for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void write_u64(std::span<std::uint8_t> b, std::size_t at, std::uint64_t v) {
    write_u32(b, at, static_cast<std::uint32_t>(v));
    write_u32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace vk::speaker_assets_protocol
