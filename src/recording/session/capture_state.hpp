#pragma once
// What one recording session owns while it captures: its capture record
// (counters, binding, failures), the audio waiting for a binding, and the
// channels through which the speech transport reaches it (the done signal,
// connection failures) with the slot the final publish records the audio
// duration in. The channels are published into the recording control only
// while the session still owns the speech session record.

#include "base/async/channel.hpp"
#include "base/result.hpp"
#include "base/sync/mutex.hpp"
#include "base/sync/shared.hpp"
#include "base/time/clock.hpp"
#include "error/user_facing.hpp"
#include "recording/control.hpp"
#include "recording/session_record.hpp"
#include "transport/control.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vk::recording::session {

inline constexpr std::size_t DONE_CHANNEL_CAPACITY = 10;
// 45 s of 16 kHz 16-bit mono audio.
inline constexpr std::uint64_t PENDING_AUDIO_MAX_BYTES = 1'440'000;

// The per-session capture and streaming record, owned by the session driver.
struct CaptureLoopState {
    std::vector<float> buffered_samples;
    std::optional<error::ReportableError> failure;
    // The last fatal connection error seen while capturing; it becomes the
    // failure at the end of stream.
    std::optional<error::ReportableError> pending_fatal_error;
    std::optional<time::Instant> bind_deadline;
    std::optional<OutgoingSender> bound_sender;
    std::optional<transport::TransportConnectionLease> lease;
    // When the final audio went out on the lease's connection, on the
    // transport's clock (its link's silence since then is measured on it).
    std::optional<time::Instant> final_sent_at;
    // The connection generation on which the assistant capability was confirmed.
    std::optional<std::uint64_t> assistant_authorization_generation;
    std::uint64_t consecutive_voiced_chunks = 0;
    std::uint64_t total_samples = 0;
    // Chunks the capture loop received.
    std::uint64_t chunk_count = 0;
    std::uint64_t active_speech_samples = 0;
    bool transport_active = false;
    bool stream_started = false;
    bool activated = false;
    bool stt_error_emitted = false;
    bool speech_started_sent = false;
    bool session_stale = false;
    bool has_speech_activity = false;

    // The record at a session's start: `transport_active` is the negation of
    // streaming, the bind deadline the one given.
    [[nodiscard]] static CaptureLoopState initial(bool streaming, time::Instant bind_deadline);
};

// One chunk of 16-bit little-endian PCM waiting for a binding.
struct PendingAudioChunk {
    std::vector<std::uint8_t> pcm;
    std::uint64_t session_id = 0;
};

// The session's audio not yet enqueued on a connection, oldest first, with
// the sum of its byte lengths.
struct PendingAudioBuffer {
    std::deque<PendingAudioChunk> queue;
    std::uint64_t byte_total = 0;

    void clear() {
        queue.clear();
        byte_total = 0;
    }
};

using PendingAudioHandle = std::shared_ptr<sync::Mutex<PendingAudioBuffer>>;

// (session id, audio duration in milliseconds).
using AudioDuration = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

// The slot a successful final publish records the session's audio duration
// in: the recording control's, or a slot of the session's own when the
// application state is gone.
class AudioDurationSlot {
public:
    [[nodiscard]] static AudioDurationSlot of(sync::Shared<RecordingControl> control) {
        return AudioDurationSlot(std::move(control));
    }
    [[nodiscard]] static AudioDurationSlot own() {
        return AudioDurationSlot(std::make_shared<sync::Mutex<AudioDuration>>(std::nullopt));
    }

    [[nodiscard]] sync::Mutex<AudioDuration>& slot() const {
        if (const auto* control = std::get_if<sync::Shared<RecordingControl>>(&m_owner)) {
            return (*control)->audio_duration;
        }
        return *std::get<std::shared_ptr<sync::Mutex<AudioDuration>>>(m_owner);
    }
    [[nodiscard]] bool is_own() const { return m_owner.index() == 1; }

private:
    explicit AudioDurationSlot(sync::Shared<RecordingControl> control) : m_owner(std::move(control)) {}
    explicit AudioDurationSlot(std::shared_ptr<sync::Mutex<AudioDuration>> own) : m_owner(std::move(own)) {}

    std::variant<sync::Shared<RecordingControl>, std::shared_ptr<sync::Mutex<AudioDuration>>> m_owner;
};

// The session's channels. The driver keeps its done sender until the
// recognition wait and its fatal-error sender until the channels are
// published (afterwards only the published clone can keep that channel open).
struct SessionChannels {
    std::optional<async::BoundedSender<std::monostate>> done_tx;
    async::BoundedReceiver<std::monostate> done_rx;
    std::optional<async::UnboundedSender<error::ReportableError>> fatal_tx;
    async::UnboundedReceiver<error::ReportableError> fatal_rx;
    PendingAudioHandle pending;
    AudioDurationSlot audio_duration;
};

// In this order: the done channel (capacity 10), the fatal-error channel, an
// empty pending-audio buffer, the audio-duration slot (the control's when
// `control` is given). Logs the done channel's creation.
[[nodiscard]] SessionChannels setup_session_channels(const sync::Shared<RecordingControl>* control);

// When `active_session` is `session_id`: the done and fatal-error slots get
// (session id, a clone of the sender), dropping what they held, and the
// audio-duration slot is emptied, the three taken together in that order;
// true. Another or no active session: false, nothing touched. A poisoned slot
// releases what is held and gives the lock's "mutex poisoned: ..." text.
[[nodiscard]] Result<bool, std::string> publish_session_channels_if_owned(
    RecordingControl& control, std::optional<std::uint64_t> active_session, std::uint64_t session_id,
    const async::BoundedSender<std::monostate>& done_tx, const async::UnboundedSender<error::ReportableError>& fatal_tx);

}  // namespace vk::recording::session
