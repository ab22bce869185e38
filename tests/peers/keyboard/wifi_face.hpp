#pragma once
// The keyboard's Wi-Fi face as the program meets it over loopback UDP: it
// sends heartbeats (legacy, or authenticated with the speaker sync key),
// audio packets and any scripted datagram to the program's audio port, and
// answers the program's control commands with acknowledgements, untagged or
// tagged, late, never, with a refusal status or from another port. Every
// datagram it receives is recorded with the verdict on its tag.
//
// It builds and checks its bytes itself, apart from the program's code, so
// that the two check each other; its tag labels are its own copy.

#include "base/net/udp_socket.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace vk::peers::keyboard {

using WifiBytes = std::vector<std::uint8_t>;
using Tag16 = std::array<std::uint8_t, 16>;
using LinkKey = std::array<std::uint8_t, 32>;

struct WifiCredentials {
    LinkKey key{};
    std::uint16_t epoch = 1;
    Tag16 device_identity{};
    Tag16 listener_epoch_nonce{};
};

// The firmware's tag labels.
inline constexpr std::string_view PEER_HEARTBEAT_LABEL = "VELLUMKEY-HB-AUTH";
inline constexpr std::string_view PEER_COMMAND_LABEL = "VELLUMKEY-CC-AUTH";
inline constexpr std::string_view PEER_ACK_LABEL = "VELLUMKEY-CA-AUTH";

// What a heartbeat carries beyond its header.
struct HeartbeatShape {
    bool streaming = false;
    std::uint64_t session_id = 0;
    std::uint32_t sequence = 0;
    bool speaker_ready = true;       // capability bits 0..2
    std::uint16_t speaker_port = 5000;
    bool signed_control = false;     // capability bit 3
};

enum class HeartbeatFault : std::uint8_t { none, bad_tag, wrong_epoch, zero_identity, cut_short };

// Builders of the keyboard's datagrams.
[[nodiscard]] WifiBytes legacy_heartbeat(const HeartbeatShape& shape, std::uint8_t version = 1);
[[nodiscard]] WifiBytes authenticated_heartbeat(const HeartbeatShape& shape, const WifiCredentials& credentials,
                                                HeartbeatFault fault = HeartbeatFault::none);
[[nodiscard]] WifiBytes audio_packet(std::uint64_t session_id, std::uint32_t sequence, std::uint32_t capture_ms,
                                     std::span<const std::int16_t> samples);
// An acknowledgement of `command` (its 36 bytes), untagged or tagged.
[[nodiscard]] WifiBytes acknowledgement(std::span<const std::uint8_t> command, std::uint8_t status,
                                        const WifiCredentials* tagged);
// The tag a signed command carries.
[[nodiscard]] Tag16 command_tag(std::span<const std::uint8_t> first_20, const WifiCredentials& credentials);

// 320 samples: silence, or a tone at half scale continuing from `phase_samples`.
[[nodiscard]] std::array<std::int16_t, 320> tone_frame(double hz, std::uint64_t phase_samples);

// One datagram the face received.
struct ReceivedDatagram {
    std::chrono::steady_clock::time_point at;
    net::IpEndpoint from;
    WifiBytes bytes;
    bool is_command = false;
    std::uint8_t action = 0;
    std::uint64_t session_id = 0;
    std::uint32_t sequence = 0;
    bool tagged = false;     // the tag bytes are not all zero
    bool tag_valid = false;  // the tag verifies under the face's credentials
};
// {"at_ms":..,"from":"..","bytes":N,"command":{...}} as the recording writes it.
[[nodiscard]] std::string datagram_json_line(const ReceivedDatagram& d, std::chrono::steady_clock::time_point origin);

// How the face answers commands.
struct AckScript {
    enum class Mode : std::uint8_t { answer, never };
    Mode mode = Mode::answer;
    std::uint8_t status = 0;
    // Tagged when the face has credentials and the command was signed (the
    // firmware's rule); `force_untagged` and `force_tagged` override it.
    bool force_untagged = false;
    bool force_tagged = false;
    std::chrono::milliseconds delay{0};
    bool from_other_port = false;
};

class WifiFace {
public:
    // Bound on `from` (port 0: a free one); sends to `to`.
    WifiFace(net::IpEndpoint to, net::IpAddress from = net::IPV4_LOOPBACK, std::uint16_t from_port = 0);
    ~WifiFace();
    WifiFace(const WifiFace&) = delete;
    WifiFace& operator=(const WifiFace&) = delete;

    [[nodiscard]] std::uint16_t local_port() const { return m_socket.local_port(); }
    [[nodiscard]] net::IpEndpoint endpoint() const { return {m_from, m_socket.local_port()}; }

    void set_credentials(std::optional<WifiCredentials> credentials);
    void set_ack(AckScript script);
    // Called for every received command after it is recorded (from the
    // face's reader thread).
    void on_command(std::function<void(const ReceivedDatagram&)> hook);

    void send(std::span<const std::uint8_t> bytes);
    // A heartbeat: authenticated when the face has credentials.
    void send_heartbeat(const HeartbeatShape& shape, HeartbeatFault fault = HeartbeatFault::none);

    [[nodiscard]] std::vector<ReceivedDatagram> received() const;
    [[nodiscard]] std::vector<ReceivedDatagram> commands() const;
    // Waits (real time) for at least `n` commands.
    bool wait_for_commands(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // The moving parts of a real keyboard: a heartbeat every `heartbeat_every`
    // and, once streaming, an audio packet every 20 ms from `frame` (called
    // with the packet's sequence). Stopped by stop_traffic() or the destructor.
    void start_traffic(HeartbeatShape shape, std::chrono::milliseconds heartbeat_every = std::chrono::seconds(1));
    void stream(std::uint64_t session_id, std::function<std::array<std::int16_t, 320>(std::uint32_t)> frame);
    void stop_stream();
    void stop_traffic();

private:
    void read_loop();
    void traffic_loop(HeartbeatShape shape, std::chrono::milliseconds heartbeat_every);
    void answer(const ReceivedDatagram& d);

    net::IpEndpoint m_to;
    net::IpAddress m_from;
    net::UdpSocket m_socket;
    net::UdpSocket m_other_port;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::optional<WifiCredentials> m_credentials;
    AckScript m_ack;
    std::function<void(const ReceivedDatagram&)> m_hook;
    std::vector<ReceivedDatagram> m_received;
    std::thread m_reader;

    std::mutex m_traffic_mutex;
    std::condition_variable m_traffic_changed;
    bool m_traffic_stop = false;
    std::optional<std::uint64_t> m_stream_session;
    std::function<std::array<std::int16_t, 320>(std::uint32_t)> m_frame;
    std::thread m_traffic;
};

}  // namespace vk::peers::keyboard
