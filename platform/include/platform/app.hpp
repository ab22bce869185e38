#pragma once
// The application's place in the system. For now: workspace notifications
// (wake, screens wake, session active) and distributed notifications (screen
// lock, screensaver).

#include "base/result.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vk::platform {

using NotificationHandler = std::function<void(std::string_view name)>;
using ObserverId = std::uint64_t;

class Notifications {
public:
    virtual ~Notifications() = default;
    virtual Result<ObserverId> add_workspace_observer(std::string name, NotificationHandler handler) = 0;
    // Fails when the distributed notification centre cannot be reached.
    virtual Result<ObserverId> add_distributed_observer(std::string name, NotificationHandler handler) = 0;
    virtual void remove_observer(ObserverId id) = 0;
};

}  // namespace vk::platform
