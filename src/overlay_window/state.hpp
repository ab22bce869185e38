#pragma once
// The overlay window's part of the shared application state (reached through
// sync::Shared<OverlayWindowState>): its controller (the record of the overlay
// page's renderer sessions and display demands), the native geometry lock
// (taken before the controller's), the overlay request lock, the sender of
// the lifecycle broadcast that wakes waiting display requests, and where the
// display requests wait and run.

#include "base/async/broadcast.hpp"
#include "base/async/mutex.hpp"
#include "base/async/task_fwd.hpp"
#include "base/sync/mutex.hpp"
#include "base/time/clock.hpp"
#include "overlay_window/controller.hpp"

#include <atomic>
#include <cstddef>
#include <memory>

namespace vk::overlay_window {

inline constexpr std::size_t OVERLAY_LIFECYCLE_CAPACITY = 64;

// The texts of the part's poisoned locks.
inline constexpr std::string_view CONTROLLER_LOCK_POISONED = "Overlay window controller lock poisoned";
inline constexpr std::string_view GEOMETRY_LOCK_POISONED = "Overlay native geometry lock poisoned";

struct OverlayWindowState {
    sync::Mutex<OverlayWindowController> controller;
    sync::Mutex<> geometry_lock;
    // Held across a display request's waits (shared: owned guards keep it alive).
    std::shared_ptr<async::Mutex<>> request_lock = std::make_shared<async::Mutex<>>();
    // No receiver is kept: each waiting display request subscribes its own.
    async::BroadcastSender<OverlayLifecycleSignal> lifecycle =
        async::broadcast<OverlayLifecycleSignal>(OVERLAY_LIFECYCLE_CAPACITY).first;
    // Where display requests read time and where the recording's demands run:
    // the system clock and the shared runtime unless set before the first
    // request (tests: a manual clock and a runtime of their own).
    std::atomic<time::Clock*> clock{&time::system_clock()};
    sync::Mutex<async::BoxedExecutor> executor;  // empty: the shared runtime

    [[nodiscard]] time::Clock& time_source() const { return *clock.load(std::memory_order_acquire); }
};

}  // namespace vk::overlay_window
