#pragma once
// Test support of the overlay window's tests: a test application with the
// shared state it manages, monitors set up as a test needs them.

#include "config/app_config.hpp"
#include "config/startup_gate.hpp"
#include "shell/testing/test_app.hpp"
#include "state/app_state.hpp"
#include "state/test_support.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vk::window::testing {

inline state::AppStateSources test_sources() {
    return state::testing::ready_sources();
}

inline platform::Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale,
                                 std::optional<platform::PhysicalRect> work = std::nullopt) {
    platform::Monitor m;
    m.scale_factor = scale;
    m.frame = {{x, y}, {w, h}};
    m.work_area = work.value_or(m.frame);
    return m;
}

struct OverlayEnv {
    shell::testing::TestApp test;
    std::shared_ptr<state::AppState> state = state::testing::ready_state();

    OverlayEnv() {
        if (!test.app().manage(state)) throw std::runtime_error("state not managed");
    }
    [[nodiscard]] shell::App& app() { return test.app(); }
    [[nodiscard]] platform::sim::World& world() { return test.world(); }
    [[nodiscard]] shell::Window waveform() { return *test.app().get_window("waveform"); }
};

}  // namespace vk::window::testing
