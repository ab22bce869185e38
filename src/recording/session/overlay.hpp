#pragma once
// Asking the overlay window to show for a new recording session without
// waiting for it. The composition root hands the overlay's demand to the
// recording start in its session launcher; without one nothing is shown.

#include "state/app_state.hpp"

#include <cstdint>
#include <functional>

namespace vk::shell {
class App;
}

namespace vk::recording::session {

// Must return at once (it spawns its own work) and never fail.
using OverlayDemandHook = std::function<void(shell::App& app, const state::AppState& state, std::uint64_t session_id)>;

}  // namespace vk::recording::session
