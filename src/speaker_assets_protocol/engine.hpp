#pragma once
// The host side of every speaker-assets exchange, whatever the carrier: the
// link interface, request ids, the retry policy for a busy or paused keyboard,
// the read-only preflight (capabilities and current active bundle) and the
// best-effort abort of an update given up.
//
//   auto link = ...;                                  // std::unique_ptr<SpeakerAssetsLink>
//   auto preflight = co_await read_speaker_assets_current_active(*link);

#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"
#include "speaker_assets_protocol/frame.hpp"
#include "speaker_assets_protocol/sync_error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vk::speaker_assets_protocol {

// A carrier of speaker-assets frames (USB HID or the Wi-Fi link). The owner
// keeps exactly one exchange in flight at a time.
class SpeakerAssetsLink {
public:
    virtual ~SpeakerAssetsLink() = default;

    [[nodiscard]] virtual SpeakerAssetsTransportKind transport_kind() const = 0;
    // 39 on USB, 101 on Wi-Fi.
    [[nodiscard]] virtual std::size_t maximum_body_bytes() const = 0;
    // Wi-Fi: the listener epoch nonce of the endpoint the link was opened on.
    [[nodiscard]] virtual std::optional<std::array<std::uint8_t, 16>> wifi_listener_epoch_nonce() const = 0;
    // Sends `request` and waits for the keyboard's response to it. The carrier
    // encodes and decodes the frames; its own failures are Transport.
    virtual async::Task<Result<SpeakerAssetsFrame, SpeakerAssetsSyncError>> exchange(SpeakerAssetsFrame request) = 0;
};

// The request ids of one run: never 0, wrapping from 0xFFFFFFFF to 1.
class RequestIds {
public:
    explicit RequestIds(std::uint32_t first) : m_next(first == 0 ? 1 : first) {}
    // Starts at a value of the thread's randomly seeded generator.
    [[nodiscard]] static RequestIds random();
    [[nodiscard]] std::uint32_t take();

private:
    std::uint32_t m_next;
};

// The retry budget of one exchange.
struct SpeakerAssetsExchangePolicy {
    std::uint32_t busy_retry_limit;    // Busy and NotReady share the count
    std::uint32_t paused_retry_limit;  // PausedForInput
    time::Duration busy_wait;
    time::Duration paused_wait;

    [[nodiscard]] static SpeakerAssetsExchangePolicy standard();  // about 6 s busy, 4 min paused
    [[nodiscard]] static SpeakerAssetsExchangePolicy abort();     // about 2 s of either
};

// What the preflight read: capabilities already judged, and the active bundle.
struct SpeakerAssetsPreflight {
    SpeakerAssetsCapabilities capabilities;
    SpeakerAssetsCurrentActive current_active;
};

// A single-frame request of the run: flags 0x1C, the given transaction field, no body.
[[nodiscard]] SpeakerAssetsFrame single_request(SpeakerAssetsOpcode opcode, std::uint32_t request_id,
                                                std::uint32_t transaction_id = 0);

// Sends `request` until the keyboard answers it with status Ok, waiting and
// resending (same request id) while it is busy or paused within the policy.
async::Task<Result<SpeakerAssetsFrame, SpeakerAssetsSyncError>> exchange_ok_with_policy(
    SpeakerAssetsLink& link, SpeakerAssetsFrame request, SpeakerAssetsExchangePolicy policy,
    time::Clock& clock = time::system_clock());
async::Task<Result<SpeakerAssetsFrame, SpeakerAssetsSyncError>> exchange_ok(
    SpeakerAssetsLink& link, SpeakerAssetsFrame request, time::Clock& clock = time::system_clock());

// The capabilities as the keyboard reports them, not yet judged.
async::Task<Result<SpeakerAssetsCapabilities, SpeakerAssetsSyncError>> read_capabilities(
    SpeakerAssetsLink& link, RequestIds& ids, time::Clock& clock = time::system_clock());
// UnsupportedDevice unless the keyboard speaks the transfer this link and this program need.
[[nodiscard]] Result<void, SpeakerAssetsSyncError> check_capabilities(const SpeakerAssetsLink& link,
                                                                      const SpeakerAssetsCapabilities& capabilities);
async::Task<Result<SpeakerAssetsCurrentActive, SpeakerAssetsSyncError>> read_current_active(
    SpeakerAssetsLink& link, RequestIds& ids, time::Clock& clock = time::system_clock());
// Capabilities (checked), then the current active bundle, with fresh request ids.
async::Task<Result<SpeakerAssetsPreflight, SpeakerAssetsSyncError>> read_speaker_assets_current_active(
    SpeakerAssetsLink& link, time::Clock& clock = time::system_clock());

// Ends the keyboard's update `transaction_id` after a failure described by
// `trigger_text`; logs what happened and never fails. Nothing is sent for 0.
async::Task<void> best_effort_abort(SpeakerAssetsLink& link, RequestIds& ids, std::uint32_t transaction_id,
                                    std::string trigger_text, time::Clock& clock = time::system_clock());

// "键盘响应长度不正确：应为 {expected}，实际为 {actual}"
[[nodiscard]] SpeakerAssetsSyncError response_length_error(std::size_t expected, std::size_t actual);

}  // namespace vk::speaker_assets_protocol
