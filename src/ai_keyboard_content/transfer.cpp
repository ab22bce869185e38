/*
 * Drives one content transaction as a state machine. create draws a random 16-byte transaction
 * identifier and a starting request number. next builds the frame for the current state, and
 * accept checks the keyboard's reply to that frame and advances the state. Callers must alternate
 * next and accept, passing accept the very frame next returned, because the reply is matched on
 * its request number and, for data, on the frame's length. The query reply fixes the generation,
 * platform and sleep setting that the begin frame and the final proof check rely on. Once the
 * state is done, proof yields the record that write_commit_proof serialises as compact JSON.
 */
#include "ai_keyboard_content/transfer.hpp"

#include "base/json/write.hpp"

#include <algorithm>
#include <limits>

namespace vk::ai_keyboard_content {

namespace {

// Each data frame carries at most this many bytes, and query and proof replies must be exactly
// this long. The test shows the value is 34: a 32-byte digest, then a platform byte and a sleep
// byte.
constexpr std::size_t CHUNK = ai_keyboard_hid::CONTENT_DATA_MAX;
// The only sleep settings a query reply may report; any other byte at offset 33, such as 20, makes
// the query fail.
constexpr std::array<std::uint8_t, 6> SLEEP_MINUTE_VALUES = {0, 5, 10, 15, 30, 60};
// A request number or generation equal to this is refused. Incrementing the request would wrap it
// to 0, and the proof expects generation + 1, which would also wrap.
constexpr std::uint32_t REQUEST_EXHAUSTED = std::numeric_limits<std::uint32_t>::max();
// A transaction's frames (at most a few thousand) never reach the end of the
// number space from a start in the lower half.
constexpr std::uint32_t REQUEST_START_MASK = 0x7FFF'FFFF;

// Failure texts shared by several checks in accept; the tests compare against identical copies, so
// a change here needs the same change there.
constexpr std::string_view NOT_THIS_TRANSACTION = "同步回执不属于本次事务";
constexpr std::string_view STORE_UNCONFIRMED = "无法确认键盘内容存储，请重新开机后重试";
constexpr std::string_view PROOF_MISMATCH = "键盘提交回执与本次完整内容或设置不一致";
constexpr std::string_view OUTCOME_UNCONFIRMED = "保存结果未确认；请重新连接并核对，勿自动重发";

// Linear search of the six allowed values.
bool is_sleep_minutes(std::uint8_t minutes) { return std::ranges::find(SLEEP_MINUTE_VALUES, minutes) != SLEEP_MINUTE_VALUES.end(); }

// Turns a constant text into the failure result accept returns, so the string_view constants can
// be passed directly.
Result<Accepted, std::string> failed(std::string_view text) { return fail(std::string(text)); }

}  // namespace

// Serialises into a fresh writer and hands back the text.
std::string write_commit_proof(const CommitProof& proof) {
    json::Writer w;
    write_commit_proof(w, proof);
    return w.take();
}

// Keys are written in a fixed order, and the test compares the whole output string, so reordering
// or renaming a key breaks it.
void write_commit_proof(json::Writer& w, const CommitProof& proof) {
    w.begin_object();
    w.key("version");
    w.unsigned_integer(proof.version);
    w.key("transaction");
    w.string(proof.transaction);
    w.key("generation");
    w.unsigned_integer(proof.generation);
    w.key("bundle_sha256");
    w.string(proof.bundle_sha256);
    w.key("source_sha256");
    w.string(proof.source_sha256);
    w.key("target_platform");
    w.string(proof.target_platform);
    w.key("sleep_after_minutes");
    w.unsigned_integer(proof.sleep_after_minutes);
    w.end_object();
}

// An empty RandomFill falls back to crypto::random_fill.
Transfer Transfer::create(ContentBundle bundle, const RandomFill& random) {
    const RandomFill& fill = random ? random : RandomFill(crypto::random_fill);
    Transfer transfer(std::move(bundle));
    auto& id = transfer.m_transaction;
    // Redraws until the identifier is neither all 0x00 nor all 0xFF; the test feeds both and sees
    // the third draw kept.
    do {
        fill(id);
    } while (std::ranges::all_of(id, [](std::uint8_t b) { return b == 0; }) ||
             std::ranges::all_of(id, [](std::uint8_t b) { return b == 0xFF; }));
    // The start is read little-endian from four random bytes and then masked below 2^31. For
    // example, FF FF FF FF gives 0xFFFFFFFF, which masks to 0x7FFFFFFF, so the first frame is
    // 0x80000000, far from REQUEST_EXHAUSTED.
    std::array<std::uint8_t, 4> start{};
    fill(start);
    std::uint32_t request = 0;
    for (int i = 0; i < 4; ++i) request |= static_cast<std::uint32_t>(start[static_cast<std::size_t>(i)]) << (8 * i);
    request &= REQUEST_START_MASK;
    // A masked 0 becomes 1. next increments before use, so the first frame carries start + 1.
    transfer.m_request = request == 0 ? 1 : request;
    return transfer;
}

// Each call consumes one request number and counts one frame. The state alone picks the operation,
// so a second call without an accept in between, as after a pause, resends the same step under a
// new number.
Result<ContentFrame, std::string> Transfer::next() {
    // Checked before the increments, so the frame count is unchanged on this failure.
    if (m_request == REQUEST_EXHAUSTED) return fail(std::string("同步请求编号耗尽"));
    if (m_state >= TransferState::done) return fail(std::string("同步已经完成"));
    ++m_request;
    ++m_frames;
    ContentFrame frame;
    frame.request = m_request;
    frame.transaction = m_transaction;
    switch (m_state) {
        case TransferState::query:
            frame.op = static_cast<std::uint8_t>(ContentOp::query);
            // The query carries an all-zero transaction; accept_query does not compare the reply's
            // transaction.
            frame.transaction = {};
            break;
        case TransferState::begin:
            frame.op = static_cast<std::uint8_t>(ContentOp::begin);
            // Begin names the generation read by the query and carries the 32-byte bundle digest.
            frame.argument = m_generation;
            frame.data.assign(m_bundle.bundle_sha256.begin(), m_bundle.bundle_sha256.end());
            break;
        case TransferState::data: {
            frame.op = static_cast<std::uint8_t>(ContentOp::data);
            // The argument is this piece's offset, and the last piece is shorter. For example, a
            // 40-byte bundle goes as 34 bytes at 0, then 6 bytes at 34.
            frame.argument = static_cast<std::uint32_t>(m_offset);
            const auto begin = m_bundle.bytes.begin() + static_cast<std::ptrdiff_t>(m_offset);
            const std::size_t n = std::min<std::size_t>(CHUNK, m_bundle.bytes.size() - m_offset);
            frame.data.assign(begin, begin + static_cast<std::ptrdiff_t>(n));
            break;
        }
        case TransferState::commit:
            frame.op = static_cast<std::uint8_t>(ContentOp::commit);
            // Commit carries the bundle's total length and no data.
            frame.argument = static_cast<std::uint32_t>(m_bundle.bytes.size());
            break;
        case TransferState::confirm:
        // In confirm, query frames that keep the transaction poll until a proof reply arrives. The
        // done case cannot be reached here because of the check at the top.
        case TransferState::done:
            frame.op = static_cast<std::uint8_t>(ContentOp::query);
            break;
    }
    return frame;
}

// The query reply sets the baseline: its value is the keyboard's current generation, and its
// payload's bytes 32 and 33 give the stored platform and sleep. Results 0 and 4 are both accepted
// here, while 5 pauses without leaving query.
Result<Accepted, std::string> Transfer::accept_query(const ContentReply& reply) {
    if (reply.result == 5) return Accepted::pause;
    if (reply.result != 0 && reply.result != 4) return failed(STORE_UNCONFIRMED);
    // The payload must be exactly CHUNK bytes, the platform byte 0 or 1, and the sleep byte one of
    // the listed minutes. A 33-byte payload or a platform of 2 is refused.
    if (reply.data.size() != CHUNK || reply.data[32] > 1 || !is_sleep_minutes(reply.data[33])) {
        return failed(STORE_UNCONFIRMED);
    }
    if (reply.value == REQUEST_EXHAUSTED) return failed("内容版本编号耗尽");
    m_generation = reply.value;
    // Bundle settings win over the keyboard's: a bundle for windows with 30 minutes is proved with
    // those values even though the keyboard reported 0 and 10.
    m_platform = m_bundle.target_platform ? static_cast<std::uint8_t>(*m_bundle.target_platform) : reply.data[32];
    m_sleep = m_bundle.sleep_after_minutes.value_or(reply.data[33]);
    m_state = TransferState::begin;
    return Accepted::proceed;
}

// Valid only if the reply names the next generation (6 becomes 7) and echoes the bundle digest
// plus the platform and sleep chosen at query time.
bool Transfer::is_valid_proof(const ContentReply& reply) const {
    if (reply.value != m_generation + 1 || reply.data.size() != CHUNK) return false;
    return std::ranges::equal(std::span(reply.data).first(32), m_bundle.bundle_sha256) && reply.data[32] == m_platform &&
           reply.data[33] == m_sleep;
}

// sent must be the frame from the latest next call, because its request number ties the reply to
// it.
Result<Accepted, std::string> Transfer::accept(const ContentFrame& sent, const ContentReply& reply) {
    if (reply.request != sent.request) return failed(NOT_THIS_TRANSACTION);
    // The query reply is handled before the transaction comparison, since the query went out with
    // none.
    if (m_state == TransferState::query) return accept_query(reply);
    if (reply.transaction != m_transaction) return failed(NOT_THIS_TRANSACTION);
    // A proof (result 4) is taken in begin, commit or confirm. A proof at begin ends the transfer
    // after two frames with no data sent.
    const bool may_prove =
        m_state == TransferState::begin || m_state == TransferState::commit || m_state == TransferState::confirm;
    // Results handled the same way in any state come first; every other result is judged by the
    // current state below.
    switch (reply.result) {
        case 4:
            if (!may_prove || !is_valid_proof(reply)) return failed(PROOF_MISMATCH);
            m_state = TransferState::done;
            return Accepted::proceed;
        case 5: return Accepted::pause;
        case 6:
        case 8:
        case 9: return failed("键盘拒绝了不完整或无效的内容，原设置仍保留");
        case 7: return failed("键盘设置已发生变化，请重新读取后再同步");
        case 10: return failed("键盘保存失败，原设置仍保留");
        default: break;
    }
    switch (m_state) {
        case TransferState::begin:
            if ((reply.result == 1 || reply.result == 2) && reply.value == 0) {
                m_state = TransferState::data;
                return Accepted::proceed;
            }
            break;
        case TransferState::data:
            // The reply's value must be the old offset plus this piece's length; it then becomes
            // the offset, and reaching the bundle's end moves to commit.
            if (reply.result == 2 && reply.value == m_offset + sent.data.size()) {
                m_offset = reply.value;
                if (m_offset == m_bundle.bytes.size()) m_state = TransferState::commit;
                return Accepted::proceed;
            }
            break;
        case TransferState::commit:
            // After commit the caller is told to pause; confirm then pauses again on each further
            // result 3 until a proof arrives.
            if (reply.result == 3) {
                m_state = TransferState::confirm;
                return Accepted::pause;
            }
            break;
        case TransferState::confirm:
            if (reply.result == 3) return Accepted::pause;
            break;
        case TransferState::query:
        case TransferState::done: break;
    }
    // Any other combination of state and result leaves the outcome unknown, so the transfer fails.
    return failed(OUTCOME_UNCONFIRMED);
}

// Available only in done. The generation is one past the queried one, and the platform byte is
// turned back into its text.
std::optional<CommitProof> Transfer::proof() const {
    if (m_state != TransferState::done) return std::nullopt;
    CommitProof proof;
    proof.transaction = crypto::hex_lower(m_transaction);
    proof.generation = m_generation + 1;
    proof.bundle_sha256 = crypto::hex_lower(m_bundle.bundle_sha256);
    proof.source_sha256 = crypto::hex_lower(m_bundle.source_sha256);
    proof.target_platform = std::string(target_platform_text(static_cast<TargetPlatform>(m_platform)));
    proof.sleep_after_minutes = m_sleep;
    return proof;
}

}  // namespace vk::ai_keyboard_content
