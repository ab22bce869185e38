#pragma once
// The body of the get_device_info command: the computer's identifier and the
// platform server's address, as the running application holds them.

#include "base/json/json.hpp"
#include "base/result.hpp"
#include "error/app_error.hpp"

#include <string>

namespace vk::state {
class AppState;
}

namespace vk::settings {

struct DeviceInfo {
    std::string device_id;
    std::string platform_url;
    bool operator==(const DeviceInfo&) const = default;
};

inline auto describe(json::tag<DeviceInfo>) {
    return json::record<DeviceInfo>("DeviceInfo", json::field("device_id", &DeviceInfo::device_id),
                                    json::field("platform_url", &DeviceInfo::platform_url));
}

// Fails only when one of the two locks is poisoned: a Config error whose text
// is "mutex poisoned: " followed by the lock error's text.
[[nodiscard]] Result<DeviceInfo, error::AppError> get_device_info(const state::AppState& state);

}  // namespace vk::settings
