/*
 * Tests the frame codec, frame location, status-record checks, status-byte errors and channel
 * choice as plain functions, then runs both exchanges and the status query against a simulated
 * keyboard. Builder helpers produce reply frames, report-prefixed reads and status records, so
 * each failing case changes a single field. The exchange tests run the blocking call on a worker
 * thread while drive moves a manual clock to each pending deadline, so timeouts pass without real
 * waiting, and the simulated keyboard answers through callbacks that decode each request.
 */
#include "firmware_update/frames.hpp"

#include "base/crypto/crypto.hpp"
#include "base/log/log.hpp"
#include "base/time/manual_clock.hpp"
#include "platform/sim/world.hpp"

#include <gtest/gtest.h>

#include <future>

namespace vk::firmware_update {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace frames_cases {

using C = FirmwareUpdateErrorCode;
using Bytes = std::vector<std::uint8_t>;

// Expected errors are built the same way as the code under test builds them, so the comparisons
// use plain equality.
FirmwareUpdateCommandError err(C code, std::string_view message) { return FirmwareUpdateCommandError::make(code, message); }

// A reply frame as the keyboard writes it (any status, CRC made last).
Frame reply_frame(std::uint8_t opcode, std::uint8_t status, std::uint32_t session, std::uint32_t sequence,
                  std::uint32_t a = 0, std::uint32_t b = 0, Bytes payload = {}) {
    // encode_frame always writes status 0 and takes the opcode from the enum, so both bytes are
    // patched afterwards and the CRC is computed again.
    auto f = encode_frame(FrameRequest{static_cast<FirmwareOpcode>(opcode), session, sequence, a, b, std::move(payload)});
    EXPECT_TRUE(f);
    // value_or keeps the helper returning a frame even if encoding fails; the EXPECT above reports
    // that failure.
    Frame out = f.value_or(Frame{});
    out[5] = opcode;
    out[6] = status;
    // Recomputed after patching, in the same little-endian layout as encode_frame.
    const std::uint32_t crc = crypto::crc32_iso_hdlc(std::span<const std::uint8_t>(out.data(), 59));
    for (int i = 0; i < 4; ++i) out[59 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
    return out;
}
Bytes with_report_id(const Frame& f) {
    // A 64-byte read shaped like an arriving input or feature report: the reply report id, then
    // the frame.
    Bytes out(f.size() + 1, REPLY_REPORT_ID);
    std::copy(f.begin(), f.end(), out.begin() + 1);
    return out;
}

// A status record: state, power, security, minimum and running sequences, id, and the extension when given.
Bytes record(std::uint8_t state, std::uint32_t minimum, std::uint32_t running, std::uint64_t id,
             std::optional<std::pair<std::uint8_t, std::uint8_t>> extension = std::nullopt, std::uint8_t power = 1,
             std::uint8_t security = 1) {
    // Layout: version 1 at byte 0, state at 1, bytes 2 and 3 zero, power at 4, security at 5,
    // minimum at 6 to 9, id at 10 to 15, running at 16 to 19; the extension adds capability and
    // security-confirmed at 20 and 21.
    Bytes p(20, 0);
    p[0] = 1;
    p[1] = state;
    p[4] = power;
    p[5] = security;
    for (int i = 0; i < 4; ++i) p[6 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(minimum >> (8 * i));
    for (int i = 0; i < 6; ++i) p[10 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(id >> (8 * i));
    for (int i = 0; i < 4; ++i) p[16 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(running >> (8 * i));
    if (extension) {
        p.push_back(extension->first);
        p.push_back(extension->second);
    }
    return p;
}
// parse_device_status reads only the status and the payload, so the other fields stay at their
// defaults.
FrameReply status_reply(std::uint8_t status, Bytes payload) {
    FrameReply r;
    r.opcode = 1;
    r.status = status;
    r.payload = std::move(payload);
    return r;
}

TEST(FirmwareFrames, TheStatusRequestInBytes) {
    // Session 0x11223344 appears as 44 33 22 11 at bytes 8 to 11, and sequence 1 as 01 00 00 00 at
    // bytes 12 to 15.
    auto frame = encode_frame(FrameRequest{FirmwareOpcode::status, 0x11223344, 1, 0, 0, {}});
    ASSERT_TRUE(frame);
    Bytes expected{0x56, 0x4B, 0x46, 0x57, 0x01, 0x01, 0x00, 0x00, 0x44, 0x33, 0x22, 0x11, 0x01, 0x00, 0x00, 0x00};
    // The argument words and the empty payload are zero up to byte 58, followed by the four CRC
    // bytes, so any change to the layout or the CRC shows up here.
    expected.resize(59, 0x00);
    for (std::uint8_t b : {0x6A, 0xC6, 0x03, 0x6F}) expected.push_back(b);
    EXPECT_EQ(Bytes(frame->begin(), frame->end()), expected);

    // 36 bytes is one over the limit; the check below confirms 35 still encodes.
    auto too_long = encode_frame(FrameRequest{FirmwareOpcode::write, 1, 2, 0, 0, Bytes(36, 0xAB)});
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), err(C::internal, "固件传输帧超过协议上限。"));
    EXPECT_TRUE(encode_frame(FrameRequest{FirmwareOpcode::write, 1, 2, 0, 0, Bytes(35, 0xAB)}));
}

TEST(FirmwareFrames, DecodingChecksMagicVersionLengthAndCrc) {
    // A full 35-byte payload, so the payload runs right up to the CRC at byte 59.
    const Frame good = reply_frame(3, 2, 7, 9, 4096 + 35, 0, Bytes(35, 0x5A));
    auto r = decode_frame(good);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (FrameReply{3, 2, 7, 9, 4096 + 35, 0, Bytes(35, 0x5A)}));

    const auto broken = [&](std::size_t at, std::uint8_t value) {
        Frame f = good;
        f[at] = value;
        return f;
    };
    // Each broken frame changes one byte: the magic, the version, a payload byte covered by the
    // CRC, and the last CRC byte.
    EXPECT_FALSE(decode_frame(broken(0, 'X')));
    EXPECT_FALSE(decode_frame(broken(4, 2)));
    EXPECT_FALSE(decode_frame(broken(30, 0x00)));  // the CRC no longer matches
    EXPECT_FALSE(decode_frame(broken(62, good[62] ^ 0x01)));
    // The CRC is recomputed after the length is changed, so only the length check can reject this
    // frame.
    Frame long_length = reply_frame(3, 2, 7, 9);
    long_length[7] = 36;
    const std::uint32_t crc = crypto::crc32_iso_hdlc(std::span<const std::uint8_t>(long_length.data(), 59));
    for (int i = 0; i < 4; ++i) long_length[59 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
    EXPECT_FALSE(decode_frame(long_length));
}

TEST(FirmwareFrames, LocatingTheFrameInARead) {
    const Frame f = reply_frame(1, 0, 5, 6);
    const Bytes framed = with_report_id(f);
    Bytes plain64(f.begin(), f.end());
    plain64.push_back(0);
    // Starts with the reply id but is only 63 bytes, so it is not read as report-prefixed and
    // fails the magic check.
    Bytes odd63(f.begin(), f.end());
    odd63[0] = 0x17;
    struct Case {
        const char* label;
        Bytes read;
        std::optional<std::size_t> at;
    };
    const Case cases[] = {
        {"64 bytes after the report id", framed, 1},
        {"65 bytes after the report id", [&] { Bytes b = framed; b.push_back(0); return b; }(), 1},
        {"64 bytes starting with the magic", plain64, 0},
        {"63 bytes", Bytes(f.begin(), f.end()), 0},
        {"63 bytes without the magic", odd63, std::nullopt},
        {"62 bytes", Bytes(f.begin(), f.end() - 1), std::nullopt},
        {"nothing", Bytes{}, std::nullopt},
    };
    for (const Case& c : cases) {
        auto located = locate_frame(c.read);
        ASSERT_EQ(located.has_value(), c.at.has_value()) << c.label;
        if (c.at) {
            // Compares pointers to confirm the span points into the read at the expected offset.
            EXPECT_EQ(located->data(), c.read.data() + *c.at) << c.label;
            EXPECT_TRUE(decode_frame(*located)) << c.label;
        }
    }
}

TEST(FirmwareFrames, TheStatusRecord) {
    constexpr std::uint64_t ID = 0x060504030201;
    // State 1 paired with status 2 from the state table; a 20-byte record gives an empty
    // security_confirmed and both interrupt flags false.
    auto twenty = parse_device_status(status_reply(2, record(1, 9, 7, ID)));
    ASSERT_TRUE(twenty);
    EXPECT_EQ(*twenty, (FirmwareDeviceStatus{9, 7, ID, 1, std::nullopt, true, true, false, false}));
    EXPECT_EQ(format_device_identity(twenty->device_id), "01:02:03:04:05:06");
    // Capability byte 0x03 sets both interrupt bits; power and security bytes of 0 parse as false.
    auto extended = parse_device_status(status_reply(0, record(0, 7, 7, ID, std::pair{0x03, 1}, 0, 0)));
    ASSERT_TRUE(extended);
    EXPECT_EQ(*extended, (FirmwareDeviceStatus{7, 7, ID, 0, true, false, false, true, true}));
    // The remaining state and status pairs from the table are accepted.
    for (auto [state, status] : {std::pair{2, 3}, std::pair{3, 1}})
        EXPECT_TRUE(parse_device_status(status_reply(static_cast<std::uint8_t>(status), record(static_cast<std::uint8_t>(state), 7, 7, ID))));

    struct Case {
        const char* label;
        FrameReply reply;
        std::string_view message;
    };
    // Each case breaks one rule, and every one is reported as device_rejected with its own
    // message.
    Bytes short_record = record(0, 7, 7, ID);
    short_record.pop_back();
    Bytes version2 = record(0, 7, 7, ID);
    version2[0] = 2;
    Bytes twenty_one = record(0, 7, 7, ID);
    twenty_one.push_back(0);
    const Case cases[] = {
        {"19 bytes", status_reply(0, short_record), messages::STATUS_INCOMPLETE},
        {"record version 2", status_reply(0, version2), messages::STATUS_INCOMPLETE},
        {"21 bytes", status_reply(0, twenty_one), messages::STATUS_CAPABILITY_INVALID},
        {"security confirmed 2", status_reply(0, record(0, 7, 7, ID, std::pair{0x01, 2})), messages::STATUS_CAPABILITY_INVALID},
        {"state 4", status_reply(0, record(4, 7, 7, ID)), messages::STATUS_STATE_UNKNOWN},
        {"state 1 with status 0", status_reply(0, record(1, 7, 7, ID)), messages::STATUS_CONTRADICTORY},
        {"state 0 with status 2", status_reply(2, record(0, 7, 7, ID)), messages::STATUS_CONTRADICTORY},
        {"power 2", status_reply(0, record(0, 7, 7, ID, std::nullopt, 2)), messages::STATUS_CONTRADICTORY},
        {"security 2", status_reply(0, record(0, 7, 7, ID, std::nullopt, 1, 2)), messages::STATUS_CONTRADICTORY},
        {"id 0", status_reply(0, record(0, 7, 7, 0)), messages::STATUS_NO_IDENTITY},
        {"id all ones", status_reply(0, record(0, 7, 7, 0xFFFF'FFFF'FFFF)), messages::STATUS_NO_IDENTITY},
        {"minimum below running", status_reply(0, record(0, 6, 7, ID)), messages::STATUS_SEQUENCE_INVALID},
        {"secured without the channel", status_reply(0, record(0, 7, 7, ID, std::pair{0x02, 1})),
         messages::STATUS_CAPABILITY_COMBINATION},
    };
    for (const Case& c : cases) {
        auto parsed = parse_device_status(c.reply);
        ASSERT_FALSE(parsed) << c.label;
        EXPECT_EQ(parsed.error(), err(C::device_rejected, c.message)) << c.label;
    }
}

TEST(FirmwareFrames, DeviceStatusBytes) {
    // Mapped status bytes first, then 7 and 255, which fall to the default and carry the number in
    // their message.
    const std::pair<std::uint8_t, FirmwareUpdateCommandError> rows[] = {
        {4, err(C::hardware_busy, "键盘正在播放音效或执行其他任务，请结束后重试。")},
        {5, err(C::external_power_required, "固件更新必须由 USB 外部供电，请连接数据线后重试。")},
        {8, err(C::device_rejected, "设备拒绝了固件板型或镜像内发布序号，已停止更新。")},
        {9, err(C::release_history_conflict, "键盘的历史更新记录与当前运行版本不一致，普通更新已安全停止。")},
        {10, err(C::device_rejected, "固件镜像超过设备 OTA 分区上限。")},
        {13, err(C::device_rejected, "设备校验到固件镜像哈希不一致，已停止更新。")},
        {14, err(C::device_rejected, "设备拒绝了固件内置签名，已停止更新。")},
        {7, err(C::device_rejected, "键盘拒绝固件更新请求（设备状态码 7）。")},
        {255, err(C::device_rejected, "键盘拒绝固件更新请求（设备状态码 255）。")},
    };
    for (const auto& [status, expected] : rows) EXPECT_EQ(device_status_error(status), expected) << int(status);
}

TEST(FirmwareFrames, ChoosingAndKeepingTheChannel) {
    using T = TransactionChannel;
    // Only the two capability flags matter to the channel choice; the other fields keep their
    // defaults.
    const auto caps = [](bool available, bool secured) {
        FirmwareDeviceStatus s;
        s.interrupt_available = available;
        s.interrupt_secured = secured;
        return s;
    };
    struct Case {
        T current;
        bool legacy;
        FirmwareDeviceStatus status;
        FirmwareResult<T> expected;
    };
    const auto fails = [](C code, std::string_view m) { return FirmwareResult<T>(std::unexpected(err(code, m))); };
    // Together the rows reach every return in select_transaction_transport except the fallback
    // after the switch.
    const Case cases[] = {
        {T::unbound, false, caps(false, false), fails(C::device_rejected, messages::CHANNEL_MISMATCH)},
        {T::unbound, true, caps(false, false), T::legacy_feature},
        {T::unbound, false, caps(true, false), T::legacy_feature},
        {T::unbound, true, caps(true, false), T::legacy_feature},
        {T::unbound, false, caps(true, true), T::interrupt},
        {T::unbound, true, caps(true, true), fails(C::update_channel_unavailable, messages::CHANNEL_NEEDS_RESTART)},
        {T::legacy_feature, true, caps(true, true), T::legacy_feature},
        {T::legacy_feature, false, caps(true, true), fails(C::internal, messages::CHANNEL_STATE_INCONSISTENT)},
        {T::interrupt, false, caps(true, true), T::interrupt},
        {T::interrupt, true, caps(true, true), fails(C::internal, messages::CHANNEL_STATE_INCONSISTENT)},
        {T::interrupt, false, caps(true, false), fails(C::device_rejected, messages::CHANNEL_SECURITY_REVOKED)},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(select_transaction_transport(cases[i].current, cases[i].legacy, cases[i].status), cases[i].expected)
            << "case " << i;
}

TEST(FirmwareFrames, SessionNumbersAreNeverZero) {
    // A repeated sanity check, since a zero draw is too rare to observe directly.
    for (int i = 0; i < 1000; ++i) EXPECT_NE(next_nonzero_u32(), 0u);
    // The string reads low byte first, so it is the reverse of the hex literal.
    EXPECT_EQ(format_device_identity(0xABCDEF012345), "45:23:01:EF:CD:AB");
}

// ---- exchanges against a simulated keyboard ------------------------------------

class ExchangeTest : public ::testing::Test {
protected:
    // The world and the simulated HID layer share the manual clock, so timed reads finish only
    // when the test advances it.
    ExchangeTest() : world(platform::sim::World::Options{.home = "/tmp/vk-firmware-frames-home", .clock = &clock}) {
        platform::HidDeviceInfo info;
        info.path = "usb-kb";
        info.vendor_id = 0x303A;
        info.product_id = 0x1006;
        info.usage_page = 0xFF00;
        info.usage = 0x0002;
        world.hid_sim().set_clock(clock);
        keyboard = world.hid_sim().plug(info);
        auto context = world.hid().create_context();
        EXPECT_TRUE(context);
        auto opened = (*context)->open_path("usb-kb");
        EXPECT_TRUE(opened);
        device = std::move(*opened);
    }

    // Runs `call` on its own thread and moves the clock to each deadline it waits for, until it ends.
    template <class F>
    auto drive(F call) {
        // The call runs on its own thread because it blocks on the clock, which only this thread
        // advances.
        auto pending = std::async(std::launch::async, std::move(call));
        while (pending.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            // Once the call is waiting on the clock, the clock jumps to its earliest deadline; the
            // loop repeats until the call returns.
            if (clock.wait_for_pending(1, std::chrono::milliseconds(5))) {
                if (auto next = clock.next_deadline()) clock.advance_to(*next);
            }
        }
        return pending.get();
    }

    // Answers every output report with `answers(request)` as input reports.
    void answer_interrupt(std::function<std::vector<Bytes>(const FrameReply&)> answers) {
        // Skips the report-id byte before decoding; reports that do not decode get no answer.
        keyboard.on_output_report([this, answers](const Bytes& report) {
            auto request = decode_frame(std::span<const std::uint8_t>(report).subspan(1));
            if (!request) return;
            for (Bytes& b : answers(*request)) keyboard.send_input(std::move(b));
        });
    }

    time::ManualClock clock;
    platform::sim::World world;
    platform::sim::SimHidDevice keyboard{nullptr};
    std::unique_ptr<platform::HidDevice> device;
};

TEST_F(ExchangeTest, TheInterruptChannelSkipsEverythingButTheReplyToTheRequest) {
    const Bytes status_record = record(0, 7, 7, 0x0605'0403'0201);
    answer_interrupt([&](const FrameReply& q) {
        // The inputs arrive in order and each one before the last breaks a single matching rule;
        // the entry that flips byte 40 breaks the CRC, and only the last entry matches.
        return std::vector<Bytes>{
            Bytes(10, 0x17),                                                  // too short
            with_report_id(reply_frame(1, 0, q.session, q.sequence - 1)),     // stale
            with_report_id(reply_frame(1, 0, q.session + 1, q.sequence)),     // another session
            with_report_id(reply_frame(2, 2, q.session, q.sequence)),         // another opcode
            [&] { Bytes b = with_report_id(reply_frame(1, 0, q.session, q.sequence)); b[40] ^= 1; return b; }(),
            with_report_id(reply_frame(1, 0, q.session, q.sequence, 0, 0, status_record)),
        };
    });
    const FrameRequest request{FirmwareOpcode::status, 0x11223344, 5, 0, 0, {}};
    auto reply = drive([&] { return exchange_frame_interrupt(*device, request, nullptr, REQUEST_TIMEOUT, clock); });
    ASSERT_TRUE(reply) << debug_text(reply.error());
    EXPECT_EQ(reply->payload, status_record);
    // The request went out as one 64-byte output report.
    const auto sent = keyboard.output_reports();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 64u);
    EXPECT_EQ(sent[0][0], REQUEST_REPORT_ID);
    EXPECT_EQ(Bytes(sent[0].begin() + 1, sent[0].end()), [&] {
        auto f = encode_frame(request);
        return Bytes(f->begin(), f->end());
    }());
}

TEST_F(ExchangeTest, TheInterruptChannelsFailures) {
    const FrameRequest request{FirmwareOpcode::status, 9, 1, 0, 0, {}};
    // Only a reply of another opcode: the exchange ends at its deadline, not before.
    answer_interrupt([](const FrameReply& q) { return std::vector<Bytes>{with_report_id(reply_frame(3, 2, q.session, q.sequence))}; });
    const time::Instant start = clock.now();
    auto silent = drive([&] { return exchange_frame_interrupt(*device, request, nullptr, REQUEST_TIMEOUT, clock); });
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), err(C::update_channel_unavailable, messages::CHANNEL_SILENT_AWAKE));
    EXPECT_GE(clock.now() - start, REQUEST_TIMEOUT);

    log::ScopedCapture capture;
    // The simulated write reports 10 bytes instead of 64, which takes the short-write path.
    keyboard.set_write_count(10);
    auto short_write = exchange_frame_interrupt(*device, request, nullptr, REQUEST_TIMEOUT, clock);
    EXPECT_EQ(short_write.error(), err(C::update_channel_unavailable, messages::CHANNEL_SHORT_WRITE));
    EXPECT_TRUE(capture.sink().contains("Firmware interrupt OUT short write: expected=64 actual=10"));
    keyboard.set_write_count(std::nullopt);

    // Each fault is injected for a single call, so the following exchanges run normally.
    world.faults().fail("hid.write", "usb-kb", "pipe broken", 1);
    auto write_error = exchange_frame_interrupt(*device, request, nullptr, REQUEST_TIMEOUT, clock);
    EXPECT_EQ(write_error.error(), err(C::update_channel_unavailable, messages::CHANNEL_UNAVAILABLE));
    EXPECT_TRUE(capture.sink().contains("Firmware interrupt OUT write failed: pipe broken"));

    world.faults().fail("hid.read", "usb-kb", "gone", 1);
    auto read_error = exchange_frame_interrupt(*device, request, nullptr, REQUEST_TIMEOUT, clock);
    EXPECT_EQ(read_error.error(), err(C::update_channel_unavailable, messages::CHANNEL_READ_FAILED));
    EXPECT_TRUE(capture.sink().contains("Firmware interrupt IN read failed: gone"));

    // Cancellation is already set, so the exchange must fail before writing anything.
    std::atomic<bool> cancel{true};
    const std::size_t writes = keyboard.output_reports().size();
    auto cancelled = exchange_frame_interrupt(*device, request, &cancel, REQUEST_TIMEOUT, clock);
    EXPECT_EQ(cancelled.error(), err(C::cancelled, messages::CANCELLED));
    EXPECT_EQ(keyboard.output_reports().size(), writes);
}

TEST_F(ExchangeTest, TheFeatureChannelPollsAndResendsOnceAfterAFailedRead) {
    const FrameRequest request{FirmwareOpcode::status, 0x55, 3, 0, 0, {}};
    const Bytes status_record = record(0, 7, 7, 0x0605'0403'0201);
    // The first get fails and forces the single resend; gets 2 and 3 return a reply to sequence 2,
    // which is skipped; get 4 returns the match.
    int gets = 0;
    int failures_left = 1;
    keyboard.on_get_feature_report([&](std::uint8_t id) -> std::optional<Bytes> {
        EXPECT_EQ(id, REPLY_REPORT_ID);
        ++gets;
        if (failures_left > 0) {
            --failures_left;
            return std::nullopt;
        }
        // The keyboard has not answered yet the first few times: an old reply.
        if (gets < 4) return with_report_id(reply_frame(1, 0, 0x55, 2));
        return with_report_id(reply_frame(1, 0, 0x55, 3, 0, 0, status_record));
    });
    log::ScopedCapture capture;
    auto reply = drive([&] { return exchange_frame_feature(*device, request, nullptr, clock); });
    ASSERT_TRUE(reply) << debug_text(reply.error());
    EXPECT_EQ(reply->payload, status_record);
    // The same frame went out twice.
    const auto sent = keyboard.feature_reports();
    // The original send and the one resend carry identical bytes.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], sent[1]);
    EXPECT_TRUE(capture.sink().contains("Firmware feature report read failed; retrying the same idempotent frame (1/1): "));

    // With two failing gets the resend's poll also fails, which ends the exchange.
    failures_left = 2;
    gets = 0;
    auto twice = drive([&] { return exchange_frame_feature(*device, request, nullptr, clock); });
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), err(C::update_channel_unavailable, messages::CHANNEL_SILENT));
    EXPECT_TRUE(capture.sink().contains("Firmware feature report read failed: "));

    // A failed send ends the exchange before any polling.
    world.faults().fail("hid.send", "usb-kb", "stalled pipe");
    auto send_error = exchange_frame_feature(*device, request, nullptr, clock);
    EXPECT_EQ(send_error.error(), err(C::update_channel_unavailable, messages::CHANNEL_SILENT));
    EXPECT_TRUE(capture.sink().contains("Firmware feature report write failed: stalled pipe"));
}

TEST_F(ExchangeTest, TheStatusQueryFallsBackToOneLegacyQuery) {
    // Capability 0x01: the interrupt channel is available but not secured, and security is not
    // confirmed.
    const Bytes status_record = record(0, 7, 7, 0x0605'0403'0201, std::pair{0x01, 0});
    // Silent on the interrupt channel; answers over the feature reports.
    keyboard.on_get_feature_report([&](std::uint8_t) -> std::optional<Bytes> {
        // Answers the most recently sent feature report, so the session and sequence always match.
        const auto sent = keyboard.feature_reports();
        if (sent.empty()) return std::nullopt;
        auto q = decode_frame(std::span<const std::uint8_t>(sent.back()).subspan(1));
        return with_report_id(reply_frame(1, 0, q->session, q->sequence, 0, 0, status_record));
    });
    log::ScopedCapture capture;
    const time::Instant start = clock.now();
    auto queried = drive([&] { return query_device(*device, 0x77, 1, nullptr, clock); });
    ASSERT_TRUE(queried) << debug_text(queried.error());
    EXPECT_TRUE(queried->legacy);
    EXPECT_EQ(queried->reply.payload, status_record);
    // The fallback happens only after the full interrupt probe timeout has passed on the manual
    // clock.
    EXPECT_GE(clock.now() - start, FIRST_STATUS_TIMEOUT);
    EXPECT_TRUE(capture.sink().contains("Firmware interrupt OTA probe unavailable; trying one legacy Feature query: "));
    auto status = parse_device_status(queried->reply);
    ASSERT_TRUE(status);
    // Answered over the legacy path with an unsecured interrupt channel, so the transaction binds
    // to the legacy path.
    EXPECT_EQ(select_transaction_transport(TransactionChannel::unbound, queried->legacy, *status),
              FirmwareResult<TransactionChannel>(TransactionChannel::legacy_feature));

    // Answered on the interrupt channel: no legacy query.
    answer_interrupt([&](const FrameReply& q) {
        return std::vector<Bytes>{with_report_id(reply_frame(1, 0, q.session, q.sequence, 0, 0, status_record))};
    });
    const std::size_t feature_sends = keyboard.feature_reports().size();
    auto direct = drive([&] { return query_device(*device, 0x78, 1, nullptr, clock); });
    ASSERT_TRUE(direct);
    EXPECT_FALSE(direct->legacy);
    // No feature report was sent during the direct query.
    EXPECT_EQ(keyboard.feature_reports().size(), feature_sends);
}

}  // namespace frames_cases
}  // namespace
}  // namespace vk::firmware_update
