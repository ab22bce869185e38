#pragma once
// The work done inside every data callback of the computer microphone's input
// stream, and the freeze that ends it.
//
// Each callback gets one block of interleaved samples in the device's format;
// the pipeline converts it to float, averages the channels, converts the rate
// to 16 kHz when the device runs at another rate, collects the result in a
// bounded backlog and sends it in chunks of exactly CHUNK_SAMPLES over the
// chunk queue, never waiting for the consumer. When the recording stops,
// freeze_capture() admits no further callback, flushes the resampler and hands
// back every sample not yet sent, so the session's audio continues gap-free
// right after the last chunk.
//
// Real-time rules: the steady path allocates nothing (every buffer is sized at
// creation and blocks are processed in slices of PROCESS_SLICE_FRAMES) and
// takes only the pipeline's own mutex, which the freeze and the stream's error
// callback contend for at most once each. Failure paths may allocate (the
// error text, the log line).

#include "audio/audio_chunk.hpp"
#include "audio/sample_backlog.hpp"
#include "audio/sample_format.hpp"
#include "audio/streaming_resampler.hpp"
#include "base/result.hpp"
#include "base/sync/mutex.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace vk::audio {

// Mono 16 kHz samples the pipeline may hold unsent: 10 s of audio on top of the
// queue's own chunks.
inline constexpr std::size_t BACKLOG_LIMIT_SAMPLES = 160'000;
// Device frames converted per step; bounds the scratch buffers.
inline constexpr std::size_t PROCESS_SLICE_FRAMES = 1024;

// The capture path's texts.
namespace capture_text {
inline constexpr const char* POISONED = "Computer audio pipeline mutex was poisoned";
inline constexpr const char* TRAILING = "Audio callback contained {} trailing sample(s) for {} channels";
inline constexpr const char* BACKLOG_EXCEEDED = "Computer audio consumer exceeded the bounded backlog";
inline constexpr const char* RECEIVER_DROPPED = "audio receiver dropped";
inline constexpr const char* FAILED_BEFORE_FINALIZATION = "Audio capture pipeline failed before finalization: {}";
inline constexpr const char* FINALIZE_FAILED = "Failed to finalize audio resampler: {}";
// Log line of a failed callback.
inline constexpr const char* PROCESSING_FAILED = "Computer audio processing failed: {}";
}  // namespace capture_text

// What the chunk queue's sending side answers to a send that must not wait.
enum class SendOutcome { sent, full, closed };

// The sending side of the chunk queue as the pipeline uses it. try_send never
// waits and never allocates; it is called from the audio thread.
class ChunkSink {
public:
    virtual ~ChunkSink() = default;
    [[nodiscard]] virtual SendOutcome try_send(const AudioChunk& chunk) = 0;
};

// The per-stream record every callback and the freeze work on. Only reached
// through SharedCapturePipeline, whose mutex guards all of it.
class CapturePipeline {
public:
    CapturePipeline(std::optional<StreamingResampler> resampler, std::shared_ptr<ChunkSink> sender);

    // Conversion, mix-down, resampling, backlog and chunk sending for one block
    // of interleaved samples with `channels` channels (at least 1).
    template <SampleFormat F>
    [[nodiscard]] Result<void> process_interleaved(std::span<const RawSample<F>> block, std::uint16_t channels);

    // Stores `text` as the first error unless one is recorded or the pipeline
    // is frozen; says whether it was stored.
    bool record_first_error(std::string_view text);

    [[nodiscard]] const std::optional<std::string>& first_error() const { return m_first_error; }
    [[nodiscard]] bool frozen() const { return m_frozen; }
    [[nodiscard]] std::size_t pending_size() const { return m_pending.size(); }

    // Freeze under the lock: an empty result when already frozen; the earlier
    // failure; or the resampler's tail appended and every pending sample taken.
    [[nodiscard]] Result<std::vector<float>> freeze_locked();

private:
    // Rate conversion and backlog for one mono slice.
    [[nodiscard]] Result<void> accept_mono(std::span<const float> mono);
    [[nodiscard]] Result<void> send_full_chunks();

    SampleBacklog m_pending;
    std::optional<StreamingResampler> m_resampler;
    std::optional<std::string> m_first_error;
    std::shared_ptr<ChunkSink> m_sender;
    bool m_frozen = false;
    std::vector<float> m_mono;       // one slice, mixed down
    std::vector<float> m_resampled;  // the resampler's output for one slice
};

// The pipeline behind its mutex, shared by the data callback, the stream's
// error callback and the stream's owner. A holder that ends by an exception
// poisons it; a poisoned pipeline is never processed again.
class SharedCapturePipeline {
public:
    SharedCapturePipeline(std::optional<StreamingResampler> resampler, std::shared_ptr<ChunkSink> sender);

    // Runs `fn(pipeline)` under the lock, poisoning it when fn throws. Returns
    // the fn's result, or capture_text::POISONED when already poisoned.
    template <class Fn>
    auto with_lock(Fn&& fn) -> Result<std::invoke_result_t<Fn, CapturePipeline&>>;

private:
    sync::Mutex<CapturePipeline> m_state;
};

// What the owner of a running capture stream offers the capture worker.
class CaptureBackend {
public:
    virtual ~CaptureBackend() = default;
    // Ends the capture: every remaining sample (possibly none) or its failure.
    [[nodiscard]] virtual Result<std::vector<float>> freeze() = 0;
};

// Sets the stop flag, then takes the pipeline's mutex: a callback already
// processing finishes its block (and its sends) first, one waiting for the lock
// sees the flag and does nothing. Returns every remaining sample (possibly
// none) or the capture's failure.
[[nodiscard]] Result<std::vector<float>> freeze_capture(SharedCapturePipeline& pipeline, std::atomic<bool>& stop);

// The stream error callback's share of the pipeline: records `text` as the
// first error unless one is recorded or the pipeline is frozen (logging it when
// stored), then offers one empty chunk to `signal` without waiting.
void report_stream_error(SharedCapturePipeline& pipeline, ChunkSink& signal, std::string_view text);

// The data callback of a stream whose samples are of format F.
template <SampleFormat F>
class CaptureDataCallback {
public:
    CaptureDataCallback(std::shared_ptr<SharedCapturePipeline> pipeline, std::shared_ptr<std::atomic<bool>> stop,
                        std::shared_ptr<ChunkSink> signal, std::uint16_t channels)
        : m_pipeline(std::move(pipeline)),
          m_stop(std::move(stop)),
          m_signal(std::move(signal)),
          m_channels(std::max<std::uint16_t>(1, channels)) {}

    // One block of interleaved samples (frames × channels). Reports nothing to
    // the caller; failures are recorded, logged and signalled.
    void operator()(std::span<const RawSample<F>> block) noexcept;

private:
    std::shared_ptr<SharedCapturePipeline> m_pipeline;
    std::shared_ptr<std::atomic<bool>> m_stop;
    std::shared_ptr<ChunkSink> m_signal;
    std::uint16_t m_channels;
};

namespace detail {
// After the pipeline's mutex is released: logs the failure and offers one
// empty chunk to the signal sender.
void signal_capture_failure(std::string_view message, ChunkSink& signal) noexcept;
[[nodiscard]] Result<void> trailing_failure(std::size_t length, std::uint16_t channels);
}  // namespace detail

// ----------------------------------------------------------------------------

template <class Fn>
auto SharedCapturePipeline::with_lock(Fn&& fn) -> Result<std::invoke_result_t<Fn, CapturePipeline&>> {
    // An exception out of fn unwinds the guard, which poisons the mutex.
    auto guard = m_state.lock();
    if (!guard) return fail("audio_capture", capture_text::POISONED);
    if constexpr (std::is_void_v<std::invoke_result_t<Fn, CapturePipeline&>>) {
        fn(**guard);
        return {};
    } else {
        return fn(**guard);
    }
}

template <SampleFormat F>
Result<void> CapturePipeline::process_interleaved(std::span<const RawSample<F>> block, std::uint16_t channels) {
    channels = std::max<std::uint16_t>(1, channels);
    if (block.size() % channels != 0) return detail::trailing_failure(block.size(), channels);
    const std::size_t frames = block.size() / channels;
    for (std::size_t done = 0; done < frames;) {
        const std::size_t n = std::min(PROCESS_SLICE_FRAMES, frames - done);
        const RawSample<F>* in = block.data() + done * channels;
        if (channels == 1) {
            for (std::size_t i = 0; i < n; ++i) m_mono[i] = SampleTraits<F>::to_f32(in[i]);
        } else {
            const float divisor = static_cast<float>(channels);
            for (std::size_t i = 0; i < n; ++i) {
                float sum = 0.0f;
                for (std::uint16_t c = 0; c < channels; ++c) sum += SampleTraits<F>::to_f32(in[i * channels + c]);
                m_mono[i] = sum / divisor;
            }
        }
        VK_TRY(accept_mono(std::span<const float>(m_mono.data(), n)));
        done += n;
    }
    return send_full_chunks();
}

template <SampleFormat F>
void CaptureDataCallback<F>::operator()(std::span<const RawSample<F>> block) noexcept {
    if (m_stop->load(std::memory_order_acquire)) return;
    std::string failure;
    try {
        auto outcome = m_pipeline->with_lock([&](CapturePipeline& pipeline) -> Result<void> {
            // Admitted only while running: not stopping, not failed, not frozen.
            if (m_stop->load(std::memory_order_acquire) || pipeline.first_error() || pipeline.frozen()) return {};
            auto processed = pipeline.process_interleaved<F>(block, m_channels);
            if (!processed) pipeline.record_first_error(processed.error().text);
            return processed;
        });
        if (outcome && *outcome) return;
        failure = outcome ? std::move(outcome->error().text) : std::move(outcome.error().text);
    } catch (const std::exception& e) {
        failure = std::string(capture_text::POISONED) + " (" + e.what() + ")";
    } catch (...) {
        failure = capture_text::POISONED;
    }
    detail::signal_capture_failure(failure, *m_signal);
}

}  // namespace vk::audio
