/*
 * Stores one process-wide overlay demand hook under a mutex; the spawn call runs the last hook
 * set, or nothing when none is set.
 */
#include "recording/session/overlay.hpp"

#include <mutex>
#include <utility>

namespace vk::recording::session {

namespace {
std::mutex g_hook_mutex;
OverlayDemandHook g_hook;
}  // namespace

void set_overlay_demand_hook(OverlayDemandHook hook) {
    std::lock_guard lock(g_hook_mutex);
    g_hook = std::move(hook);
}

void spawn_overlay_runtime_demand(shell::App& app, const state::AppState& state, std::uint64_t session_id) {
    OverlayDemandHook hook;
    {
        std::lock_guard lock(g_hook_mutex);
        // Copied so the hook runs after the lock is released.
        hook = g_hook;
    }
    if (hook) hook(app, state, session_id);
}

}  // namespace vk::recording::session
