#pragma once
// A recording's keyboard microphone over Wi-Fi: the microphone lease for its
// whole life and the receiving end of a 500-chunk queue that the listener's
// receive loop fills with the session's audio. Detached by the recording when
// it stops using it; dropping it detaches it too ("drop"), then releases the
// lease and closes the queue.

#include "ai_keyboard_audio/control.hpp"
#include "audio/audio_chunk.hpp"
#include "base/async/channel.hpp"
#include "base/async/task_fwd.hpp"
#include "keyboard_microphone_lease/lease.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace vk::ai_keyboard_audio {

inline constexpr time::Duration SEED_FRESHNESS = std::chrono::seconds(2);
inline constexpr time::Duration PACKET_WAIT_POLL = std::chrono::milliseconds(60);

class KeyboardAudioInput {
public:
    KeyboardAudioInput(KeyboardAudioInput&& other) noexcept;
    KeyboardAudioInput& operator=(KeyboardAudioInput&&) noexcept = delete;
    KeyboardAudioInput(const KeyboardAudioInput&) = delete;
    KeyboardAudioInput& operator=(const KeyboardAudioInput&) = delete;
    ~KeyboardAudioInput();

    [[nodiscard]] std::uint64_t stream_id() const { return m_stream_id; }
    [[nodiscard]] std::uint64_t session_id() const { return m_session_id; }
    [[nodiscard]] std::uint32_t sample_rate() const { return audio::CHUNK_SAMPLE_RATE; }
    [[nodiscard]] const KeyboardAudio& control() const { return m_control; }
    // The queue's receiving end (taken once by the recording).
    [[nodiscard]] std::optional<async::BoundedReceiver<audio::AudioChunk>> take_receiver();

    // Unhooks the input from the receive loop while it is still the attached one.
    void detach(std::string_view reason);

private:
    friend Result<KeyboardAudioInput, error::AppError> start_keyboard_audio_input(KeyboardAudio control,
                                                                                  std::uint16_t port,
                                                                                  std::uint64_t session_id,
                                                                                  bool seed_prebuffer);
    KeyboardAudioInput(keyboard_microphone_lease::KeyboardMicrophoneLease lease, KeyboardAudio control,
                       std::uint64_t stream_id, std::uint64_t session_id,
                       async::BoundedReceiver<audio::AudioChunk> receiver);

    std::optional<keyboard_microphone_lease::KeyboardMicrophoneLease> m_lease;
    KeyboardAudio m_control;
    std::uint64_t m_stream_id = 0;
    std::uint64_t m_session_id = 0;
    std::optional<async::BoundedReceiver<audio::AudioChunk>> m_receiver;
};

// Lease, listener, queue and attachment. Blocking (the listener's start
// joins and settles): async callers run it on the blocking pool.
[[nodiscard]] Result<KeyboardAudioInput, error::AppError> start_keyboard_audio_input(KeyboardAudio control,
                                                                                     std::uint16_t port,
                                                                                     std::uint64_t session_id,
                                                                                     bool seed_prebuffer);
// The same on the blocking pool, awaited.
[[nodiscard]] async::Task<Result<KeyboardAudioInput, error::AppError>> start_keyboard_audio_input_async(
    KeyboardAudio control, std::uint16_t port, std::uint64_t session_id, bool seed_prebuffer);

// Resolves once audio of the session reached its stream; Audio errors.
[[nodiscard]] async::Task<Result<void, error::AppError>> wait_for_keyboard_audio_session_packet(
    KeyboardAudio control, std::uint64_t session_id, time::Duration wait);

}  // namespace vk::ai_keyboard_audio
