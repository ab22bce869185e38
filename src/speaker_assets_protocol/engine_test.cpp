/*
 * Drives the speaker-assets engine against an in-memory keyboard model over USB and Wi-Fi links,
 * checking retry budgets, wait timing on a manual clock, response matching, request ids, the
 * per-carrier capability check, the preflight and the best-effort abort. Each test scripts the
 * model's answers, runs the engine task to completion on a driven runtime, then inspects the
 * requests the model recorded and the log lines it captured. Table-driven tests build a fresh
 * model and link for each case, so request counts and records never carry over between cases; the
 * fixture's own model and USB link serve the single-scenario tests.
 */
#include "speaker_assets_protocol/engine.hpp"

#include "base/log/log.hpp"
#include "tests/peers/keyboard/speaker_memory_link.hpp"
#include "tests/peers/keyboard/speaker_test_support.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vk::speaker_assets_protocol {
namespace {

using peers::keyboard::MemorySpeakerLink;
using peers::keyboard::SpeakerLinkFlavour;
using peers::keyboard::SpeakerModel;
using Action = SpeakerModel::Action;
namespace op = peers::keyboard::speaker_op;
namespace st = peers::keyboard::speaker_status;
using Answer = Result<SpeakerAssetsFrame, SpeakerAssetsSyncError>;

// Shared state for the engine tests: a log capture, a driven runtime, a manual clock and a
// keyboard model reached through a USB memory link.
class SpeakerEngine : public ::testing::Test {
protected:
    // Every awaited engine call in these tests goes through here, so its waits run against m_clock
    // rather than wall time.
    template <class T>
    T run(async::Task<T> task) {
        return peers::keyboard::drive(*m_rt, m_clock, std::move(task));
    }
    // Sends one single-frame request with transaction field 0 through exchange_ok, so the standard
    // retry policy applies.
    Answer exchange(SpeakerAssetsLink& link, SpeakerAssetsOpcode opcode, std::uint32_t id) {
        return run(exchange_ok(link, single_request(opcode, id), m_clock));
    }
    // Keeps the captured lines containing the fragment, in the order they were logged, so a test
    // can assert both how often and with what suffix a message appeared.
    std::vector<std::string> lines_with(std::string_view fragment) {
        std::vector<std::string> out;
        for (const auto& line : m_log.sink().lines()) {
            if (line.text.find(fragment) != std::string::npos) out.push_back(line.text);
        }
        return out;
    }

    log::ScopedCapture m_log;
    std::unique_ptr<async::Runtime> m_rt = async::Runtime::driven();
    time::ManualClock m_clock;
    SpeakerModel m_model;
    // Declared after m_model and m_clock because members are built in declaration order and this
    // link takes references to both.
    MemorySpeakerLink m_usb{m_model, SpeakerLinkFlavour::usb, m_clock};
};

// Scripts `count` answers with status `s` to requests of `opcode`; the tests below rely on the
// keyboard answering Ok once the scripted run is spent.
SpeakerModel::Script status(std::uint8_t opcode, std::uint8_t s, unsigned count) {
    return {.match = {.opcode = opcode}, .action = Action::status, .count = count, .status = s};
}
// Every spoiled answer targets the capabilities request, which is what each case in
// AnswersThatAreNotOkForThisRequestFail sends.
SpeakerModel::Script spoil(Action action, std::uint8_t flags = 0, Bytes body = {}) {
    return {.match = {.opcode = op::CAPABILITIES}, .action = action, .body = std::move(body), .flags = flags};
}

// Worked budget: 240 busy answers take 241 requests and end Ok, while 241 fail on the 241st with
// no further resend. Busy and NotReady draw on one count (120 + 121 = 241 fails), paused answers
// have their own budget of 2400, and StaleBase fails on the first answer.
TEST_F(SpeakerEngine, RetriesBusyAndPausedWithinTheirBudgets) {
    struct Case {
        const char* name;
        std::vector<SpeakerModel::Script> scripts;
        std::string outcome;  // "ok" or the error's debug form
        std::size_t requests;
    };
    // In "paused does not spend the busy count" 200 busy + 300 paused + 40 busy = 540 non-Ok
    // answers plus the final Ok makes 541 requests, with the busy total sitting exactly at its
    // limit of 240.
    const Case cases[] = {
        {"240 busy", {status(op::CAPABILITIES, st::BUSY, 240)}, "ok", 241},
        {"241 busy", {status(op::CAPABILITIES, st::BUSY, 241)}, "DeviceStatus(Busy)", 241},
        {"busy and not ready share one count",
         {status(op::CAPABILITIES, st::BUSY, 120), status(op::CAPABILITIES, st::NOT_READY, 121)},
         "DeviceStatus(NotReady)", 241},
        {"240 of both", {status(op::CAPABILITIES, st::NOT_READY, 100), status(op::CAPABILITIES, st::BUSY, 140)}, "ok", 241},
        {"2400 paused", {status(op::CAPABILITIES, st::PAUSED_FOR_INPUT, 2400)}, "ok", 2401},
        {"2401 paused", {status(op::CAPABILITIES, st::PAUSED_FOR_INPUT, 2401)}, "DeviceStatus(PausedForInput)", 2401},
        {"paused does not spend the busy count",
         {status(op::CAPABILITIES, st::BUSY, 200), status(op::CAPABILITIES, st::PAUSED_FOR_INPUT, 300),
          status(op::CAPABILITIES, st::BUSY, 40)},
         "ok", 541},
        {"stale base at once", {status(op::CAPABILITIES, st::STALE_BASE, 5)}, "DeviceStatus(StaleBase)", 1},
    };
    for (const Case& c : cases) {
        SpeakerModel model;
        MemorySpeakerLink link(model, SpeakerLinkFlavour::wifi, m_clock);
        for (const auto& s : c.scripts) model.script(s);
        const Answer r = exchange(link, SpeakerAssetsOpcode::capabilities, 9);
        EXPECT_EQ(r ? std::string("ok") : r.error().debug_text(), c.outcome) << c.name;
        EXPECT_EQ(model.requests(op::CAPABILITIES), c.requests) << c.name;
        // Every resend reuses request id 9; a fresh id would make the keyboard treat the retry as
        // a new request.
        for (const auto& e : model.record()) EXPECT_EQ(e.request_id, 9U) << c.name;
    }
}

// Two busy answers then one paused answer on USB: requests go out at 0, 25 and 50 ms, and the Ok
// answer comes at 150 ms after the 100 ms paused wait.
TEST_F(SpeakerEngine, BusyWaitsAreTimedOnTheClock) {
    m_model.script(status(op::CAPABILITIES, st::BUSY, 2));
    m_model.script(status(op::CAPABILITIES, st::PAUSED_FOR_INPUT, 1));
    const time::Instant start = m_clock.now();
    auto handle = m_rt->spawn(exchange_ok(m_usb, single_request(SpeakerAssetsOpcode::capabilities, 3), m_clock));
    // Lets the first request go out and its busy answer arrive before the clock moves.
    m_rt->run_until_idle();
    m_clock.advance(std::chrono::milliseconds(49), m_rt->settler());
    EXPECT_EQ(m_model.requests(op::CAPABILITIES), 2U);
    m_clock.advance(std::chrono::milliseconds(1), m_rt->settler());
    EXPECT_EQ(m_model.requests(op::CAPABILITIES), 3U);  // two busy waits of 25 ms
    m_clock.advance(std::chrono::milliseconds(99), m_rt->settler());
    EXPECT_FALSE(handle.is_finished());
    m_clock.advance(std::chrono::milliseconds(1), m_rt->settler());
    ASSERT_TRUE(handle.is_finished());  // then a paused wait of 100 ms
    EXPECT_TRUE(*handle.try_join().value());
    EXPECT_EQ(m_clock.now() - start, std::chrono::milliseconds(150));
}

// Three paused answers then Ok: four records share request id 77, and only the first is not
// flagged as a resend.
TEST_F(SpeakerEngine, PausedExchangeLogsPauseAndResumeOnceWithTheSameRequestId) {
    m_model.script(status(op::CURRENT_ACTIVE, st::PAUSED_FOR_INPUT, 3));
    ASSERT_TRUE(exchange(m_usb, SpeakerAssetsOpcode::current_active, 77));
    // Pausing and resuming are each logged once per paused stretch, not once per paused answer.
    EXPECT_EQ(lines_with("键盘正在录音或处理按键，暂停音效同步"),
              std::vector<std::string>{"键盘正在录音或处理按键，暂停音效同步 opcode=CurrentActive request_id=77"});
    EXPECT_EQ(lines_with("键盘输入结束，继续音效同步"),
              std::vector<std::string>{"键盘输入结束，继续音效同步 opcode=CurrentActive request_id=77"});
    ASSERT_EQ(m_model.record().size(), 4U);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(m_model.record()[i].request_id, 77U);
        EXPECT_EQ(m_model.record()[i].resend, i > 0);
    }
    // An exchange that was never paused logs neither line.
    m_log.sink().clear();
    ASSERT_TRUE(exchange(m_usb, SpeakerAssetsOpcode::current_active, 78));
    EXPECT_TRUE(m_log.sink().lines().empty());
}

// None of these answers is retried: each fails after exactly one request on both carriers. A
// mismatched request id or opcode is reported as a contract error by the engine, rather than as
// the frame layer's UnexpectedOpcode.
TEST_F(SpeakerEngine, AnswersThatAreNotOkForThisRequestFail) {
    const std::string foreign = "DeviceContract(\"键盘返回了不属于本次音效请求的响应\")";
    struct Case {
        const char* name;
        SpeakerModel::Script script;
        std::string error;
    };
    const Case cases[] = {
        {"another request id", spoil(Action::wrong_request_id), foreign},
        {"another opcode", spoil(Action::wrong_opcode), foreign},
        {"not a response", spoil(Action::wrong_flags, 0x18), "Protocol(ExpectedResponse)"},
        {"no status", spoil(Action::body), "Protocol(MissingStatus)"},
        {"status 16", spoil(Action::body, 0, {16}), "Protocol(UnknownStatus(16))"},
        {"Ok with the error bit", spoil(Action::wrong_flags, 0x1B), "Protocol(StatusFlagMismatch)"},
        {"CRC", spoil(Action::wrong_crc), "Protocol(CrcMismatch)"},
        {"link break", spoil(Action::break_before), "Transport(\"simulated link break\")"},
        {"silence", spoil(Action::silence), "Transport(\"the keyboard did not answer\")"},
    };
    for (const Case& c : cases) {
        for (const auto flavour : {SpeakerLinkFlavour::usb, SpeakerLinkFlavour::wifi}) {
            SpeakerModel model;
            MemorySpeakerLink link(model, flavour, m_clock);
            model.script(c.script);
            const Answer r = exchange(link, SpeakerAssetsOpcode::capabilities, 4);
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().debug_text(), c.error) << c.name;
            EXPECT_EQ(model.requests(op::CAPABILITIES), 1U) << c.name;
        }
    }
    // A stale answer to the previous request arriving first is foreign too.
    ASSERT_TRUE(exchange(m_usb, SpeakerAssetsOpcode::capabilities, 10));
    // The model first delivers its answer to request 10, which the link hands back as the answer
    // to request 11.
    m_model.script({.match = {.opcode = op::CURRENT_ACTIVE}, .action = Action::earlier_answer_first});
    const Answer stale = exchange(m_usb, SpeakerAssetsOpcode::current_active, 11);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().display_text(), "键盘返回了不属于本次音效请求的响应");
}

// Counting wraps from 0xFFFFFFFF straight to 1, a start of 0 is moved to 1, and eight random
// starts are expected not to all coincide.
TEST(SpeakerRequestIds, NeverZeroAndWrapToOne) {
    RequestIds ids(0xFFFFFFFFU);
    EXPECT_EQ(ids.take(), 0xFFFFFFFFU);
    EXPECT_EQ(ids.take(), 1U);
    EXPECT_EQ(ids.take(), 2U);
    EXPECT_EQ(RequestIds(0).take(), 1U);
    std::set<std::uint32_t> starts;
    for (int i = 0; i < 8; ++i) {
        RequestIds r = RequestIds::random();
        const std::uint32_t first = r.take();
        EXPECT_NE(first, 0U);
        starts.insert(first);
    }
    EXPECT_GT(starts.size(), 1U);
}

TEST_F(SpeakerEngine, CapabilityCheckPerCarrier) {
    // Indices follow parse_capabilities: [0] status, [1] capability version, [2] feature bits, [3]
    // USB maximum body 39, [4] Wi-Fi maximum body 101, [5..6] plan bytes 0x0280 = 640, [7..8]
    // block bytes 0x1000 = 4096, [9] bitmap bytes 16, [10] required flag.
    const std::array<std::uint8_t, 11> good = {0, 1, 0x6D, 39, 101, 0x80, 0x02, 0x00, 0x10, 16, 1};
    // Copies the good table and replaces one byte, e.g. with(8, 0x08) turns block bytes into
    // 0x0800 = 2048.
    auto with = [&](std::size_t at, std::uint8_t value) {
        auto caps = good;
        caps[at] = value;
        return caps;
    };
    struct Case {
        const char* name;
        std::array<std::uint8_t, 11> caps;
        bool usb_ok;
        bool wifi_ok;
        std::optional<std::size_t> link_max_body;
    };
    const Case cases[] = {
        {"as expected", good, true, true, {}},
        {"bits 0x10 and 0x80 are not looked at", with(2, 0xFD), true, true, {}},
        {"bit 0x02 set", with(2, 0x6F), false, false, {}},
        {"no Wi-Fi bit", with(2, 0x2D), true, false, {}},
        {"no USB bit", with(2, 0x6C), false, true, {}},
        {"no bit 0x20", with(2, 0x4D), false, false, {}},
        {"USB maximum body 101", with(3, 101), false, true, {}},
        {"Wi-Fi maximum body 39", with(4, 39), true, false, {}},
        {"plan of 641 bytes", with(5, 0x81), false, false, {}},
        {"blocks of 2048 bytes", with(8, 0x08), false, false, {}},
        {"bitmap of 8 bytes", with(9, 8), false, false, {}},
        {"not required", with(10, 0), false, false, {}},
        {"link with another maximum body", good, false, false, 40},
    };
    for (const Case& c : cases) {
        for (const auto flavour : {SpeakerLinkFlavour::usb, SpeakerLinkFlavour::wifi}) {
            SpeakerModel model;
            model.set_capabilities(c.caps);
            MemorySpeakerLink link(model, flavour, m_clock);
            if (c.link_max_body) link.set_maximum_body_bytes(*c.link_max_body);
            const auto r = run(read_speaker_assets_current_active(link, m_clock));
            const bool expected = flavour == SpeakerLinkFlavour::usb ? c.usb_ok : c.wifi_ok;
            EXPECT_EQ(r.has_value(), expected) << c.name << (flavour == SpeakerLinkFlavour::usb ? " usb" : " wifi");
            if (!r) {
                EXPECT_EQ(r.error(), SpeakerAssetsSyncError::unsupported_device()) << c.name;
                // A rejected capability set ends the preflight before the current-active request
                // is sent.
                EXPECT_EQ(model.requests(op::CURRENT_ACTIVE), 0U) << c.name;  // nothing more asked
            }
        }
    }
}

// The preflight takes two consecutive ids from one fresh RequestIds and sends current-active with
// transaction field 0.
TEST_F(SpeakerEngine, PreflightReadsCapabilitiesThenTheActiveBundle) {
    Sha256Digest digest{};
    digest.fill(0x42);
    // Generation (3 << 32) | 5: parse_current_active takes the high word 3 from the body and the
    // low word 5 from the response's offset word.
    m_model.set_active(1, (std::uint64_t{3} << 32) | 5, digest);
    const auto r = run(read_speaker_assets_current_active(m_usb, m_clock));
    ASSERT_TRUE(r) << r.error().debug_text();
    EXPECT_EQ(r->capabilities.plan_bytes, 640);
    EXPECT_EQ(r->current_active, (SpeakerAssetsCurrentActive{1, (std::uint64_t{3} << 32) | 5, digest}));
    ASSERT_EQ(m_model.record().size(), 2U);
    EXPECT_EQ(m_model.record()[0].opcode, op::CAPABILITIES);
    EXPECT_EQ(m_model.record()[1].opcode, op::CURRENT_ACTIVE);
    EXPECT_EQ(m_model.record()[1].request_id, m_model.record()[0].request_id + 1);
    EXPECT_EQ(m_model.record()[1].transaction_id, 0U);

    // wrong_length makes the current-active body 39 bytes against the expected 38, which
    // check_parsed reports as InvalidLength.
    m_model.script({.match = {.opcode = op::CURRENT_ACTIVE}, .action = Action::wrong_length});
    const auto bad = run(read_speaker_assets_current_active(m_usb, m_clock));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().debug_text(), "Protocol(InvalidLength { expected: 38, actual: 39 })");
}

// Each case checks how many abort requests went out, that the whole abort stays under 3 s on the
// manual clock, and the single log line (text and level) carrying the shared prefix.
TEST_F(SpeakerEngine, BestEffortAbortLogsWhatHappenedAndNeverFails) {
    const std::string warn_failed = "音效同步失败后未能立即结束键盘会话；原始错误=首个错误，清理错误=";
    struct Case {
        const char* name;
        std::uint32_t transaction_id;
        std::vector<SpeakerModel::Script> scripts;
        std::size_t requests;
        std::string line;  // empty: nothing logged
        log::Level level;
    };
    // Transaction 0 sends nothing and logs nothing. A one-byte Ok body is logged as info; any
    // other outcome is a warning that quotes the original error, here "首个错误", and the cleanup
    // error.
    const Case cases[] = {
        {"no transaction", 0, {}, 0, "", log::Level::info},
        {"acknowledged", 5, {{.match = {.opcode = op::ABORT}, .action = Action::body, .body = {0}}}, 1,
         "音效同步失败后已结束键盘会话", log::Level::info},
        {"3-byte acknowledgement", 5, {{.match = {.opcode = op::ABORT}, .action = Action::body, .body = {0, 0, 0}}}, 1,
         "音效同步失败后键盘会话已结束，但确认响应无效；原始错误=首个错误，清理错误=键盘响应长度不正确：应为 1，实际为 3",
         log::Level::warn},
        {"unknown transaction", 5, {}, 1, warn_failed + "本次同步连接已失效，请重新开始同步", log::Level::warn},
        {"link break", 5, {{.match = {.opcode = op::ABORT}, .action = Action::break_before}}, 1,
         warn_failed + "simulated link break", log::Level::warn},
        {"busy past the abort budget", 5, {status(op::ABORT, st::BUSY, 81)}, 81,
         warn_failed + "键盘正在处理其他任务，请稍后重试", log::Level::warn},
        {"paused past the abort budget", 5, {status(op::ABORT, st::PAUSED_FOR_INPUT, 81)}, 81,
         warn_failed + "检测到按键或录音操作，音效同步已暂停", log::Level::warn},
    };
    for (const Case& c : cases) {
        SpeakerModel model;
        MemorySpeakerLink link(model, SpeakerLinkFlavour::usb, m_clock);
        for (const auto& s : c.scripts) model.script(s);
        m_log.sink().clear();
        // Starts at 40 only to give the abort a non-zero id; the tests do not depend on the value.
        RequestIds ids(40);
        const time::Instant start = m_clock.now();
        run(best_effort_abort(link, ids, c.transaction_id, "首个错误", m_clock));
        EXPECT_EQ(model.requests(op::ABORT), c.requests) << c.name;
        EXPECT_LE(m_clock.now() - start, std::chrono::seconds(3)) << c.name;
        if (c.requests > 0) {
            EXPECT_EQ(model.record()[0].transaction_id, c.transaction_id) << c.name;
        }
        std::vector<log::CaptureSink::Line> lines;
        for (const auto& line : m_log.sink().lines()) {
            if (line.text.find("音效同步失败后") != std::string::npos) lines.push_back(line);
        }
        if (c.line.empty()) {
            EXPECT_TRUE(lines.empty()) << c.name;
        } else {
            ASSERT_EQ(lines.size(), 1U) << c.name;
            EXPECT_EQ(lines[0].text, c.line) << c.name;
            EXPECT_EQ(lines[0].level, c.level) << c.name;
        }
    }
}

}  // namespace
}  // namespace vk::speaker_assets_protocol
