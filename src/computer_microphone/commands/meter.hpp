#pragma once
// The microphone test's level meter: the test stream's data callback turns the
// delivered samples into at most one level event per 90 ms, and its error
// callback reports stream errors to the pages without ending the test.
//
// Per buffer, under the accumulator's lock: each finite sample adds its
// magnitude a = min(|x|, 1) (a² in 32-bit, summed in 64-bit; the peak; the
// count). Once 90 ms have passed since the last event and something was
// counted, the rms of everything since then goes out and the sums restart.

#include "audio/sample_format.hpp"
#include "base/json/json.hpp"
#include "base/result.hpp"
#include "base/sync/mutex.hpp"
#include "base/time/clock.hpp"
#include "computer_microphone/control.hpp"
#include "platform/audio_devices.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vk::computer_microphone {

inline constexpr std::string_view EVENT_TEST_LEVEL = "computer-microphone-test-level";
inline constexpr std::string_view EVENT_TEST_ERROR = "computer-microphone-test-error";
inline constexpr time::Duration LEVEL_EVENT_INTERVAL = std::chrono::milliseconds(90);
// The rms (as a 32-bit float) from which the meter says it hears something.
inline constexpr float SIGNAL_THRESHOLD = 0.003f;

struct LevelAccumulator {
    std::optional<time::Instant> last_emit;
    double sum_squares = 0.0;
    std::uint64_t sample_count = 0;
    float peak = 0.0f;
};

// The payload of EVENT_TEST_LEVEL.
struct ComputerMicrophoneTestLevel {
    std::uint64_t session_id = 0;
    std::optional<std::string> device_id;
    float rms = 0.0f;
    float peak = 0.0f;
    float level = 0.0f;
    bool has_signal = false;
};

inline auto describe(json::tag<ComputerMicrophoneTestLevel>) {
    using L = ComputerMicrophoneTestLevel;
    return json::record<L>("ComputerMicrophoneTestLevel", json::field("session_id", &L::session_id),
                           json::field("device_id", &L::device_id), json::field("rms", &L::rms),
                           json::field("peak", &L::peak), json::field("level", &L::level),
                           json::field("has_signal", &L::has_signal));
}

// {"session_id","message"}: the payload of EVENT_TEST_ERROR.
[[nodiscard]] std::string test_error_json(std::uint64_t session_id, std::string_view message);

// The meter's position 0…1: the rms in dBFS from −60 to 0, linearly; 0 for a
// silent or broken rms.
[[nodiscard]] float meter_level(float rms);

// What one test stream's callbacks share. Copies share the accumulator.
class LevelMeter {
public:
    LevelMeter(EventEmitter emit, time::Clock& clock, std::uint64_t session_id, std::optional<std::string> device_id)
        : m_emit(std::move(emit)),
          m_clock(&clock),
          m_session_id(session_id),
          m_device_id(std::move(device_id)),
          m_accumulator(std::make_shared<sync::Mutex<LevelAccumulator>>()) {}

    // The data callback for a stream of format F.
    template <audio::SampleFormat F>
    void on_block(std::span<const audio::RawSample<F>> block) const {
        std::optional<ComputerMicrophoneTestLevel> level;
        {
            auto guard = m_accumulator->lock();
            if (!guard) return;  // a poisoned meter stays silent; the stream goes on
            LevelAccumulator& acc = **guard;
            for (auto raw : block) {
                const float x = audio::SampleTraits<F>::to_f32(raw);
                if (!std::isfinite(x)) continue;
                const float a = std::min(std::fabs(x), 1.0f);
                acc.sum_squares += static_cast<double>(a * a);
                acc.peak = std::max(acc.peak, a);
                ++acc.sample_count;
            }
            level = take_level_locked(acc);
        }
        if (level) emit_level(*level);
    }

    // The error callback.
    void on_error(const platform::AudioError& error) const;

    // For tests: the lock the data callback takes.
    [[nodiscard]] sync::Mutex<LevelAccumulator>& accumulator() const { return *m_accumulator; }

private:
    [[nodiscard]] std::optional<ComputerMicrophoneTestLevel> take_level_locked(LevelAccumulator& acc) const;
    void emit_level(const ComputerMicrophoneTestLevel& level) const;

    EventEmitter m_emit;
    time::Clock* m_clock;
    std::uint64_t m_session_id;
    std::optional<std::string> m_device_id;
    std::shared_ptr<sync::Mutex<LevelAccumulator>> m_accumulator;
};

// Builds (does not play) a test stream of the device's `format` with a fresh
// meter; a DSD format is refused by the caller. The error is the audio layer's.
[[nodiscard]] Result<std::unique_ptr<platform::InputStream>, platform::AudioError> build_test_stream(
    const platform::AudioDeviceHandle& device, const platform::StreamConfig& config, platform::AudioSampleFormat format,
    const LevelMeter& meter);

}  // namespace vk::computer_microphone
