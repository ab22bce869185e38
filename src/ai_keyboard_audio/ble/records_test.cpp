// The V5 records, the credit rule, the levels, the diagnostics word and the
// Opus decoding, against bytes built by the keyboard peer's own builders.

#include "ai_keyboard_audio/ble/opus_decoder.hpp"
#include "ai_keyboard_audio/ble/records.hpp"
#include "tests/peers/keyboard/ble_audio_face.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace vk::ai_keyboard_audio::ble {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace records_cases {

namespace kb = peers::keyboard;
// Every byte of this id differs, so a test can tell where each one lands; stored little-endian,
// its lowest byte 0x88 comes first.
constexpr std::uint64_t SESSION = 0x1122334455667788ull;

// The parser looks only at the payload's length, not its content.
std::vector<std::uint8_t> payload(std::size_t n) { return std::vector<std::uint8_t>(n, 0x5A); }

// encode_control must match the peer's builder byte for byte (credit is opcode 3). Spot checks:
// magic at 0, version 5 at 4, fixed mark 2 at 6, the session's low byte at 8 and the argument's
// low byte 0xD4 at 16.
TEST(BleRecords, ControlRecordLayout) {
    const ControlRecord r = encode_control(Opcode::credit, SESSION, 0xA1B2C3D4u);
    const std::vector<std::uint8_t> expected = kb::ble_control_record(3, SESSION, 0xA1B2C3D4u);
    EXPECT_EQ(std::vector<std::uint8_t>(r.begin(), r.end()), expected);
    EXPECT_EQ(r[0], 'V');
    EXPECT_EQ(r[4], 5);
    EXPECT_EQ(r[6], 2);
    EXPECT_EQ(r[8], 0x88);
    EXPECT_EQ(r[16], 0xD4);
}

// Each case breaks one rule, and its expected error shows which check catches it. Size, session,
// version, reserved byte and fixed byte all give the header error, before the length byte is
// compared.
TEST(BleRecords, AudioFrameChecksInOrder) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string_view error;  // empty: accepted
    };
    // Every frame built here has sequence 7 and capture timestamp 99.
    auto frame = [](std::size_t n) { return kb::ble_frame_record(SESSION, 7, 99, payload(n)); };
    // Overwrites only the length byte at offset 6, so the total size stays consistent and only the
    // length check can fail.
    auto with_length = [&](std::size_t n, std::uint8_t length) {
        auto b = frame(n);
        b[6] = length;
        return b;
    };
    // 24 bytes, one short of FRAME_MIN_BYTES.
    std::vector<std::uint8_t> no_payload = kb::ble_frame_record(SESSION, 7, 99, {});
    // 158 payload bytes make 182 in all, one over FRAME_MAX_BYTES; the length byte is made to
    // agree, so only the size rejects it.
    std::vector<std::uint8_t> too_long = frame(157);
    too_long.push_back(0);
    too_long[6] = 158;
    auto reserved = frame(10);
    reserved[7] = 1;
    auto mark = frame(10);
    mark[5] = 3;
    const std::vector<Case> cases = {
        {"24 bytes", no_payload, text::FRAME_HEADER},
        {"182 bytes", too_long, text::FRAME_HEADER},
        {"other session", kb::ble_frame_record(SESSION + 1, 7, 99, payload(10)), text::FRAME_HEADER},
        {"version 2", kb::ble_frame_record(SESSION, 7, 99, payload(10), 2), text::FRAME_HEADER},
        {"reserved byte", reserved, text::FRAME_HEADER},
        {"fixed byte", mark, text::FRAME_HEADER},
        {"length 0", with_length(10, 0), text::FRAME_LENGTH},
        {"length 158", with_length(10, 158), text::FRAME_LENGTH},
        {"length 255", with_length(10, 255), text::FRAME_LENGTH},
        {"total differs", with_length(10, 9), text::FRAME_LENGTH},
        {"one byte", frame(1), {}},
        {"157 bytes", frame(157), {}},
    };
    for (const auto& c : cases) {
        auto r = parse_audio_packet(c.bytes, SESSION);
        // An empty error marks a case that must be accepted.
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(r->payload.size(), c.bytes.size() - 24) << c.name;
            // The payload must point into the record at offset 24, not at a copy.
            EXPECT_EQ(r->payload.data(), c.bytes.data() + 24) << c.name << ": the payload is borrowed";
            EXPECT_EQ(r->sequence, 7u);
            EXPECT_EQ(r->capture_timestamp_ms, 99u);
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
}

// "kind 0 result 9" has both fields out of range yet reports the kind, proving kind is checked
// first.
TEST(BleRecords, StatusChecksKindBeforeResult) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string_view error;
    };
    auto status = [](std::uint8_t kind, std::uint8_t result) {
        return kb::ble_status_record(SESSION, kind, result, 32, 0xDEADBEEF);
    };
    // A status must be exactly STATUS_BYTES, 24; 25 fails.
    auto longer = status(1, 0);
    longer.push_back(0);
    auto version = status(1, 0);
    // Byte 4 holds the status version, which must be 5.
    version[4] = 4;
    auto mark = status(1, 0);
    mark[7] = 0;
    const std::vector<Case> cases = {
        {"25 bytes", longer, text::STATUS_HEADER},
        {"version 4", version, text::STATUS_HEADER},
        {"fixed byte", mark, text::STATUS_HEADER},
        {"other session", kb::ble_status_record(SESSION - 1, 1, 0, 32, 0), text::STATUS_HEADER},
        {"kind 0 result 9", status(0, 9), text::STATUS_KIND},
        {"kind 4", status(4, 0), text::STATUS_KIND},
        {"kind 2 result 5", status(2, 5), text::STATUS_RESULT},
    };
    for (const auto& c : cases) {
        auto r = decode_status_packet(c.bytes, SESSION);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
    // Kind 3 and result 4 are the last valid values, rejected and stale_session; value and detail
    // come through unchanged.
    auto ok = decode_status_packet(status(3, 4), SESSION);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->kind, StatusKind::rejected);
    EXPECT_EQ(ok->result, StatusResult::stale_session);
    EXPECT_EQ(ok->value, 32u);
    EXPECT_EQ(ok->detail, 0xDEADBEEFu);
}

// Only VKBA and VKBS records count as foreign, and only when at least SESSION_PREFIX_BYTES are
// present.
TEST(BleRecords, ForeignSessionNeedsSixteenBytesAndAKnownMagic) {
    auto frame = kb::ble_frame_record(SESSION + 5, 1, 1, payload(3));
    EXPECT_TRUE(is_foreign_session_record(frame, SESSION));
    EXPECT_FALSE(is_foreign_session_record(frame, SESSION + 5));
    // 15 bytes cannot hold the whole session id, so the record is not called foreign.
    EXPECT_FALSE(is_foreign_session_record(std::span(frame).first(15), SESSION));
    EXPECT_TRUE(is_foreign_session_record(kb::ble_status_record(9, 1, 0, 32, 0), SESSION));
    auto control = kb::ble_control_record(1, 9, 32);
    // A control record naming another session is not a left-over of a stream.
    EXPECT_FALSE(is_foreign_session_record(control, SESSION));
}

// Levels are thousandths of full scale: -32768 gives 1000 and 16384 gives 500, for both RMS and
// peak.
TEST(BleRecords, Levels) {
    EXPECT_EQ(pcm_levels({}), (PcmLevels{0, 0}));
    std::vector<std::int16_t> loudest(640, -32768);
    EXPECT_EQ(pcm_levels(loudest), (PcmLevels{1000, 1000}));
    std::vector<std::int16_t> half(640, 16384);
    EXPECT_EQ(pcm_levels(half), (PcmLevels{500, 500}));
    // rms = sqrt(100 * 100 / 2) = 70.71 → 2.158 → 2; peak 100 → 3.05 → 3.
    std::vector<std::int16_t> two{100, 0};
    EXPECT_EQ(pcm_levels(two), (PcmLevels{2, 3}));
}

TEST(BleRecords, CaptureDiagnosticsWord) {
    // Packs the word the way the checks expect: format in bits 28–31, discontinuous bit 27,
    // clipped bit 26, below-level percent from bit 19, peak from bit 9, raw average in the low
    // bits.
    auto word = [](std::uint32_t format, std::uint32_t raw, std::uint32_t peak, std::uint32_t below, bool clipped,
                   bool discontinuous) {
        return format << 28 | static_cast<std::uint32_t>(discontinuous) << 27 |
               static_cast<std::uint32_t>(clipped) << 26 | below << 19 | peak << 9 | raw;
    };
    struct Case {
        std::uint32_t word;
        std::optional<CaptureDiagnostics> expected;
    };
    // The raw values 511, 1 and 0 give averages 1000, 2 and 0. A format other than 1, a peak above
    // 1000, or a percent above 100 gives none.
    const std::vector<Case> cases = {
        {word(1, 511, 1000, 100, true, false), CaptureDiagnostics{1000, 1000, 100, true, false}},
        {word(1, 1, 0, 0, false, true), CaptureDiagnostics{2, 0, 0, false, true}},
        {word(1, 0, 5, 7, false, false), CaptureDiagnostics{0, 5, 7, false, false}},
        {word(2, 10, 5, 7, false, false), std::nullopt},
        {word(1, 10, 1001, 7, false, false), std::nullopt},
        {word(1, 10, 5, 101, false, false), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_capture_diagnostics(c.word), c.expected) << std::hex << c.word;
}

// Only NotReady with detail 1 or 2 has its own reason; every message names the result and the
// detail.
TEST(BleRecords, StartRejectionReasons) {
    struct Case {
        StatusResult result;
        std::uint32_t detail;
        BleAudioRecordingFailureReason reason;
        const char* message;
    };
    const std::vector<Case> cases = {
        {StatusResult::not_ready, 1, BleAudioRecordingFailureReason::LowPower,
         "BLE audio V5 Start rejected: NotReady detail=1"},
        {StatusResult::not_ready, 2, BleAudioRecordingFailureReason::PowerMeasurementUnavailable,
         "BLE audio V5 Start rejected: NotReady detail=2"},
        {StatusResult::not_ready, 3, BleAudioRecordingFailureReason::NotReady,
         "BLE audio V5 Start rejected: NotReady detail=3"},
        {StatusResult::busy, 1, BleAudioRecordingFailureReason::NotReady, "BLE audio V5 Start rejected: Busy detail=1"},
        {StatusResult::stale_session, 2, BleAudioRecordingFailureReason::NotReady,
         "BLE audio V5 Start rejected: StaleSession detail=2"},
    };
    for (const auto& c : cases) {
        auto f = start_rejection_failure(DecodedStatus{0, c.detail, c.result, StatusKind::rejected});
        EXPECT_EQ(f.reason, c.reason) << c.message;
        EXPECT_EQ(f.display(), c.message);
    }
}

TEST(BleRecords, DrainedWatermark) {
    // An absent consumed watermark counts as 0, so it matches firmware 0 and mismatches 3.
    EXPECT_EQ(validate_drained_watermark(std::nullopt, 0), std::nullopt);
    EXPECT_EQ(validate_drained_watermark(41, 41), std::nullopt);
    EXPECT_EQ(validate_drained_watermark(std::nullopt, 3), "BLE audio Drained watermark mismatch: consumed 0, firmware 3");
    EXPECT_EQ(validate_drained_watermark(41, 48), "BLE audio Drained watermark mismatch: consumed 41, firmware 48");
}

// Of 1..16, only 8 and 16 are due; the repeated 5 and the older 3, tried after 5, are not counted.
TEST(BleRecords, CreditEveryEightNewerWatermarks) {
    CreditAcknowledger credit;
    std::vector<std::uint32_t> due;
    for (std::uint32_t w = 1; w <= 16; ++w) {
        if (credit.observe_consumed(w)) due.push_back(w);
        if (w == 5) {
            EXPECT_FALSE(credit.observe_consumed(5)) << "a repeated watermark";
            EXPECT_FALSE(credit.observe_consumed(3)) << "an older watermark";
        }
    }
    EXPECT_EQ(due, (std::vector<std::uint32_t>{8, 16}));

    CreditAcknowledger wrapping;
    // Seven watermarks from 0xFFFFFFF9 through 0xFFFFFFFF; after the last increment w has wrapped
    // to 0, which is never observed.
    std::uint32_t w = 0xFFFFFFF9u;
    int trues = 0;
    for (int i = 0; i < 7; ++i) trues += wrapping.observe_consumed(w++);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(trues, 0);
    // 1 − 0xFFFFFFFF is 2 as a signed 32-bit distance, so 1 is newer and completes the eight.
    EXPECT_TRUE(wrapping.observe_consumed(1)) << "1 after the largest value is newer: the eighth";
    EXPECT_FALSE(wrapping.observe_consumed(0xFFFFFFFFu)) << "and the largest value is then older";
}

// Time runs on from the frame index, so consecutive frames continue one unbroken tone.
std::vector<std::int16_t> tone_frame(double hz, double amplitude, std::size_t index) {
    std::vector<std::int16_t> out(FRAME_SAMPLES);
    for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
        const double t = static_cast<double>(index * FRAME_SAMPLES + i) / SAMPLE_RATE;
        // amplitude 0.5 gives half of full scale.
        out[i] = static_cast<std::int16_t>(std::lround(std::sin(2 * std::numbers::pi * hz * t) * amplitude * 32767));
    }
    return out;
}

// In raw sample units, so input and output compare directly.
double rms(std::span<const std::int16_t> s) {
    double sum = 0;
    for (auto v : s) sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(s.size()));
}

// Twenty-five frames of a 440 Hz half-scale tone go through the peer encoder, the frame parser and
// the decoder. Summed per-frame RMS from frame 5 on must agree within 1 dB, and a concealed frame
// must fill one whole 640-sample frame.
TEST(BleOpus, AToneDecodesWithinOneDecibelAndLossIsConcealed) {
    kb::PeerOpusEncoder encoder;
    auto decoder = BleOpusDecoder::create();
    ASSERT_TRUE(decoder) << decoder.error();
    double in = 0, out = 0;
    for (std::size_t k = 0; k < 25; ++k) {
        auto pcm = tone_frame(440, 0.5, k);
        auto opus = encoder.encode(pcm);
        // Each encoded frame must fit one record's payload.
        ASSERT_LE(opus.size(), FRAME_MAX_PAYLOAD);
        auto record = kb::ble_frame_record(SESSION, static_cast<std::uint32_t>(k), 0, opus);
        auto frame = parse_audio_packet(record, SESSION);
        ASSERT_TRUE(frame);
        auto decoded = decode_opus_frame(*decoder, *frame);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded->sequence, k);
        if (k >= 5) {  // past the codec's start-up
            in += rms(pcm);
            out += rms(decoded->samples);
        }
    }
    // 20·log10 of the amplitude ratio; 1 dB is a ratio of about 1.12.
    const double db = 20 * std::log10(out / in);
    EXPECT_LT(std::abs(db), 1.0) << db << " dB";

    auto concealed = decode_opus_loss(*decoder);
    ASSERT_TRUE(concealed) << concealed.error();
    EXPECT_EQ(concealed->size(), 640u);
}

// A decode error names the library function and its error text, and a packet that decodes to
// anything other than 640 samples is rejected.
TEST(BleOpus, LibraryErrorsNameTheFunction) {
    auto decoder = BleOpusDecoder::create();
    ASSERT_TRUE(decoder);
    // A code-3 packet that announces more frames than its bytes hold.
    const std::vector<std::uint8_t> broken{0x0B, 0xBF, 0x01};
    auto record = kb::ble_frame_record(SESSION, 1, 0, broken);
    auto frame = parse_audio_packet(record, SESSION);
    // The record itself is valid; only the Opus decoding must fail.
    ASSERT_TRUE(frame);
    auto decoded = decode_opus_frame(*decoder, *frame);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), "decode raw Opus packet failed: opus_decode: corrupted stream");

    // A valid 20 ms packet decodes 320 samples, not a frame of this stream.
    const std::vector<std::uint8_t> twenty_ms{0x08};  // SILK 20 ms, one empty (lost) frame
    auto short_record = kb::ble_frame_record(SESSION, 2, 0, twenty_ms);
    auto short_frame = parse_audio_packet(short_record, SESSION);
    ASSERT_TRUE(short_frame);
    auto short_decoded = decode_opus_frame(*decoder, *short_frame);
    ASSERT_FALSE(short_decoded);
    EXPECT_EQ(short_decoded.error(), "raw Opus frame decoded 320 samples, expected 640");
}

}  // namespace records_cases
}  // namespace
}  // namespace vk::ai_keyboard_audio::ble
