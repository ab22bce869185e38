#pragma once
// Where the engine's page events go. The engine never emits page events
// itself: it hands them to an outlet, and the production outlet queues them for
// the dispatch worker without waiting. Failures are the outlet's to swallow;
// the engine's state has already moved on.

#include <string_view>

#include "hotkey_engine/types.hpp"

namespace vk::hotkey_engine {

class FrontendOutlet {
public:
    virtual ~FrontendOutlet() = default;
    // One "hotkey-event" for `id` with `action`, stamped with the wall-clock time
    // of the call.
    virtual void fire_event(std::string_view id, std::string_view action) = 0;
    // One "hotkey-capture".
    virtual void defer_capture(CapturedKeyEvent event) = 0;
};

}  // namespace vk::hotkey_engine
