/*
 * Converts mono float samples at any rate to OUTPUT_RATE with a polynomial converter, and maps
 * floats to int16. resample_mono feeds the input in 10 ms blocks, then a final partial block, then
 * empty flushes. OutputAccount drops the converter's leading delay frames and caps what is kept at
 * the owed count, so the output length is exactly floor(n × 48000 ÷ rate). Every converter error
 * or stall becomes a ResampleFailed error.
 */
#include "speaker_assets_import/import.hpp"

#include "audio/polynomial_converter.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>

namespace vk::speaker_assets_import {
namespace {

using Error = SpeakerAssetImportError;

std::unexpected<Error> resample_failed(std::string detail) { return fail(Error{Error::ResampleFailed{std::move(detail)}}); }

// Output frames owed for the whole input, and how many of the converter's
// leading frames are still to be dropped.
class OutputAccount {
public:
    OutputAccount(std::size_t owed, std::size_t delay, std::vector<float>& out) : m_owed(owed), m_delay(delay), m_out(out) {}

    // Delay frames are taken from the front first, then at most the remaining room is appended,
    // and surplus past the owed count is discarded. Example: delay 10, 480 produced, room 100 → 10
    // dropped, 100 kept.
    void take(std::span<const float> produced) {
        const std::size_t dropped = std::min(m_delay, produced.size());
        m_delay -= dropped;
        // m_out never exceeds m_owed because kept never exceeds room, so this subtraction cannot
        // wrap.
        const std::size_t room = m_owed - m_out.size();
        const std::size_t kept = std::min(room, produced.size() - dropped);
        m_out.insert(m_out.end(), produced.begin() + static_cast<std::ptrdiff_t>(dropped),
                     produced.begin() + static_cast<std::ptrdiff_t>(dropped + kept));
    }
    [[nodiscard]] std::size_t delay_left() const { return m_delay; }
    [[nodiscard]] std::size_t missing() const { return m_owed - m_out.size(); }

private:
    std::size_t m_owed;
    std::size_t m_delay;
    std::vector<float>& m_out;
};

}  // namespace

Result<std::vector<float>, SpeakerAssetImportError> resample_mono(std::span<const float> samples, std::uint32_t rate) {
    // A zero rate is refused before it is used as a divisor.
    if (rate == 0) return fail(Error{Error::MissingSampleRate{}});
    // At the output rate the samples are returned as they are, without a converter.
    if (rate == OUTPUT_RATE) return std::vector<float>(samples.begin(), samples.end());

    // One hundredth of the rate is 10 ms of input; 44100 gives 441, and rates under 100 still get
    // one-frame blocks.
    const std::size_t block = std::max<std::size_t>(1, rate / 100);
    auto created = audio::PolynomialConverter::create(audio::ConverterSettings{
        .ratio = static_cast<double>(OUTPUT_RATE) / rate, .max_ratio_change = 2.0, .input_block_frames = block});
    if (!created) return resample_failed(created.error().text);
    audio::SampleRateConverter& converter = **created;

    // floor(n × 48000 ÷ rate), split so that the product cannot overflow.
    const std::size_t owed = samples.size() / rate * OUTPUT_RATE + samples.size() % rate * OUTPUT_RATE / rate;
    std::vector<float> out;
    out.reserve(owed);
    OutputAccount account(owed, converter.output_delay(), out);
    std::vector<float> buffer = converter.allocate_output();

    std::size_t at = 0;
    while (samples.size() - at >= block) {
        auto step = converter.process_block(samples.subspan(at, block), buffer);
        if (!step) return resample_failed(step.error().text);
        // A partial consumption would leave `at` out of step with what the converter has actually
        // read.
        if (step->input_frames_used != block) {
            return resample_failed(fmt::format("resampler consumed {} of {} input frames", step->input_frames_used, block));
        }
        account.take(std::span<const float>(buffer).first(step->output_frames_generated));
        at += block;
    }
    // The remainder is shorter than a block and may be empty.
    auto rest = converter.process_final_block(samples.subspan(at), buffer);
    if (!rest) return resample_failed(rest.error().text);
    account.take(std::span<const float>(buffer).first(rest->output_frames_generated));

    // Zeros flushed through until every owed frame is out.
    while (account.missing() > 0) {
        const std::size_t delay_before = account.delay_left();
        const std::size_t missing_before = account.missing();
        auto flushed = converter.process_final_block({}, buffer);
        if (!flushed) return resample_failed(flushed.error().text);
        if (flushed->output_frames_generated == 0) return resample_failed("resampler produced no output while flushing");
        account.take(std::span<const float>(buffer).first(flushed->output_frames_generated));
        // Each flush must lower either the remaining delay or the missing count; otherwise this
        // loop could repeat without end.
        if (account.delay_left() == delay_before && account.missing() == missing_before) {
            return resample_failed("resampler made no progress while flushing");
        }
    }
    return out;
}

std::int16_t float_to_i16(float sample) {
    if (!std::isfinite(sample)) return 0;
    // Scaling by 32768 maps −1.0 to −32768 and +1.0 to 32768, which the next clamp turns into
    // 32767. NaN and infinities have already returned 0 above.
    const float scaled = std::round(std::clamp(sample, -1.0f, 1.0f) * 32768.0f);
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

}  // namespace vk::speaker_assets_import
