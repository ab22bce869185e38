#pragma once
// The speaker link over the local network: a TCP connection to the
// authenticated speaker endpoint the keyboard announces in its Wi-Fi
// heartbeats. The hello proves the shared speaker sync key, the keyboard's
// reply is checked, both derive a session key, and from then on every frame
// travels in a record tagged with it. One request is on the wire at a time,
// each under the next record sequence number.
//
//   auto link = co_await SpeakerAssetsWifiLink::open(endpoint);   // from the keyboard audio listener
//   auto answer = co_await (*link)->exchange(request);
//
// A failed or abandoned exchange leaves the link unusable for good: the
// caller drops it and opens another on a fresh endpoint.

#include "base/async/task_fwd.hpp"
#include "base/crypto/crypto.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"
#include "speaker_assets_protocol/engine.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace vk::ai_keyboard_audio {
struct SpeakerWifiEndpointPresence;
}  // namespace vk::ai_keyboard_audio

namespace vk::speaker_assets_transport {

namespace sap = speaker_assets_protocol;
using ai_keyboard_audio::SpeakerWifiEndpointPresence;
using Nonce16 = std::array<std::uint8_t, 16>;
using SessionKey = std::array<std::uint8_t, 32>;

inline constexpr std::array<std::uint8_t, 4> HELLO_MAGIC = {'V', 'K', 'S', 'A'};
inline constexpr std::array<std::uint8_t, 4> REPLY_MAGIC = {'V', 'K', 'S', 'R'};
inline constexpr std::array<std::uint8_t, 4> RECORD_MAGIC = {'V', 'K', 'S', 'F'};
inline constexpr std::uint8_t WIFI_LINK_VERSION = 1;
inline constexpr std::size_t HELLO_BYTES = 40;
inline constexpr std::size_t REPLY_BYTES = 32;
inline constexpr std::size_t RECORD_HEADER_BYTES = 32;
inline constexpr std::size_t RECORD_PAYLOAD_MIN = 24;
inline constexpr std::size_t RECORD_PAYLOAD_MAX = 125;
inline constexpr std::uint8_t DIRECTION_TO_KEYBOARD = 1;
inline constexpr std::uint8_t DIRECTION_TO_HOST = 2;

inline constexpr time::Duration WIFI_CONNECT_LIMIT = std::chrono::seconds(2);
inline constexpr time::Duration WIFI_HELLO_WRITE_LIMIT = std::chrono::seconds(2);
inline constexpr time::Duration WIFI_REPLY_READ_LIMIT = std::chrono::seconds(2);
inline constexpr time::Duration WIFI_RECORD_WRITE_LIMIT = std::chrono::seconds(5);
inline constexpr time::Duration WIFI_RESPONSE_READ_LIMIT = std::chrono::seconds(900);
// An exchange this slow is worth an info line.
inline constexpr time::Duration WIFI_SLOW_EXCHANGE = std::chrono::seconds(1);

// The step in which a socket operation failed.
enum class WifiIoPhase : std::uint8_t {
    connect,
    authentication_write,
    authentication_response,
    data_write,
    response_header,
    response_payload,
};
// "Connect", "AuthenticationWrite", ...
[[nodiscard]] std::string_view debug_name(WifiIoPhase phase);
// The user's text of the Transport error it gives.
[[nodiscard]] std::string_view user_text(WifiIoPhase phase);

namespace wifi_text {
inline constexpr std::string_view CONNECT_TIMEOUT =
    "连接键盘 Wi-Fi 音效通道超时。请确认键盘连接 2.4GHz Wi-Fi，并与电脑处于同一网络（电脑可使用同一路由器的 5GHz Wi-Fi "
    "或网线）";
inline constexpr std::string_view HELLO_TIMEOUT = "发送键盘 Wi-Fi 音效鉴权超时，请重新连接键盘后重试";
inline constexpr std::string_view REPLY_TIMEOUT = "等待键盘确认 Wi-Fi 音效通道超时，请重新连接键盘后重试";
inline constexpr std::string_view RECORD_WRITE_TIMEOUT = "发送 Wi-Fi 音效数据超时，请保持键盘联网后重新同步";
inline constexpr std::string_view HEADER_TIMEOUT = "等待键盘确认 Wi-Fi 音效数据超时，请保持键盘唤醒后重新同步";
inline constexpr std::string_view PAYLOAD_TIMEOUT = "读取键盘 Wi-Fi 音效响应超时，请保持键盘唤醒后重新同步";
inline constexpr std::string_view BAD_HANDSHAKE = "键盘返回的 Wi-Fi 音效握手无效，请重新连接键盘后重试";
inline constexpr std::string_view UNVERIFIED = "无法验证键盘的 Wi-Fi 音效通道，请在键盘设置中重新同步设备配置后重试";
inline constexpr std::string_view BAD_ROUTE = "键盘返回的 Wi-Fi 音效会话身份无效，请重新连接键盘后重试";
inline constexpr std::string_view AUTH_REFUSED = "键盘拒绝了 Wi-Fi 音效鉴权，请在键盘设置中重新同步设备配置后重试";
inline constexpr std::string_view BUSY = "键盘正在处理另一项音效任务，请稍后重试";
inline constexpr std::string_view NOT_READY = "键盘的 Wi-Fi 音效通道尚未准备好，请稍后重试";
inline constexpr std::string_view KEY_EPOCH_MISMATCH = "键盘音效密钥版本不一致，请在键盘设置中重新同步设备配置后重试";
inline constexpr std::string_view BAD_RECORD = "待发送的 Wi-Fi 音效帧无效";
inline constexpr std::string_view BROKEN = "键盘 Wi-Fi 音效通道已经中断，请重新开始同步";
inline constexpr std::string_view RESPONSE_MISMATCH = "键盘返回的 Wi-Fi 音效响应身份不匹配，请重新同步";
inline constexpr std::string_view RESPONSE_LENGTH = "键盘返回的 Wi-Fi 音效响应长度无效";
inline constexpr std::string_view RESPONSE_TAG = "键盘 Wi-Fi 音效响应校验失败，请重新连接键盘后重试";
inline constexpr std::string_view FOREIGN_RESPONSE = "键盘返回了不属于本次 Wi-Fi 音效请求的响应";
}  // namespace wifi_text
// "键盘未能建立 Wi-Fi 音效通道（状态 {}），请稍后重试"
[[nodiscard]] std::string unknown_status_text(std::uint8_t status);

// ---- the formats

// HMAC-SHA256 over the concatenation of `parts`.
[[nodiscard]] crypto::Sha256Digest hmac_sha256(crypto::BytesView key, std::initializer_list<crypto::BytesView> parts);
[[nodiscard]] std::array<std::uint8_t, HELLO_BYTES> build_hello(const SpeakerWifiEndpointPresence& endpoint,
                                                                const Nonce16& client_nonce);
// The route id and route generation of a ready reply.
[[nodiscard]] Result<std::pair<std::uint32_t, std::uint32_t>, sap::SpeakerAssetsSyncError> verify_server_ready(
    std::span<const std::uint8_t, REPLY_BYTES> reply, const SpeakerWifiEndpointPresence& endpoint,
    const Nonce16& client_nonce);
[[nodiscard]] SessionKey derive_session_key(const SpeakerWifiEndpointPresence& endpoint, const Nonce16& client_nonce);
[[nodiscard]] Result<sap::Bytes, sap::SpeakerAssetsSyncError> encode_record(std::uint8_t direction,
                                                                           std::uint32_t sequence,
                                                                           std::span<const std::uint8_t> frame,
                                                                           const SessionKey& session_key);
// The payload length the header announces.
[[nodiscard]] Result<std::size_t, sap::SpeakerAssetsSyncError> validate_record_header(
    std::span<const std::uint8_t, RECORD_HEADER_BYTES> header, std::uint32_t expected_sequence);

// What a test may fix that is otherwise drawn at random.
struct WifiLinkSeeds {
    std::optional<Nonce16> client_nonce = std::nullopt;
    std::optional<std::uint32_t> first_sequence = std::nullopt;  // 0 and 1 still become 1
};

class SpeakerAssetsWifiLink final : public sap::SpeakerAssetsLink {
public:
    // Connects, authenticates and derives the session key, each step within
    // its limit on `clock`. The socket lives on the calling task's executor.
    [[nodiscard]] static async::Task<Result<std::unique_ptr<SpeakerAssetsWifiLink>, sap::SpeakerAssetsSyncError>> open(
        SpeakerWifiEndpointPresence endpoint, time::Clock& clock = time::system_clock(), WifiLinkSeeds seeds = {});

    // Closes the connection.
    ~SpeakerAssetsWifiLink() override;
    SpeakerAssetsWifiLink(const SpeakerAssetsWifiLink&) = delete;
    SpeakerAssetsWifiLink& operator=(const SpeakerAssetsWifiLink&) = delete;

    [[nodiscard]] sap::SpeakerAssetsTransportKind transport_kind() const override;
    [[nodiscard]] std::size_t maximum_body_bytes() const override;
    [[nodiscard]] std::optional<std::array<std::uint8_t, 16>> wifi_listener_epoch_nonce() const override;
    async::Task<Result<sap::SpeakerAssetsFrame, sap::SpeakerAssetsSyncError>> exchange(
        sap::SpeakerAssetsFrame request) override;

    [[nodiscard]] bool usable() const;
    // The sequence number of the next request.
    [[nodiscard]] std::uint32_t next_sequence() const;

    struct Impl;

private:
    explicit SpeakerAssetsWifiLink(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace vk::speaker_assets_transport
