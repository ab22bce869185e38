/*
 * Holds the state behind the keyboard's UDP microphone listener, with the functions that start,
 * probe and stop it. KeyboardAudioRuntime sits under the control's runtime mutex and carries the
 * socket, listener thread, counters, confirmation lease, control route and stream sender.
 * KeyboardAudioControl adds the lifecycle mutex that orders start and stop, plus the clock and the
 * bind address. ensure_udp_listener binds a socket, spawns a thread running run_udp_listener and
 * stores it. refresh_listener_health retires a thread that ended or whose port is gone, and
 * retired threads are joined only after the runtime lock is released.
 */
#include "ai_keyboard_audio/control.hpp"

#include "base/async/channel.hpp"
#include "ai_keyboard_audio/status_json.hpp"
#include "base/log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>

namespace vk::ai_keyboard_audio {

namespace {

namespace msg {
constexpr std::string_view BIND_FAILED = "键盘麦克风监听 {}:{} 失败：{}";
constexpr std::string_view TIMEOUT_FAILED = "设置键盘麦克风监听超时失败：{}";
constexpr std::string_view SPAWN_FAILED = "启动键盘麦克风监听线程失败：{}";
constexpr std::string_view DIED_AT_START = "App UDP 监听启动后立即失效，请重新启动测试";
constexpr std::string_view PORT_NOT_HELD = "App UDP 监听没有占用端口，请重新启动测试";
constexpr std::string_view TASK_ENDED = "App UDP 监听任务已结束，请重新启动测试";
}  // namespace msg

// Negative spans, such as an instant later than now, read as 0 instead of wrapping in the unsigned
// result.
std::uint64_t whole_ms(time::Duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Joining blocks, so callers pass threads already taken out from under the runtime lock.
void join_all(std::vector<ListenerThread>& threads) {
    for (ListenerThread& t : threads) t.thread.join();
    threads.clear();
}

// Takes the retired threads out under the lock, for joining after it.
std::vector<ListenerThread> take_retired(KeyboardAudioRuntime& runtime) {
    std::vector<ListenerThread> out;
    out.swap(runtime.retired_threads);
    return out;
}

// Empty text counts as blank too, since all_of holds over an empty range.
bool is_blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Exactly 64 hex digits of either case become 32 bytes, two digits per byte with the first as the
// high nibble: "1F" gives 0x1F = 31. Any other length, or any non-hex character, yields nullopt.
std::optional<SyncKey> decode_sync_key(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    SyncKey key{};
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < 32; ++i) {
        const int hi = nibble(text[2 * i]);
        const int lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return key;
}

}  // namespace

// The trailing return covers a value outside the listed enumerators.
std::string_view capture_name(CaptureState state) {
    switch (state) {
        case CaptureState::stopped: return "stopped";
        case CaptureState::listening: return "listening";
        case CaptureState::error: return "error";
    }
    return "stopped";
}

std::string_view channel_state_name(SpeakerWifiPassiveChannelState state) {
    switch (state) {
        case SpeakerWifiPassiveChannelState::listener_inactive: return "listener_inactive";
        case SpeakerWifiPassiveChannelState::heartbeat_missing: return "heartbeat_missing";
        case SpeakerWifiPassiveChannelState::heartbeat_only: return "heartbeat_only";
        case SpeakerWifiPassiveChannelState::busy: return "busy";
        case SpeakerWifiPassiveChannelState::ready: return "ready";
    }
    return "listener_inactive";
}

std::string write_status_json(const KeyboardMicTestStatus& status) { return json::write(status); }

// ---------------------------------------------------------------- runtime

KeyboardAudioRuntime::KeyboardAudioRuntime() {
    // Room for a packet's worth of silence and samples on top of a full
    // buffer, so that the per-packet path never grows them.
    pending_samples.reserve(PREBUFFER_LIMIT + PACKET_SAMPLES + audio::CHUNK_SAMPLES);
    // Reserved ahead for the same reason as pending_samples: a full buffer plus one packet fits
    // without growing.
    prebuffer.reserve(2 * PREBUFFER_LIMIT + PACKET_SAMPLES);
    acknowledgements.reserve(ACK_LIST_LIMIT + 1);
}

// Restarts the listening counters and timing for a new listener or confirmation. The route,
// credentials, stream sender, confirmation flag and lease, and threads are left as they are.
void KeyboardAudioRuntime::reset_for_listening(std::uint16_t listen_port, time::Instant now) {
    active = true;
    capture = CaptureState::listening;
    port = listen_port;
    packets = 0;
    bytes = 0;
    started_at = now;
    last_packet_at.reset();
    last_rms = 0.0f;
    peak_rms = 0.0f;
    last_peer.reset();
    last_error.reset();
    pending_samples.clear();
    prebuffer.clear();
    last_packet_session.reset();
    last_packet_sequence.reset();
    last_delivered_sequence.reset();
    last_capture_ms.reset();
    last_delivery_at.reset();
    ignored_packets = 0;
    sequence_gap_packets = 0;
    sequence_resets = 0;
    out_of_order_packets = 0;
    max_packet_gap_ms = 0;
    foreign_sender_packets = 0;
}

// Resetting the optional destroys the lease, which releases the microphone lease. With no lease
// held, only the flag changes.
void KeyboardAudioRuntime::end_confirmation() {
    confirmation_active = false;
    confirmation_lease.reset();
}

// Wraps from the maximum to 1 rather than 0, so an advanced generation never reads 0 again.
void KeyboardAudioRuntime::advance_route_generation() {
    route_generation = route_generation == std::numeric_limits<std::uint64_t>::max() ? 1 : route_generation + 1;
}

// Drops everything known about the keyboard's control route, its authentication and
// acknowledgements, and stops streaming. The credentials and endpoint are not touched.
void KeyboardAudioRuntime::forget_route() {
    route.reset();
    route_authenticated = false;
    listener_epoch_nonce_known = false;
    route_key_epoch = 0;
    route_heartbeat_at.reset();
    signed_control_required = false;
    streaming = false;
    acknowledgements.clear();
}

// Alive needs all four: the active flag, a socket, a stored thread, and that thread not finished.
bool KeyboardAudioRuntime::listener_alive() const {
    return active && socket != nullptr && listener_thread.has_value() && !listener_thread->is_finished();
}

// Ready when a route exists and its last heartbeat is at most ROUTE_FRESHNESS old; exactly the
// limit still counts.
bool KeyboardAudioRuntime::control_route_ready(time::Instant now) const {
    return active && socket != nullptr && route.has_value() && route_heartbeat_at.has_value() &&
           now - *route_heartbeat_at <= ROUTE_FRESHNESS;
}

// Slices pending_samples into whole chunks and try_sends them in order. A closed receiver returns
// receiver_gone at once and erases nothing. A full channel either stops with channel_full or
// counts the chunk in dropped and goes on. offset advances before each send, so a chunk met by a
// full channel is erased either way. With 2.5 chunks pending and room to spare, two are sent and
// half a chunk stays.
KeyboardAudioRuntime::PendingChunksSent KeyboardAudioRuntime::send_pending_chunks(FullChannel when_full) {
    PendingChunksSent out;
    std::size_t offset = 0;
    while (pending_samples.size() - offset >= audio::CHUNK_SAMPLES) {
        audio::AudioChunk chunk(std::span<const float>(pending_samples.data() + offset, audio::CHUNK_SAMPLES));
        offset += audio::CHUNK_SAMPLES;
        auto sent = chunk_sender->try_send(std::move(chunk));
        if (sent) continue;
        if (sent.error().reason != async::TrySendError<audio::AudioChunk>::Reason::full) {
            out.end = PendingChunksSent::End::receiver_gone;
            return out;
        }
        if (when_full == FullChannel::stop) {
            out.end = PendingChunksSent::End::channel_full;
            break;
        }
        ++out.dropped;
    }
    // One erase after the loop shifts the remainder to the front once, not once per chunk.
    pending_samples.erase(pending_samples.begin(), pending_samples.begin() + static_cast<std::ptrdiff_t>(offset));
    return out;
}

// Unhooks the recording stream and its delivery tracking while the listener and confirmation keep
// running.
void KeyboardAudioRuntime::detach_stream() {
    chunk_sender.reset();
    stream_id.reset();
    active_session.reset();
    last_delivered_sequence.reset();
    last_capture_ms.reset();
    last_delivery_at.reset();
    routed_packets = 0;
    pending_samples.clear();
}

// Ages and uptime are measured against the caller's now. Without a start or a packet they stay
// unset and show as null in the JSON.
KeyboardMicTestStatus KeyboardAudioRuntime::status(time::Instant now) const {
    KeyboardMicTestStatus s;
    s.active = active;
    s.confirmation_active = confirmation_active;
    s.capture = std::string(capture_name(capture));
    s.port = port;
    s.packets = packets;
    s.bytes = bytes;
    if (started_at) s.uptime_ms = whole_ms(now - *started_at);
    if (last_packet_at) s.last_packet_age_ms = whole_ms(now - *last_packet_at);
    s.last_rms = last_rms;
    s.peak_rms = peak_rms;
    if (last_peer) s.last_peer = last_peer->text();
    s.last_error = last_error;
    s.sequence_gap_packets = sequence_gap_packets;
    s.sequence_resets = sequence_resets;
    s.out_of_order_packets = out_of_order_packets;
    s.max_packet_gap_ms = max_packet_gap_ms;
    s.wifi_control_ready = control_route_ready(now);
    if (route) s.wifi_control_peer = route->text();
    s.wifi_control_heartbeat_count = wifi_control_heartbeat_count;
    return s;
}

// ---------------------------------------------------------------- control

KeyboardAudioControl::~KeyboardAudioControl() { shutdown(); }

// A poisoned runtime lock becomes an Internal error with RUNTIME_LOCK_POISONED, which the status
// command passes to the page.
Result<sync::Mutex<KeyboardAudioRuntime>::Guard, error::AppError> KeyboardAudioControl::lock() {
    auto guard = runtime.lock();
    if (!guard) return std::unexpected(error::AppError::internal(std::string(RUNTIME_LOCK_POISONED)));
    return std::move(*guard);
}

Result<sync::Mutex<>::Guard, error::AppError> KeyboardAudioControl::lock_lifecycle() {
    auto guard = lifecycle_lock.lock();
    if (!guard) return std::unexpected(error::AppError::internal(std::string(LIFECYCLE_LOCK_POISONED)));
    return std::move(*guard);
}

// App updates are blocked while a confirmation runs or a stream sender is attached.
Result<bool, error::AppError> KeyboardAudioControl::blocks_app_update() {
    auto guard = lock();
    if (!guard) return std::unexpected(guard.error());
    return (*guard)->confirmation_active || (*guard)->chunk_sender != nullptr;
}

// Also called from the destructor. The running and retired threads are collected under the lock
// and joined after the guard is released, so no thread is waited on while the lock is held.
void KeyboardAudioControl::shutdown() {
    std::vector<ListenerThread> threads;
    {
        // At exit a poisoned lock must not keep a thread running.
        auto guard = runtime.lock_ignoring_poison();
        if (auto running = request_listener_stop(*guard)) threads.push_back(std::move(*running));
        guard->active = false;
        for (ListenerThread& t : guard->retired_threads) threads.push_back(std::move(t));
        guard->retired_threads.clear();
    }
    join_all(threads);
}

namespace {

// 0.0.0.0 means every address of the machine: one IPv6 socket with
// IPV6_V6ONLY off hears both families, so a keyboard that talks over IPv6 is
// heard too while IPv4 peers still read as plain IPv4. Where the system
// refuses it (no IPv6, or the port held for IPv6 alone), the IPv4 socket is
// bound as before and its answer stands.
net::SocketResult<net::UdpSocket> bind_listener_socket(const net::IpAddress& address, std::uint16_t port) {
    if (address == net::IpAddress{net::IPV4_ANY}) {
        // A failed dual-stack bind is discarded, and only the IPv4 bind's result reaches the
        // caller.
        if (auto dual = net::UdpSocket::bind(net::IPV6_ANY, port)) return dual;
    }
    return net::UdpSocket::bind(address, port);
}

}  // namespace

// Raises the thread's stop flag, drops the runtime's socket reference, forgets the route, advances
// the route generation and ends the confirmation. The thread comes back unjoined. The caller joins
// it once the runtime lock is released, or moves it to retired_threads.
std::optional<ListenerThread> request_listener_stop(KeyboardAudioRuntime& runtime) {
    if (runtime.stop_flag) runtime.stop_flag->store(true, std::memory_order_release);
    runtime.stop_flag.reset();
    runtime.socket.reset();
    runtime.forget_route();
    runtime.advance_route_generation();
    runtime.endpoint_at.reset();
    runtime.end_confirmation();
    std::optional<ListenerThread> out = std::move(runtime.listener_thread);
    runtime.listener_thread.reset();
    return out;
}

// Does nothing for an inactive runtime. Unhealthy means no thread, a finished thread, or a port
// this process no longer holds. Then the listener is stopped, the confirmation ended and capture
// set to error, and last_error names the cause.
void refresh_listener_health(KeyboardAudioControl& control, KeyboardAudioRuntime& runtime) {
    if (!runtime.active) return;
    const bool missing = !runtime.listener_thread.has_value();
    const bool finished = !missing && runtime.listener_thread->is_finished();
    bool port_free = false;
    // Port 0 means no port was recorded, so no probe is made.
    if (runtime.port != 0) {
        // A probe that binds means this process no longer holds the port.
        port_free = net::UdpSocket::bind(control.bind_address, runtime.port).has_value();
    }
    const bool healthy = !port_free && !missing && !finished;
    if (healthy) return;
    // The thread is given up here; it is joined later, outside the lock.
    if (auto dropped = request_listener_stop(runtime)) runtime.retired_threads.push_back(std::move(*dropped));
    runtime.active = false;
    runtime.end_confirmation();
    runtime.capture = CaptureState::error;
    // When the port is free and the thread is also gone, the port message wins.
    if (port_free) {
        VK_LOG_WARN("RE Dedizoda UDP listener marked unhealthy: port {} is not held by this process", runtime.port);
        runtime.last_error = std::string(msg::PORT_NOT_HELD);
    } else {
        VK_LOG_WARN("RE Dedizoda UDP listener marked unhealthy: task missing={} finished={}", missing, finished);
        runtime.last_error = std::string(msg::TASK_ENDED);
    }
}

// Reuses a live listener already on this port. Otherwise it stops and joins any previous listener,
// binds a new socket with a read timeout and spawns the listener thread. It records the thread
// and, after a settle sleep, checks its health. Threads are joined only with the runtime lock
// released.
Result<void, error::AppError> ensure_udp_listener(KeyboardAudioControl& control, std::uint16_t port) {
    std::vector<ListenerThread> to_join;
    {
        auto guard = control.lock();
        if (!guard) return std::unexpected(guard.error());
        KeyboardAudioRuntime& rt = **guard;
        refresh_listener_health(control, rt);
        to_join = take_retired(rt);
        // Still active on the same port after the health refresh, so nothing is rebound; only the
        // retired threads are joined.
        if (rt.active && rt.port == port) {
            guard->unlock();
            join_all(to_join);
            return {};
        }
        std::optional<ListenerThread> previous = request_listener_stop(rt);
        guard->unlock();
        join_all(to_join);
        if (previous) {
            // The old thread holds its own socket reference, so it is joined before the new bind.
            previous->thread.join();
            VK_LOG_INFO("Previous RE Dedizoda UDP listener stopped before reuse");
        }
    }

    const std::string address = net::host_text(control.bind_address);
    auto bound = bind_listener_socket(control.bind_address, port);
    // A failed bind leaves the runtime inactive in the error state with the message stored, so the
    // status shows why.
    if (!bound) {
        std::string message = fmt::format(fmt::runtime(msg::BIND_FAILED), address, port, bound.error().text);
        if (auto guard = control.lock()) {
            (*guard)->active = false;
            (*guard)->end_confirmation();
            (*guard)->capture = CaptureState::error;
            (*guard)->port = port;
            (*guard)->last_error = message;
        }
        return std::unexpected(error::AppError::audio(std::move(message)));
    }
    if (auto set = bound->set_read_timeout(READ_TIMEOUT); !set) {
        return std::unexpected(
            error::AppError::audio(fmt::format(fmt::runtime(msg::TIMEOUT_FAILED), set.error().text)));
    }
    VK_LOG_INFO("RE Dedizoda UDP listener bound on {}:{}", address, port);

    auto socket = std::make_shared<net::UdpSocket>(std::move(*bound));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The thread captures shared references to the socket and both flags, so they outlive the
    // runtime's copies. Done sets finished however run_udp_listener leaves, exception included;
    // that flag is stored with the thread in ListenerThread.
    auto spawned = thread::Thread::spawn(std::string(LISTENER_THREAD_NAME), {},
                                         [socket, stop, finished, control_ptr = &control] {
                                             struct Done {
                                                 std::atomic<bool>& flag;
                                                 ~Done() { flag.store(true, std::memory_order_release); }
                                             } done{*finished};
                                             run_udp_listener(socket, *control_ptr, stop);
                                         });
    if (!spawned) {
        return std::unexpected(error::AppError::audio(fmt::format(fmt::runtime(msg::SPAWN_FAILED), spawned.error().text)));
    }
    {
        auto guard = control.lock();
        if (!guard) {
            // The thread cannot be stored: stop and join it here rather than
            // leave it running unowned.
            stop->store(true, std::memory_order_release);
            spawned->join();
            return std::unexpected(guard.error());
        }
        KeyboardAudioRuntime& rt = **guard;
        // The reset happens before the thread is stored, so the new listener counts from zero.
        rt.reset_for_listening(port, control.clock->now());
        // A thread found here was stored after the earlier stop. It is retired for a later join
        // rather than overwritten.
        if (rt.listener_thread) rt.retired_threads.push_back(std::move(*rt.listener_thread));
        rt.listener_thread = ListenerThread{std::move(*spawned), finished};
        rt.stop_flag = stop;
        rt.socket = socket;
    }

    // The settle sleep gives a thread that fails right away time to finish, so the health check
    // below can see it.
    control.clock->sleep_for(LISTENER_SETTLE);
    auto guard = control.lock();
    if (!guard) return std::unexpected(guard.error());
    refresh_listener_health(control, **guard);
    if ((*guard)->active) {
        VK_LOG_INFO("RE Dedizoda UDP listener active on port {}", port);
        return {};
    }
    // A listener that died during the settle reports its recorded error, or else the generic
    // died-at-start text.
    return std::unexpected(error::AppError::audio((*guard)->last_error.value_or(std::string(msg::DIED_AT_START))));
}

// An invalid key text means no key and epoch 0. If key and epoch match what is stored, nothing
// changes. Otherwise the endpoint and route are forgotten, authentication under the old
// credentials is cleared and the route generation advances. A poisoned lock leaves the credentials
// unapplied and reports nothing.
void configure_speaker_sync_credentials(KeyboardAudioControl& control, const config::AiKeyboardConfig& keyboard) {
    const std::optional<SyncKey> key = decode_sync_key(keyboard.speaker_sync_key);
    const std::uint16_t epoch = key ? keyboard.speaker_sync_key_epoch : 0;
    auto guard = control.runtime.lock();
    if (!guard) return;
    KeyboardAudioRuntime& rt = **guard;
    if (rt.speaker_sync_key == key && rt.speaker_sync_key_epoch == epoch) return;
    rt.speaker_sync_key = key;
    rt.speaker_sync_key_epoch = epoch;
    rt.endpoint_at.reset();
    rt.forget_route();
    rt.authenticated_under_credentials = false;
    rt.advance_route_generation();
}

// Blank means empty or only whitespace, and port 0 counts as unconfigured.
bool keyboard_microphone_is_configured(const config::AiKeyboardConfig& keyboard) {
    return !is_blank(keyboard.wifi_ssid) && !is_blank(keyboard.audio_host) && keyboard.audio_port != 0;
}

// Failures are only logged; the caller gets no result.
void start_keyboard_wifi_control_listener(KeyboardAudioControl& control, const config::AiKeyboardConfig& keyboard) {
    configure_speaker_sync_credentials(control, keyboard);
    auto lifecycle = control.lock_lifecycle();
    if (!lifecycle) {
        VK_LOG_WARN("RE Dedizoda Wi-Fi control listener lifecycle lock failed: {}", lifecycle.error().display_text());
        return;
    }
    if (auto started = ensure_udp_listener(control, keyboard.audio_port); !started) {
        VK_LOG_WARN("RE Dedizoda Wi-Fi control listener start failed: {}", started.error().display_text());
        return;
    }
    VK_LOG_INFO("RE Dedizoda Wi-Fi control listener ready on UDP {}", keyboard.audio_port);
}

// A poisoned lock reads as inactive.
bool speaker_wifi_listener_is_active(KeyboardAudioControl& control) {
    auto guard = control.runtime.lock();
    return guard && (*guard)->listener_alive();
}

// An endpoint is reported only while its last sighting is at most ENDPOINT_FRESHNESS old. A
// poisoned lock, a missing endpoint or a stale one gives nullopt.
std::optional<SpeakerWifiEndpointPresence> speaker_wifi_endpoint_presence_snapshot(KeyboardAudioControl& control) {
    auto guard = control.runtime.lock();
    if (!guard) return std::nullopt;
    const KeyboardAudioRuntime& rt = **guard;
    if (!rt.endpoint_at || !rt.endpoint || control.clock->now() - *rt.endpoint_at > ENDPOINT_FRESHNESS) {
        return std::nullopt;
    }
    return rt.endpoint;
}

// States are ranked. An inactive listener wins first. After that, a fresh endpoint gives busy or
// ready and overrides a fresh heartbeat (heartbeat_only), and with neither the state is
// heartbeat_missing. Ages equal to a freshness limit still count as fresh.
SpeakerWifiPassiveChannelState speaker_wifi_passive_channel_state_snapshot(KeyboardAudioControl& control) {
    auto guard = control.runtime.lock();
    if (!guard) return SpeakerWifiPassiveChannelState::listener_inactive;
    const KeyboardAudioRuntime& rt = **guard;
    if (!rt.listener_alive()) return SpeakerWifiPassiveChannelState::listener_inactive;
    const time::Instant now = control.clock->now();
    auto state = SpeakerWifiPassiveChannelState::heartbeat_missing;
    if (rt.route && rt.route_heartbeat_at && now - *rt.route_heartbeat_at <= ROUTE_FRESHNESS) {
        state = SpeakerWifiPassiveChannelState::heartbeat_only;
    }
    if (rt.endpoint_at && rt.endpoint && now - *rt.endpoint_at <= ENDPOINT_FRESHNESS) {
        state = rt.endpoint->availability == SpeakerWifiEndpointAvailability::busy
                    ? SpeakerWifiPassiveChannelState::busy
                    : SpeakerWifiPassiveChannelState::ready;
    }
    return state;
}

}  // namespace vk::ai_keyboard_audio
