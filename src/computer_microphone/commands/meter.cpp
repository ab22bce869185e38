/*
 * Turns the microphone test stream's sample blocks into level events and its stream errors into
 * error events. build_test_stream picks the sample format, copies one LevelMeter into the data and
 * error callbacks, and asks the device for an input stream. The copies share one locked
 * accumulator, so every block adds to the same sums. After each block, take_level_locked decides
 * with the lock still held whether an event is due, and on_block emits it only after the lock is
 * released.
 */
#include "computer_microphone/commands/meter.hpp"

#include "base/log/log.hpp"

namespace vk::computer_microphone {

std::string test_error_json(std::uint64_t session_id, std::string_view message) {
    json::Object o;
    o.append("session_id", session_id);
    o.append("message", std::string(message));
    // as_is keeps the keys in the order they were appended: session_id, then message.
    return json::write(json::Value(std::move(o)), {.key_order = json::KeyOrder::as_is});
}

float meter_level(float rms) {
    // Zero, NaN and infinite rms give 0. The 1e-6 floor keeps log10 away from zero.
    if (rms == 0.0f || !std::isfinite(rms)) return 0.0f;
    const float db = 20.0f * std::log10(std::max(rms, 0.000001f));
    // dBFS −60…0 maps linearly onto 0…1. For example, rms 0.1 is −20 dB, giving (−20+60)/60 ≈
    // 0.67, and rms 1 gives 1. Anything under 0.001 (below −60 dB) clamps to 0.
    return std::clamp((db + 60.0f) / 60.0f, 0.0f, 1.0f);
}

std::optional<ComputerMicrophoneTestLevel> LevelMeter::take_level_locked(LevelAccumulator& acc) const {
    const time::Instant now = m_clock->now();
    // With no last_emit yet, the first counted block emits at once.
    if (acc.last_emit) {
        // A clock that went backwards counts as no time at all.
        const time::Duration since = now > *acc.last_emit ? now - *acc.last_emit : time::Duration::zero();
        if (since < LEVEL_EVENT_INTERVAL) return std::nullopt;
    }
    // An empty window emits nothing and leaves last_emit unchanged, so the next counted block can
    // emit as soon as it arrives.
    if (acc.sample_count == 0) return std::nullopt;
    const double rms64 = std::sqrt(acc.sum_squares / static_cast<double>(acc.sample_count));
    const float peak = acc.peak;
    // The sums restart and last_emit moves only when an event is actually produced.
    acc.sum_squares = 0.0;
    acc.sample_count = 0;
    acc.peak = 0.0f;
    acc.last_emit = now;

    const auto rms = static_cast<float>(rms64);
    return ComputerMicrophoneTestLevel{m_session_id, m_device_id, rms, peak, meter_level(rms),
                                       rms >= SIGNAL_THRESHOLD};
}

void LevelMeter::emit_level(const ComputerMicrophoneTestLevel& level) const {
    // Without an emitter, the level is dropped.
    if (m_emit) m_emit(EVENT_TEST_LEVEL, json::write(level));
}

void LevelMeter::on_error(const platform::AudioError& error) const {
    const std::string text = error.display_text();
    VK_LOG_WARN("Computer microphone test stream error: {}", text);
    // The error is only logged and reported; nothing here stops the stream.
    if (m_emit) m_emit(EVENT_TEST_ERROR, test_error_json(m_session_id, text));
}

Result<std::unique_ptr<platform::InputStream>, platform::AudioError> build_test_stream(
    const platform::AudioDeviceHandle& device, const platform::StreamConfig& config, platform::AudioSampleFormat format,
    const LevelMeter& meter) {
    // The two sample-format enumerations name the same formats in the same order.
    auto built = audio::visit_captured_format(static_cast<audio::SampleFormat>(format), [&](auto tag) {
        constexpr audio::SampleFormat F = decltype(tag)::value;
        // The callbacks hold copies of meter, and their shared_ptr keeps the accumulator alive for
        // as long as the stream keeps them.
        auto on_data = [meter](const platform::InputData& data) {
            meter.on_block<F>(data.as<audio::RawSample<F>>());
        };
        auto on_error = [meter](const platform::AudioError& error) { meter.on_error(error); };
        return device->build_input_stream(config, format, std::move(on_data), std::move(on_error));
    });
    // built is empty when the visitor does not accept the format, which is reported as
    // stream_config_not_supported carrying the format's name. Otherwise the device's own result
    // passes through unchanged.
    if (!built) {
        return fail(platform::AudioError{platform::AudioErrorKind::stream_config_not_supported,
                                         std::string(platform::audio_sample_format_name(format))});
    }
    return std::move(*built);
}

}  // namespace vk::computer_microphone
