/*
 * Starts and waits for a keyboard microphone stream fed by the UDP listener. The start takes the
 * microphone lease and the lifecycle lock, makes sure the listener runs, and registers a new
 * bounded chunk queue under a fresh stream id in the shared runtime. It resets that runtime's
 * per-stream counters and may seed the queue with the prebuffer. The returned input owns the lease
 * and the queue's receiver, and on drop detaches the stream only if it is still the current one.
 * The async start runs the blocking start on the blocking pool. The wait polls the runtime until
 * this session's packet is routed, an error shows up or time runs out.
 */
#include "ai_keyboard_audio/audio_input.hpp"

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"

#include <fmt/format.h>

#include <limits>

namespace vk::ai_keyboard_audio {

namespace {

using error::AppError;

namespace msg {
// User message used when the listener is inactive and no error was recorded.
constexpr std::string_view LISTENER_STOPPED = "App 的键盘麦克风 UDP 监听已经停止，未收到本次录音音频";
// Its six placeholders are filled in order: the wait in ms, packets received, packets ignored,
// sequence gaps, last session, last peer.
constexpr std::string_view TIMED_OUT =
    "键盘麦克风已启动，但 {} ms 内没有收到当前录音会话的音频包。App 当前收到 {} 个包，忽略 {} 个包，序号缺口 {} 个，"
    "最近会话：{}，最近来源：{}。请确认键盘连接 2.4GHz Wi-Fi，并与电脑处于同一网络（电脑可使用同一路由器的 5GHz Wi-Fi "
    "或网线），上位机地址/端口已同步，或切回电脑麦克风。";
constexpr std::string_view NONE_YET = "暂无";
}  // namespace msg

// Text for an optional value: the given fallback when empty, an address's own text, or the number.
template <class T>
std::string or_none(const std::optional<T>& v, std::string_view none) {
    if (!v) return std::string(none);
    if constexpr (std::is_same_v<T, SocketAddress>) {
        return v->text();
    } else {
        return std::to_string(*v);
    }
}

}  // namespace

KeyboardAudioInput::KeyboardAudioInput(keyboard_microphone_lease::KeyboardMicrophoneLease lease,
                                       KeyboardAudio control, std::uint64_t stream_id, std::uint64_t session_id,
                                       async::BoundedReceiver<audio::AudioChunk> receiver)
    : m_lease(std::move(lease)),
      m_control(std::move(control)),
      m_stream_id(stream_id),
      m_session_id(session_id),
      m_receiver(std::move(receiver)) {}

// Takes the lease and receiver and leaves them empty in the other, so the other's destructor
// returns early. The control handle is copied.
KeyboardAudioInput::KeyboardAudioInput(KeyboardAudioInput&& other) noexcept
    : m_lease(std::exchange(other.m_lease, std::nullopt)),
      m_control(other.m_control),
      m_stream_id(other.m_stream_id),
      m_session_id(other.m_session_id),
      m_receiver(std::exchange(other.m_receiver, std::nullopt)) {}

// Detaches first, then drops the receiver and only then releases the lease.
KeyboardAudioInput::~KeyboardAudioInput() {
    // Moved-from inputs own nothing.
    if (!m_lease) return;
    detach("drop");
    m_receiver.reset();
    m_lease.reset();
}

std::optional<async::BoundedReceiver<audio::AudioChunk>> KeyboardAudioInput::take_receiver() {
    return std::exchange(m_receiver, std::nullopt);
}

// Does nothing if the lock fails, or if a newer start has replaced this stream or session. Without
// that check, dropping an old input would tear down its successor.
void KeyboardAudioInput::detach(std::string_view reason) {
    auto guard = m_control->runtime.lock();
    if (!guard) return;
    KeyboardAudioRuntime& rt = **guard;
    if (rt.stream_id != m_stream_id || rt.active_session != m_session_id) return;
    rt.detach_stream();
    rt.prebuffer.clear();
    VK_LOG_INFO("RE Dedizoda audio input stream {} session={} detached reason={}", m_stream_id, m_session_id, reason);
}

Result<KeyboardAudioInput, AppError> start_keyboard_audio_input(KeyboardAudio control, std::uint16_t port,
                                                                std::uint64_t session_id, bool seed_prebuffer) {
    // Without the lease nothing else is touched, and the lease error is returned.
    auto lease = keyboard_microphone_lease::KeyboardMicrophoneLease::try_acquire(
        keyboard_microphone_lease::OWNER_WIFI_RECORDING);
    if (!lease) return std::unexpected(std::move(lease).error());

    // The lifecycle guard lives until return, so starts do not interleave listener setup and
    // stream registration.
    auto lifecycle = control->lock_lifecycle();
    if (!lifecycle) return std::unexpected(lifecycle.error());
    if (auto ensured = ensure_udp_listener(*control, port); !ensured) return std::unexpected(std::move(ensured).error());

    // The queue is made before the runtime lock is taken.
    auto [sender, receiver] = async::bounded<audio::AudioChunk>(audio::KEYBOARD_CHUNK_QUEUE_CAPACITY);
    auto guard = control->lock();
    if (!guard) return std::unexpected(guard.error());
    KeyboardAudioRuntime& rt = **guard;
    const std::uint64_t stream_id = rt.next_stream_id;
    // The stream id counter stops at its maximum instead of wrapping to a value an older input may
    // still hold.
    rt.next_stream_id = stream_id == std::numeric_limits<std::uint64_t>::max() ? stream_id : stream_id + 1;
    // An older input's receiver sees its queue closed once its sender goes.
    rt.chunk_sender = std::make_shared<ChunkSender>(std::move(sender));
    rt.stream_id = stream_id;
    rt.active_session = session_id;
    // Counters and sequence tracking are per stream, so a new stream starts from zero; waits rely
    // on routed_packets being 0 here.
    rt.last_delivered_sequence.reset();
    rt.last_capture_ms.reset();
    rt.last_delivery_at.reset();
    rt.routed_packets = 0;
    rt.ignored_packets = 0;
    rt.sequence_gap_packets = 0;
    rt.sequence_resets = 0;
    rt.out_of_order_packets = 0;
    rt.max_packet_gap_ms = 0;
    rt.last_error.reset();

    std::size_t seeded = 0;
    const time::Instant now = control->clock->now();
    // Seeding needs the last packet to be from this same session and no older than SEED_FRESHNESS.
    const bool fresh = rt.last_packet_session == session_id && rt.last_packet_at &&
                       now - *rt.last_packet_at <= SEED_FRESHNESS;
    if (seed_prebuffer && fresh) {
        seeded = rt.prebuffer.size();
        // The prebuffer moves into the pending samples and is sent at once. Sending stops at a
        // full queue rather than blocking while the lock is held.
        rt.pending_samples.assign(rt.prebuffer.begin(), rt.prebuffer.end());
        rt.prebuffer.clear();
        using End = KeyboardAudioRuntime::PendingChunksSent::End;
        const auto sent = rt.send_pending_chunks(KeyboardAudioRuntime::FullChannel::stop);
        if (sent.end == End::channel_full) {
            VK_LOG_WARN("RE Dedizoda audio channel full while seeding prebuffer");
        } else if (sent.end == End::receiver_gone) {
            VK_LOG_WARN("RE Dedizoda audio receiver dropped while seeding prebuffer");
            // With no receiver left, the new stream is detached right away.
            rt.detach_stream();
        }
    } else {
        rt.prebuffer.clear();
        rt.pending_samples.clear();
    }
    VK_LOG_INFO("RE Dedizoda audio input stream {} attached on UDP {} session={} packets_before={} seed_prebuffer={} seeded_samples={}",
                stream_id, port, session_id, rt.packets, seed_prebuffer, seeded);
    // Releases the runtime lock before the input is built and returned.
    guard->unlock();
    return KeyboardAudioInput(std::move(*lease), std::move(control), stream_id, session_id, std::move(receiver));
}

async::Task<Result<KeyboardAudioInput, AppError>> start_keyboard_audio_input_async(KeyboardAudio control,
                                                                                   std::uint16_t port,
                                                                                   std::uint64_t session_id,
                                                                                   bool seed_prebuffer) {
    // The start locks and may bind a socket, so it runs on the blocking pool. A failed join
    // becomes an internal error.
    auto handle = async::shared_runtime().blocking().spawn(
        [control = std::move(control), port, session_id, seed_prebuffer]() mutable {
            return start_keyboard_audio_input(std::move(control), port, session_id, seed_prebuffer);
        });
    auto join = handle.join();
    auto joined = co_await std::move(join);
    if (!joined) co_return std::unexpected(AppError::internal(joined.error().text));
    co_return std::move(*joined);
}

// Checks in this order on each pass: a stopped listener fails; a routed packet for this session
// succeeds; a recorded error fails; elapsed time past the wait fails with a logged counter dump.
async::Task<Result<void, AppError>> wait_for_keyboard_audio_session_packet(KeyboardAudio control,
                                                                         std::uint64_t session_id,
                                                                         time::Duration wait) {
    time::Clock& clock = *control->clock;
    const time::Instant started = clock.now();
    for (;;) {
        time::Duration left{};
        {
            auto guard = control->lock();
            if (!guard) co_return std::unexpected(guard.error());
            const KeyboardAudioRuntime& rt = **guard;
            if (!rt.active) {
                co_return std::unexpected(AppError::audio(rt.last_error.value_or(std::string(msg::LISTENER_STOPPED))));
            }
            // routed_packets was zeroed at start, so any count above zero means this stream has
            // received audio.
            if (rt.active_session == session_id && rt.routed_packets > 0) {
                VK_LOG_INFO("RE Dedizoda audio session packet confirmed session={} stream_packets={} total_packets={} peer={} rms={:.4f}",
                            session_id, rt.routed_packets, rt.packets, or_none(rt.last_peer, "none"), rt.last_rms);
                co_return Result<void, AppError>{};
            }
            if (rt.last_error) co_return std::unexpected(AppError::audio(*rt.last_error));
            const time::Duration passed = clock.now() - started;
            if (passed >= wait) {
                VK_LOG_WARN("RE Dedizoda audio timed out waiting session packet session={} stream_packets={} packets_now={} ignored={} missing={} resets={} out_of_order={} max_gap_ms={} last_session={} last_seq={} active={} capture={} peer={} rms={} peak={} last_error={}",
                            session_id, rt.routed_packets, rt.packets, rt.ignored_packets, rt.sequence_gap_packets,
                            rt.sequence_resets, rt.out_of_order_packets, rt.max_packet_gap_ms,
                            or_none(rt.last_packet_session, "none"), or_none(rt.last_packet_sequence, "none"), rt.active,
                            capture_name(rt.capture), or_none(rt.last_peer, "none"), rt.last_rms, rt.peak_rms,
                            rt.last_error.value_or("none"));
                co_return std::unexpected(AppError::audio(fmt::format(
                    fmt::runtime(msg::TIMED_OUT), std::chrono::duration_cast<std::chrono::milliseconds>(wait).count(),
                    rt.packets, rt.ignored_packets, rt.sequence_gap_packets,
                    or_none(rt.last_packet_session, msg::NONE_YET), or_none(rt.last_peer, msg::NONE_YET))));
            }
            left = wait - passed;
        }
        // Sleeps one poll step, or less when less time is left. This way the final check happens
        // close to the deadline.
        co_await async::sleep_for(clock, std::min<time::Duration>(PACKET_WAIT_POLL, left));
    }
}

}  // namespace vk::ai_keyboard_audio
