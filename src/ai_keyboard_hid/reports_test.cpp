/*
 * Checks report encoding byte for byte, the CRC, and request-id generation. It also checks routing
 * end to end: the fixture's `face` sends reports, the tests read them from `handle` and pass each
 * read to route_live_hid_input. The routing tests reset the process-wide fixed-text assembler
 * first and then walk through each chunking rule: ordering, restarts, size caps, and the rules for
 * status responses that arrive late or belong to another request.
 */
#include "ai_keyboard_hid/reports.hpp"

#include "ai_keyboard_hid/keyboard_fixture_test.hpp"
#include "base/log/log.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace vk::ai_keyboard_hid {
namespace {

using peers::keyboard::HidFace;
using peers::keyboard::InputShape;
using peers::keyboard::StatusFault;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Cycling a to z makes a byte placed at the wrong offset show up in the comparisons.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>('a' + i % 26);
    return out;
}

TEST(KeyboardHidReports, Crc) {
    // 0x29B1 is the well-known check value of CRC-16/CCITT-FALSE for "123456789". An empty input
    // returns the initial value 0xFFFF.
    EXPECT_EQ(crc16_ccitt_false(bytes_of("123456789")), 0x29B1);
    EXPECT_EQ(crc16_ccitt_false({}), 0xFFFF);
    const auto long_input = pattern(1000);
    EXPECT_EQ(crc16_ccitt_false(long_input), peers::keyboard::peer_crc16(long_input));
}

TEST(KeyboardHidReports, ConfigReportGoldenBytes) {
    auto one = encode_config_reports(bytes_of("123456789"));
    ASSERT_TRUE(one.has_value());
    ASSERT_EQ(one->size(), 1u);
    // Traced: id 0x10, 'S3C', version 1, index 0, count 1, size 9 as 9,0, chunk length 9, and CRC
    // 0x29B1 stored low byte first. Everything after data byte 21 (12 + 9) must be zero.
    const std::uint8_t head[] = {0x10, 'S', '3', 'C', 1, 0, 1, 9, 0, 9, 0xB1, 0x29, '1', '2', '3'};
    EXPECT_TRUE(std::equal(std::begin(head), std::end(head), (*one)[0].begin()));
    EXPECT_TRUE(std::all_of((*one)[0].begin() + 21, (*one)[0].end(), [](auto b) { return b == 0; }));

    const auto p52 = pattern(52);
    auto r52 = encode_config_reports(p52);
    ASSERT_EQ(r52->size(), 1u);
    EXPECT_EQ((*r52)[0][6], 1);
    EXPECT_EQ((*r52)[0][9], 52);
    EXPECT_TRUE(std::equal(p52.begin(), p52.end(), (*r52)[0].begin() + 12));

    // 53 bytes are one more than a chunk holds, so the second report carries a single byte. Every
    // report repeats the total size and the CRC of the whole payload.
    const auto p53 = pattern(53);
    auto r53 = encode_config_reports(p53);
    ASSERT_EQ(r53->size(), 2u);
    const std::uint16_t crc53 = crc16_ccitt_false(p53);
    for (std::uint8_t i = 0; i < 2; ++i) {
        const auto& r = (*r53)[i];
        EXPECT_EQ(r[5], i);
        EXPECT_EQ(r[6], 2);
        EXPECT_EQ(r[7], 53);
        EXPECT_EQ(r[8], 0);
        EXPECT_EQ(r[9], i == 0 ? 52 : 1);
        EXPECT_EQ(r[10] | (r[11] << 8), crc53);
    }
    EXPECT_EQ((*r53)[1][12], p53[52]);
    EXPECT_EQ((*r53)[1][13], 0);

    // 2048 bytes is exactly the cap. It needs 40 chunks, and the last one holds 2048 - 39 * 52 =
    // 20 bytes.
    auto r2048 = encode_config_reports(pattern(2048));
    ASSERT_TRUE(r2048.has_value());
    ASSERT_EQ(r2048->size(), 40u);
    EXPECT_EQ(r2048->back()[5], 39);
    EXPECT_EQ(r2048->back()[7] | (r2048->back()[8] << 8), 2048);
    EXPECT_EQ(r2048->back()[9], 2048 - 39 * 52);

    EXPECT_EQ(encode_config_reports(pattern(2049)).error(), "RE Dedizoda 配置过大: 2049 > 2048 bytes");
    EXPECT_EQ(encode_config_reports({}).error(), "RE Dedizoda 配置内容不能为空");
}

TEST(KeyboardHidReports, StatusRequestAndIds) {
    const auto r = encode_status_request(0x04030201);
    // 0x04030201 is written little-endian, so bytes [5..8] read 1,2,3,4.
    const std::array<std::uint8_t, 17> expected = {0x13, 'S', '3', 'R', 1, 1, 2, 3, 4, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(r, expected);

    seed_request_ids(42);
    const std::uint32_t a = next_status_request_id();
    seed_request_ids(42);
    EXPECT_EQ(next_status_request_id(), a) << "a seeded generator repeats";
    for (int i = 0; i < 1000; ++i) EXPECT_NE(next_status_request_id(), 0u);
}

// The process-wide fixed-text assembler starts empty in every case.
class KeyboardHidRouting : public KeyboardFixture {
protected:
    // The assembler lives for the whole process, so without this reset a partial message left by
    // an earlier test would change this test's results.
    void SetUp() override {
        KeyboardFixture::SetUp();
        reset_live_fixed_text_assembler();
    }

    // Routes every report waiting on the handle.
    std::vector<Result<RoutedHidInput, std::string>> route_all(StatusResponseAssembler* status = nullptr) {
        std::vector<Result<RoutedHidInput, std::string>> out;
        while (true) {
            // 65 bytes fit a report id plus 64 bytes. A zero timeout makes an empty queue return
            // 0, which ends the loop.
            std::array<std::uint8_t, 65> buffer{};
            auto n = handle->read_timeout(buffer, std::chrono::milliseconds(0));
            EXPECT_TRUE(n.has_value());
            if (!n || *n == 0) return out;
            out.push_back(route_live_hid_input(std::span(buffer).first(*n), status));
        }
    }
    RoutedHidInput route_one() {
        auto all = route_all();
        EXPECT_EQ(all.size(), 1u);
        // A placeholder Invalid is returned when no report was read, so comparisons fail instead
        // of dereferencing nothing.
        if (all.empty() || !all.back()) return routed::Invalid{"<no report>"};
        return *all.back();
    }
};

RoutedHidInput user(AppCommand command) { return routed::User{std::move(command)}; }
RoutedHidInput invalid(std::string text) { return routed::Invalid{std::move(text)}; }
const RoutedHidInput IGNORED = routed::Ignored{};

TEST_F(KeyboardHidRouting, SingleChunkKindsInBothShapes) {
    for (InputShape shape : {InputShape::with_report_id, InputShape::bare}) {
        face.set_shape(shape);
        SCOPED_TRACE(shape == InputShape::bare ? "63 bytes" : "64 bytes");
        // The leading space is trimmed away, and passing true as the second argument comes back as
        // released.
        face.send_hotkey(" ctrl+f1", false);
        EXPECT_EQ(route_one(), user(app_command::Hotkey{"ctrl+f1", false}));
        face.send_hotkey("fn", true);
        EXPECT_EQ(route_one(), user(app_command::Hotkey{"fn", true}));
        face.send_host_action("123e4567-e89b-12d3-a456-426614174000");
        EXPECT_EQ(route_one(), user(app_command::HostAction{"123e4567-e89b-12d3-a456-426614174000"}));
        const std::uint8_t ack[] = {2, 1, 0x34, 0x12, 0xB1, 0x29, 1};
        face.send_body(3, 0, 1, ack);
        EXPECT_EQ(route_one(), RoutedHidInput(routed::ConfigAck{{2, true, 0x1234, 0x29B1, true}}));
        // The 36 UTF-8 bytes arrive as four reports, and only the last one yields the text.
        face.send_fixed_text("héllo wörld, typed by the keyboard", 10);
        auto all = route_all();
        ASSERT_EQ(all.size(), 4u);
        EXPECT_EQ(all[0], IGNORED);
        EXPECT_EQ(all[3], user(app_command::FixedText{"héllo wörld, typed by the keyboard"}));
    }
}

TEST_F(KeyboardHidRouting, ReadLengths) {
    // Hotkey body: kind 2, index 0, count 1, length 9, action 1, then the 8 bytes of " ctrl+f1".
    std::vector<std::uint8_t> body = {2, 0, 1, 9, 1, ' ', 'c', 't', 'r', 'l', '+', 'f', '1'};
    body.resize(63);
    std::vector<std::uint8_t> with_id = body;
    with_id.insert(with_id.begin(), 0x11);
    const RoutedHidInput hotkey = user(app_command::Hotkey{"ctrl+f1", false});

    face.send_raw(with_id);  // 64
    EXPECT_EQ(route_one(), hotkey);
    auto padded = with_id;
    padded.push_back(0);  // 65: still the report id first
    face.send_raw(padded);
    EXPECT_EQ(route_one(), hotkey);
    // 62 bytes are shorter than a body, so the read is Ignored.
    face.send_raw(std::vector<std::uint8_t>(body.begin(), body.begin() + 62));
    EXPECT_EQ(route_one(), IGNORED);
    auto other_id = body;
    other_id.push_back(0);  // 64 bytes whose first byte is not 0x11: the body starts at once
    face.send_raw(other_id);
    EXPECT_EQ(route_one(), hotkey);
}

// The `declared` field, when given, sets the length byte independently of data. This covers
// lengths of 60 and 255 with no data.
TEST_F(KeyboardHidRouting, InvalidReports) {
    auto uuid = [](std::string s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    struct Case {
        std::uint8_t kind, index, count;
        std::vector<std::uint8_t> data;
        std::optional<std::uint8_t> declared;
        std::string error;
    };
    const Case cases[] = {
        {1, 0, 1, {}, 60, "app command chunk length is invalid: 60"},
        {2, 0, 1, {}, 255, "app command chunk length is invalid: 255"},
        {1, 0, 0, {'a'}, {}, "fixed text report has zero chunks"},
        {1, 1, 2, {'a'}, {}, "fixed text chunk out of order: got 1/2, expected 0"},
        {1, 0, 1, {0xC3, 0x28}, {}, "fixed text is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
        {2, 0, 2, {1, 'a'}, {}, "hotkey report must be a single chunk"},
        {2, 1, 1, {1, 'a'}, {}, "hotkey report must be a single chunk"},
        {2, 0, 1, {1}, {}, "hotkey report is too short"},
        {2, 0, 1, {3, 'a'}, {}, "hotkey report has unknown action: 3"},
        {2, 0, 1, {1, 0xFF}, {}, "hotkey report is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
        {2, 0, 1, {2, ' ', '\t'}, {}, "hotkey report has empty hotkey"},
        {3, 0, 2, {1, 1, 0, 0, 0, 0, 1}, {}, "config ack must be a single chunk"},
        {3, 0, 1, {1, 1, 0, 0, 0, 0}, {}, "config ack payload too short: 6"},
        {5, 0, 2, uuid("123e4567-e89b-12d3-a456-426614174000"), {}, "host action report must be a single chunk"},
        {5, 0, 1, uuid("123e4567-e89b-12d3-a456-42661417400"), {}, "host action ID must be exactly 36 bytes, got 35"},
        {5, 0, 1, uuid("123E4567-E89B-12D3-A456-426614174000"), {}, "host action ID is not a canonical lowercase UUID"},
        {5, 0, 1, uuid("123e4567e-89b-12d3-a456-426614174000"), {}, "host action ID is not a canonical lowercase UUID"},
        {5, 0, 1, uuid("123e4567-e89b-12d3-a456-42661417400g"), {}, "host action ID is not a canonical lowercase UUID"},
    };
    for (InputShape shape : {InputShape::with_report_id, InputShape::bare}) {
        face.set_shape(shape);
        for (const auto& c : cases) {
            face.send_body(c.kind, c.index, c.count, c.data, c.declared);
            const RoutedHidInput got = route_one();
            const auto* as_invalid = std::get_if<routed::Invalid>(&got);
            ASSERT_NE(as_invalid, nullptr) << c.error;
            EXPECT_EQ(as_invalid->error, c.error);
        }
        face.send_body(9, 0, 1, std::vector<std::uint8_t>{1, 2});
        EXPECT_EQ(route_one(), IGNORED) << "another kind";
        // Kind 4 without an assembler is Ignored even though its fields are not valid.
        face.send_body(4, 0, 1, std::vector<std::uint8_t>(20));
        EXPECT_EQ(route_one(), IGNORED) << "a status response nobody waits for";
    }
}

TEST_F(KeyboardHidRouting, FixedTextAssemblerResets) {
    const std::string text = std::string(20, 'x') + std::string(20, 'y') + std::string(5, 'z');
    auto chunk = [&](std::uint8_t index, std::size_t from, std::size_t n) {
        face.send_body(1, index, 3, std::span(reinterpret_cast<const std::uint8_t*>(text.data()) + from, n));
    };
    // The duplicate chunk 1 arrives while index 2 is expected, so the message is dropped. The
    // genuine chunk 2 that follows then meets an empty assembler that expects 0.
    chunk(0, 0, 20);
    chunk(1, 20, 20);
    chunk(1, 20, 20);  // the second chunk twice
    auto first = route_all();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[2], invalid("fixed text chunk out of order: got 1/3, expected 2"));
    chunk(2, 40, 5);
    EXPECT_EQ(route_one(), invalid("fixed text chunk out of order: got 2/3, expected 0")) << "the message was dropped";

    // A message interrupted by other kinds stays pending; a new index 0 starts over.
    chunk(0, 0, 20);
    face.send_hotkey("a", false);
    chunk(1, 20, 20);
    chunk(2, 40, 5);
    chunk(0, 0, 20);
    chunk(1, 20, 20);
    chunk(0, 0, 20);
    chunk(1, 20, 20);
    chunk(2, 40, 5);
    auto second = route_all();
    ASSERT_EQ(second.size(), 9u);
    EXPECT_EQ(second[1], user(app_command::Hotkey{"a", false}));
    EXPECT_EQ(second[3], user(app_command::FixedText{text}));
    EXPECT_EQ(second[8], user(app_command::FixedText{text}));

    // Chunk 0 stays pending until the explicit reset, so chunk 1 is then out of order.
    chunk(0, 0, 20);
    (void)route_all();
    reset_live_fixed_text_assembler();
    chunk(1, 20, 20);
    EXPECT_EQ(route_one(), invalid("fixed text chunk out of order: got 1/3, expected 0"));
}

TEST_F(KeyboardHidRouting, FixedTextLimit) {
    // Exactly the cap is accepted. One byte more fails only on the last chunk, and the following
    // message assembles from scratch.
    const std::string limit(MAX_FIXED_TEXT_BYTES, 'k');
    face.send_fixed_text(limit);
    auto all = route_all();
    ASSERT_EQ(all.size(), 27u);
    EXPECT_EQ(all.back(), user(app_command::FixedText{limit}));

    face.send_fixed_text(limit + "!");
    all = route_all();
    ASSERT_EQ(all.size(), 27u);
    EXPECT_EQ(all.back(), invalid("fixed text exceeds 1536 bytes"));
    face.send_fixed_text("fresh");
    EXPECT_EQ(route_one(), user(app_command::FixedText{"fresh"}));
}

TEST_F(KeyboardHidRouting, StatusResponses) {
    // The prefix and suffix make up 50 bytes, so the JSON is exactly 600 bytes. That is the
    // maximum, and it arrives as 12 full chunks.
    const std::string json = "{\"schema\":\"ai_keyboard.config_status.v1\",\"pad\":\"" + std::string(600 - 50, 'p') + "\"}";
    ASSERT_EQ(json.size(), 600u);
    face.set_status_json(json);
    for (InputShape shape : {InputShape::with_report_id, InputShape::bare}) {
        face.set_shape(shape);
        // Each shape uses a fresh request id and assembler. After completion the assembler's bytes
        // are empty again.
        StatusResponseAssembler status(next_status_request_id());
        ASSERT_TRUE(handle->send_feature_report(encode_status_request(status.expected_request_id)));
        auto all = route_all(&status);
        ASSERT_EQ(all.size(), 12u);
        for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(all[i], IGNORED);
        EXPECT_EQ(all[11], RoutedHidInput(routed::StatusJson{bytes_of(json)}));
        EXPECT_EQ(status.bytes.size(), 0u);
    }
}

TEST_F(KeyboardHidRouting, StatusResponseFaults) {
    // 120 bytes need chunks of 50, 50 and 20. The expected CRC text shows the bad_crc fault
    // declaring the real CRC XOR 1.
    face.set_status_json(std::string(120, 's'));  // three chunks
    const std::uint16_t crc = crc16_ccitt_false(bytes_of(std::string(120, 's')));
    struct Case {
        StatusFault fault;
        std::string error;
    };
    const Case cases[] = {
        {StatusFault::bad_length, "status response chunk length is invalid: 60"},
        {StatusFault::chunk_order, "status response chunks are inconsistent or out of order: got 1/3, expected 0"},
        {StatusFault::bad_crc, fmt::format("status response CRC mismatch: got {}, expected {}", crc, crc ^ 1)},
    };
    for (const auto& c : cases) {
        face.set_status_fault(c.fault);
        StatusResponseAssembler status(7);
        ASSERT_TRUE(handle->send_feature_report(encode_status_request(7)));
        auto all = route_all(&status);
        // The face may send other chunks around the faulty one, so the test only requires that one
        // result carries the expected error.
        const bool found = std::any_of(all.begin(), all.end(), [&](const auto& r) { return !r && r.error() == c.error; });
        EXPECT_TRUE(found) << c.error;
        EXPECT_EQ(status.bytes.size(), 0u) << "reset on failure";
    }

    // An answer to another request leaves a half-assembled response alone.
    face.set_status_fault(StatusFault::none);
    StatusResponseAssembler status(9);
    ASSERT_TRUE(handle->send_feature_report(encode_status_request(9)));
    // The three chunks for request 9 are read without routing, so they can be fed in later between
    // stray answers.
    std::vector<std::vector<std::uint8_t>> answer;
    for (int i = 0; i < 3; ++i) {
        std::array<std::uint8_t, 65> buffer{};
        auto n = handle->read_timeout(buffer, std::chrono::milliseconds(0));
        ASSERT_TRUE(n && *n > 0);
        answer.emplace_back(buffer.begin(), buffer.begin() + *n);
    }
    EXPECT_EQ(route_live_hid_input(answer[0], &status), RoutedHidInput(IGNORED));
    face.set_status_fault(StatusFault::wrong_request_id);
    ASSERT_TRUE(handle->send_feature_report(encode_status_request(9)));
    // Answers carrying another request id are Ignored and leave the 50 bytes from chunk 0 in
    // place, so chunks 1 and 2 still complete the response.
    for (const auto& stray : route_all(&status)) EXPECT_EQ(stray, RoutedHidInput(IGNORED));
    EXPECT_EQ(status.bytes.size(), 50u);
    EXPECT_EQ(route_live_hid_input(answer[1], &status), RoutedHidInput(IGNORED));
    EXPECT_EQ(route_live_hid_input(answer[2], &status),
              RoutedHidInput(routed::StatusJson{bytes_of(std::string(120, 's'))}));
}

// Status chunks built by hand for the validations the keyboard face does not script.
TEST(KeyboardHidStatusValidation, Table) {
    // Builds the full 64-byte read with the report id, so the body fields sit one byte later. The
    // request id and JSON length are little-endian, and the CRC and data are zero.
    auto chunk = [](std::uint8_t index, std::uint8_t count, std::uint8_t length, std::uint16_t json_length,
                    std::uint8_t version = 1, std::uint32_t request = 5) {
        std::vector<std::uint8_t> r(64, 0);
        r[0] = 0x11;
        r[1] = 4;
        r[2] = index;
        r[3] = count;
        r[4] = length;
        r[5] = version;
        for (int i = 0; i < 4; ++i) r[6 + i] = static_cast<std::uint8_t>(request >> (8 * i));
        r[10] = static_cast<std::uint8_t>(json_length);
        r[11] = static_cast<std::uint8_t>(json_length >> 8);
        return r;
    };
    struct Case {
        std::vector<std::uint8_t> report;
        std::string error;
    };
    // Each case passes every check before its own. For example, 601 fails the JSON length check
    // before the count is looked at, and (1,2,19,60) has valid sizes but a fresh assembler wants
    // index 0.
    const Case cases[] = {
        {chunk(0, 1, 8, 1), "status response metadata is too short: 8"},
        {chunk(0, 1, 10, 1, 2), "status response version is unsupported: 2"},
        {chunk(0, 1, 10, 0), "status response JSON length is invalid: 0"},
        {chunk(0, 13, 59, 601), "status response JSON length is invalid: 601"},
        {chunk(0, 2, 59, 50), "status response chunk count is invalid: got 2, expected 1"},
        {chunk(0, 0, 10, 1), "status response chunk count is invalid: got 0, expected 1"},
        {chunk(2, 2, 59, 60), "status response chunk index is invalid: 2/2"},
        {chunk(0, 2, 58, 60), "status response JSON chunk length is invalid: got 49, expected 50"},
        {chunk(1, 2, 20, 60), "status response JSON chunk length is invalid: got 11, expected 10"},
        {chunk(1, 2, 19, 60), "status response chunks are inconsistent or out of order: got 1/2, expected 0"},
    };
    for (const auto& c : cases) {
        StatusResponseAssembler status(5);
        auto routed = route_live_hid_input(c.report, &status);
        ASSERT_FALSE(routed.has_value()) << c.error;
        EXPECT_EQ(routed.error(), c.error);
    }
    StatusResponseAssembler status(5);
    // A mismatched request id is Ignored before the version, length and CRC are checked.
    EXPECT_EQ(route_live_hid_input(chunk(0, 1, 10, 1, 1, 6), &status), RoutedHidInput(IGNORED)) << "another request";
}

TEST(KeyboardHidReports, ConfigAckLogLine) {
    log::ScopedCapture capture;
    record_hid_config_ack({3, true, 512, 0x29B1, false});
    // The log prints crc16 in decimal, and 10673 is 0x29B1.
    EXPECT_TRUE(capture.sink().contains("📩 RE Dedizoda HID 配置回执: phase=3 ok=true bytes=512 crc16=10673 saved=false"));
}

TEST_F(KeyboardHidRouting, ConfigPushIsAcknowledged) {
    // 300 bytes go out as six feature reports. The face reassembles them and answers with an
    // acknowledgement of phase 2 that carries the byte count and CRC.
    const auto payload = pattern(300);
    auto reports = encode_config_reports(payload);
    ASSERT_TRUE(reports.has_value());
    for (const auto& r : *reports) ASSERT_TRUE(handle->send_feature_report(r));
    EXPECT_EQ(face.config_payload(), payload);
    EXPECT_EQ(route_one(), RoutedHidInput(routed::ConfigAck{{2, true, 300, crc16_ccitt_false(payload), true}}));
}

}  // namespace
}  // namespace vk::ai_keyboard_hid
