#pragma once
// The overlay window's part of the shared application state: its controller
// (the record of the overlay page's renderer sessions and display demands), the
// native geometry lock, the overlay request lock, and the sender of the
// lifecycle broadcast that wakes waiting display requests. Copies share it.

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
    OverlayWindowState()
        : lifecycle(std::make_shared<async::BroadcastSender<OverlayLifecycleSignal>>(
              async::broadcast<OverlayLifecycleSignal>(OVERLAY_LIFECYCLE_CAPACITY).first)) {}

    std::shared_ptr<sync::Mutex<OverlayWindowController>> controller =
        std::make_shared<sync::Mutex<OverlayWindowController>>();
    std::shared_ptr<sync::Mutex<>> geometry_lock = std::make_shared<sync::Mutex<>>();
    std::shared_ptr<async::Mutex<>> request_lock = std::make_shared<async::Mutex<>>();
    std::shared_ptr<async::BroadcastSender<OverlayLifecycleSignal>> lifecycle;
};

}  // namespace vk::overlay_window
