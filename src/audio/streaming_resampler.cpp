/*
 * Implements StreamingResampler on top of any SampleRateConverter. process_input collects input in
 * m_input_block until it holds the converter's block length, converts it, and passes the result
 * through append_real_output. That helper drops the converter's start-up delay and caps delivery
 * at owed_total(). finalize converts the leftover partial block, then flushes zero blocks until
 * the owed total is emitted, failing when a flush makes no progress. Every error carries the code
 * "audio_resampler".
 */
#include "audio/streaming_resampler.hpp"

#include "audio/polynomial_converter.hpp"

#include <fmt/core.h>

#include <algorithm>

namespace vk::audio {
namespace {

// A 64-bit frame count times a 32-bit rate needs up to 96 bits, so owed_total computes in 128 bits
// and cannot overflow.
__extension__ typedef unsigned __int128 Wide;

constexpr const char* RESAMPLER_ERROR_CODE = "audio_resampler";

// The resampler's error texts.
constexpr const char* MSG_ZERO_RATES = "Audio sample rates must be non-zero (source={}, target={})";
constexpr const char* MSG_CREATE_FAILED = "Failed to create audio resampler";
constexpr const char* MSG_AFTER_FINALIZE = "Cannot process audio after the resampler has been finalized";
constexpr const char* MSG_COUNTER_OVERFLOW = "Audio resampler input frame counter overflowed";
constexpr const char* MSG_INVALID_REQUIREMENT = "Invalid resampler input requirement: {} frames (maximum {})";
constexpr const char* MSG_INVARIANT =
    "Audio resampler input buffer invariant violated: pending frames reached or exceeded the next block";
constexpr const char* MSG_BLOCK_FAILED = "Failed to resample audio input block";
constexpr const char* MSG_CONSUMED = "Audio resampler consumed {} of {} input frames";
constexpr const char* MSG_PARTIAL_FAILED = "Failed to resample the final partial input block";
constexpr const char* MSG_FLUSH_FAILED = "Failed to flush delayed resampler output";
constexpr const char* MSG_FLUSH_EMPTY = "Audio resampler produced no frames while flushing delayed output";
constexpr const char* MSG_NO_PROGRESS =
    "Audio resampler made no progress while flushing delayed output: emitted {}, expected {}, delay {}";

std::unexpected<Error> resampler_error(std::string text) { return fail(RESAMPLER_ERROR_CODE, std::move(text)); }

}  // namespace

// Upcasts the concrete converter to the interface pointer that ConverterFactory returns.
Result<std::unique_ptr<SampleRateConverter>> make_polynomial_converter(const ConverterSettings& settings) {
    auto converter = VK_TRY(PolynomialConverter::create(settings));
    return std::unique_ptr<SampleRateConverter>(std::move(converter));
}

ConverterSettings StreamingResampler::converter_settings(std::uint32_t input_rate, std::uint32_t output_rate) {
    ConverterSettings settings;
    // For example, 48000 → 16000 gives a ratio of 1/3.
    settings.ratio = static_cast<double>(output_rate) / static_cast<double>(input_rate);
    settings.max_ratio_change = 2.0;
    // This is 10 ms of input, for example 441 frames at 44100. Rates below 100 would give 0, hence
    // the minimum of 1.
    settings.input_block_frames = std::max<std::size_t>(1, input_rate / 100);
    return settings;
}

Result<StreamingResampler> StreamingResampler::create(std::uint32_t input_rate, std::uint32_t output_rate) {
    return create(input_rate, output_rate, make_polynomial_converter);
}

Result<StreamingResampler> StreamingResampler::create(std::uint32_t input_rate, std::uint32_t output_rate,
                                                      const ConverterFactory& factory) {
    // Either zero would divide by zero in the ratio or in owed_total.
    if (input_rate == 0 || output_rate == 0) {
        return resampler_error(fmt::format(MSG_ZERO_RATES, input_rate, output_rate));
    }
    auto converter = factory(converter_settings(input_rate, output_rate));
    // A factory may also succeed with a null pointer, which the constructor would dereference.
    if (!converter || !*converter) return resampler_error(MSG_CREATE_FAILED);
    return StreamingResampler(std::move(*converter), input_rate, output_rate);
}

StreamingResampler::StreamingResampler(std::unique_ptr<SampleRateConverter> converter, std::uint32_t input_rate,
                                       std::uint32_t output_rate)
    : m_converter(std::move(converter)),
      m_output_block(m_converter->allocate_output()),
      m_max_input_frames(m_converter->next_input_frames()),
      m_delay_frames_remaining(m_converter->output_delay()),
      m_input_rate(input_rate),
      m_output_rate(output_rate) {
    // With this capacity, filling m_input_block never reallocates, provided the block length never
    // exceeds the first one.
    m_input_block.reserve(m_max_input_frames);
}

std::uint64_t StreamingResampler::owed_total() const {
    // For example, 1000 frames at 44100 → 16000 give 16 000 000 ÷ 44100 = 362.8, so 362 are owed.
    return static_cast<std::uint64_t>(static_cast<Wide>(m_input_frames_total) * m_output_rate / m_input_rate);
}

std::size_t StreamingResampler::max_output_frames(std::size_t input_frames) const {
    // Frames already held plus the new ones complete at most this many blocks,
    // each delivering at most one output buffer.
    const std::size_t block = std::max<std::size_t>(1, m_max_input_frames);
    // For example, with a block of 441 and 500 new frames: ceil(500 ÷ 441) = 2. At most 440 frames
    // are pending, and 940 frames still complete only 2 blocks.
    return (input_frames + block - 1) / block * m_output_block.size();
}

Result<void> StreamingResampler::process_input(std::span<const float> input, std::vector<float>& output) {
    if (m_finalized) return resampler_error(MSG_AFTER_FINALIZE);
    if (input.size() > UINT64_MAX - m_input_frames_total) return resampler_error(MSG_COUNTER_OVERFLOW);
    // The total is counted first, so outputs delivered in this call may be owed on all of its
    // input.
    m_input_frames_total += input.size();

    const std::size_t output_start = output.size();
    auto failed = [&](std::string text) {
        output.resize(output_start);
        return resampler_error(std::move(text));
    };

    while (!input.empty()) {
        // The block length is asked for on every block, not cached. The check against
        // m_max_input_frames keeps the reserved capacity sufficient.
        const std::size_t block = m_converter->next_input_frames();
        if (block == 0 || block > m_max_input_frames) {
            return failed(fmt::format(MSG_INVALID_REQUIREMENT, block, m_max_input_frames));
        }
        // Pending frames can reach the block length only if the converter shrank its block length
        // since they were gathered.
        if (m_input_block.size() >= block) return failed(MSG_INVARIANT);
        const std::size_t take = std::min(input.size(), block - m_input_block.size());
        m_input_block.insert(m_input_block.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(take));
        input = input.subspan(take);
        // An incomplete block stays pending for the next call or for finalize.
        if (m_input_block.size() < block) break;

        auto progress = m_converter->process_block(m_input_block, m_output_block);
        if (!progress) return failed(MSG_BLOCK_FAILED);
        // A converter that used fewer frames would silently lose the rest.
        if (progress->input_frames_used != block) {
            return failed(fmt::format(MSG_CONSUMED, progress->input_frames_used, block));
        }
        append_real_output(progress->output_frames_generated, output);
        // clear keeps the capacity, so the next block allocates nothing.
        m_input_block.clear();
    }
    return {};
}

void StreamingResampler::append_real_output(std::size_t produced, std::vector<float>& output) {
    // A converter cannot have written past its own buffer.
    produced = std::min(produced, m_output_block.size());
    // Delay frames are dropped before anything counts as owed; with a delay of 1 and 33 produced
    // frames, 1 is skipped and up to 32 remain.
    const std::size_t skip = std::min(produced, m_delay_frames_remaining);
    m_delay_frames_remaining -= skip;
    const std::uint64_t owed_total_now = owed_total();
    const std::uint64_t owed = owed_total_now > m_output_frames_emitted ? owed_total_now - m_output_frames_emitted : 0;
    // Frames beyond what is owed are discarded, not kept, so the delivered count never exceeds
    // floor(N × output ÷ input).
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(owed, produced - skip));
    const auto first = m_output_block.begin() + static_cast<std::ptrdiff_t>(skip);
    output.insert(output.end(), first, first + static_cast<std::ptrdiff_t>(take));
    m_output_frames_emitted += take;
}

Result<std::vector<float>> StreamingResampler::finalize() {
    std::vector<float> result;
    // A second call returns an empty result without touching the converter.
    if (m_finalized) return result;

    // No more input can arrive, so the target is fixed for the whole flush.
    const std::uint64_t expected = owed_total();
    auto remaining = [&]() -> std::uint64_t {
        return expected > m_output_frames_emitted ? expected - m_output_frames_emitted : 0;
    };
    result.reserve(static_cast<std::size_t>(remaining()));

    if (!m_input_block.empty()) {
        // process_final_block takes the rest of the block as zeros.
        auto progress = m_converter->process_final_block(m_input_block, m_output_block);
        if (!progress) return resampler_error(MSG_PARTIAL_FAILED);
        append_real_output(progress->output_frames_generated, result);
        m_input_block.clear();
    }

    while (m_output_frames_emitted < expected) {
        // The budget is the work left: owed frames plus delay frames still to skip. It is 128 bits
        // wide so the sum cannot wrap, and each flush must shrink it or the loop stops with an
        // error, which guarantees the loop ends.
        const Wide budget = static_cast<Wide>(remaining()) + m_delay_frames_remaining;
        auto progress = m_converter->process_final_block({}, m_output_block);
        if (!progress) return resampler_error(MSG_FLUSH_FAILED);
        // A flush that yields nothing would otherwise loop forever.
        if (progress->output_frames_generated == 0) return resampler_error(MSG_FLUSH_EMPTY);
        append_real_output(progress->output_frames_generated, result);
        if (static_cast<Wide>(remaining()) + m_delay_frames_remaining >= budget) {
            return resampler_error(
                fmt::format(MSG_NO_PROGRESS, m_output_frames_emitted, expected, m_delay_frames_remaining));
        }
    }

    // This is reached only on success; after an error the resampler stays unfinalized.
    m_finalized = true;
    return result;
}

}  // namespace vk::audio
