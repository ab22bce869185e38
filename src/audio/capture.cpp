/*
 * Opens the configured computer microphone and turns its input blocks into 16 kHz chunks on a
 * bounded queue. create() resolves the device, makes the queue and keeps the device, its format,
 * channel count, lease and stop flag in State; take_chunks() moves the receiving end out to the
 * consumer; start() checks the stop flag, refuses formats that are not captured, adds a resampler
 * when the device rate differs, then builds and plays the stream. The returned AudioCaptureStream
 * keeps the stream, pipeline, stop flag and lease alive together. Failures to build or start are
 * mapped to user-facing codes, using the microphone permission.
 */
#include "audio/capture.hpp"

#include "audio/sample_format.hpp"
#include "audio/streaming_resampler.hpp"
#include "base/async/channel.hpp"
#include "base/log/log.hpp"
#include "computer_microphone/selection.hpp"
#include "permissions/permissions.hpp"

#include <fmt/format.h>

#include <optional>

namespace vk::audio {

using computer_microphone::ComputerAudioLease;
using error::ReportableError;
using error::UserFacingErrorCode;
using platform::AudioError;
using platform::AudioErrorKind;

// The receiver is optional so that take_chunks() can move it out; the sender stays here because
// every sink is made from it.
struct AudioCapture::State {
    platform::StreamConfig config;
    std::optional<ChunkSender> sender;
    std::shared_ptr<ComputerAudioLease> lease;
    std::shared_ptr<std::atomic<bool>> stop;
    platform::AudioDeviceHandle device;
    std::uint16_t channels = 1;
    platform::AudioSampleFormat format = platform::AudioSampleFormat::f32;
    std::optional<ChunkReceiver> receiver;
};

namespace {

// Joins the error's debug text and display text with "; ".
std::string both_forms(const AudioError& error) {
    return fmt::format("{}; {}", error.debug_text(), error.display_text());
}

// Only a back end's own failure can be a refused permission.
UserFacingErrorCode backend_code(std::string_view permission) {
    // A back-end failure while the permission is denied reads as mic_permission_denied; any other
    // permission state gives mic_unavailable.
    return permission == permissions::MICROPHONE_DENIED ? UserFacingErrorCode::mic_permission_denied
                                                        : UserFacingErrorCode::mic_unavailable;
}

}  // namespace

// The permission is queried for every error kind, though only backend_specific uses it; an
// unsupported config or an invalid argument gives mic_config_unsupported, and a stream id overflow
// gives recording_internal.
ReportableError report_build_stream_error(const AudioError& error) {
    const auto permission = permissions::check_microphone();
    UserFacingErrorCode code = UserFacingErrorCode::mic_unavailable;
    switch (error.kind) {
        case AudioErrorKind::device_not_available: code = UserFacingErrorCode::mic_unavailable; break;
        case AudioErrorKind::stream_config_not_supported:
        case AudioErrorKind::invalid_argument: code = UserFacingErrorCode::mic_config_unsupported; break;
        case AudioErrorKind::stream_id_overflow: code = UserFacingErrorCode::recording_internal; break;
        case AudioErrorKind::backend_specific: code = backend_code(permission); break;
    }
    return ReportableError(code, fmt::format("Failed to build input stream: {}", both_forms(error)));
}

// Only a backend_specific start failure can become a permission error; every other kind is
// mic_unavailable.
ReportableError report_start_stream_error(const AudioError& error) {
    const auto permission = permissions::check_microphone();
    const auto code = error.kind == AudioErrorKind::backend_specific ? backend_code(permission)
                                                                     : UserFacingErrorCode::mic_unavailable;
    return ReportableError(code, fmt::format("Failed to start input stream: {}", both_forms(error)));
}

// ---------------------------------------------------------------- the stream

AudioCaptureStream::AudioCaptureStream(std::unique_ptr<platform::InputStream> stream,
                                       std::shared_ptr<SharedCapturePipeline> pipeline,
                                       std::shared_ptr<std::atomic<bool>> stop,
                                       std::shared_ptr<ComputerAudioLease> lease)
    : m_stream(std::move(stream)), m_pipeline(std::move(pipeline)), m_stop(std::move(stop)), m_lease(std::move(lease)) {}

AudioCaptureStream::~AudioCaptureStream() {
    // The device first: no callback may run once the lease is given back.
    m_stream.reset();
}

// Freezing works on the shared pipeline and the same stop flag the callback reads.
Result<std::vector<float>> AudioCaptureStream::freeze() { return freeze_capture(*m_pipeline, *m_stop); }

// ---------------------------------------------------------------- the capture

AudioCapture::AudioCapture(std::unique_ptr<State> state) : m_state(std::move(state)) {}
// Defined here, where State is complete, because destroying or moving a unique_ptr needs the full
// type.
AudioCapture::~AudioCapture() = default;
AudioCapture::AudioCapture(AudioCapture&&) noexcept = default;
AudioCapture& AudioCapture::operator=(AudioCapture&&) noexcept = default;

// A failure to resolve the device is returned as a ContextError before anything else is made.
error::ContextResult<AudioCapture> AudioCapture::create(ComputerAudioLease lease, std::shared_ptr<std::atomic<bool>> stop) {
    auto resolved = computer_microphone::resolve_configured_input_device();
    if (!resolved) return fail(error::ContextError(std::move(resolved.error())));
    VK_LOG_INFO("Using computer input device: name={} selection={} fallback={}", resolved->name,
                resolved->uses_system_default ? "system_default" : "explicit",
                resolved->fallback_reason.value_or("none"));
    // A device that reports 0 channels is treated as mono.
    const std::uint16_t channels = std::max<std::uint16_t>(1, resolved->config.channels);
    VK_LOG_INFO("Device channels: {}", channels);
    VK_LOG_INFO("Device default sample rate: {}Hz", resolved->config.sample_rate);
    VK_LOG_INFO("Will resample to {}Hz for ASR", CHUNK_SAMPLE_RATE);

    auto state = std::make_unique<State>();
    // The stream uses the device's own rate; the conversion to 16,000 Hz happens afterwards.
    state->config = {channels, resolved->config.sample_rate, std::nullopt};
    // 100 chunks of 512 samples at 16 kHz is 3.2 s of queued audio.
    auto [tx, rx] = async::bounded<AudioChunk>(COMPUTER_CHUNK_QUEUE_CAPACITY);
    state->sender.emplace(std::move(tx));
    state->receiver.emplace(std::move(rx));
    // The lease is put behind a shared_ptr so that the stream returned by start() can share it.
    state->lease = std::make_shared<ComputerAudioLease>(std::move(lease));
    state->stop = std::move(stop);
    state->device = std::move(resolved->device);
    state->channels = channels;
    state->format = resolved->config.format;
    return AudioCapture(std::move(state));
}

ChunkReceiver AudioCapture::take_chunks() { return std::move(*m_state->receiver); }

const platform::StreamConfig& AudioCapture::stream_config() const { return m_state->config; }

template <SampleFormat F>
Result<std::unique_ptr<platform::InputStream>, AudioError> AudioCapture::build_stream(
    const std::shared_ptr<SharedCapturePipeline>& pipeline) {
    // The callback is copied into on_data, which the device owns; each block's data is read as
    // RawSample<F>, and a stream error is reported through the pipeline and a sink of its own.
    CaptureDataCallback<F> on_block(pipeline, m_state->stop, make_chunk_sink(*m_state->sender), m_state->channels);
    auto on_data = [on_block](const platform::InputData& data) mutable { on_block(data.as<RawSample<F>>()); };
    auto on_error = [pipeline, signal = make_chunk_sink(*m_state->sender)](const AudioError& error) {
        report_stream_error(*pipeline, *signal, "Audio stream error: " + both_forms(error));
    };
    return m_state->device->build_input_stream(m_state->config, m_state->format, std::move(on_data),
                                               std::move(on_error));
}

error::ContextResult<std::unique_ptr<AudioCaptureStream>> AudioCapture::start() {
    auto& state = *m_state;
    // Checked before any work, so a capture that was cancelled never opens the device.
    if (state.stop->load(std::memory_order_acquire))
        return fail(error::ContextError(stream_text::CANCELLED_BEFORE_BUILD));

    // The two sample-format enumerations name the same formats in the same order.
    const auto format = static_cast<SampleFormat>(state.format);
    // A format the device offers but the capture cannot convert is refused as
    // mic_config_unsupported.
    if (!is_captured(format)) {
        return fail(error::ContextError(
            ReportableError(UserFacingErrorCode::mic_config_unsupported,
                            fmt::format("Unsupported input sample format: {}", sample_format_name(format)))));
    }

    std::optional<StreamingResampler> resampler;
    // A resampler exists only when the rates differ; a 48,000 Hz device, for example, gets one
    // from 48,000 Hz to 16,000 Hz.
    if (state.config.sample_rate != CHUNK_SAMPLE_RATE) {
        auto created = StreamingResampler::create(state.config.sample_rate, CHUNK_SAMPLE_RATE);
        if (!created) return fail(error::ContextError::from(created.error()));
        VK_LOG_INFO("Created resampler: {}Hz -> {}Hz (next input frames: {})", state.config.sample_rate,
                    CHUNK_SAMPLE_RATE, created->next_input_frames());
        resampler.emplace(std::move(*created));
    } else {
        VK_LOG_INFO("No resampling needed (already {}Hz)", CHUNK_SAMPLE_RATE);
    }
    // The pipeline is shared by the device callback and the returned stream.
    auto pipeline = std::make_shared<SharedCapturePipeline>(std::move(resampler), make_chunk_sink(*state.sender));

    // Dispatches to build_stream for the runtime format; the dereference relies on is_captured
    // having accepted it.
    auto built = *visit_captured_format(format, [&](auto tag) { return build_stream<decltype(tag)::value>(pipeline); });
    if (!built) return fail(error::ContextError(report_build_stream_error(built.error())));
    auto stream = std::move(*built);
    // Checked again because a stop can arrive while the stream is being built; the stream is
    // destroyed before returning.
    if (state.stop->load(std::memory_order_acquire)) {
        stream.reset();
        return fail(error::ContextError(stream_text::CANCELLED_DURING_BUILD));
    }
    // The error is turned into a report before the stream is destroyed.
    if (auto played = stream->play(); !played) {
        auto reported = report_start_stream_error(played.error());
        stream.reset();
        return fail(error::ContextError(std::move(reported)));
    }
    VK_LOG_INFO("Audio capture started ({}Hz -> {}Hz)", state.config.sample_rate, CHUNK_SAMPLE_RATE);
    // The returned stream keeps the pipeline, the stop flag and the lease alive for as long as it
    // lives.
    return std::make_unique<AudioCaptureStream>(std::move(stream), std::move(pipeline), state.stop, state.lease);
}

}  // namespace vk::audio
