/*
 * Tests the transfer state machine against scripted keyboard replies. A fixed random source makes
 * the transaction identifier and request start predictable. good_reply plays a keyboard holding
 * generation 6 for macos with 10 minutes, and drive_to advances a transfer with such replies to a
 * chosen state. Each test then sends altered or extra replies and checks the frames produced, what
 * accept returns, and the resulting proof.
 */
#include "ai_keyboard_content/transfer.hpp"

#include "base/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <vector>

namespace vk::ai_keyboard_content {
namespace {

// The generation the scripted keyboard reports; a valid proof names GENERATION + 1.
constexpr std::uint32_t GENERATION = 6;

// Bytes drawn in this order, for the transaction and then the request start.
RandomFill fixed_random(std::deque<std::vector<std::uint8_t>> draws) {
    // The queue is shared so that it survives copies of the std::function. Each call must match
    // the front draw's size; a failed ASSERT returns from the lambda and marks the test failed.
    auto queue = std::make_shared<std::deque<std::vector<std::uint8_t>>>(std::move(draws));
    return [queue](std::span<std::uint8_t> out) {
        ASSERT_FALSE(queue->empty());
        ASSERT_EQ(queue->front().size(), out.size());
        std::ranges::copy(queue->front(), out.begin());
        queue->pop_front();
    };
}

std::vector<std::uint8_t> txn_bytes() {
    std::vector<std::uint8_t> t(16);
    // Bytes 0xA0 to 0xAF, which hex-encode to the transaction text the tests compare.
    for (std::size_t i = 0; i < 16; ++i) t[i] = static_cast<std::uint8_t>(0xA0 + i);
    return t;
}

ContentBundle bundle_of(std::size_t size, std::optional<TargetPlatform> platform = {},
                        std::optional<std::uint8_t> sleep = {}) {
    ContentBundle b;
    // Deterministic content, byte i being i*7 modulo 256, paired with its real digest so that the
    // begin and proof checks pass.
    for (std::size_t i = 0; i < size; ++i) b.bytes.push_back(static_cast<std::uint8_t>(i * 7));
    b.bundle_sha256 = crypto::sha256(b.bytes);
    b.source_sha256 = crypto::sha256("source");
    b.target_platform = platform;
    b.sleep_after_minutes = sleep;
    return b;
}

// The default start bytes 10 00 00 00 read little-endian as 0x10, so the first frame's request is
// 0x11.
Transfer make(ContentBundle bundle, std::vector<std::uint8_t> start = {0x10, 0x00, 0x00, 0x00}) {
    return Transfer::create(std::move(bundle), fixed_random({txn_bytes(), std::move(start)}));
}

// A 34-byte query payload with zeroed digest positions, the platform at 32 and the sleep at 33.
std::vector<std::uint8_t> store_payload(std::uint8_t platform, std::uint8_t sleep) {
    std::vector<std::uint8_t> p(34, 0);
    p[32] = platform;
    p[33] = sleep;
    return p;
}

// The bundle's 32-byte digest followed by platform and sleep, the layout is_valid_proof compares.
std::vector<std::uint8_t> proof_payload(const ContentBundle& b, std::uint8_t platform, std::uint8_t sleep) {
    std::vector<std::uint8_t> p(b.bundle_sha256.begin(), b.bundle_sha256.end());
    p.push_back(platform);
    p.push_back(sleep);
    return p;
}

// Echoes the frame's request and transaction, so the reply passes those checks unless a test edits
// them.
ContentReply reply_to(const ContentFrame& f, std::uint8_t result, std::uint32_t value,
                      std::vector<std::uint8_t> data = {}) {
    return ContentReply{result, f.request, f.transaction, value, std::move(data)};
}

// What a keyboard holding generation 6 (macos, 10 minutes) answers when all goes well.
ContentReply good_reply(const Transfer& t, const ContentFrame& f) {
    // Reads the state before accept changes it, so the reply fits the frame just built.
    switch (t.state()) {
        case TransferState::query: return reply_to(f, 0, GENERATION, store_payload(0, 10));
        case TransferState::begin: return reply_to(f, 1, 0);
        // Acknowledges the whole piece: the frame's offset plus the bytes sent.
        case TransferState::data: return reply_to(f, 2, f.argument + static_cast<std::uint32_t>(f.data.size()));
        case TransferState::commit: return reply_to(f, 3, 0);
        default: {
            // From confirm on, the proof echoes the bundle's own settings where set, and otherwise
            // the keyboard's 0 and 10 minutes, mirroring accept_query's choice.
            const std::uint8_t platform = t.bundle().target_platform ? static_cast<std::uint8_t>(*t.bundle().target_platform) : 0;
            return reply_to(f, 4, GENERATION + 1, proof_payload(t.bundle(), platform, t.bundle().sleep_after_minutes.value_or(10)));
        }
    }
}

// Runs good replies until the transfer reaches `state`.
void drive_to(Transfer& t, TransferState state) {
    // Each turn builds one frame and answers it well; any refusal fails the assertion and leaves
    // the helper.
    while (t.state() != state) {
        auto f = t.next();
        ASSERT_TRUE(f) << f.error();
        auto r = t.accept(*f, good_reply(t, *f));
        ASSERT_TRUE(r) << r.error();
    }
}

// A 40-byte bundle takes six frames: query, begin, data pieces of 34 and 6 bytes, commit, and one
// confirming query answered with the proof.
TEST(ContentTransfer, AWholeTransactionFromQueryToProof) {
    Transfer t = make(bundle_of(40));
    std::vector<ContentFrame> sent;
    std::vector<Accepted> outcomes;
    while (!t.proof()) {
        auto f = t.next();
        ASSERT_TRUE(f) << f.error();
        sent.push_back(*f);
        auto r = t.accept(*f, good_reply(t, *f));
        ASSERT_TRUE(r) << r.error();
        outcomes.push_back(*r);
    }
    ASSERT_EQ(sent.size(), 6u);
    const std::array<std::uint8_t, 16> zero{};
    std::array<std::uint8_t, 16> txn{};
    std::ranges::copy(txn_bytes(), txn.begin());
    struct Expected {
        std::uint8_t op;
        std::uint32_t argument;
        std::size_t data;
    };
    const std::vector<Expected> expected = {{1, 0, 0}, {2, GENERATION, 32}, {3, 0, 34}, {3, 34, 6}, {4, 40, 0}, {1, 0, 0}};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].op, expected[i].op) << i;
        // Requests run from 0x11 upward, one per frame.
        EXPECT_EQ(sent[i].request, 0x11u + i) << i;
        EXPECT_EQ(sent[i].argument, expected[i].argument) << i;
        EXPECT_EQ(sent[i].data.size(), expected[i].data) << i;
        // Only the query goes out with the all-zero transaction.
        EXPECT_EQ(sent[i].transaction, i == 0 ? zero : txn) << i;
    }
    EXPECT_EQ(std::vector<std::uint8_t>(sent[1].data.begin(), sent[1].data.end()),
              std::vector<std::uint8_t>(t.bundle().bundle_sha256.begin(), t.bundle().bundle_sha256.end()));
    EXPECT_EQ(sent[3].data, std::vector<std::uint8_t>(t.bundle().bytes.begin() + 34, t.bundle().bytes.end()));
    // The commit reply's pause is the fifth outcome.
    EXPECT_EQ(outcomes[4], Accepted::pause);  // committing
    EXPECT_EQ(t.frames(), 6u);
    EXPECT_EQ(write_commit_proof(*t.proof()),
              R"({"version":1,"transaction":"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf","generation":7,"bundle_sha256":")" +
                  crypto::hex_lower(t.bundle().bundle_sha256) + R"(","source_sha256":")" +
                  crypto::hex_lower(crypto::sha256("source")) +
                  R"(","target_platform":"macos","sleep_after_minutes":10})");
    // After done, next refuses instead of building another frame.
    auto after = t.next();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "同步已经完成");
}

// The bundle's windows and 30 minutes reach the proof even though the keyboard reported 0 and 10.
TEST(ContentTransfer, TheBundlesSettingsOverrideTheKeyboards) {
    Transfer t = make(bundle_of(20, TargetPlatform::windows, 30));
    drive_to(t, TransferState::done);
    EXPECT_EQ(t.proof()->target_platform, "windows");
    EXPECT_EQ(t.proof()->sleep_after_minutes, 30);
}

// A proof answered to the begin frame ends the transfer with only two frames sent and no data.
TEST(ContentTransfer, EqualContentEndsAtTheBegin) {
    Transfer t = make(bundle_of(100));
    drive_to(t, TransferState::begin);
    auto f = t.next();
    ASSERT_TRUE(f);
    auto r = t.accept(*f, reply_to(*f, 4, GENERATION + 1, proof_payload(t.bundle(), 0, 10)));
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(t.proof());
    EXPECT_EQ(t.frames(), 2u);
    EXPECT_EQ(t.proof()->generation, GENERATION + 1);
}

// A result-5 reply leaves the state alone. The next frame therefore repeats the operation,
// argument and data under the following request number, both for the query and for a data piece.
TEST(ContentTransfer, APauseRepeatsTheFrameUnderANewNumber) {
    Transfer t = make(bundle_of(40));
    auto f = t.next();
    auto r = t.accept(*f, reply_to(*f, 5, 0));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Accepted::pause);
    auto again = t.next();
    EXPECT_EQ(again->op, f->op);
    EXPECT_EQ(again->request, f->request + 1);
    drive_to(t, TransferState::data);
    f = t.next();
    r = t.accept(*f, reply_to(*f, 5, 0));
    EXPECT_EQ(*r, Accepted::pause);
    again = t.next();
    EXPECT_EQ(again->argument, f->argument);
    EXPECT_EQ(again->data, f->data);
    EXPECT_EQ(again->request, f->request + 1);
}

// Each case drives a fresh transfer to a state, edits the good reply to the next frame, and
// expects accept to fail with exactly the given text.
TEST(ContentTransfer, RepliesThatAreRefused) {
    const ContentBundle b = bundle_of(40);
    struct Case {
        const char* name;
        TransferState state;
        std::function<void(ContentReply&)> edit;  // applied to the good reply
        std::string error;
    };
    const std::string not_ours = "同步回执不属于本次事务";
    const std::string store = "无法确认键盘内容存储，请重新开机后重试";
    const std::string proof = "键盘提交回执与本次完整内容或设置不一致";
    const std::string unconfirmed = "保存结果未确认；请重新连接并核对，勿自动重发";
    // Builds an edit that only replaces the result code.
    auto result = [](std::uint8_t r) { return [r](ContentReply& x) { x.result = r; }; };
    // Covers the request and transaction checks, the query payload rules, unexpected values in
    // begin, data and commit, each field of the proof, the fixed refusal results, and unknown
    // results 11 and 12.
    const std::vector<Case> cases = {
        {"wrong request", TransferState::query, [](ContentReply& r) { r.request += 1; }, not_ours},
        {"query result 3", TransferState::query, result(3), store},
        {"query short payload", TransferState::query, [](ContentReply& r) { r.data.resize(33); }, store},
        {"query platform 2", TransferState::query, [](ContentReply& r) { r.data[32] = 2; }, store},
        {"query sleep 20", TransferState::query, [](ContentReply& r) { r.data[33] = 20; }, store},
        {"generation exhausted", TransferState::query, [](ContentReply& r) { r.value = 0xFFFFFFFF; }, "内容版本编号耗尽"},
        {"wrong transaction", TransferState::begin, [](ContentReply& r) { r.transaction[3] ^= 1; }, not_ours},
        {"begin value 1", TransferState::begin, [](ContentReply& r) { r.value = 1; }, unconfirmed},
        {"begin result 3", TransferState::begin, result(3), unconfirmed},
        {"chunk wrong value", TransferState::data, [](ContentReply& r) { r.value -= 1; }, unconfirmed},
        {"chunk result 1", TransferState::data, result(1), unconfirmed},
        {"result 4 while sending data", TransferState::data, result(4), proof},
        {"commit result 2", TransferState::commit, result(2), unconfirmed},
        {"proof wrong generation", TransferState::confirm, [](ContentReply& r) { r.value += 1; }, proof},
        {"proof wrong digest", TransferState::confirm, [](ContentReply& r) { r.data[0] ^= 1; }, proof},
        {"proof wrong platform", TransferState::confirm, [](ContentReply& r) { r.data[32] = 1; }, proof},
        {"proof wrong sleep", TransferState::confirm, [](ContentReply& r) { r.data[33] = 5; }, proof},
        {"proof short", TransferState::confirm, [](ContentReply& r) { r.data.pop_back(); }, proof},
        {"refused 6", TransferState::data, result(6), "键盘拒绝了不完整或无效的内容，原设置仍保留"},
        {"refused 8", TransferState::commit, result(8), "键盘拒绝了不完整或无效的内容，原设置仍保留"},
        {"refused 9", TransferState::begin, result(9), "键盘拒绝了不完整或无效的内容，原设置仍保留"},
        {"settings changed", TransferState::begin, result(7), "键盘设置已发生变化，请重新读取后再同步"},
        {"save failed", TransferState::confirm, result(10), "键盘保存失败，原设置仍保留"},
        {"result 11", TransferState::confirm, result(11), unconfirmed},
        {"result 12", TransferState::data, result(12), unconfirmed},
    };
    // A new transfer per case, since each case needs its own transfer driven to that case's state.
    for (const auto& c : cases) {
        Transfer t = make(b);
        drive_to(t, c.state);
        auto f = t.next();
        ASSERT_TRUE(f);
        ContentReply reply = good_reply(t, *f);
        c.edit(reply);
        auto r = t.accept(*f, reply);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

// In confirm, each further result 3 pauses again and keeps the state, while next keeps sending
// query frames (op 1).
TEST(ContentTransfer, TheKeyboardStillCommittingAsksForMorePauses) {
    Transfer t = make(bundle_of(10));
    drive_to(t, TransferState::confirm);
    for (int i = 0; i < 3; ++i) {
        auto f = t.next();
        EXPECT_EQ(f->op, 1);
        auto r = t.accept(*f, reply_to(*f, 3, 0));
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, Accepted::pause);
    }
    EXPECT_EQ(t.state(), TransferState::confirm);
}

// The first two draws, all zeros and all 0xFF, are rejected, so the third becomes the identifier;
// a start of 0 becomes 1.
TEST(ContentTransfer, IdentifiersFromTheRandomSource) {
    const std::vector<std::uint8_t> zeros(16, 0x00), ones(16, 0xFF);
    Transfer t = Transfer::create(bundle_of(10), fixed_random({zeros, ones, txn_bytes(), {0, 0, 0, 0}}));
    EXPECT_EQ(crypto::hex_lower(t.transaction()), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
    EXPECT_EQ(t.request(), 1u);  // 0 is never the start
    // The start stays below 2^31, so a transaction cannot run out of numbers.
    Transfer high = make(bundle_of(10), {0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(high.request(), 0x7FFFFFFFu);
    EXPECT_EQ(high.next()->request, 0x80000000u);

    // With no source given the system one is used, so only the start's range can be checked.
    Transfer system = Transfer::create(bundle_of(10));
    EXPECT_NE(system.request(), 0u);
    EXPECT_LE(system.request(), 0x7FFFFFFFu);
}

// At 0xFFFFFFFF, next fails before counting a frame.
TEST(ContentTransfer, ARequestNumberAtTheEndIsExhausted) {
    Transfer t = make(bundle_of(10));
    t.set_request_for_test(0xFFFFFFFF);
    auto f = t.next();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), "同步请求编号耗尽");
    EXPECT_EQ(t.frames(), 0u);
}

}  // namespace
}  // namespace vk::ai_keyboard_content
