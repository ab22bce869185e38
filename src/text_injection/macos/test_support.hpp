#pragma once
// The desktop the delivery tests run against: a simulated world installed for
// the test, fresh once-cells, a clock whose sleeps move time at once (and are
// counted), and one external editor in front.

#include "base/log/log.hpp"
#include "base/time/clock.hpp"
#include "platform/platform.hpp"
#include "platform/sim/world.hpp"
#include "text_injection/macos/ax.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vk::text_injection::macos::testing {

using platform::sim::AppSpec;
using platform::sim::AxNodeId;
using platform::sim::Desktop;

// Sleeping moves time to the deadline at once; every sleep is recorded.
class SteppingClock final : public time::Clock {
public:
    [[nodiscard]] time::Instant now() const override { return m_now; }
    [[nodiscard]] time::WallInstant wall_now() const override { return time::WallInstant{}; }
    [[nodiscard]] int utc_offset_at(time::WallInstant) const override { return 0; }
    void sleep_until(time::Instant deadline) override {
        if (deadline > m_now) {
            m_sleeps.push_back(deadline - m_now);
            m_now = deadline;
        }
    }
    [[nodiscard]] const std::vector<time::Duration>& sleeps() const { return m_sleeps; }

private:
    time::Instant m_now = time::Instant{} + std::chrono::hours(1);
    std::vector<time::Duration> m_sleeps;
};

inline constexpr std::int32_t EDITOR_PID = 4242;
inline const AppSpec EDITOR{"Notes", "com.example.notes", EDITOR_PID};
inline const AppSpec OTHER{"Mail", "com.example.mail", 5151};

class DesktopTest : public ::testing::Test {
protected:
    DesktopTest() : world(platform::sim::World::Options{.home = "/tmp/vk-typing-test-home", .clock = &clock}) {}

    Desktop& desk() { return world.desktop(); }
    platform::sim::Faults& faults() { return world.faults(); }
    // The editor in front with its text area focused.
    AxNodeId open_editor(std::string role = "AXTextArea") { return desk().open_editor(EDITOR, std::move(role)); }
    AxElement el(AxNodeId node) { return desk().element(node); }
    std::size_t ax_reads() { return faults().count("ax.copy"); }

    SteppingClock clock;
    platform::sim::World world;
    platform::ScopedInstall install{world};
    ScopedFreshOnceCells cells;
    log::ScopedCapture logs{log::Level::debug};
};

}  // namespace vk::text_injection::macos::testing
