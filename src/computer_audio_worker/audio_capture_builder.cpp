/*
 * Adapts audio::AudioCapture to the worker's CaptureBuilder interface. open_audio_capture builds
 * the capture from a microphone lease and the stop flag shared with the worker, then wraps it; the
 * worker takes the chunk receiver before calling start, which turns the capture's stream into a
 * CaptureBackend. Errors from create and start are passed up through fail.
 */
#include "audio/capture.hpp"
#include "computer_audio_worker/worker.hpp"

namespace vk::computer_audio_worker {

namespace {

class AudioCaptureBuilder final : public CaptureBuilder {
public:
    explicit AudioCaptureBuilder(audio::AudioCapture capture) : m_capture(std::move(capture)) {}
    audio::ChunkReceiver take_chunks() override { return m_capture.take_chunks(); }
    error::ContextResult<std::unique_ptr<audio::CaptureBackend>> start() override {
        auto stream = m_capture.start();
        if (!stream) return fail(std::move(stream.error()));
        return std::unique_ptr<audio::CaptureBackend>(std::move(*stream));
    }

private:
    audio::AudioCapture m_capture;
};

}  // namespace

error::ContextResult<std::unique_ptr<CaptureBuilder>> open_audio_capture(computer_microphone::ComputerAudioLease lease,
                                                                         std::shared_ptr<std::atomic<bool>> stop_flag) {
    auto capture = audio::AudioCapture::create(std::move(lease), std::move(stop_flag));
    if (!capture) return fail(std::move(capture.error()));
    // Upcast to the interface the worker holds through its context.
    return std::unique_ptr<CaptureBuilder>(std::make_unique<AudioCaptureBuilder>(std::move(*capture)));
}

}  // namespace vk::computer_audio_worker
