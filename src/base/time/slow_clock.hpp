#pragma once
// For tests whose real-time limits cover work a loaded machine can slow down
// (starting and reaping child processes, moving megabytes through pipes): the
// real clock running `pace` times slower, so every limit stretches alike.

#include "base/time/clock.hpp"

namespace vk::time {

class SlowClock final : public Clock {
public:
    explicit SlowClock(int pace = 10) : m_pace(pace) {}
    [[nodiscard]] Instant now() const override { return m_start + (system_clock().now() - m_start) / m_pace; }
    [[nodiscard]] WallInstant wall_now() const override { return system_clock().wall_now(); }
    [[nodiscard]] int utc_offset_at(WallInstant at) const override { return system_clock().utc_offset_at(at); }
    void sleep_until(Instant deadline) override {
        const Instant current = now();
        if (deadline > current) system_clock().sleep_for((deadline - current) * m_pace);
    }

private:
    const int m_pace;
    Instant m_start = system_clock().now();
};

}  // namespace vk::time
