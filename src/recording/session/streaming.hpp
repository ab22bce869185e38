#pragma once
// How a recording session reaches the speech service: it binds to whatever
// connection is installed (its lease), announces itself there ("config",
// then "stream_start" and the audio kept so far for a streaming session),
// streams each chunk as 16-bit PCM through the lease or keeps it in the
// pending-audio buffer while unbound, rebinds when the connection is
// replaced, and at the end hands over "stream_end" or one WAV file within
// its own 5 s. Every enqueue happens inside the transport's current-connection
// guard, so an item lands on the connection whose lease the session holds or
// not at all.
//
//   DriverParts parts{.streaming = std::make_shared<TransportStreaming>()};

#include "base/result.hpp"
#include "error/user_facing.hpp"
#include "recording/session/capture_state.hpp"
#include "recording/session/steps.hpp"
#include "recording/ws_config.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vk::shell {
class App;
}

namespace vk::recording::session {

inline constexpr std::chrono::seconds TRANSPORT_BIND_WINDOW{5};
// A chunk whose RMS reaches this counts as voiced.
inline constexpr float SPEECH_RMS_THRESHOLD = 0.006f;
// Less voiced audio than this is no speech.
inline constexpr std::uint64_t MIN_SPEECH_MS = 300;
inline constexpr std::string_view SPEECH_STARTED_EVENT = "speech-started";

namespace streaming_text {
inline constexpr std::string_view SESSION_REPLACED = "录音会话已被替换";
inline constexpr std::string_view TRANSPORT_REPLACED = "平台连接已被替换";
inline constexpr std::string_view STATE_UNAVAILABLE_BINDING = "AppState unavailable while binding transport session";
inline constexpr std::string_view STATE_UNAVAILABLE_ACTIVATING = "AppState unavailable while activating session";
inline constexpr std::string_view CONFIG_SEND_FAILED = "发送会话配置失败: {}";
inline constexpr std::string_view STREAM_START_FAILED = "启动流式会话失败: {}";
inline constexpr std::string_view FLUSH_FAILED = "发送缓存音频失败";
inline constexpr std::string_view CHANNEL_CLOSED = "channel closed";
inline constexpr std::string_view BIND_DEADLINE_EXPIRED = "transport bind deadline expired";
inline constexpr std::string_view ASSISTANT_GENERATION_CHANGED =
    "assistant transport generation changed after capability authorization";
inline constexpr std::string_view ASSISTANT_DISCONNECTED =
    "assistant transport disconnected after capability authorization";
inline constexpr std::string_view WAV_ZERO_RATE = "WAV sample rate must not be 0";
}  // namespace streaming_text

// Why an activation did not bind the session.
class TransportSessionActivationError {
public:
    enum class Kind : std::uint8_t { session_replaced, transport_replaced, failed };

    [[nodiscard]] static TransportSessionActivationError session_replaced() { return {Kind::session_replaced, {}}; }
    [[nodiscard]] static TransportSessionActivationError transport_replaced() { return {Kind::transport_replaced, {}}; }
    [[nodiscard]] static TransportSessionActivationError failed(std::string text) {
        return {Kind::failed, std::move(text)};
    }

    [[nodiscard]] Kind kind() const { return m_kind; }
    // The fixed text of the two replacements, the wrapped error's text otherwise.
    [[nodiscard]] std::string display_text() const;

private:
    TransportSessionActivationError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}
    Kind m_kind;
    std::string m_text;
};

// ---------------------------------------------------------------- the audio path's pieces

// sqrt(Σx² ÷ n) in single precision; 0 for no samples.
[[nodiscard]] float chunk_rms(std::span<const float> samples);

// Appends the chunk; when the cap would be passed the oldest chunks go first
// (one Warn per call). A chunk larger than the cap alone empties the queue and
// is still kept. A poisoned buffer drops the chunk.
void queue_pending_audio(sync::Mutex<PendingAudioBuffer>& buffer, std::uint64_t session_id,
                         std::vector<std::uint8_t> pcm);
// Enqueues the queued chunks oldest first, each with its own session id.
// True when the channel turned out closed (the unsent chunks stay queued in
// order, the byte total their sum) or the buffer is poisoned.
bool flush_pending_audio(sync::Mutex<PendingAudioBuffer>& buffer, OutgoingSender& sender);
// "stream_start" from the snapshot; a closed channel is "启动流式会话失败: channel closed".
[[nodiscard]] Result<void, std::string> send_stream_start(OutgoingSender& sender, const WsConfigSnapshot& snapshot);
// "cancel" on the bound sender; nothing without one; the outcome is only logged.
void send_cancel_to_server(const std::optional<OutgoingSender>& bound_sender, std::uint64_t session_id);
// At most one "stt-error" per session through this road.
void emit_stt_error_once(shell::App& app, std::uint64_t session_id, bool& emitted, error::UserFacingErrorCode code);
// "stt-error" recognition_failed with {"reason":"no_speech",...} as its
// metadata; independent of the session's emitted flag.
void emit_no_speech_error(shell::App& app, std::uint64_t session_id, std::uint64_t active_speech_ms,
                          std::uint64_t active_speech_samples);
// A 16-bit mono PCM WAV file: 44 header bytes, then the samples converted as
// the streamed PCM is.
[[nodiscard]] Result<std::vector<std::uint8_t>, std::string> samples_to_wav(std::span<const float> samples,
                                                                            std::uint32_t sample_rate);
// samples × 1000 ÷ rate (saturating), integer division; 0 for a rate of 0.
[[nodiscard]] std::uint64_t active_speech_ms(std::uint64_t samples, std::uint32_t sample_rate);

// ---------------------------------------------------------------- binding

// Drops the binding; `transport_active` back to the negation of streaming;
// the deadline replaced only when one is given.
void invalidate_transport_binding(CaptureLoopState& capture, bool streaming,
                                  std::optional<time::Instant> new_deadline);

// Under the transport's current-connection guard of `lease`: "config", for a
// streaming session "stream_start", the binding installed (the capture
// record's sender and lease, the speech session record's sender), the
// snapshot stored, then the pending audio flushed. The caller holds the
// lifecycle lock.
[[nodiscard]] Result<void, TransportSessionActivationError> activate_transport_session(
    shell::App& app, const state::AppState& state, bool streaming, const PendingAudioHandle& pending,
    CaptureLoopState& capture, transport::TransportConnectionLease lease, WsConfigSnapshot snapshot);

// ---------------------------------------------------------------- the driver's steps

using WavEncoder =
    std::function<Result<std::vector<std::uint8_t>, std::string>(std::span<const float> samples, std::uint32_t rate)>;

class TransportStreaming final : public StreamingSteps {
public:
    // `encoder` writes the WAV file of a session that was not streamed.
    explicit TransportStreaming(WavEncoder encoder = samples_to_wav) : m_encode_wav(std::move(encoder)) {}

    time::Instant next_transport_bind_deadline(SessionRun& run) override;
    async::Task<bool> request_transport_reconnect_if_owned(SessionRun& run, std::string reason,
                                                           std::optional<OutgoingSender> observed) override;
    bool refresh_transport_binding(SessionRun& run) override;
    async::Task<void> handle_transport_bind(SessionRun& run) override;
    async::Task<void> finish_binding_after_capture(SessionRun& run, bool normal_end) override;
    void handle_captured_samples(SessionRun& run, std::span<const float> samples) override;
    async::Task<bool> send_remaining_audio(SessionRun& run, std::function<void()> release_source) override;
    void send_cancel_to_server(const std::optional<OutgoingSender>& bound_sender, std::uint64_t session_id) override;

private:
    WavEncoder m_encode_wav;
};

}  // namespace vk::recording::session
