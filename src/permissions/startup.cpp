/*
 * Records once whether the process held accessibility trust at startup, and reports the live
 * accessibility, microphone and input-monitoring permissions on request.
 * capture_startup_accessibility_state writes the startup snapshot. startup_accessibility_state and
 * startup_accessibility_text read it and give Unknown until the capture has run.
 */
#include "base/log/log.hpp"
#include "permissions/permissions.hpp"
#include "platform/accessibility.hpp"
#include "platform/platform.hpp"

#include <atomic>

namespace vk::permissions {

namespace {
// Written once; Unknown until then.
std::atomic<StartupAccessibilityState> STARTUP_ACCESSIBILITY_STATE{StartupAccessibilityState::Unknown};
}  // namespace

std::string_view startup_accessibility_text(StartupAccessibilityState state) {
    switch (state) {
        case StartupAccessibilityState::Denied: return "denied";
        case StartupAccessibilityState::Granted: return "granted";
        case StartupAccessibilityState::Unknown: break;
    }
    // Also reached for any value outside the three named states, since the switch has no default.
    return "unknown";
}

StartupAccessibilityState startup_accessibility_state() { return STARTUP_ACCESSIBILITY_STATE.load(); }

void capture_startup_accessibility_state() {
    const bool trusted = platform::accessibility().is_process_trusted();
    const PlatformPermissionState input_monitoring = check_input_monitoring();
    // compare_exchange_strong succeeds only while the state is still Unknown, so a later capture
    // keeps the first accessibility value; the new reading is only logged.
    auto expected = StartupAccessibilityState::Unknown;
    (void)STARTUP_ACCESSIBILITY_STATE.compare_exchange_strong(
        expected, trusted ? StartupAccessibilityState::Granted : StartupAccessibilityState::Denied);
    (void)STARTUP_INPUT_MONITORING_STATE.set(input_monitoring);
    VK_LOG_INFO("📌 启动时权限状态: accessibility_trusted={}, input_monitoring={}", trusted,
                state_log_name(input_monitoring));
}

PermissionStatus check_all_permissions() {
    PermissionStatus status;
    // Reads live trust on each call, independent of the startup snapshot.
    status.accessibility = platform::accessibility().is_process_trusted();
    status.microphone = std::string(check_microphone());
    status.input_monitoring = check_input_monitoring();
    VK_LOG_DEBUG("🔐 权限状态: accessibility={}, microphone={}, input_monitoring={}", status.accessibility,
                 status.microphone, state_log_name(status.input_monitoring));
    return status;
}

}  // namespace vk::permissions
