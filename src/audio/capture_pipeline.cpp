#include "audio/capture_pipeline.hpp"

#include "base/log/log.hpp"

#include <fmt/core.h>

namespace vk::audio {
namespace {

constexpr const char* ERROR_CODE = "audio_capture";

// Sized once for the whole backlog, so the pending buffer never grows on the
// audio thread.
constexpr std::size_t PENDING_CAPACITY = BACKLOG_LIMIT_SAMPLES;

std::unexpected<Error> capture_error(std::string text) { return fail(ERROR_CODE, std::move(text)); }

}  // namespace

namespace detail {

Result<void> trailing_failure(std::size_t length, std::uint16_t channels) {
    return capture_error(fmt::format(capture_text::TRAILING, length % channels, channels));
}

void signal_capture_failure(std::string_view message, ChunkSink& signal) noexcept {
    try {
        VK_LOG_ERROR(capture_text::PROCESSING_FAILED, message);
        // Only when a slot is free right now; the failure is reported again by
        // the freeze in any case.
        (void)signal.try_send(AudioChunk{});
    } catch (...) {
        // Nothing may escape into the device's callback thread.
    }
}

}  // namespace detail

CapturePipeline::CapturePipeline(std::optional<StreamingResampler> resampler, std::shared_ptr<ChunkSink> sender)
    : m_pending(PENDING_CAPACITY),
      m_resampler(std::move(resampler)),
      m_sender(std::move(sender)),
      m_mono(PROCESS_SLICE_FRAMES) {
    if (m_resampler) m_resampled.reserve(m_resampler->max_output_frames(PROCESS_SLICE_FRAMES));
}

bool CapturePipeline::record_first_error(std::string_view text) {
    if (m_first_error || m_frozen) return false;
    m_first_error.emplace(text);
    return true;
}

Result<void> CapturePipeline::accept_mono(std::span<const float> mono) {
    std::span<const float> converted = mono;
    if (m_resampler) {
        m_resampled.clear();
        VK_TRY(m_resampler->process_input(mono, m_resampled));
        converted = m_resampled;
    }
    // Whatever fits is kept; the rest is lost and the stream fails.
    if (m_pending.push(converted) < converted.size()) return capture_error(capture_text::BACKLOG_EXCEEDED);
    return {};
}

Result<void> CapturePipeline::send_full_chunks() {
    while (m_pending.size() >= CHUNK_SAMPLES) {
        const auto chunk = AudioChunk::filled(CHUNK_SAMPLES, [&](std::span<float> out) { m_pending.peek(out); });
        switch (m_sender->try_send(chunk)) {
            case SendOutcome::sent: m_pending.pop(CHUNK_SAMPLES); break;
            case SendOutcome::full: return {};  // the samples wait for a later callback
            case SendOutcome::closed: return capture_error(capture_text::RECEIVER_DROPPED);
        }
    }
    return {};
}

Result<std::vector<float>> CapturePipeline::freeze_locked() {
    if (m_frozen) return std::vector<float>{};
    if (m_first_error) return capture_error(fmt::format(capture_text::FAILED_BEFORE_FINALIZATION, *m_first_error));
    std::vector<float> tail;
    if (m_resampler && !m_resampler->finalized()) {
        auto finalized = m_resampler->finalize();
        if (!finalized) {
            std::string text = fmt::format(capture_text::FINALIZE_FAILED, finalized.error().text);
            record_first_error(text);
            return capture_error(std::move(text));
        }
        tail = std::move(*finalized);
    }
    m_frozen = true;
    std::vector<float> residual = m_pending.take_all();
    residual.insert(residual.end(), tail.begin(), tail.end());
    return residual;
}

SharedCapturePipeline::SharedCapturePipeline(std::optional<StreamingResampler> resampler,
                                             std::shared_ptr<ChunkSink> sender)
    : m_state(CapturePipeline(std::move(resampler), std::move(sender))) {}

Result<std::vector<float>> freeze_capture(SharedCapturePipeline& pipeline, std::atomic<bool>& stop) {
    stop.store(true, std::memory_order_release);
    auto frozen = pipeline.with_lock([](CapturePipeline& p) { return p.freeze_locked(); });
    if (!frozen) return std::unexpected(std::move(frozen).error());
    return std::move(*frozen);
}

void report_stream_error(SharedCapturePipeline& pipeline, ChunkSink& signal, std::string_view text) {
    auto stored = pipeline.with_lock([&](CapturePipeline& p) { return p.record_first_error(text); });
    // A poisoned pipeline stores nothing, but the error is still worth a line.
    if (!stored || *stored) VK_LOG_ERROR("{}", text);
    (void)signal.try_send(AudioChunk{});
}

}  // namespace vk::audio
