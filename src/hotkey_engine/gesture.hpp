#pragma once
// Per-key gesture state of the recogniser.

#include <cstdint>
#include <optional>

#include "base/time/clock.hpp"

namespace vk::hotkey_engine::gesture {

// The double-tap phases.
enum : std::uint8_t {
    DOUBLE_TAP_IDLE = 0,
    DOUBLE_TAP_FIRST_DOWN = 1,
    DOUBLE_TAP_FIRST_RELEASED = 2,  // last_release holds the time of that release
    DOUBLE_TAP_SECOND_DOWN = 3,
};

struct DoubleTapState {
    std::optional<vk::time::Instant> last_release;
    std::uint64_t threshold_ms = 0;
    std::uint8_t phase = DOUBLE_TAP_IDLE;

    void clear() {
        phase = DOUBLE_TAP_IDLE;
        last_release.reset();
    }
    [[nodiscard]] bool operator==(const DoubleTapState&) const = default;
};

struct SingleModifierTracker {
    bool solo = false;          // the modifier was the only key held when it went down
    bool contaminated = false;  // another key went down while it was held
    [[nodiscard]] bool operator==(const SingleModifierTracker&) const = default;
};

}  // namespace vk::hotkey_engine::gesture
