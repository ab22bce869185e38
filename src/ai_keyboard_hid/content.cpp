/*
 * Exchanges content frames with the keyboard over USB feature reports. encode_content_request lays
 * out a 64-byte request. content_usb_exchange sends it and polls replies until accept_reply finds
 * a well-formed reply carrying the same request number. content_ready_on_owned_usb sends an op-1
 * probe through that exchange and judges readiness from the reply's result and data.
 */
#include "ai_keyboard_hid/content.hpp"

#include "ai_keyboard_hid/bytes.hpp"
#include "ai_keyboard_hid/reports.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>

namespace vk::ai_keyboard_hid {

namespace {

using namespace detail;

using namespace std::chrono_literals;
constexpr time::Duration REPLY_WINDOW = 1800ms;
constexpr time::Duration POLL_INTERVAL = 5ms;

// The reply for `request` in what one get read, if it is one.
std::optional<ContentReply> accept_reply(std::span<const std::uint8_t> read, std::uint32_t request) {
    // Two read forms are accepted: a 64-byte read led by the reply report id, which is stripped,
    // and a 63-byte read that already starts at 'V'. After stripping, field offsets are one less
    // than in the encoded request.
    std::span<const std::uint8_t> frame;
    if (read.size() == 64 && read[0] == CONTENT_REPLY_REPORT_ID) frame = read.subspan(1, 63);
    else if (read.size() == 63 && read[0] == 'V') frame = read;
    else return std::nullopt;
    // The reply needs the magic "VR", version 1 and a result of at most 12, and it must carry this
    // request's number. Any other read is ignored, not treated as an error.
    if (frame[0] != 'V' || frame[1] != 'R' || frame[2] != 1 || frame[3] > 12) return std::nullopt;
    if (get_u32(&frame[4]) != request) return std::nullopt;
    const std::uint8_t length = frame[28];
    if (length > CONTENT_DATA_MAX) return std::nullopt;
    const auto data = frame.subspan(29, CONTENT_DATA_MAX);
    // Bytes after the declared length must all be zero. With a length of 3, for example, every
    // data byte from index 3 to the end must be 0.
    if (std::any_of(data.begin() + length, data.end(), [](std::uint8_t b) { return b != 0; })) return std::nullopt;
    ContentReply reply;
    reply.result = frame[3];
    reply.request = request;
    std::copy_n(&frame[8], 16, reply.transaction.begin());
    reply.value = get_u32(&frame[24]);
    reply.data.assign(data.begin(), data.begin() + length);
    return reply;
}

}  // namespace

std::array<std::uint8_t, 64> encode_content_request(const ContentFrame& frame) {
    std::array<std::uint8_t, 64> r{};
    r[0] = CONTENT_REQUEST_REPORT_ID;
    r[1] = 'V';
    r[2] = 'C';
    r[3] = 1;
    r[4] = frame.op;
    put_u32(&r[5], frame.request);
    std::ranges::copy(frame.transaction, r.begin() + 9);
    put_u32(&r[25], frame.argument);
    // Data longer than CONTENT_DATA_MAX is silently truncated, and the length byte holds the
    // truncated count.
    const std::size_t length = std::min(frame.data.size(), CONTENT_DATA_MAX);
    r[29] = static_cast<std::uint8_t>(length);
    std::copy_n(frame.data.begin(), length, r.begin() + 30);
    return r;
}

Result<ContentReply, std::string> content_usb_exchange(platform::HidDevice& device, const ContentFrame& frame,
                                                       time::Clock& clock) {
    const auto request = encode_content_request(frame);
    // Two attempts, each resending the request and then polling for REPLY_WINDOW (1800 ms) every
    // POLL_INTERVAL (5 ms), for roughly 3.6 s in all. A send or get failure returns at once
    // without the second attempt.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto sent = device.send_feature_report(request);
        if (!sent) return fail(std::move(sent.error().text));
        const time::Instant window_end = clock.now() + REPLY_WINDOW;
        while (true) {
            std::array<std::uint8_t, 64> buffer{};
            buffer[0] = CONTENT_REPLY_REPORT_ID;
            auto got = device.get_feature_report(buffer);
            if (!got) return fail(std::move(got.error().text));
            // The reported size is capped at 64 before it is checked, so the span never runs past
            // the buffer.
            if (auto reply = accept_reply(std::span(buffer).first(std::min<std::size_t>(*got, 64)), frame.request)) {
                return std::move(*reply);
            }
            // Polling stops when another 5 ms sleep would pass the window's end. With 3 ms left,
            // for example, this attempt ends.
            if (clock.now() + POLL_INTERVAL > window_end) break;
            clock.sleep_for(POLL_INTERVAL);
        }
    }
    return fail(std::string(CONTENT_TIMEOUT_TEXT));
}

Result<bool, std::string> content_ready_on_owned_usb(platform::HidDevice& device, time::Clock& clock) {
    ContentFrame probe;
    probe.op = 1;
    // A drawn request number of 0 is raised to 1, so the probe always carries a number of at least
    // 1.
    probe.request = std::max<std::uint32_t>(draw_request_number(), 1);
    auto reply = content_usb_exchange(device, probe, clock);
    if (!reply) return fail(std::move(reply.error()));
    constexpr std::array<std::uint8_t, 6> intervals = {0, 5, 10, 15, 30, 60};
    // Ready requires a result of 0 or 4, a full CONTENT_DATA_MAX of data, data[32] at most 1, and
    // data[33] equal to one of the listed values. Any other reply is a successful "not ready", not
    // an error.
    const bool ready = (reply->result == 0 || reply->result == 4) && reply->data.size() == CONTENT_DATA_MAX &&
                       reply->data[32] <= 1 && std::ranges::find(intervals, reply->data[33]) != intervals.end();
    return ready;
}

}  // namespace vk::ai_keyboard_hid
