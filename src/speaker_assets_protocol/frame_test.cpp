/*
 * Tests the frame codec and the response-body parsers against a keyboard-side model encoder, then
 * the user texts and debug forms of both error types. The `request` helper builds frames for
 * encoding, while `response` builds a frame with `SpeakerModel::encode_frame` and decodes it with
 * the real decoder, so every response fixture has already passed the header checks. Most tests are
 * case tables of malformed input that pin which error is reported, so they fix the order of checks
 * in encoding, decoding and parsing. The last test covers `SpeakerAssetsSyncError` and the stage
 * and transport names from `sync_error.hpp`.
 */
#include "speaker_assets_protocol/frame.hpp"

#include "speaker_assets_protocol/constants.hpp"
#include "speaker_assets_protocol/sync_error.hpp"
#include "tests/peers/keyboard/speaker_model.hpp"
#include "tests/peers/keyboard/speaker_test_support.hpp"

#include <gtest/gtest.h>

namespace vk::speaker_assets_protocol {
namespace {

using peers::keyboard::SpeakerModel;
using Kind = SpeakerAssetsProtocolError::Kind;

// Short names for the two padding rules: a USB slot may end in zero padding, a Wi-Fi record may
// not.
constexpr auto ALLOWED = SpeakerAssetsPadding::allowed;
constexpr auto FORBIDDEN = SpeakerAssetsPadding::forbidden;

// The two transaction halves differ in every byte, so swapping them in `transaction_field`,
// `transaction_id` or `offset_word` would show up in the round-trip checks.
SpeakerAssetsFrame request(SpeakerAssetsOpcode opcode, std::uint32_t id, Bytes body = {},
                           std::uint8_t flags = FLAGS_SINGLE_REQUEST) {
    SpeakerAssetsFrame f;
    f.opcode = opcode;
    f.flags = flags;
    f.request_id = id;
    f.transaction = SpeakerAssetsFrame::transaction_field(0x11223344, 0x55667788);
    f.body = std::move(body);
    return f;
}

// A response frame as the keyboard's own encoder writes it.
SpeakerAssetsFrame response(std::uint8_t opcode, std::uint8_t flags, const Bytes& body, std::uint32_t transaction_id = 9,
                            std::uint32_t offset = 0) {
    // The request id is fixed at 5 and the transaction id defaults to 9. It is non-zero because
    // the identity and progress parsers reject transaction 0.
    const Bytes bytes = SpeakerModel::encode_frame(opcode, flags, 5, transaction_id, offset, body);
    return decode_logical_frame(bytes, WIFI_MAX_BODY_BYTES, FORBIDDEN).value();
}

// The transaction field is cleared so the header bytes come only from opcode, flags and id. The
// bytes must match both the literal and the shared vector, which keeps the codec and that vector
// file in step.
TEST(SpeakerFrame, CapabilitiesRequestMatchesTheReferenceBytes) {
    SpeakerAssetsFrame f = request(SpeakerAssetsOpcode::capabilities, 1);
    f.transaction = {};
    const Bytes bytes = encode_logical_frame(f, USB_MAX_BODY_BYTES).value();
    const Bytes expected = {0x56, 0x4B, 0x41, 0x01, 0x01, 0x1C, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                            0,    0,    0,    0,    0,    0,    0,    0,    0xF0, 0x3B, 0xE5, 0x43};
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(bytes, peers::keyboard::speaker_vector_bytes("capabilities_request_id1"));
}

TEST(SpeakerFrame, RoundTripsOnBothCarriersAndAgreesWithTheKeyboardEncoder) {
    // Body sizes 0, 1 and 39 cover an empty body, the smallest body and the largest body that
    // `USB_MAX_BODY_BYTES` accepts. Flags 0x2C are REQUEST|FIRST|PAYLOAD_OFFSET, and id 0xFFFFFFFF
    // is the largest id.
    for (const std::size_t body_bytes : {std::size_t{0}, std::size_t{1}, std::size_t{39}}) {
        Bytes body(body_bytes);
        for (std::size_t i = 0; i < body_bytes; ++i) body[i] = static_cast<std::uint8_t>(0xA0 + i);
        const SpeakerAssetsFrame f = request(SpeakerAssetsOpcode::data, 0xFFFFFFFF, body, 0x2C);
        const Bytes bytes = encode_logical_frame(f, USB_MAX_BODY_BYTES).value();
        // The encoder writes no padding: its output is exactly the 24-byte header plus the body.
        ASSERT_EQ(bytes.size(), 24 + body_bytes);
        EXPECT_EQ(bytes, SpeakerModel::encode_frame(4, 0x2C, 0xFFFFFFFF, 0x11223344, 0x55667788, body));
        EXPECT_EQ(decode_logical_frame(bytes, WIFI_MAX_BODY_BYTES, FORBIDDEN).value(), f);
        // Zero-filling up to the USB slot size must decode to the same frame when padding is
        // allowed.
        Bytes slot = bytes;
        slot.resize(USB_FRAME_SLOT_BYTES, 0);
        const SpeakerAssetsFrame back = decode_logical_frame(slot, USB_MAX_BODY_BYTES, ALLOWED).value();
        EXPECT_EQ(back, f);
        EXPECT_EQ(back.transaction_id(), 0x11223344U);
        EXPECT_EQ(back.offset_word(), 0x55667788U);
    }
}

TEST(SpeakerFrame, FlagRules) {
    // 0x1C is a single request, 0x14 is REQUEST|LAST, 0x03 is a response with its error bit and
    // 0x00 has no bits. Rejected: 0x05 is request plus response, 0x02 and 0x06 set error without
    // response, and 0x40 and 0x80 are at or above 64.
    for (const std::uint8_t flags : {0x1C, 0x2C, 0x14, 0x03, 0x01, 0x00}) EXPECT_TRUE(flags_valid(flags)) << int(flags);
    for (const std::uint8_t flags : {0x05, 0x02, 0x40, 0x80, 0x06}) EXPECT_FALSE(flags_valid(flags)) << int(flags);
}

TEST(SpeakerFrame, DecodingReportsTheFirstFailingCheck) {
    // A 34-byte frame (24 header plus 10 body) with flags 0x19 = RESPONSE|FIRST|LAST. Every case
    // below damages one copy of it.
    const Bytes ten_body = SpeakerModel::encode_frame(1, 0x19, 7, 0, 0, Bytes(10, 0x33));
    // Returns a copy with one byte replaced, so the cases can be nested and leave `ten_body`
    // unchanged.
    auto with = [](Bytes b, std::size_t at, std::uint8_t value) {
        b[at] = value;
        return b;
    };
    // Recomputes the CRC with its own field (bytes 20..23) zeroed and stores it little-endian. A
    // case built this way passes the CRC check and fails at a later one.
    auto recrc = [](Bytes b) {
        b[20] = b[21] = b[22] = b[23] = 0;
        const std::uint32_t crc = SpeakerModel::crc32(b);
        for (int i = 0; i < 4; ++i) b[20 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
        return b;
    };
    // 34 frame bytes followed by 29 zero bytes, as in a 63-byte USB slot.
    Bytes slot = ten_body;
    slot.resize(63, 0);
    struct Case {
        const char* name;
        Bytes bytes;
        std::size_t max_body;
        SpeakerAssetsPadding padding;
        Kind kind;
        std::string text;
    };
    // Listed in decoding order: at least 24 bytes, magic before version, flags, zero padding,
    // total length (24 plus the body length), request id before CRC, then opcode after CRC. A case
    // with two faults shows the earlier check wins. For example, id 0 plus a broken CRC reports
    // `zero_request_id`, and 35 bytes with padding forbidden reports expected 34, actual 35.
    const Case cases[] = {
        {"23 bytes", Bytes(23, 0x56), 39, ALLOWED, Kind::truncated_frame, "音效协议数据不完整"},
        {"magic before version", with(with(Bytes(24, 0), 0, 'X'), 3, 9), 39, ALLOWED, Kind::invalid_magic,
         "不是可识别的音效协议数据"},
        {"version", with(ten_body, 3, 2), 39, FORBIDDEN, Kind::unsupported_version, "不支持的音效协议版本：2"},
        {"flags 0x05", with(ten_body, 5, 0x05), 39, FORBIDDEN, Kind::invalid_flags, "音效协议标志无效：0x05"},
        {"flags 0x02", with(ten_body, 5, 0x02), 39, FORBIDDEN, Kind::invalid_flags, "音效协议标志无效：0x02"},
        {"flags 0x40", with(ten_body, 5, 0x40), 39, FORBIDDEN, Kind::invalid_flags, "音效协议标志无效：0x40"},
        {"padding not zero", with(slot, 40, 1), 39, ALLOWED, Kind::non_zero_padding, "音效协议保留区域不为零"},
        {"short of its body", Bytes(ten_body.begin(), ten_body.end() - 1), 39, ALLOWED, Kind::invalid_length,
         "音效协议长度不正确：应为 34，实际为 33"},
        {"one byte after a Wi-Fi frame", Bytes(slot.begin(), slot.begin() + 35), 101, FORBIDDEN, Kind::invalid_length,
         "音效协议长度不正确：应为 34，实际为 35"},
        {"request id 0 before the CRC", with(with(ten_body, 8, 0), 20, 0xEE), 101, FORBIDDEN, Kind::zero_request_id,
         "音效协议请求 ID 不能为零"},
        {"CRC", with(ten_body, 30, 0x34), 101, FORBIDDEN, Kind::crc_mismatch, "音效协议校验失败"},
        {"opcode 0 after the CRC", recrc(with(ten_body, 4, 0)), 101, FORBIDDEN, Kind::unknown_opcode,
         "未知音效协议操作：0x00"},
        {"opcode 10", recrc(with(ten_body, 4, 10)), 101, FORBIDDEN, Kind::unknown_opcode, "未知音效协议操作：0x0a"},
    };
    for (const Case& c : cases) {
        const auto r = decode_logical_frame(c.bytes, c.max_body, c.padding);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), c.kind) << c.name;
        EXPECT_EQ(r.error().display_text(), c.text) << c.name;
    }

    // A USB frame claiming a 40-byte body fails on the length rule before anything else is looked at.
    Bytes long_body = SpeakerModel::encode_frame(1, 0x19, 0, 0, 0, Bytes(40, 1));
    // Breaks the CRC as well, so a body of 40 (one over the USB limit of 39) shows the size check
    // runs before the CRC check.
    long_body[30] ^= 0xFF;
    const auto too_long = decode_logical_frame(long_body, USB_MAX_BODY_BYTES, ALLOWED);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), SpeakerAssetsProtocolError::body_too_long(40));
    EXPECT_EQ(too_long.error().display_text(), "音效协议正文过长：40 bytes");

    // The 63-byte slot decodes; the CRC covers only the first 34 bytes.
    const auto padded = decode_logical_frame(slot, USB_MAX_BODY_BYTES, ALLOWED);
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->body, Bytes(10, 0x33));
    // The same slot is rejected when padding is forbidden, because the 29 trailing zeros count
    // against the exact length.
    EXPECT_FALSE(decode_logical_frame(slot, WIFI_MAX_BODY_BYTES, FORBIDDEN));
}

TEST(SpeakerFrame, EncodingChecksIdThenLengthThenFlags) {
    // This frame has both a zero id and a 40-byte body over the limit of 39; `zero_request_id` is
    // reported, so the id is checked first.
    const auto zero_and_long = encode_logical_frame(request(SpeakerAssetsOpcode::data, 0, Bytes(40)), 39);
    EXPECT_EQ(zero_and_long.error().kind(), Kind::zero_request_id);
    EXPECT_EQ(encode_logical_frame(request(SpeakerAssetsOpcode::data, 3, Bytes(40)), 39).error(),
              SpeakerAssetsProtocolError::body_too_long(40));
    // The same 40-byte body encodes under the larger limit of 101, so the size check depends only
    // on `maximum_body`.
    EXPECT_TRUE(encode_logical_frame(request(SpeakerAssetsOpcode::data, 3, Bytes(40)), 101));
    // Flags 0x05 set both request and response. With an empty body, only the flag check can fail.
    EXPECT_EQ(encode_logical_frame(request(SpeakerAssetsOpcode::data, 3, {}, 0x05), 39).error(),
              SpeakerAssetsProtocolError::invalid_flags(0x05));
}

// Status 0, the bank, then the generation's high half as a u32 at bytes 2..5 (only its low byte is
// set), then 32 digest bytes, 38 in all. The generation's low half comes from the frame's offset
// word, not from the body.
Bytes current_active_body(std::uint8_t bank, std::uint32_t high, std::uint8_t digest_byte) {
    Bytes b = {0, bank, static_cast<std::uint8_t>(high), 0, 0, 0};
    b.resize(38, digest_byte);
    return b;
}

// Status, manifest-stored flag, bank and bitmap length, then target generation 3 at bytes 4..11,
// two u32 lengths at 12..19 (0x40 and 0), block count at 20..21 and a 16-byte bitmap at 22..37.
Bytes progress_body(std::uint16_t blocks, std::size_t set_bit, std::uint8_t stored = 1, std::uint8_t bank = 0,
                    std::uint8_t bitmap_len = 16) {
    Bytes b = {0, stored, bank, bitmap_len, 3, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) b.push_back(i == 0 ? 0x40 : 0);  // manifest and payload lengths
    b.push_back(static_cast<std::uint8_t>(blocks));
    b.push_back(static_cast<std::uint8_t>(blocks >> 8));
    b.resize(38, 0);
    // An index of 128 or more leaves the bitmap empty; callers pass 200 for that.
    if (set_bit < 128) b[22 + set_bit / 8] |= static_cast<std::uint8_t>(1U << (set_bit % 8));
    return b;
}

TEST(SpeakerFrame, ResponseChecksComeInOrder) {
    struct Case {
        const char* name;
        SpeakerAssetsFrame frame;
        std::string text;
    };
    // Status 0, version 1, features 0x6D, USB and Wi-Fi body limits 39 and 101, plan bytes
    // 0x80,0x02 = 640, block bytes 0x00,0x10 = 4096, bitmap 16, required flag 1. These are the
    // values checked at the end of the test.
    Bytes caps = {0, 1, 0x6D, 39, 101, 0x80, 2, 0, 0x10, 16, 1};
    // In parsing order: opcode (its message names the received opcode first), response bit, status
    // present, error bit agrees with the status (0x1B is 0x19 plus the error bit), status no
    // greater than 15, a non-Ok device status, body length 11, and the version byte.
    const Case cases[] = {
        {"opcode first, received name first", response(5, 0x03, {4}), "音效协议响应类型不匹配：Query != Capabilities"},
        {"not a response", response(1, 0x1C, {0}), "收到的不是音效协议响应"},
        {"no status", response(1, 0x19, {}), "音效协议响应缺少状态"},
        {"status 4 without the error bit", response(1, 0x19, {4}), "音效协议状态与错误标志不一致"},
        {"status 0 with the error bit", response(1, 0x1B, caps), "音效协议状态与错误标志不一致"},
        {"status 16", response(1, 0x1B, {16}), "未知音效协议状态：16"},
        {"device status", response(1, 0x1B, {4}), "键盘正在处理其他任务，请稍后重试"},
        {"length", response(1, 0x19, Bytes{0, 1, 2}), "音效协议长度不正确：应为 11，实际为 3"},
        {"capability version", response(1, 0x19, {0, 2, 0x6D, 39, 101, 0x80, 2, 0, 0x10, 16, 1}),
         "不支持的音效协议版本：2"},
    };
    for (const Case& c : cases) {
        const auto r = parse_capabilities(c.frame);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().display_text(), c.text) << c.name;
    }
    // A device-reported status is returned as a `device_status` error that carries the status, not
    // as a generic failure.
    EXPECT_EQ(parse_capabilities(response(1, 0x1B, {4})).error(),
              SpeakerAssetsProtocolError::device_status(SpeakerAssetsStatus::busy));
    const auto parsed = parse_capabilities(response(1, 0x19, caps)).value();
    EXPECT_EQ(parsed, (SpeakerAssetsCapabilities{0x6D, 39, 101, 640, 4096, 16, 1}));
}

TEST(SpeakerFrame, CurrentActiveBodies) {
    // Bank 255 means no bundle is active. With a zero generation and a zero digest, it parses to
    // the default value with an empty `bank`.
    const auto none = parse_current_active(response(9, 0x19, current_active_body(255, 0, 0))).value();
    EXPECT_EQ(none, SpeakerAssetsCurrentActive{});
    // High half 2 from the body and low half 7 from the offset word give (2 << 32) | 7.
    // Transaction id 0 is accepted here.
    const auto one = parse_current_active(response(9, 0x19, current_active_body(1, 2, 0xAB), 0, 7)).value();
    EXPECT_EQ(one.bank, std::optional<std::uint8_t>(1));
    EXPECT_EQ(one.generation, (std::uint64_t{2} << 32) | 7);
    EXPECT_EQ(one.bundle_sha256[31], 0xAB);

    struct Case {
        const char* name;
        SpeakerAssetsFrame frame;
        SpeakerAssetsProtocolError error;
    };
    // Only banks 0, 1 and 255 parse. The bank-2 and bank-254 cases use a non-zero generation and
    // digest so that only the bank is wrong. "None" needs both generation halves and the digest to
    // be zero, and a real bank needs a non-zero generation and a non-zero digest.
    const Case cases[] = {
        {"bank 2", response(9, 0x19, current_active_body(2, 0, 1), 0, 1), SpeakerAssetsProtocolError::invalid_bank(2)},
        {"bank 254", response(9, 0x19, current_active_body(254, 0, 1), 0, 1),
         SpeakerAssetsProtocolError::invalid_bank(254)},
        {"none with a high generation half", response(9, 0x19, current_active_body(255, 1, 0)),
         SpeakerAssetsProtocolError(Kind::invalid_current_active)},
        {"none with a low generation half", response(9, 0x19, current_active_body(255, 0, 0), 0, 1),
         SpeakerAssetsProtocolError(Kind::invalid_current_active)},
        {"none with a digest", response(9, 0x19, current_active_body(255, 0, 1)),
         SpeakerAssetsProtocolError(Kind::invalid_current_active)},
        {"bank 1 with generation 0", response(9, 0x19, current_active_body(1, 0, 1)),
         SpeakerAssetsProtocolError(Kind::invalid_current_active)},
        {"bank 0 without a digest", response(9, 0x19, current_active_body(0, 0, 0), 0, 1),
         SpeakerAssetsProtocolError(Kind::invalid_current_active)},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_current_active(c.frame).error(), c.error) << c.name;
}

TEST(SpeakerFrame, UpdateIdentityAndProgressBodies) {
    // Status 0, bank 1, block count 2 at bytes 2..3, target generation 5 at 4..11, manifest 84 at
    // 12..15 and payload 10 + 256 = 266 at 16..19. A 16-byte tag follows at 20..35 whose last byte
    // is non-zero. The transaction id 77 comes from the frame header, not the body.
    Bytes identity = {0, 1, 2, 0, 5, 0, 0, 0, 0, 0, 0, 0, 84, 0, 0, 0, 10, 1, 0, 0};
    identity.resize(36, 0);
    identity[35] = 0x5A;
    const auto id = parse_update_identity(response(2, 0x19, identity, 77), SpeakerAssetsOpcode::begin).value();
    EXPECT_EQ(id.transaction_id, 77U);
    EXPECT_EQ(id.bank, 1);
    EXPECT_EQ(id.block_count, 2);
    EXPECT_EQ(id.target_generation, 5U);
    EXPECT_EQ(id.manifest_bytes, 84U);
    EXPECT_EQ(id.payload_bytes, 266U);

    Bytes bank2 = identity;
    bank2[1] = 2;
    Bytes generation0 = identity;
    generation0[4] = 0;
    Bytes no_tag = identity;
    no_tag[35] = 0;
    EXPECT_EQ(parse_update_identity(response(2, 0x19, bank2, 77), SpeakerAssetsOpcode::begin).error(),
              SpeakerAssetsProtocolError::invalid_bank(2));
    // Each body is otherwise valid and fails on one field: transaction 0, generation 0, or a tag
    // of all zeros.
    for (const auto& [body, transaction] : {std::pair{identity, 0U}, std::pair{generation0, 77U}, std::pair{no_tag, 77U}}) {
        EXPECT_EQ(parse_update_identity(response(2, 0x19, body, transaction), SpeakerAssetsOpcode::begin).error().kind(),
                  Kind::invalid_identity);
    }

    // Ten blocks with only bit 9 set; an index such as 500, past the 16-byte bitmap, reads as not
    // stored.
    const auto p = parse_progress(response(4, 0x19, progress_body(10, 9)), SpeakerAssetsOpcode::data).value();
    EXPECT_TRUE(p.manifest_stored);
    EXPECT_TRUE(p.block_stored(9));
    EXPECT_FALSE(p.block_stored(8));
    EXPECT_FALSE(p.block_stored(500));
    // With 128 blocks, a full bitmap is valid. With 0 blocks, an empty bitmap is valid.
    Bytes all = progress_body(128, 200);
    std::fill(all.begin() + 22, all.end(), 0xFF);
    EXPECT_TRUE(parse_progress(response(5, 0x19, all), SpeakerAssetsOpcode::query));
    EXPECT_TRUE(parse_progress(response(5, 0x19, progress_body(0, 200)), SpeakerAssetsOpcode::query));

    struct Case {
        const char* name;
        Bytes body;
        std::uint32_t transaction;
        SpeakerAssetsProtocolError error;
    };
    const SpeakerAssetsProtocolError invalid(Kind::invalid_progress);
    Bytes generation_zero = progress_body(1, 0);
    generation_zero[4] = 0;
    // Each case breaks one rule: at most 128 blocks, no bit at or past the block count, a manifest
    // flag of 0 or 1 (checked before the bank, so flag 2 with bank 2 gives `invalid_progress`), a
    // bitmap length of 16, and a non-zero generation and transaction.
    const Case cases[] = {
        {"129 blocks", progress_body(129, 200), 9, invalid},
        {"bit 10 of 10 blocks", progress_body(10, 10), 9, invalid},
        {"a bit with no blocks", progress_body(0, 0), 9, invalid},
        {"manifest flag 2 before the bank", progress_body(1, 0, 2, 2), 9, invalid},
        {"bank 2", progress_body(1, 0, 1, 2), 9, SpeakerAssetsProtocolError::invalid_bank(2)},
        {"bitmap length 15", progress_body(1, 0, 1, 0, 15), 9, invalid},
        {"generation 0", generation_zero, 9, invalid},
        {"transaction 0", progress_body(1, 0), 0, invalid},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_progress(response(5, 0x19, c.body, c.transaction), SpeakerAssetsOpcode::query).error(), c.error)
            << c.name;
    }
    // A Query response parsed as Data fails with expected Data and actual Query.
    EXPECT_EQ(parse_progress(response(5, 0x19, progress_body(1, 0)), SpeakerAssetsOpcode::data).error(),
              SpeakerAssetsProtocolError::unexpected_opcode(SpeakerAssetsOpcode::data, SpeakerAssetsOpcode::query));
}

// Debug forms use PascalCase names and decimal payloads, so flag 0x40 shows as 64, while the user
// text shows hex.
TEST(SpeakerFrame, ErrorTextsAndDebugForms) {
    using E = SpeakerAssetsProtocolError;
    struct Case {
        E error;
        std::string display;
        std::string debug;
    };
    const Case cases[] = {
        {E::body_too_long(40), "音效协议正文过长：40 bytes", "BodyTooLong(40)"},
        {E(Kind::crc_mismatch), "音效协议校验失败", "CrcMismatch"},
        {E::device_status(SpeakerAssetsStatus::paused_for_input), "检测到按键或录音操作，音效同步已暂停",
         "DeviceStatus(PausedForInput)"},
        {E::invalid_flags(0x40), "音效协议标志无效：0x40", "InvalidFlags(64)"},
        {E::invalid_length(1, 3), "音效协议长度不正确：应为 1，实际为 3", "InvalidLength { expected: 1, actual: 3 }"},
        {E::unexpected_opcode(SpeakerAssetsOpcode::capabilities, SpeakerAssetsOpcode::query),
         "音效协议响应类型不匹配：Query != Capabilities", "UnexpectedOpcode { expected: Capabilities, actual: Query }"},
        {E::unknown_status(16), "未知音效协议状态：16", "UnknownStatus(16)"},
        {E(Kind::zero_request_id), "音效协议请求 ID 不能为零", "ZeroRequestId"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.display_text(), c.display);
        EXPECT_EQ(c.error.debug_text(), c.debug);
    }
    EXPECT_EQ(debug_name(SpeakerAssetsOpcode::recover_invalid_staging), "RecoverInvalidStaging");
    EXPECT_EQ(debug_name(SpeakerAssetsOpcode::resume), "Resume");
    EXPECT_EQ(debug_name(SpeakerAssetsStatus::recovery_required), "RecoveryRequired");
    EXPECT_EQ(status_text(SpeakerAssetsStatus::ok), "音效同步成功");
    EXPECT_EQ(status_text(SpeakerAssetsStatus::recovery_required), "检测到上次未完成的音效同步，需要先清理后重试");
}

// For each case, `to_string` must equal `display_text`. Debug forms escape quotes and newlines,
// and print digests as decimal byte lists.
TEST(SpeakerSyncError, DisplayAndDebugForms) {
    using E = SpeakerAssetsSyncError;
    Sha256Digest digest{};
    digest[0] = 1;
    digest[31] = 255;
    // Builds the expected digest form: 1, then thirty zeros, then 255.
    const std::string digest_debug = "[1, " + [] {
        std::string zeros;
        for (int i = 0; i < 30; ++i) zeros += "0, ";
        return zeros;
    }() + "255]";
    struct Case {
        E error;
        std::string display;
        std::string debug;
    };
    // A wrapped protocol error that holds a device status is shown as `DeviceStatus`, not as
    // `Protocol(...)`, and takes the status's user text.
    const Case cases[] = {
        {E::bundle(DeviceSoundBundleError::payload_too_large), "无法生成键盘音效：PayloadTooLarge",
         "Bundle(PayloadTooLarge)"},
        {E::device_contract("坏的\"响应\""), "坏的\"响应\"", "DeviceContract(\"坏的\\\"响应\\\"\")"},
        {E::device_status(SpeakerAssetsStatus::busy), "键盘正在处理其他任务，请稍后重试", "DeviceStatus(Busy)"},
        {E(SpeakerAssetsProtocolError(Kind::crc_mismatch)), "音效协议校验失败", "Protocol(CrcMismatch)"},
        {E(SpeakerAssetsProtocolError::device_status(SpeakerAssetsStatus::stale_base)),
         "键盘上的音效已发生变化，请重新读取后再同步", "DeviceStatus(StaleBase)"},
        {E::stale_bundle_base(3, digest), "键盘上的音效已发生变化，请重新选择并同步",
         "StaleBundleBase { generation: 3, bundle_sha256: " + digest_debug + " }"},
        {E::commit_outcome_unknown({1, 2, digest}, "断开"), "断开",
         "CommitOutcomeUnknown { expectation: SpeakerAssetsCommitExpectation { bank: 1, generation: 2, bundle_sha256: " +
             digest_debug + " }, diagnostic: \"断开\" }"},
        {E::transport("链路\n中断"), "链路\n中断", "Transport(\"链路\\n中断\")"},
        {E::unsupported_device(), "当前键盘固件不支持完整音效同步，请先升级固件", "UnsupportedDevice"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.display_text(), c.display);
        EXPECT_EQ(c.error.to_string(), c.display);
        EXPECT_EQ(c.error.debug_text(), c.debug);
    }
    // Wrapping such a protocol error also yields the `device_status` kind, not only its text.
    EXPECT_EQ(E(SpeakerAssetsProtocolError::device_status(SpeakerAssetsStatus::busy)).kind(), E::Kind::device_status);

    // `debug_name` gives PascalCase and `wire_name` gives snake_case for the same value.
    EXPECT_EQ(debug_name(SpeakerAssetsTransportKind::wifi), "Wifi");
    EXPECT_EQ(wire_name(SpeakerAssetsTransportKind::usb), "usb");
    const SpeakerAssetsSyncStage stages[] = {SpeakerAssetsSyncStage::checking_device, SpeakerAssetsSyncStage::complete};
    // `complete` must stay at 6, which fixes the order of the stage enum.
    EXPECT_EQ(static_cast<int>(stages[1]), 6);
    EXPECT_EQ(debug_name(stages[0]), "CheckingDevice");
    EXPECT_EQ(wire_name(stages[0]), "checking_device");
    EXPECT_EQ(debug_name(DeviceSoundBundleError::invalid_base), "InvalidBase");
}

}  // namespace
}  // namespace vk::speaker_assets_protocol
