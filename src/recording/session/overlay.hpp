#pragma once
// Asking the overlay window to show for a new recording session without
// waiting for it. The overlay module fills the hook at start-up; without one
// nothing is shown.

#include "state/app_state.hpp"

#include <cstdint>
#include <functional>

namespace vk::shell {
class App;
}

namespace vk::recording::session {

// Must return at once (it spawns its own work) and never fail.
using OverlayDemandHook = std::function<void(shell::App& app, const state::AppState& state, std::uint64_t session_id)>;

void set_overlay_demand_hook(OverlayDemandHook hook);

void spawn_overlay_runtime_demand(shell::App& app, const state::AppState& state, std::uint64_t session_id);

}  // namespace vk::recording::session
