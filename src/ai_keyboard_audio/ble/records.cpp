/*
 * Encodes and decodes the Bluetooth audio link's fixed-layout little-endian records. Encoding
 * covers control commands; decoding covers audio frames and status records, with their session id
 * at byte 8. Status results are mapped to start failures, a packed capture-diagnostics word is
 * unpacked, and PCM levels are scaled to thousandths. CreditAcknowledger counts new consumed
 * watermarks, so the caller knows when to send a credit.
 */
#include "ai_keyboard_audio/ble/records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace vk::ai_keyboard_audio::ble {

namespace {

// Little-endian: the byte at `at` is the lowest, so bytes 05 04 03 02 give 0x02030405. No bounds
// are checked; callers check the record size first.
std::uint32_t u32_at(ByteView b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Low 32-bit word first, matching put_u64's byte order.
std::uint64_t u64_at(ByteView b, std::size_t at) {
    return static_cast<std::uint64_t>(u32_at(b, at)) | static_cast<std::uint64_t>(u32_at(b, at + 4)) << 32;
}

void put_u32(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_u64(std::uint8_t* out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// Layout: bytes 0–3 magic, 4 version, 5 opcode, 6 the fixed mark, 7 zero, 8–15 the session id and
// 16–19 the argument, both little-endian.
ControlRecord encode_control(Opcode opcode, std::uint64_t session_id, std::uint32_t argument) {
    ControlRecord r{};
    std::copy(CONTROL_MAGIC.begin(), CONTROL_MAGIC.end(), r.begin());
    r[4] = CONTROL_VERSION;
    r[5] = static_cast<std::uint8_t>(opcode);
    r[6] = FIXED_MARK;
    r[7] = 0;
    put_u64(r.data() + 8, session_id);
    put_u32(r.data() + 16, argument);
    return r;
}

std::string_view result_name(StatusResult result) {
    switch (result) {
        case StatusResult::ok: return "Ok";
        case StatusResult::busy: return "Busy";
        case StatusResult::not_ready: return "NotReady";
        case StatusResult::invalid_credit: return "InvalidCredit";
        case StatusResult::stale_session: return "StaleSession";
    }
    // Reached only by a value outside the enumerators, which is then named "Ok".
    return "Ok";
}

std::string_view reason_name(BleAudioRecordingFailureReason reason) {
    switch (reason) {
        case BleAudioRecordingFailureReason::NotReady: return "NotReady";
        case BleAudioRecordingFailureReason::LowPower: return "LowPower";
        case BleAudioRecordingFailureReason::PowerMeasurementUnavailable: return "PowerMeasurementUnavailable";
    }
    return "NotReady";
}

bool has_magic(ByteView bytes, const std::array<std::uint8_t, 4>& magic) {
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// A record counts as foreign only if it is long enough to hold a session id, carries frame or
// status magic, and names another session. Short or unknown records are not foreign; they fall to
// the other checks.
bool is_foreign_session_record(ByteView bytes, std::uint64_t session_id) {
    if (bytes.size() < SESSION_PREFIX_BYTES) return false;
    if (!has_magic(bytes, FRAME_MAGIC) && !has_magic(bytes, STATUS_MAGIC)) return false;
    return u64_at(bytes, 8) != session_id;
}

Result<EncodedFrame, std::string_view> parse_audio_packet(ByteView bytes, std::uint64_t session_id) {
    const bool header = bytes.size() >= FRAME_MIN_BYTES && bytes.size() <= FRAME_MAX_BYTES &&
                        has_magic(bytes, FRAME_MAGIC) && bytes[4] == FRAME_VERSION && bytes[5] == FIXED_MARK &&
                        bytes[7] == 0 && u64_at(bytes, 8) == session_id;
    if (!header) return std::unexpected(text::FRAME_HEADER);
    const std::size_t length = bytes[6];
    // Byte 6 must equal the payload length exactly: a header followed by 3 payload bytes needs
    // length 3. An empty payload or one above FRAME_MAX_PAYLOAD is refused.
    if (length < 1 || length > FRAME_MAX_PAYLOAD || bytes.size() != FRAME_HEADER_BYTES + length) {
        return std::unexpected(text::FRAME_LENGTH);
    }
    // The payload is a subspan of `bytes`, so the frame refers to the caller's buffer rather than
    // copying it.
    return EncodedFrame{bytes.subspan(FRAME_HEADER_BYTES), u32_at(bytes, 16), u32_at(bytes, 20)};
}

Result<DecodedStatus, std::string_view> decode_status_packet(ByteView bytes, std::uint64_t session_id) {
    const bool header = bytes.size() == STATUS_BYTES && has_magic(bytes, STATUS_MAGIC) &&
                        bytes[4] == STATUS_VERSION && bytes[7] == FIXED_MARK && u64_at(bytes, 8) == session_id;
    // The checks run header, then kind, then result, so a right-sized record of this session with
    // kind 0 reports the kind error, as the start test expects.
    if (!header) return std::unexpected(text::STATUS_HEADER);
    if (bytes[5] < 1 || bytes[5] > 3) return std::unexpected(text::STATUS_KIND);
    if (bytes[6] >= 5) return std::unexpected(text::STATUS_RESULT);
    return DecodedStatus{u32_at(bytes, 16), u32_at(bytes, 20), static_cast<StatusResult>(bytes[6]),
                         static_cast<StatusKind>(bytes[5])};
}

PcmLevels pcm_levels(std::span<const std::int16_t> samples) {
    if (samples.empty()) return {};
    std::uint64_t sum = 0;
    std::uint32_t peak = 0;
    for (std::int16_t s : samples) {
        const std::int64_t v = s;
        // Squares are taken in 64 bits: a single -32768 sample gives 2^30, which would not fit in
        // int32.
        sum += static_cast<std::uint64_t>(v * v);
        peak = std::max(peak, static_cast<std::uint32_t>(std::llabs(v)));
    }
    const double rms = std::sqrt(static_cast<double>(sum) / static_cast<double>(samples.size()));
    // std::round rounds halves away from zero.
    const double scaled = std::round(rms * 1000.0 / 32767.0);
    PcmLevels out;
    out.rms_milli = static_cast<std::uint32_t>(std::min(1000.0, scaled));
    out.peak_milli = std::min<std::uint32_t>(1000, peak * 1000 / 32767);
    return out;
}

std::optional<CaptureDiagnostics> decode_capture_diagnostics(std::uint32_t word) {
    // The top nibble must be 1. Below it, bits 0–8 hold the rms, 9–18 the peak, 19–25 the
    // below-level percent, bit 26 clipping and bit 27 discontinuity; bits 29 to 31 must also be
    // zero.
    if ((word >> 28) != 1) return std::nullopt;
    const std::uint32_t raw_rms = word & 0x1FF;
    const std::uint32_t peak = (word >> 9) & 0x3FF;
    const std::uint32_t below = (word >> 19) & 0x7F;
    if (peak > 1000 || below > 100) return std::nullopt;
    CaptureDiagnostics d;
    // Rescales the 9-bit rms (0–511) to thousandths, adding 255 so the division rounds to nearest:
    // 511 gives 1000 and 256 gives 256255 / 511 = 501.
    d.avg_rms_milli = (raw_rms * 1000 + 255) / 511;
    d.peak_milli = peak;
    d.below_level_percent = below;
    d.clipped = ((word >> 26) & 1) != 0;
    d.discontinuous = ((word >> 27) & 1) != 0;
    return d;
}

BleAudioRecordingFailure start_rejection_failure(const DecodedStatus& status) {
    BleAudioRecordingFailureReason reason = BleAudioRecordingFailureReason::NotReady;
    // Only NotReady with detail 1 or 2 changes the reason; every other result or detail stays
    // NotReady.
    if (status.result == StatusResult::not_ready && status.detail == 1) {
        reason = BleAudioRecordingFailureReason::LowPower;
    } else if (status.result == StatusResult::not_ready && status.detail == 2) {
        reason = BleAudioRecordingFailureReason::PowerMeasurementUnavailable;
    }
    return {reason, fmt::format(fmt::runtime(text::START_REJECTED), result_name(status.result), status.detail)};
}

std::optional<std::string> validate_drained_watermark(std::optional<std::uint32_t> consumed, std::uint32_t firmware) {
    // With nothing consumed, the host side counts as 0, so a firmware watermark of 0 passes.
    const std::uint32_t host = consumed.value_or(0);
    if (host == firmware) return std::nullopt;
    return fmt::format(fmt::runtime(text::DRAINED_MISMATCH), host, firmware);
}

bool CreditAcknowledger::observe_consumed(std::uint32_t watermark) {
    // Once a watermark has been seen, a repeat is ignored, and so is one that sequence_distance
    // puts behind the last; neither counts toward the next acknowledgement.
    if (m_has_last && (watermark == m_last || sequence_distance(watermark, m_last) < 0)) return false;
    m_has_last = true;
    m_last = watermark;
    // The count saturates rather than wrapping. It returns true on the m_every-th new watermark
    // and restarts from zero: with m_every 4, the fourth new watermark returns true. With m_every
    // 0, every new watermark returns true.
    if (m_count < std::numeric_limits<std::uint32_t>::max()) ++m_count;
    if (m_count >= m_every) {
        m_count = 0;
        return true;
    }
    return false;
}

}  // namespace vk::ai_keyboard_audio::ble
