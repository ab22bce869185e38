/*
 * Answers get_device_info by copying the device identifier and then the platform address, each out
 * of its own mutex in the platform state; a poisoned lock becomes a Config AppError carrying the
 * lock's error text.
 */
#include "settings/device_info.hpp"

#include "base/sync/mutex.hpp"
#include "state/app_state.hpp"

namespace vk::settings {

namespace {

Result<std::string, error::AppError> read_text(sync::Mutex<std::string>& cell) {
    auto guard = sync::safe_lock(cell);
    if (!guard) return std::unexpected(error::AppError::config(guard.error().text));
    return **guard;
}

}  // namespace

Result<DeviceInfo, error::AppError> get_device_info(const state::AppState& state) {
    DeviceInfo info;
    info.device_id = VK_TRY(read_text(state.platform->device_id));
    info.platform_url = VK_TRY(read_text(state.platform->platform_url));
    return info;
}

}  // namespace vk::settings
