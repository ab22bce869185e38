#pragma once
// The keyboard's Wi-Fi link as the program keeps it: one UDP listener on the
// configured audio port (its thread "ai-keyboard-udp-listener" is the only
// reader of the socket), the control route learned from the keyboard's
// heartbeats, the authenticated speaker endpoint, the microphone test, the
// recording stream attached to the listener and the speaker sync credentials.
//
// KeyboardAudioControl sits in the shared application state, reached through
// sync::Shared<KeyboardAudioControl>. Two locks: the data lock over the
// runtime, and the lifecycle lock that serialises starting and stopping the
// listener and the microphone's users. Lifecycle before data; neither is held
// across a sleep, a send or a join.
//
// No listener thread is ever detached: one given up while still running is
// kept on a retired list and joined, outside the locks, by the next
// ensure_udp_listener and by shutdown().

#include "ai_keyboard_audio/packets.hpp"
#include "audio/audio_chunk.hpp"
#include "base/net/udp_socket.hpp"
#include "base/result.hpp"
#include "base/sync/mutex.hpp"
#include "base/sync/shared.hpp"
#include "base/thread/thread.hpp"
#include "base/time/clock.hpp"
#include "config/ai_keyboard.hpp"
#include "error/app_error.hpp"
#include "keyboard_microphone_lease/lease.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vk::async {
template <class T>
class BoundedSender;
}  // namespace vk::async

namespace vk::ai_keyboard_audio {

inline constexpr std::string_view RUNTIME_LOCK_POISONED = "键盘麦克风测试状态锁已损坏";
inline constexpr std::string_view LIFECYCLE_LOCK_POISONED = "键盘麦克风生命周期锁已损坏";
inline constexpr std::string_view LISTENER_THREAD_NAME = "ai-keyboard-udp-listener";

inline constexpr std::size_t PREBUFFER_LIMIT = 32000;
inline constexpr std::size_t ACK_LIST_LIMIT = 8;
inline constexpr time::Duration READ_TIMEOUT = std::chrono::milliseconds(200);
inline constexpr time::Duration LISTENER_SETTLE = std::chrono::milliseconds(20);
inline constexpr time::Duration ROUTE_FRESHNESS = std::chrono::seconds(30);
inline constexpr time::Duration ENDPOINT_FRESHNESS = std::chrono::seconds(12);

enum class CaptureState : std::uint8_t { stopped, listening, error };
// "stopped", "listening", "error".
[[nodiscard]] std::string_view capture_name(CaptureState state);

enum class SpeakerWifiPassiveChannelState : std::uint8_t { listener_inactive, heartbeat_missing, heartbeat_only, busy, ready };
[[nodiscard]] std::string_view channel_state_name(SpeakerWifiPassiveChannelState state);

struct SpeakerWifiEndpointPresence {
    SocketAddress speaker_address;
    Bytes16 device_identity{};
    Bytes16 listener_epoch_nonce{};
    SyncKey speaker_sync_key{};
    std::uint16_t key_epoch = 0;
    std::uint16_t capability_flags = 0;
    SpeakerWifiEndpointAvailability availability = SpeakerWifiEndpointAvailability::busy;
    [[nodiscard]] bool operator==(const SpeakerWifiEndpointPresence&) const = default;
};

// The microphone test's view of the runtime; JSON keys in this order.
struct KeyboardMicTestStatus {
    bool active = false;
    bool confirmation_active = false;
    std::string capture;
    std::uint16_t port = 0;
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> uptime_ms;
    std::optional<std::uint64_t> last_packet_age_ms;
    float last_rms = 0.0f;
    float peak_rms = 0.0f;
    std::optional<std::string> last_peer;
    std::optional<std::string> last_error;
    std::uint64_t sequence_gap_packets = 0;
    std::uint64_t sequence_resets = 0;
    std::uint64_t out_of_order_packets = 0;
    std::uint64_t max_packet_gap_ms = 0;
    bool wifi_control_ready = false;
    std::optional<std::string> wifi_control_peer;
    std::uint64_t wifi_control_heartbeat_count = 0;
    [[nodiscard]] bool operator==(const KeyboardMicTestStatus&) const = default;
};
// The exact JSON of the status.
[[nodiscard]] std::string write_status_json(const KeyboardMicTestStatus& status);

// A listener thread and whether its body has ended.
struct ListenerThread {
    thread::Thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
    [[nodiscard]] bool is_finished() const { return finished->load(std::memory_order_acquire); }
};

using ChunkSender = async::BoundedSender<audio::AudioChunk>;

struct KeyboardAudioRuntime {
    KeyboardAudioRuntime();

    // Listener and microphone test
    bool active = false;
    bool confirmation_active = false;
    CaptureState capture = CaptureState::stopped;
    std::uint16_t port = 0;
    std::optional<time::Instant> started_at;
    std::optional<keyboard_microphone_lease::KeyboardMicrophoneLease> confirmation_lease;
    std::optional<ListenerThread> listener_thread;
    std::shared_ptr<std::atomic<bool>> stop_flag;
    std::shared_ptr<net::UdpSocket> socket;
    // Threads given up unjoined, joined outside the lock later.
    std::vector<ListenerThread> retired_threads;

    // Traffic diagnostics (saturating)
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    std::optional<time::Instant> last_packet_at;
    std::optional<std::uint64_t> last_packet_session;
    std::optional<std::uint32_t> last_packet_sequence;
    float last_rms = 0.0f;
    float peak_rms = 0.0f;
    // Kept as the address and written as text only when asked.
    std::optional<SocketAddress> last_peer;
    std::optional<std::string> last_error;
    std::uint64_t ignored_packets = 0;
    std::uint64_t sequence_gap_packets = 0;
    std::uint64_t sequence_resets = 0;
    std::uint64_t out_of_order_packets = 0;
    std::uint64_t max_packet_gap_ms = 0;
    // Datagrams from another sender than the route, for the log's throttle.
    std::uint64_t foreign_sender_packets = 0;

    // Attached recording stream
    std::optional<std::uint64_t> stream_id;
    std::optional<std::uint64_t> active_session;
    std::shared_ptr<ChunkSender> chunk_sender;
    std::vector<float> pending_samples;
    std::vector<float> prebuffer;
    std::optional<std::uint32_t> last_delivered_sequence;
    std::optional<std::uint32_t> last_capture_ms;
    std::optional<time::Instant> last_delivery_at;
    std::uint64_t routed_packets = 0;
    std::uint64_t next_stream_id = 1;

    // Control route
    std::optional<SocketAddress> route;
    std::optional<time::Instant> route_heartbeat_at;
    std::uint64_t route_generation = 1;
    std::uint64_t wifi_control_heartbeat_count = 0;
    bool streaming = false;
    bool route_authenticated = false;
    Bytes16 device_identity{};
    bool listener_epoch_nonce_known = false;
    Bytes16 listener_epoch_nonce{};
    std::uint16_t route_key_epoch = 0;
    bool signed_control_required = false;
    // Set by an authenticated heartbeat under the credentials in force; a
    // legacy heartbeat is refused from then on, also after the route was
    // forgotten by a listener stop. New credentials clear it.
    bool authenticated_under_credentials = false;
    std::vector<StoredKeyboardControlAck> acknowledgements;
    std::uint32_t control_sequence = 1;
    std::optional<std::pair<std::uint64_t, time::Instant>> last_confirmed_stop;

    // Speaker endpoint
    std::optional<time::Instant> endpoint_at;
    std::optional<SpeakerWifiEndpointPresence> endpoint;

    // Credentials
    std::optional<SyncKey> speaker_sync_key;
    std::uint16_t speaker_sync_key_epoch = 0;

    // The listener's state restarted for `port` (the route, the stream and the
    // credentials stay).
    void reset_for_listening(std::uint16_t listen_port, time::Instant now);
    // Ends the microphone test and releases its lease.
    void end_confirmation();
    [[nodiscard]] KeyboardMicTestStatus status(time::Instant now) const;
    // Route generation + 1, wrapping from the maximum to 1.
    void advance_route_generation();
    // Forgets the route and what was learned with it (not the generation).
    void forget_route();
    // Listener active, socket shared, a route whose heartbeat is at most 30 s old.
    [[nodiscard]] bool control_route_ready(time::Instant now) const;
    [[nodiscard]] bool listener_alive() const;
    // Drops the attached stream's sender and its delivery state.
    void detach_stream();

    enum class FullChannel : std::uint8_t { drop_chunk, stop };
    struct PendingChunksSent {
        enum class End : std::uint8_t { drained, channel_full, receiver_gone } end = End::drained;
        // The chunks a full channel refused and that were dropped.
        std::size_t dropped = 0;
    };
    // Sends the whole chunks at the front of pending_samples to the stream and
    // takes them off it. A full channel drops its chunk and sending goes on,
    // or sending stops there; a receiver that is gone stops it with nothing
    // taken off (the caller then detaches the stream, which clears them).
    PendingChunksSent send_pending_chunks(FullChannel when_full);
};

struct KeyboardAudioControl {
    KeyboardAudioControl() = default;
    KeyboardAudioControl(const KeyboardAudioControl&) = delete;
    KeyboardAudioControl& operator=(const KeyboardAudioControl&) = delete;
    // Stops the listener and joins every thread it started.
    ~KeyboardAudioControl();

    sync::Mutex<KeyboardAudioRuntime> runtime;
    sync::Mutex<> lifecycle_lock;
    // Every instant and sleep of the link; tests put a manual clock here.
    time::Clock* clock = &time::system_clock();
    // The listener's bind address (0.0.0.0 unless the program is told another).
    // 0.0.0.0 is every address of both families where the system has IPv6.
    net::IpAddress bind_address = net::IPV4_ANY;

    // The runtime's guard; a poisoned lock is Internal RUNTIME_LOCK_POISONED.
    [[nodiscard]] Result<sync::Mutex<KeyboardAudioRuntime>::Guard, error::AppError> lock();
    // Internal LIFECYCLE_LOCK_POISONED for a poisoned lock.
    [[nodiscard]] Result<sync::Mutex<>::Guard, error::AppError> lock_lifecycle();
    // True while the microphone test runs or a recording stream is attached:
    // an application or firmware update holds back then. No side effect.
    [[nodiscard]] Result<bool, error::AppError> blocks_app_update();
    // At exit: stops the running listener and joins it and the retired ones.
    void shutdown();
};

using KeyboardAudio = sync::Shared<KeyboardAudioControl>;

// Ensures the listener on `port` (reuse when healthy on it). Blocks: joins an
// old thread and settles 20 ms. Callers hold the lifecycle guard.
[[nodiscard]] Result<void, error::AppError> ensure_udp_listener(KeyboardAudioControl& control, std::uint16_t port);
// Stops the listener's state (under the data guard); the thread is returned
// for the caller to join after unlocking.
[[nodiscard]] std::optional<ListenerThread> request_listener_stop(KeyboardAudioRuntime& runtime);
// Marks a dead or portless listener stopped (under the data guard).
void refresh_listener_health(KeyboardAudioControl& control, KeyboardAudioRuntime& runtime);

// Decodes the configuration's key (64 hex digits of either case) and stores
// it with its epoch; a change forgets what was learned under the old ones.
void configure_speaker_sync_credentials(KeyboardAudioControl& control, const config::AiKeyboardConfig& keyboard);
// Credentials, then the listener on the configured port; failures are logged.
void start_keyboard_wifi_control_listener(KeyboardAudioControl& control, const config::AiKeyboardConfig& keyboard);
// Wi-Fi name and audio host non-blank, audio port not 0.
[[nodiscard]] bool keyboard_microphone_is_configured(const config::AiKeyboardConfig& keyboard);

[[nodiscard]] bool speaker_wifi_listener_is_active(KeyboardAudioControl& control);
[[nodiscard]] std::optional<SpeakerWifiEndpointPresence> speaker_wifi_endpoint_presence_snapshot(
    KeyboardAudioControl& control);
[[nodiscard]] SpeakerWifiPassiveChannelState speaker_wifi_passive_channel_state_snapshot(KeyboardAudioControl& control);

// The listener thread's body (the receive loop).
void run_udp_listener(std::shared_ptr<net::UdpSocket> socket, KeyboardAudioControl& control,
                      std::shared_ptr<std::atomic<bool>> stop);

}  // namespace vk::ai_keyboard_audio
