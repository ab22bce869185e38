/*
 * Builds and parses the fixed 63-byte firmware frames, carries them to the keyboard over two HID
 * paths, and checks the status record the keyboard returns. A request is encoded as magic,
 * version, opcode, length, four little-endian words, payload and a CRC-32 over the first 59 bytes.
 * It is prefixed with the request report id and either written as an output report, with replies
 * read back as input reports, or sent as a feature report that is then polled with get-feature.
 * Both exchanges skip every reply whose opcode, session and sequence differ from the request until
 * a match arrives or a deadline passes. query_device tries the interrupt path before falling back
 * to the feature path, parse_device_status validates the record, and select_transaction_transport
 * uses the record and the path that answered to pick the channel a transaction keeps.
 */
#include "firmware_update/frames.hpp"

#include "base/crypto/crypto.hpp"
#include "base/log/log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vk::firmware_update {

namespace {

constexpr std::array<std::uint8_t, 4> MAGIC{'V', 'K', 'F', 'W'};
constexpr std::uint8_t FRAME_VERSION = 1;
// One report-id byte plus the frame; an interrupt write must report exactly this many bytes
// written.
constexpr std::size_t REPORT_BYTES = FRAME_BYTES + 1;
// Room for the report id, the frame and one spare byte; locate_frame takes the frame from byte 1
// only when a read starts with the reply id.
constexpr std::size_t READ_BUFFER_BYTES = 65;
// Upper bound on one blocking read, so cancellation and the deadline are rechecked at least this
// often.
constexpr auto READ_SLICE = std::chrono::milliseconds(100);
constexpr auto FEATURE_POLL = std::chrono::milliseconds(2);
constexpr auto FEATURE_RETRY_PAUSE = std::chrono::milliseconds(5);
// Each send of a feature frame is polled for up to this long before that attempt ends.
constexpr auto FEATURE_ATTEMPT = std::chrono::seconds(3);
// Bytes 20 and 21 of the extended record hold the capability bits and the security-confirmed flag.
constexpr std::size_t STATUS_RECORD_BYTES = 20;
constexpr std::size_t EXTENDED_RECORD_BYTES = 22;
// A 48-bit id of all ones is rejected just like an id of zero.
constexpr std::uint64_t DEVICE_ID_ALL_ONES = 0xFFFF'FFFF'FFFFull;

// Little-endian: byte 0 gets the lowest 8 bits, so 0x11223344 is written as 44 33 22 11.
void put_u32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Walks from byte 3 down so that byte 0 ends up in the lowest 8 bits, the inverse of put_u32.
std::uint32_t get_u32(const std::uint8_t* at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
    return v;
}

std::unexpected<FirmwareUpdateCommandError> error(FirmwareUpdateErrorCode code, std::string_view message) {
    return std::unexpected(FirmwareUpdateCommandError::make(code, message));
}
std::unexpected<FirmwareUpdateCommandError> channel_error(std::string_view message) {
    return error(FirmwareUpdateErrorCode::update_channel_unavailable, message);
}
std::unexpected<FirmwareUpdateCommandError> device_rejected_error(std::string_view message) {
    return error(FirmwareUpdateErrorCode::device_rejected, message);
}

// A null pointer means the call cannot be cancelled.
bool cancelled(FirmwareCancel cancel) { return cancel != nullptr && cancel->load(std::memory_order_acquire); }

// The reply to `request` in what one read gave, if it is there.
std::optional<FrameReply> matching_reply(std::span<const std::uint8_t> read, const FrameRequest& request) {
    auto frame = locate_frame(read);
    if (!frame) return std::nullopt;
    auto reply = decode_frame(*frame);
    // Undecodable frames and replies echoing another opcode, session or sequence yield nothing, so
    // a stale reply to an earlier request is skipped instead of ending the exchange.
    if (!reply || reply->opcode != static_cast<std::uint8_t>(request.opcode) || reply->session != request.session ||
        reply->sequence != request.sequence)
        return std::nullopt;
    return reply;
}

// Byte 0 carries the request report id and bytes 1 to 63 the frame; the same 64 bytes serve both
// the output and the feature path.
std::array<std::uint8_t, REPORT_BYTES> request_report(const Frame& frame) {
    std::array<std::uint8_t, REPORT_BYTES> report{};
    report[0] = REQUEST_REPORT_ID;
    std::copy(frame.begin(), frame.end(), report.begin() + 1);
    return report;
}

}  // namespace

FirmwareResult<Frame> encode_frame(const FrameRequest& request) {
    // Checked before anything is sent; 35 is the largest payload because the 24-byte header plus
    // 35 bytes ends at byte 58, where the CRC begins.
    if (request.payload.size() > MAX_FRAME_PAYLOAD)
        return error(FirmwareUpdateErrorCode::internal, messages::FRAME_TOO_LONG);
    Frame f{};
    std::copy(MAGIC.begin(), MAGIC.end(), f.begin());
    f[4] = FRAME_VERSION;
    f[5] = static_cast<std::uint8_t>(request.opcode);
    // Byte 6 is always 0 in a request; in a reply it carries the device status byte.
    f[6] = 0;
    f[7] = static_cast<std::uint8_t>(request.payload.size());
    put_u32(&f[8], request.session);
    put_u32(&f[12], request.sequence);
    put_u32(&f[16], request.argument_a);
    put_u32(&f[20], request.argument_b);
    // Unused payload bytes stay zero from the value-initialised frame, so the CRC covers fully
    // determined bytes.
    std::copy(request.payload.begin(), request.payload.end(), f.begin() + 24);
    // The CRC covers bytes 0 to 58 and must be computed last, after every other byte is set; it is
    // stored little-endian in bytes 59 to 62.
    put_u32(&f[59], crypto::crc32_iso_hdlc(std::span<const std::uint8_t>(f.data(), 59)));
    return f;
}

std::optional<FrameReply> decode_frame(std::span<const std::uint8_t> f) {
    // The size check comes first so every later index is in bounds, and the length check keeps 24
    // plus the length at or below 59 for the payload copy.
    if (f.size() < FRAME_BYTES || !std::equal(MAGIC.begin(), MAGIC.end(), f.begin()) || f[4] != FRAME_VERSION ||
        f[7] > MAX_FRAME_PAYLOAD)
        return std::nullopt;
    if (get_u32(&f[59]) != crypto::crc32_iso_hdlc(f.subspan(0, 59))) return std::nullopt;
    FrameReply r;
    r.opcode = f[5];
    r.status = f[6];
    r.session = get_u32(&f[8]);
    r.sequence = get_u32(&f[12]);
    r.argument_a = get_u32(&f[16]);
    r.argument_b = get_u32(&f[20]);
    // Only the declared number of payload bytes is kept; the zero padding after them is dropped.
    r.payload.assign(f.begin() + 24, f.begin() + 24 + f[7]);
    return r;
}

std::optional<std::span<const std::uint8_t>> locate_frame(std::span<const std::uint8_t> read) {
    if (read.size() < FRAME_BYTES) return std::nullopt;
    // A read of 64 bytes or more that starts with the reply id is treated as report-prefixed; its
    // magic is not checked here but later by decode_frame.
    if (read.size() >= REPORT_BYTES && read[0] == REPLY_REPORT_ID) return read.subspan(1, FRAME_BYTES);
    // Any other read, including exactly 63 bytes starting with the reply id, must begin with the
    // magic itself.
    if (!std::equal(MAGIC.begin(), MAGIC.end(), read.begin())) return std::nullopt;
    return read.subspan(0, FRAME_BYTES);
}

FirmwareResult<void> check_cancelled(FirmwareCancel cancel) {
    if (cancelled(cancel)) return error(FirmwareUpdateErrorCode::cancelled, messages::CANCELLED);
    return {};
}

FirmwareResult<FrameReply> exchange_frame_interrupt(platform::HidDevice& device, const FrameRequest& request,
                                                    FirmwareCancel cancel, time::Duration timeout, time::Clock& clock) {
    // Checked before encoding, so a call cancelled in advance writes nothing.
    VK_TRY(check_cancelled(cancel));
    const Frame frame = VK_TRY(encode_frame(request));
    const auto report = request_report(frame);
    auto written = device.write(report);
    if (!written) {
        VK_LOG_TARGET(log::Level::warn, LOG_TARGET, log_lines::OUT_WRITE_FAILED, written.error().text);
        return channel_error(messages::CHANNEL_UNAVAILABLE);
    }
    // A partial write is not retried; the exchange fails as a channel error.
    if (*written != REPORT_BYTES) {
        VK_LOG_TARGET(log::Level::warn, LOG_TARGET, log_lines::OUT_SHORT_WRITE, *written);
        return channel_error(messages::CHANNEL_SHORT_WRITE);
    }
    // The deadline starts after the write and covers every read, including those whose frames are
    // skipped.
    const time::Instant deadline = clock.now() + timeout;
    std::array<std::uint8_t, READ_BUFFER_BYTES> buffer{};
    for (;;) {
        const time::Instant now = clock.now();
        // Checked at the top of each pass, so a steady stream of non-matching reports cannot keep
        // the exchange going past its deadline.
        if (now >= deadline) return channel_error(messages::CHANNEL_SILENT_AWAKE);
        VK_TRY(check_cancelled(cancel));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // The remaining time is capped at the read slice and floored at 1 ms, because
        // duration_cast truncates: 250 ms left gives a 100 ms read, and 0.4 ms left casts to 0 and
        // becomes 1 ms.
        const auto slice = std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(READ_SLICE));
        auto read = device.read_timeout(buffer, slice);
        if (!read) {
            VK_LOG_TARGET(log::Level::warn, LOG_TARGET, log_lines::IN_READ_FAILED, read.error().text);
            return channel_error(messages::CHANNEL_READ_FAILED);
        }
        // A short or empty read, or a frame answering something else, gives no match and the loop
        // reads again.
        if (auto reply = matching_reply(std::span<const std::uint8_t>(buffer.data(), *read), request)) return *reply;
    }
}

FirmwareResult<FrameReply> exchange_frame_feature(platform::HidDevice& device, const FrameRequest& request,
                                                  FirmwareCancel cancel, time::Clock& clock) {
    VK_TRY(check_cancelled(cancel));
    const Frame frame = VK_TRY(encode_frame(request));
    const auto report = request_report(frame);
    // Kept as a lambda because the same report is sent again after a failed read.
    const auto send = [&]() -> FirmwareResult<void> {
        if (auto sent = device.send_feature_report(report); !sent) {
            VK_LOG_TARGET(log::Level::warn, LOG_TARGET, log_lines::FEATURE_WRITE_FAILED, sent.error().text);
            return channel_error(messages::CHANNEL_SILENT);
        }
        return {};
    };
    VK_TRY(send());
    // At most two sends happen: the first, and one resend after a failed get-feature.
    for (int attempt = 0;; ++attempt) {
        // Each attempt gets its own fresh deadline.
        const time::Instant deadline = clock.now() + FEATURE_ATTEMPT;
        std::optional<platform::HidError> get_error;
        for (bool first = true;; first = false) {
            // The first poll runs immediately; later polls wait a short pause so the device has
            // time to answer.
            if (!first) clock.sleep_for(FEATURE_POLL);
            // Running out of time ends the exchange in any attempt; only a failed get-feature
            // leads to a resend.
            if (clock.now() >= deadline) return channel_error(messages::CHANNEL_SILENT_AWAKE);
            VK_TRY(check_cancelled(cancel));
            std::array<std::uint8_t, READ_BUFFER_BYTES> buffer{};
            // Byte 0 selects which feature report to fetch, here the reply report.
            buffer[0] = REPLY_REPORT_ID;
            auto got = device.get_feature_report(buffer);
            if (!got) {
                // Only a failed get leaves the inner loop by break, so get_error always holds a
                // value below.
                get_error = std::move(got).error();
                break;
            }
            if (auto reply = matching_reply(std::span<const std::uint8_t>(buffer.data(), *got), request)) return *reply;
        }
        if (attempt > 0) {
            VK_LOG_TARGET(log::Level::warn, LOG_TARGET, log_lines::FEATURE_READ_FAILED, get_error->text);
            return channel_error(messages::CHANNEL_SILENT);
        }
        // The identical frame, with the same session and sequence, is resent after a short pause.
        VK_LOG_TARGET(log::Level::warn, LOG_TARGET, log_lines::FEATURE_READ_RETRY, get_error->text);
        clock.sleep_for(FEATURE_RETRY_PAUSE);
        VK_TRY(send());
    }
}

FirmwareResult<QueriedStatus> query_device(platform::HidDevice& device, std::uint32_t session, std::uint32_t sequence,
                                           FirmwareCancel cancel, time::Clock& clock) {
    const FrameRequest request{FirmwareOpcode::status, session, sequence, 0, 0, {}};
    // The interrupt probe uses the short first-status timeout, so a silent device falls back
    // quickly.
    auto over_interrupt = exchange_frame_interrupt(device, request, cancel, FIRST_STATUS_TIMEOUT, clock);
    if (over_interrupt) return QueriedStatus{std::move(*over_interrupt), false};
    // A cancellation is returned as is; every other interrupt failure, including silence, leads to
    // one feature-path query.
    if (over_interrupt.error().code == FirmwareUpdateErrorCode::cancelled)
        return std::unexpected(std::move(over_interrupt).error());
    VK_LOG_TARGET(log::Level::info, LOG_TARGET, log_lines::INTERRUPT_PROBE_UNAVAILABLE,
                  debug_text(over_interrupt.error()));
    auto over_feature = VK_TRY(exchange_frame_feature(device, request, cancel, clock));
    return QueriedStatus{std::move(over_feature), true};
}

FirmwareResult<FirmwareDeviceStatus> parse_device_status(const FrameReply& reply) {
    const std::vector<std::uint8_t>& p = reply.payload;
    // Byte 0 is the record version and only version 1 is accepted.
    if (p.size() < STATUS_RECORD_BYTES || p[0] != 1) return device_rejected_error(messages::STATUS_INCOMPLETE);
    const bool extended = p.size() >= EXTENDED_RECORD_BYTES;
    // The extension is either two bytes or absent, so 21 bytes is rejected; the security-confirmed
    // byte must be 0 or 1.
    if (p.size() == STATUS_RECORD_BYTES + 1 || (extended && p[21] > 1))
        return device_rejected_error(messages::STATUS_CAPABILITY_INVALID);
    const std::uint8_t state = p[1];
    if (state > 3) return device_rejected_error(messages::STATUS_STATE_UNKNOWN);
    static constexpr std::array<std::uint8_t, 4> STATUS_OF_STATE{0, 2, 3, 1};
    // The reply status must equal the table entry for the state, so state 1 needs status 2 and
    // state 3 needs status 1; the power and security bytes must be 0 or 1.
    if (reply.status != STATUS_OF_STATE[state] || p[4] > 1 || p[5] > 1) return device_rejected_error(messages::STATUS_CONTRADICTORY);
    // The 48-bit id is taken from bytes 10 to 15, low byte first, so bytes 01 02 03 04 05 06 give
    // 0x060504030201.
    const std::uint64_t device_id = static_cast<std::uint64_t>(get_u32(&p[10])) |
                                    (static_cast<std::uint64_t>(p[14]) << 32) | (static_cast<std::uint64_t>(p[15]) << 40);
    if (device_id == 0 || device_id == DEVICE_ID_ALL_ONES) return device_rejected_error(messages::STATUS_NO_IDENTITY);
    FirmwareDeviceStatus s;
    s.state = state;
    s.external_power = p[4] == 1;
    s.security_available = p[5] == 1;
    s.minimum_sequence = get_u32(&p[6]);
    s.device_id = device_id;
    s.running_sequence = get_u32(&p[16]);
    // The minimum sequence may not be below the running one: minimum 6 with running 7 is rejected.
    if (s.minimum_sequence < s.running_sequence) return device_rejected_error(messages::STATUS_SEQUENCE_INVALID);
    // A 20-byte record leaves both interrupt flags false and security_confirmed empty.
    if (extended) {
        s.interrupt_available = (p[20] & 0x01) != 0;
        s.interrupt_secured = (p[20] & 0x02) != 0;
        // Capability bit 1 without bit 0 is rejected.
        if (s.interrupt_secured && !s.interrupt_available) return device_rejected_error(messages::STATUS_CAPABILITY_COMBINATION);
        s.security_confirmed = p[21] == 1;
    }
    return s;
}

FirmwareUpdateCommandError device_status_error(std::uint8_t status) {
    using C = FirmwareUpdateErrorCode;
    // Statuses not listed here, such as 7 or 255, become device_rejected with the number formatted
    // into the message.
    switch (status) {
        case 4: return FirmwareUpdateCommandError::make(C::hardware_busy, messages::DEVICE_BUSY);
        case 5: return FirmwareUpdateCommandError::make(C::external_power_required, messages::EXTERNAL_POWER);
        case 8: return FirmwareUpdateCommandError::make(C::device_rejected, messages::BOARD_OR_SEQUENCE_REJECTED);
        case 9: return FirmwareUpdateCommandError::make(C::release_history_conflict, messages::RELEASE_HISTORY);
        case 10: return FirmwareUpdateCommandError::make(C::device_rejected, messages::IMAGE_TOO_LARGE);
        case 13: return FirmwareUpdateCommandError::make(C::device_rejected, messages::IMAGE_DIGEST_MISMATCH);
        case 14: return FirmwareUpdateCommandError::make(C::device_rejected, messages::IMAGE_SIGNATURE_REJECTED);
        default:
            return FirmwareUpdateCommandError{C::device_rejected,
                                              fmt::format(fmt::runtime(messages::DEVICE_STATUS_OTHER), status)};
    }
}

FirmwareResult<TransactionChannel> select_transaction_transport(TransactionChannel current, bool answered_over_legacy,
                                                                const FirmwareDeviceStatus& status) {
    const bool available = status.interrupt_available;
    const bool secured = status.interrupt_secured;
    switch (current) {
        case TransactionChannel::unbound:
            // The interrupt path answered, yet the record says that channel is unavailable.
            if (!answered_over_legacy && !available) return device_rejected_error(messages::CHANNEL_MISMATCH);
            // Without a secured interrupt channel the transaction uses the legacy path, even when
            // the interrupt path answered the query.
            if (!available || !secured) return TransactionChannel::legacy_feature;
            if (!answered_over_legacy) return TransactionChannel::interrupt;
            // A secured interrupt channel that was reached only over the legacy path is not used
            // for this transaction.
            return channel_error(messages::CHANNEL_NEEDS_RESTART);
        case TransactionChannel::legacy_feature:
            // Once a transaction is bound to the legacy path, its status must keep arriving over
            // that path.
            if (!answered_over_legacy)
                return error(FirmwareUpdateErrorCode::internal, messages::CHANNEL_STATE_INCONSISTENT);
            return TransactionChannel::legacy_feature;
        case TransactionChannel::interrupt:
            if (answered_over_legacy)
                return error(FirmwareUpdateErrorCode::internal, messages::CHANNEL_STATE_INCONSISTENT);
            // A bound interrupt transaction fails if the device stops reporting the channel as
            // available and secured.
            if (!available || !secured) return device_rejected_error(messages::CHANNEL_SECURITY_REVOKED);
            return TransactionChannel::interrupt;
    }
    // Reached only for a value outside the three enumerators.
    return error(FirmwareUpdateErrorCode::internal, messages::CHANNEL_STATE_INCONSISTENT);
}

std::string format_device_identity(std::uint64_t device_id) {
    std::string out;
    // Six bytes from the lowest, so the top 16 bits of the 64-bit value are ignored:
    // 0xABCDEF012345 becomes "45:23:01:EF:CD:AB".
    for (int i = 0; i < 6; ++i) {
        if (i > 0) out += ':';
        out += fmt::format("{:02X}", static_cast<unsigned>((device_id >> (8 * i)) & 0xFF));
    }
    return out;
}

std::uint32_t next_nonzero_u32() {
    // Draws again until the value is non-zero; each draw is zero with a chance of 1 in 2^32.
    for (;;) {
        const auto bytes = crypto::random_array<4>();
        const std::uint32_t v = get_u32(bytes.data());
        if (v != 0) return v;
    }
}

}  // namespace vk::firmware_update
