/*
 * Checks the content exchange from both ends: the byte layout of the 0x18 request, then full
 * exchanges against the simulated keyboard face, whose scripted replies decide what the exchange
 * sees. Each exchange runs on a worker thread while the fixture moves the manual clock to each
 * pending deadline, so `elapsed` is the clock time the exchange waited. The tests cover the resend
 * count and timing, skipping of early replies that do not match, the timeout text, get and send
 * failures passed through as they are, and how the readiness check turns a reply's result and data
 * into true or false.
 */
#include "ai_keyboard_hid/content.hpp"

#include "ai_keyboard_hid/keyboard_fixture_test.hpp"
#include "ai_keyboard_hid/reports.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vk::ai_keyboard_hid {
namespace {

using namespace std::chrono_literals;
using peers::keyboard::ContentScript;
using peers::keyboard::EarlyReply;

TEST(KeyboardHidContent, RequestGoldenBytes) {
    ContentFrame frame;
    frame.op = 7;
    frame.request = 0x0A0B0C0D;
    for (std::uint8_t i = 0; i < 16; ++i) frame.transaction[i] = static_cast<std::uint8_t>(0xF0 + i);
    frame.argument = 0x01020304;
    frame.data = {0xAA, 0xBB, 0xCC};
    const auto r = encode_content_request(frame);
    // Byte 0 is the report id and bytes 1–3 are 'V', 'C', 1; the op sits at byte 4 and the request
    // follows little-endian, so 0x0A0B0C0D is sent as 0D 0C 0B 0A in bytes 5–8.
    const std::uint8_t head[] = {0x18, 'V', 'C', 1, 7, 0x0D, 0x0C, 0x0B, 0x0A};
    EXPECT_TRUE(std::equal(std::begin(head), std::end(head), r.begin()));
    // The 16 transaction bytes fill 9–24, from 0xF0 at byte 9 up to 0xFF at byte 24.
    EXPECT_EQ(r[9], 0xF0);
    EXPECT_EQ(r[24], 0xFF);
    // Starting at byte 25: the argument little-endian in 25–28, the data length 3 at byte 29, the
    // data in 30–32, then a zero at byte 33.
    const std::uint8_t tail[] = {0x04, 0x03, 0x02, 0x01, 3, 0xAA, 0xBB, 0xCC, 0};
    EXPECT_TRUE(std::equal(std::begin(tail), std::end(tail), r.begin() + 25));
    EXPECT_TRUE(std::all_of(r.begin() + 33, r.end(), [](auto b) { return b == 0; }));
}

// The exchange runs on its own thread while the test moves the manual clock
// from one sleep to the next.
class KeyboardHidExchange : public KeyboardFixture {
protected:
    // Runs `body` on a worker thread and keeps the result in an optional until the join. Meanwhile
    // this thread waits up to 20 ms of wall time for one sleeper on the manual clock and then
    // jumps the clock to that sleeper's deadline.
    template <class F>
    auto run(F body) {
        const time::Instant start = clock.now();
        std::optional<decltype(body())> result;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            result.emplace(body());
            done = true;
        });
        // A false from wait_for_pending means nothing slept within 20 ms, so the loop just checks
        // `done` again.
        while (!done) {
            if (clock.wait_for_pending(1, 20ms)) clock.advance_to(*clock.next_deadline());
        }
        worker.join();
        // This is manual-clock time, so a reply that is answered at once adds nothing to it.
        elapsed = clock.now() - start;
        return std::move(*result);
    }

    ContentFrame frame(std::uint32_t request = 77) {
        ContentFrame f;
        f.op = 3;
        f.request = request;
        // A non-zero first transaction byte lets the tests check that the reply echoes the
        // request's transaction.
        f.transaction[0] = 0x42;
        return f;
    }

    // This is the running count of 0x18 reports the face has received; tests compare it before and
    // after an exchange.
    std::size_t requests_seen() const { return face.feature_reports(CONTENT_REQUEST_REPORT_ID).size(); }

    time::Duration elapsed{0};
};

TEST_F(KeyboardHidExchange, ReplyToTheResendSucceeds) {
    for (bool short_form : {false, true}) {
        // With ignore_requests = 1 the face stays silent on the first request and answers only the
        // resend. Both reply forms must decode to the same ContentReply.
        face.set_content_script({.result = 2, .value = 0xDEAD, .data = {9, 8, 7}, .ignore_requests = 1,
                                 .short_form = short_form});
        const std::size_t before = requests_seen();
        auto reply = run([&] { return content_usb_exchange(*handle, frame(), clock); });
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ(requests_seen() - before, 2u) << "exactly one resend";
        // The first 1.8 s window runs out with no reply; the resend is answered without the clock
        // moving, so the total is one window.
        EXPECT_EQ(elapsed, 1800ms);
        EXPECT_EQ(reply->result, 2);
        EXPECT_EQ(reply->request, 77u);
        EXPECT_EQ(reply->transaction[0], 0x42);
        EXPECT_EQ(reply->value, 0xDEADu);
        EXPECT_EQ(reply->data, (std::vector<std::uint8_t>{9, 8, 7}));
    }
}

TEST_F(KeyboardHidExchange, EarlyRepliesThatDoNotMatchAreSkipped) {
    for (EarlyReply early : {EarlyReply::nonzero_tail, EarlyReply::wrong_request, EarlyReply::zeros}) {
        // Each kind of early reply comes before the clean reply, which arrives 500 ms late. The
        // exchange must skip the early ones without resending.
        face.set_content_script({.data = {1}, .late = 500ms, .early = early});
        const std::size_t before = requests_seen();
        auto reply = run([&] { return content_usb_exchange(*handle, frame(), clock); });
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ(requests_seen() - before, 1u);
        EXPECT_EQ(elapsed, 500ms) << "polled every 5 ms until the clean reply";
    }
}

TEST_F(KeyboardHidExchange, SilenceAndFailures) {
    face.set_content_script({.silent = true});
    const std::size_t before = requests_seen();
    auto silent = run([&] { return content_usb_exchange(*handle, frame(), clock); });
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error(), "内容通道回执超时，未切换设备或载体重发");
    // Silence uses both windows, 2 × 1800 ms = 3600 ms, with exactly two requests sent.
    EXPECT_EQ(elapsed, 3600ms);
    EXPECT_EQ(requests_seen() - before, 2u);

    // Each fault fires once; the exchange returns the injected text as its error without rewording
    // it.
    world.faults().fail("hid.get", "", "get failed: broken pipe", 1);
    auto get_failed = run([&] { return content_usb_exchange(*handle, frame(), clock); });
    EXPECT_EQ(get_failed.error(), "get failed: broken pipe");
    world.faults().fail("hid.send", "", "send failed: no device", 1);
    auto send_failed = run([&] { return content_usb_exchange(*handle, frame(), clock); });
    EXPECT_EQ(send_failed.error(), "send failed: no device");
}

TEST_F(KeyboardHidExchange, Readiness) {
    auto data = [](std::uint8_t flag, std::uint8_t interval) {
        std::vector<std::uint8_t> d(34, 0);
        d[32] = flag;
        d[33] = interval;
        return d;
    };
    struct Case {
        std::uint8_t result;
        std::vector<std::uint8_t> data;
        bool ready;
    };
    // From the table: result 0 is ready only with data[32] = 1 and data[33] = 30, and 7 fails.
    // Result 4 is ready with flag 0 whatever the interval. Result 1, flag 2, or only 33 data bytes
    // give false rather than an error.
    const Case cases[] = {
        {0, data(1, 30), true},   {4, data(0, 0), true},  {4, data(0, 60), true}, {1, data(1, 30), false},
        {0, data(2, 30), false},  {0, data(1, 7), false}, {0, std::vector<std::uint8_t>(33, 0), false},
    };
    for (const auto& c : cases) {
        face.set_content_script({.result = c.result, .data = c.data});
        auto ready = run([&] { return content_ready_on_owned_usb(*handle, clock); });
        ASSERT_TRUE(ready.has_value()) << ready.error();
        EXPECT_EQ(*ready, c.ready) << int(c.result) << " " << c.data.size();
        // Looks at the latest request sent: byte 4 holds op 1 and bytes 5–8 hold a request that is
        // not zero.
        const auto sent = face.feature_reports(CONTENT_REQUEST_REPORT_ID).back();
        EXPECT_EQ(sent[4], 1) << "op 1";
        EXPECT_NE(sent[5] | sent[6] | sent[7] | sent[8], 0) << "never request 0";
    }
    face.set_content_script({.silent = true});
    // A silent keyboard makes the readiness check fail with the timeout text rather than answer
    // false.
    auto silent = run([&] { return content_ready_on_owned_usb(*handle, clock); });
    EXPECT_EQ(silent.error(), CONTENT_TIMEOUT_TEXT);
}

}  // namespace
}  // namespace vk::ai_keyboard_hid
