#pragma once
// The datagrams of the keyboard's Wi-Fi audio port, in one place: the
// keyboard's heartbeat "VKHB" with its authenticated extension "VKSD", its
// audio packet "VKAU", the program's control command "VKCC" and the
// keyboard's acknowledgement "VKCA". Integers are little-endian; the magic is
// the first four bytes and the version the fifth.
//
// Tags are HMAC-SHA256 under the speaker sync key, cut to 16 bytes, each kind
// behind its own domain label so that one key serves three uses.

#include "base/net/udp_socket.hpp"
#include "base/time/clock.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vk::ai_keyboard_audio {

// The keyboard's address as heard: IPv4, or IPv6 when it talks over IPv6.
using SocketAddress = net::IpEndpoint;
using Bytes16 = std::array<std::uint8_t, 16>;
using SyncKey = std::array<std::uint8_t, 32>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t RECEIVE_BUFFER_BYTES = 8192;
inline constexpr std::size_t HEARTBEAT_MIN_BYTES = 20;
inline constexpr std::size_t HEARTBEAT_AUTHENTICATED_BYTES = 80;
inline constexpr std::size_t AUDIO_HEADER_BYTES = 32;
inline constexpr std::size_t AUDIO_PACKET_BYTES = 672;
inline constexpr std::size_t PACKET_SAMPLES = 320;
inline constexpr std::size_t PACKET_PAYLOAD_BYTES = 640;
inline constexpr std::uint32_t AUDIO_SAMPLE_RATE = 16000;
inline constexpr std::size_t COMMAND_BYTES = 36;
inline constexpr std::size_t ACK_UNTAGGED_BYTES = 20;
inline constexpr std::size_t ACK_TAGGED_BYTES = 36;
inline constexpr std::size_t TAG_BYTES = 16;

// Capability bits of the authenticated heartbeat.
inline constexpr std::uint16_t CAPABILITY_SPEAKER_READY_BITS = 0x0007;
inline constexpr std::uint16_t CAPABILITY_SIGNED_CONTROL = 0x0008;
inline constexpr std::uint16_t SPEAKER_PORT_MIN = 1024;

// The domain labels, 17 bytes each, the same as the keyboard firmware's.
enum class TagDomain : std::uint8_t { heartbeat, command, acknowledgement };
[[nodiscard]] std::string_view domain_label(TagDomain domain);

enum class ControlAction : std::uint8_t { start = 1, stop = 2, keepalive = 3 };
// "start", "stop", "keepalive".
[[nodiscard]] std::string_view action_name(ControlAction action);

// ---------------------------------------------------------------- heartbeat

// A heartbeat: at least 20 bytes, "VKHB", version 1.
[[nodiscard]] bool is_heartbeat(ByteView datagram);

struct HeartbeatHeader {
    bool streaming = false;  // flags bit 0
    std::uint64_t session_id = 0;
    std::uint32_t sequence = 0;
};
[[nodiscard]] HeartbeatHeader read_heartbeat_header(ByteView datagram);

enum class SpeakerWifiEndpointAvailability : std::uint8_t { ready = 0, busy = 1 };
// "Ready", "Busy".
[[nodiscard]] std::string_view availability_name(SpeakerWifiEndpointAvailability availability);
[[nodiscard]] SpeakerWifiEndpointAvailability speaker_availability(std::uint16_t capability_flags,
                                                                   std::uint16_t speaker_port);

struct AuthenticatedExtension {
    std::uint16_t capability_flags = 0;
    std::uint16_t speaker_port = 0;
    std::uint16_t key_epoch = 0;
    Bytes16 device_identity{};
    Bytes16 listener_epoch_nonce{};
};

enum class ExtensionVerdict : std::uint8_t { not_claimed, invalid, valid };
struct ExtensionJudgement {
    ExtensionVerdict verdict = ExtensionVerdict::not_claimed;
    AuthenticatedExtension extension;  // meaningful when valid
};

// Claimed when the "VKSD" header is there and a key with a non-zero epoch is
// configured; a claimed extension is valid only with all 80 bytes, a tag that
// verifies, the configured epoch and a device identity and nonce that are not
// all zero.
[[nodiscard]] ExtensionJudgement judge_heartbeat_extension(ByteView datagram, const std::optional<SyncKey>& key,
                                                           std::uint16_t key_epoch);
// The extension's tag over bytes 0..63.
[[nodiscard]] Bytes16 heartbeat_tag(const SyncKey& key, ByteView first_64_bytes);

// ---------------------------------------------------------------- audio

struct AudioPacketHeader {
    std::uint64_t session_id = 0;
    std::uint32_t sequence = 0;
    std::uint32_t capture_ms = 0;
};

// The checks in their order; the first that fails gives the text.
enum class AudioCheck : std::uint8_t {
    ok,
    too_short,
    magic,
    version,
    header_length,
    codec,
    channels,
    session,
    sample_rate,
    frame_samples,
    payload,
    length,
};
struct AudioVerdict {
    AudioCheck check = AudioCheck::ok;
    std::uint32_t value = 0;   // the offending value (or the length)
    std::uint32_t value2 = 0;  // bytes for payload, expected for length
    AudioPacketHeader header;  // when ok
};
[[nodiscard]] AudioVerdict check_audio_packet(ByteView datagram);
// "packet too short: 20 bytes" and the others; empty for ok.
[[nodiscard]] std::string audio_check_text(const AudioVerdict& verdict);
// The 320 samples as floats (value / 32767); returns the packet's RMS.
float convert_audio_samples(ByteView datagram, std::span<float, PACKET_SAMPLES> out);

// ---------------------------------------------------------------- control

// The identities and epoch learned with the control route, and the key.
struct ControlCredentials {
    SyncKey key{};
    Bytes16 device_identity{};
    Bytes16 listener_epoch_nonce{};
    std::uint16_t key_epoch = 0;
};

using ControlCommand = std::array<std::uint8_t, COMMAND_BYTES>;
// Signed when `signing` is given (the tag then fills bytes 20..35), else the
// tag bytes are zero.
[[nodiscard]] ControlCommand build_control_command(ControlAction action, std::uint64_t session_id,
                                                   std::uint32_t sequence, const ControlCredentials* signing);

// An acknowledgement: exactly 20 or at least 36 bytes, "VKCA", version 1.
[[nodiscard]] bool is_acknowledgement(ByteView datagram);

struct StoredKeyboardControlAck {
    std::uint64_t session_id = 0;
    std::uint32_t sequence = 0;
    bool tag_present = false;
    Bytes16 tag{};
    std::uint8_t action = 0;
    std::uint8_t status = 0;
    // Byte 7, which must be zero for the acknowledgement to authenticate.
    std::uint8_t reserved = 0;
    SocketAddress sender;
    std::uint64_t route_generation = 0;
    time::Instant received_at{};
};
// The record of an acknowledgement datagram (is_acknowledgement holds).
[[nodiscard]] StoredKeyboardControlAck read_acknowledgement(ByteView datagram, const SocketAddress& sender,
                                                            std::uint64_t route_generation, time::Instant now);

// The tag an acknowledgement of `command_tag` carries.
[[nodiscard]] Bytes16 acknowledgement_tag(const ControlCredentials& credentials, std::uint8_t action,
                                          std::uint8_t status, std::uint64_t session_id, std::uint32_t sequence,
                                          const Bytes16& command_tag);
// False for an untagged acknowledgement; otherwise its tag recomputed and
// compared in constant time. The tag covers byte 7 as 0, and a non-zero
// byte 7 fails.
[[nodiscard]] bool keyboard_control_ack_is_authenticated(const StoredKeyboardControlAck& ack,
                                                         const ControlCommand& request,
                                                         const ControlCredentials& credentials);
// The control call's error for a refusal status.
[[nodiscard]] std::string keyboard_control_ack_status_message(std::uint8_t status);

// Equality of 16 bytes whose time does not depend on where they differ.
[[nodiscard]] bool tags_equal(const Bytes16& a, const Bytes16& b);

}  // namespace vk::ai_keyboard_audio

// Socket addresses in log lines as "a.b.c.d:port" or "[addr]:port",
// formatted without a temporary string.
template <>
struct fmt::formatter<vk::net::IpEndpoint> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const vk::net::IpEndpoint& e, Context& ctx) const {
        std::array<char, vk::net::IP_ENDPOINT_TEXT_MAX> buffer;
        return fmt::format_to(ctx.out(), "{}", e.write_text(buffer));
    }
};
