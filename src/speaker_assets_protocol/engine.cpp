/*
 * Sends speaker-assets requests over a SpeakerAssetsLink and retries each one until the keyboard
 * answers ok. It numbers requests and builds the single-frame requests. Every read goes through
 * exchange_ok_with_policy, which first checks that the response belongs to the request. It then
 * waits and retries while the keyboard reports paused, busy or not ready, within a policy's
 * limits. read_speaker_assets_current_active runs in a fixed order: it reads the capabilities,
 * rejects an incompatible keyboard, then reads what is active. best_effort_abort ends a device
 * transaction after a failure and only logs what goes wrong.
 */
#include "speaker_assets_protocol/engine.hpp"

#include "base/async/time.hpp"
#include "base/crypto/crypto.hpp"
#include "base/log/log.hpp"
#include "speaker_assets_protocol/constants.hpp"

#include <fmt/format.h>

#include <chrono>
#include <random>

namespace vk::speaker_assets_protocol {

using namespace std::chrono_literals;
using SyncResult = Result<SpeakerAssetsFrame, SpeakerAssetsSyncError>;

// Gives each counter a random 32-bit starting value. The generator exists once per thread, so
// calls on different threads share no state.
RequestIds RequestIds::random() {
    // One generator per thread, seeded once from the operating system.
    thread_local std::mt19937 generator = [] {
        // Eight bytes from crypto::random_array feed the seed_seq. This runs only on a thread's
        // first call.
        const auto seed = crypto::random_array<8>();
        std::seed_seq seq(seed.begin(), seed.end());
        return std::mt19937(seq);
    }();
    return RequestIds(static_cast<std::uint32_t>(generator()));
}

// Hands out ids in sequence. After 0xFFFFFFFF the counter wraps to 1, so wrapping never produces
// 0.
std::uint32_t RequestIds::take() {
    const std::uint32_t id = m_next;
    m_next = id == 0xFFFFFFFFU ? 1 : id + 1;
    return id;
}

// Standard allows far more retries than abort: 240 and 2400 against 80 and 80. Its waits are 25
// and 100 ms against 25 and 25 ms, in the struct's declaration order.
SpeakerAssetsExchangePolicy SpeakerAssetsExchangePolicy::standard() { return {240, 2400, 25ms, 100ms}; }
SpeakerAssetsExchangePolicy SpeakerAssetsExchangePolicy::abort() { return {80, 80, 25ms, 25ms}; }

// Builds a request with no body, marked single by its flags. The transaction field gets the given
// id, with 0 as transaction_field's second argument.
SpeakerAssetsFrame single_request(SpeakerAssetsOpcode opcode, std::uint32_t request_id, std::uint32_t transaction_id) {
    SpeakerAssetsFrame frame;
    frame.opcode = opcode;
    frame.flags = FLAGS_SINGLE_REQUEST;
    frame.request_id = request_id;
    frame.transaction = SpeakerAssetsFrame::transaction_field(transaction_id, 0);
    return frame;
}

SpeakerAssetsSyncError response_length_error(std::size_t expected, std::size_t actual) {
    return SpeakerAssetsSyncError::device_contract(
        fmt::format("键盘响应长度不正确：应为 {}，实际为 {}", expected, actual));
}

async::Task<SyncResult> exchange_ok_with_policy(SpeakerAssetsLink& link, SpeakerAssetsFrame request,
                                                SpeakerAssetsExchangePolicy policy, time::Clock& clock) {
    std::uint32_t busy_count = 0;
    std::uint32_t paused_count = 0;
    bool paused_logged = false;
    // Each round sends the same request again, so a retried request keeps its request_id.
    for (;;) {
        SyncResult answer = co_await link.exchange(request);
        if (!answer) co_return answer;
        const SpeakerAssetsFrame& response = *answer;
        // A response with another opcode or request id is a contract error and is not retried.
        if (response.opcode != request.opcode || response.request_id != request.request_id) {
            co_return fail(SpeakerAssetsSyncError::device_contract("键盘返回了不属于本次音效请求的响应"));
        }
        const auto checked = response_status(response);
        if (!checked) co_return fail(SpeakerAssetsSyncError(checked.error()));
        const SpeakerAssetsStatus status = *checked;
        if (status == SpeakerAssetsStatus::ok) {
            // The resume line appears only after a pause line was logged, so the two come in
            // pairs.
            if (paused_logged) {
                VK_LOG_INFO("键盘输入结束，继续音效同步 opcode={} request_id={}", debug_name(request.opcode),
                            request.request_id);
            }
            co_return answer;
        }
        // Paused and busy or not-ready keep separate counters. The limit is checked before
        // counting, so a limit of 80 allows 80 waits and 81 exchanges before that status itself
        // becomes the error.
        if (status == SpeakerAssetsStatus::paused_for_input) {
            if (paused_count >= policy.paused_retry_limit) {
                co_return fail(SpeakerAssetsSyncError::device_status(status));
            }
            if (!paused_logged) {
                VK_LOG_INFO("键盘正在录音或处理按键，暂停音效同步 opcode={} request_id={}", debug_name(request.opcode),
                            request.request_id);
                paused_logged = true;
            }
            ++paused_count;
            co_await async::sleep_for(clock, policy.paused_wait);
            continue;
        }
        if (status == SpeakerAssetsStatus::busy || status == SpeakerAssetsStatus::not_ready) {
            if (busy_count >= policy.busy_retry_limit) co_return fail(SpeakerAssetsSyncError::device_status(status));
            ++busy_count;
            co_await async::sleep_for(clock, policy.busy_wait);
            continue;
        }
        // Any other non-ok status fails at once.
        co_return fail(SpeakerAssetsSyncError::device_status(status));
    }
}

async::Task<SyncResult> exchange_ok(SpeakerAssetsLink& link, SpeakerAssetsFrame request, time::Clock& clock) {
    return exchange_ok_with_policy(link, std::move(request), SpeakerAssetsExchangePolicy::standard(), clock);
}

async::Task<Result<SpeakerAssetsCapabilities, SpeakerAssetsSyncError>> read_capabilities(SpeakerAssetsLink& link,
                                                                                        RequestIds& ids,
                                                                                        time::Clock& clock) {
    SyncResult answer = co_await exchange_ok(link, single_request(SpeakerAssetsOpcode::capabilities, ids.take()), clock);
    if (!answer) co_return fail(std::move(answer).error());
    auto parsed = parse_capabilities(*answer);
    if (!parsed) co_return fail(SpeakerAssetsSyncError(parsed.error()));
    co_return *parsed;
}

Result<void, SpeakerAssetsSyncError> check_capabilities(const SpeakerAssetsLink& link,
                                                        const SpeakerAssetsCapabilities& caps) {
    const bool wifi = link.transport_kind() == SpeakerAssetsTransportKind::wifi;
    // The body limit must agree three ways: the constant for the carrier, what the keyboard
    // reports for that carrier, and what the link allows.
    const std::size_t max_body = wifi ? WIFI_MAX_BODY_BYTES : USB_MAX_BODY_BYTES;
    const std::uint8_t mask = wifi ? FEATURE_MASK_WIFI : FEATURE_MASK_USB;
    // OR-ing the mask must give 0xFF, so every bit outside the mask must be set. For USB, 0xD2
    // leaves 0x2D, which is 0x01 plus 0x04, 0x08 and 0x20. For Wi-Fi, 0x93 leaves 0x6C, which is
    // 0x40 plus the same three. The forbidden bit 0x02 lies inside both masks, so it is tested on
    // its own.
    const bool supported = (caps.feature_bits | mask) == 0xFF && (caps.feature_bits & FEATURE_FORBIDDEN) == 0 &&
                           caps.plan_bytes == PLAN_BYTES && caps.block_bytes == BLOCK_BYTES &&
                           caps.bitmap_bytes == BITMAP_BYTES &&
                           (wifi ? caps.wifi_max_body : caps.usb_max_body) == max_body &&
                           link.maximum_body_bytes() == max_body && caps.required_flag != 0;
    if (!supported) return fail(SpeakerAssetsSyncError::unsupported_device());
    return {};
}

async::Task<Result<SpeakerAssetsCurrentActive, SpeakerAssetsSyncError>> read_current_active(SpeakerAssetsLink& link,
                                                                                           RequestIds& ids,
                                                                                           time::Clock& clock) {
    SyncResult answer =
        co_await exchange_ok(link, single_request(SpeakerAssetsOpcode::current_active, ids.take()), clock);
    if (!answer) co_return fail(std::move(answer).error());
    auto parsed = parse_current_active(*answer);
    if (!parsed) co_return fail(SpeakerAssetsSyncError(parsed.error()));
    co_return *parsed;
}

async::Task<Result<SpeakerAssetsPreflight, SpeakerAssetsSyncError>> read_speaker_assets_current_active(
    SpeakerAssetsLink& link, time::Clock& clock) {
    // Each preflight gets a fresh random counter. Both of its requests draw from it, so the second
    // id is the first plus one.
    RequestIds ids = RequestIds::random();
    auto capabilities = co_await read_capabilities(link, ids, clock);
    if (!capabilities) co_return fail(std::move(capabilities).error());
    const auto supported = check_capabilities(link, *capabilities);
    if (!supported) co_return fail(supported.error());
    auto active = co_await read_current_active(link, ids, clock);
    if (!active) co_return fail(std::move(active).error());
    co_return SpeakerAssetsPreflight{*capabilities, *active};
}

async::Task<void> best_effort_abort(SpeakerAssetsLink& link, RequestIds& ids, std::uint32_t transaction_id,
                                    std::string trigger_text, time::Clock& clock) {
    // With transaction id 0, no abort is sent.
    if (transaction_id == 0) co_return;
    // Uses the abort policy's smaller limits. Every outcome is only logged, never returned, so the
    // caller keeps trigger_text's error as the one reported.
    SyncResult answer = co_await exchange_ok_with_policy(
        link, single_request(SpeakerAssetsOpcode::abort, ids.take(), transaction_id),
        SpeakerAssetsExchangePolicy::abort(), clock);
    if (!answer) {
        VK_LOG_WARN("音效同步失败后未能立即结束键盘会话；原始错误={}，清理错误={}", trigger_text,
                    answer.error().display_text());
        co_return;
    }
    // The acknowledgement must carry exactly one body byte. Any other length is logged with
    // response_length_error, expecting 1.
    if (answer->body.size() != 1) {
        VK_LOG_WARN("音效同步失败后键盘会话已结束，但确认响应无效；原始错误={}，清理错误={}", trigger_text,
                    response_length_error(1, answer->body.size()).display_text());
        co_return;
    }
    VK_LOG_INFO("音效同步失败后已结束键盘会话");
}

}  // namespace vk::speaker_assets_protocol
