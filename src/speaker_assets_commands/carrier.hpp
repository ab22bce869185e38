#pragma once
// Over which carrier a speaker command talks to the keyboard, and how a broken
// Wi-Fi link is replaced. USB whenever the keyboard is plugged in; otherwise
// the authenticated Wi-Fi endpoint of the keyboard's heartbeats, waited for
// up to 9 s while it is missing or busy. A reopen looks for an endpoint of a
// new listener epoch for up to 9 s and never returns to the one that failed.
//
// Every wait runs on the keyboard audio control's clock.

#include "ai_keyboard_audio/control.hpp"
#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "error/app_error.hpp"
#include "error/user_facing.hpp"
#include "speaker_assets_protocol/engine.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace vk::state {
class AppState;
}

namespace vk::speaker_assets_commands {

using ai_keyboard_audio::SpeakerWifiEndpointPresence;
using speaker_assets_protocol::SpeakerAssetsLink;
using speaker_assets_protocol::SpeakerAssetsTransportKind;
using ListenerEpoch = std::array<std::uint8_t, 16>;

inline constexpr time::Duration CARRIER_WAIT = std::chrono::seconds(9);
inline constexpr time::Duration CARRIER_STEP = std::chrono::milliseconds(50);
inline constexpr time::Duration REOPEN_WAIT = std::chrono::seconds(9);
inline constexpr time::Duration REOPEN_STEP = std::chrono::milliseconds(250);

namespace carrier_text {
inline constexpr std::string_view USB_QUERY_FAILED = "无法确认键盘 USB 连接状态：";
inline constexpr std::string_view USB_REQUERY_FAILED = "无法再次确认键盘 USB 连接状态：";
inline constexpr std::string_view NO_CARRIER_DETAIL =
    "未检测到可用的 USB 或 Wi-Fi 音效通道。请连接 USB，或确认键盘连接 2.4GHz Wi-Fi，并与电脑处于同一网络（电脑可使用同一路由"
    "器的 5GHz Wi-Fi 或网线）后重试";
inline constexpr std::string_view BUSY_DETAIL =
    "键盘已连接，但已鉴权的 Wi-Fi 音效端点在限时等待后仍未发布 Ready；未尝试绕过准入";
inline constexpr std::string_view RECOVERY_FAILED_DETAIL = "恢复期限内未能建立新的 Wi-Fi 音效数据通道。请保持键盘唤醒后重新同步";
}  // namespace carrier_text

struct SpeakerCarrier {
    SpeakerAssetsTransportKind transport = SpeakerAssetsTransportKind::usb;
    // The Ready endpoint chosen (Wi-Fi only).
    std::optional<SpeakerWifiEndpointPresence> endpoint;
};

[[nodiscard]] Result<SpeakerCarrier, error::ReportableError> select_speaker_assets_carrier(
    bool usb_present, const std::optional<SpeakerWifiEndpointPresence>& snapshot);

// USB when the keyboard is plugged in (asked before and after the wait), else
// a Ready endpoint; the presence query's failures are Config errors.
[[nodiscard]] async::Task<Result<SpeakerCarrier, error::AppError>> require_present_carrier(state::AppState& state);

// A new Wi-Fi link on an endpoint whose listener epoch differs from
// `previous` (any, when none is given), tried every 250 ms for 9 s.
[[nodiscard]] async::Task<Result<std::unique_ptr<SpeakerAssetsLink>, error::ReportableError>> reopen_wifi_link(
    state::AppState& state, std::optional<ListenerEpoch> previous);

// Starts the keyboard's Wi-Fi control listener when it is not running and
// the stored keyboard configuration has its Wi-Fi microphone set up. The
// start blocks (it settles the new socket): it runs on the blocking pool.
[[nodiscard]] async::Task<void> start_listener_if_configured(state::AppState& state);

}  // namespace vk::speaker_assets_commands
