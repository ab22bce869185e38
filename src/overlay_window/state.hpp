#pragma once
// The overlay window's part of the shared application state (reached through
// sync::Shared<OverlayWindowState>): its controller (the record of the overlay
// page's renderer sessions and display demands), the native geometry lock, the
// overlay request lock, and the sender of the lifecycle broadcast that wakes
// waiting display requests.

#include "base/async/broadcast.hpp"
#include "base/async/mutex.hpp"
#include "base/sync/mutex.hpp"

#include <cstddef>
#include <memory>

namespace vk::overlay_window {

// The overlay's controller state; its records belong to the overlay window.
struct OverlayWindowController {};

// A notice on the lifecycle broadcast.
struct OverlayLifecycleSignal {};

inline constexpr std::size_t OVERLAY_LIFECYCLE_CAPACITY = 64;

struct OverlayWindowState {
    sync::Mutex<OverlayWindowController> controller;
    sync::Mutex<> geometry_lock;
    // Held across a display request's waits (shared: owned guards keep it alive).
    std::shared_ptr<async::Mutex<>> request_lock = std::make_shared<async::Mutex<>>();
    async::BroadcastSender<OverlayLifecycleSignal> lifecycle =
        async::broadcast<OverlayLifecycleSignal>(OVERLAY_LIFECYCLE_CAPACITY).first;
};

}  // namespace vk::overlay_window
