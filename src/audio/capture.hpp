#pragma once
// The computer microphone opened for one recording: the configured device (or
// the system default) in its default input configuration, a bounded chunk
// queue, and, once started, the device stream feeding the capture pipeline.
//
//   auto capture = AudioCapture::create(std::move(lease), stop_flag);   // resolves the device
//   auto chunks = capture->take_chunks();
//   auto stream = capture->start();   // builds and plays; the worker's thread
//   ...  stream's freeze() ends it; dropping the stream closes the device

#include "audio/capture_pipeline.hpp"
#include "audio/chunk_channel.hpp"
#include "computer_microphone/control.hpp"
#include "error/context_error.hpp"
#include "error/user_facing.hpp"
#include "platform/audio_devices.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace vk::audio {

namespace stream_text {
inline constexpr const char* CANCELLED_BEFORE_BUILD = "Computer audio preparation cancelled before build";
inline constexpr const char* CANCELLED_DURING_BUILD = "Computer audio preparation cancelled during build";
}  // namespace stream_text

// A failed stream build as what the user is told; reads the microphone
// permission to tell a refusal from a broken device.
[[nodiscard]] error::ReportableError report_build_stream_error(const platform::AudioError& error);
// The same for a stream that was built but would not start.
[[nodiscard]] error::ReportableError report_start_stream_error(const platform::AudioError& error);

// The running device stream. Dropping it stops and closes the stream; the
// lease goes with the last holder of it.
class AudioCaptureStream final : public CaptureBackend {
public:
    AudioCaptureStream(std::unique_ptr<platform::InputStream> stream, std::shared_ptr<SharedCapturePipeline> pipeline,
                       std::shared_ptr<std::atomic<bool>> stop,
                       std::shared_ptr<computer_microphone::ComputerAudioLease> lease);
    ~AudioCaptureStream() override;
    AudioCaptureStream(const AudioCaptureStream&) = delete;
    AudioCaptureStream& operator=(const AudioCaptureStream&) = delete;

    [[nodiscard]] Result<std::vector<float>> freeze() override;

private:
    std::unique_ptr<platform::InputStream> m_stream;
    std::shared_ptr<SharedCapturePipeline> m_pipeline;
    std::shared_ptr<std::atomic<bool>> m_stop;
    std::shared_ptr<computer_microphone::ComputerAudioLease> m_lease;
};

class AudioCapture {
public:
    // Resolves the configured device and makes the chunk queue. Owns the lease
    // from here on: a failure drops it, which releases it.
    [[nodiscard]] static error::ContextResult<AudioCapture> create(computer_microphone::ComputerAudioLease lease,
                                                                   std::shared_ptr<std::atomic<bool>> stop);
    ~AudioCapture();
    AudioCapture(AudioCapture&&) noexcept;
    AudioCapture& operator=(AudioCapture&&) noexcept;

    // The receiving end of the queue; taken once, before start().
    [[nodiscard]] ChunkReceiver take_chunks();
    // Builds the stream for the device's sample format, wires the pipeline to
    // it and plays it. Called once, on the worker's thread.
    [[nodiscard]] error::ContextResult<std::unique_ptr<AudioCaptureStream>> start();

    [[nodiscard]] const platform::StreamConfig& stream_config() const;

    struct State;

private:
    explicit AudioCapture(std::unique_ptr<State> state);
    template <SampleFormat F>
    [[nodiscard]] Result<std::unique_ptr<platform::InputStream>, platform::AudioError> build_stream(
        const std::shared_ptr<SharedCapturePipeline>& pipeline);

    std::unique_ptr<State> m_state;
};

}  // namespace vk::audio
