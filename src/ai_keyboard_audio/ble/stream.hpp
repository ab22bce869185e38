#pragma once
// A recording's keyboard microphone over Bluetooth LE. begin_ble_audio_recording
// starts a background worker that opens the GATT audio link, negotiates the
// V5 stream, decodes the Opus frames, conceals lost ones and cuts the audio
// into 512-sample chunks on a 500-chunk queue. The caller watches readiness
// (Starting → Ready at the first frame, or Failed), asks the worker to finish
// (a drain that hands back the last partial chunk) or to abort through the
// request watch, and reads the completion, which the worker publishes once
// after it has let go of the stream slot, the microphone lease, the device
// I/O admission and the GATT session.
//
//   auto input = begin_ble_audio_recording(name, session_id, state.keyboard_device_io_admission());
//   ... readiness Ready: read input->take_audio() ...
//   input->request_if_continuing(RecordingRequest::Finish);
//   auto residual = co_await input->wait_for_completion();

#include "ai_keyboard_audio/ble/link.hpp"
#include "audio/audio_chunk.hpp"
#include "base/async/channel.hpp"
#include "base/async/mutex.hpp"
#include "base/async/task_fwd.hpp"
#include "base/async/watch.hpp"
#include "base/result.hpp"
#include "state/app_state.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vk::ai_keyboard_audio::ble {

inline constexpr time::Duration COMPLETION_WAIT = 15s;
inline constexpr std::size_t CHUNKER_RESERVE = 1152;

namespace text {
inline constexpr std::string_view CLEANUP_TIMED_OUT = "BLE audio recording cleanup timed out for session {}";
inline constexpr std::string_view CHANNEL_FULL = "BLE recording audio channel is full; refusing to drop captured speech";
inline constexpr std::string_view RECEIVER_CLOSED = "BLE recording audio receiver closed";
inline constexpr std::string_view DRAIN_TIMED_OUT = "BLE audio drain timed out for session {}";
inline constexpr std::string_view DRAINED_BEFORE_FINISH = "BLE audio Drained arrived before Finish";
inline constexpr std::string_view REJECTED_WHILE_STREAMING = "BLE audio V5 control rejected while streaming: {}";
}  // namespace text

// ---------------------------------------------------------------- readiness and completion

struct BleAudioRecordingReadiness {
    enum class State : std::uint8_t { Starting, Ready, Failed };
    State state = State::Starting;
    std::optional<BleAudioRecordingFailure> failure;  // Failed
    [[nodiscard]] bool operator==(const BleAudioRecordingReadiness&) const = default;
};

// The residual samples (fewer than 512) or the failure's text.
using CompletionResult = Result<std::vector<float>, std::string>;

// Published once by the worker, read any number of times.
class BleAudioRecordingCompletion {
public:
    BleAudioRecordingCompletion();
    // A copy of the result, once there is one.
    [[nodiscard]] async::Task<CompletionResult> wait();
    [[nodiscard]] async::Task<void> publish(CompletionResult result);
    [[nodiscard]] bool is_published() const;

private:
    async::Mutex<std::optional<CompletionResult>> m_slot;
    async::WatchSender<std::uint64_t> m_notifier;
};

// ---------------------------------------------------------------- the chunker

// 640-sample frames in, 512-sample chunks out, each reserved on the queue
// without waiting: a full queue is an error, never a dropped chunk.
class BleRecordingChunker {
public:
    explicit BleRecordingChunker(async::BoundedSender<audio::AudioChunk> sender);
    [[nodiscard]] Result<void, std::string> push_frame(std::span<const std::int16_t> samples);
    // What is left when the stream ends (0..511 samples); the sender goes with it.
    [[nodiscard]] std::vector<float> take_residual() &&;

private:
    std::vector<float> m_pending;
    std::optional<async::BoundedSender<audio::AudioChunk>> m_sender;
};

// ---------------------------------------------------------------- the input

class BleAudioRecordingInput {
public:
    BleAudioRecordingInput(BleAudioRecordingInput&& other) noexcept;
    BleAudioRecordingInput& operator=(BleAudioRecordingInput&&) noexcept = delete;
    BleAudioRecordingInput(const BleAudioRecordingInput&) = delete;
    // Asks the worker to abort while it is still told to continue.
    ~BleAudioRecordingInput();

    [[nodiscard]] std::uint64_t session_id() const { return m_session_id; }
    [[nodiscard]] std::uint32_t sample_rate() const { return SAMPLE_RATE; }
    // The chunk queue's receiving end (taken once).
    [[nodiscard]] std::optional<async::BoundedReceiver<audio::AudioChunk>> take_audio();
    [[nodiscard]] async::WatchReceiver<BleAudioRecordingReadiness>& readiness() { return m_readiness; }

    // Under the request watch's lock: Continue becomes `next`; true when changed.
    bool request_if_continuing(RecordingRequest next);
    // The completion, unbounded.
    [[nodiscard]] async::Task<CompletionResult> completion() const;
    // The completion, at most 15 s: "BLE audio recording cleanup timed out for session {}".
    [[nodiscard]] async::Task<CompletionResult> wait_for_completion() const;
    // Abort, the completion awaited (15 s) and discarded; a failure is logged.
    [[nodiscard]] static async::Task<void> abort_before_commit(BleAudioRecordingInput input, std::string reason);

private:
    friend Result<BleAudioRecordingInput, std::string> begin_ble_audio_recording(
        std::string preferred_name, std::uint64_t session_id, state::KeyboardDeviceIoAdmission admission,
        BleAudioEnvironment env);
    BleAudioRecordingInput(RequestSender request, std::shared_ptr<BleAudioRecordingCompletion> completion,
                           std::uint64_t session_id, async::BoundedReceiver<audio::AudioChunk> audio,
                           async::WatchReceiver<BleAudioRecordingReadiness> readiness, time::Clock& clock)
        : m_request(std::move(request)),
          m_completion(std::move(completion)),
          m_session_id(session_id),
          m_audio(std::move(audio)),
          m_readiness(std::move(readiness)),
          m_clock(&clock) {}

    std::optional<RequestSender> m_request;
    std::shared_ptr<BleAudioRecordingCompletion> m_completion;
    std::uint64_t m_session_id = 0;
    std::optional<async::BoundedReceiver<audio::AudioChunk>> m_audio;
    async::WatchReceiver<BleAudioRecordingReadiness> m_readiness;
    time::Clock* m_clock;
};

// Returns at once with the stream running in the background, or the slot's
// or the lease's error text.
[[nodiscard]] Result<BleAudioRecordingInput, std::string> begin_ble_audio_recording(
    std::string preferred_name, std::uint64_t session_id, state::KeyboardDeviceIoAdmission admission,
    BleAudioEnvironment env = default_ble_audio_environment());

}  // namespace vk::ai_keyboard_audio::ble
