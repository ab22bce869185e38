/*
 * Gives the JSON form that pages read for the permission records: snake_case strings for both
 * state enums, and the three permission fields of PermissionStatus under fixed keys. The
 * PlatformPermissionState strings match the texts that state_text returns, so both forms read the
 * same.
 */
#pragma once
// JSON forms of the permission records the pages read.

#include "base/json/json.hpp"
#include "permissions/permissions.hpp"

namespace vk::permissions {

inline auto describe(vk::json::tag<PlatformPermissionState>) {
    return vk::json::enumeration<PlatformPermissionState>({{"not_applicable", PlatformPermissionState::NotApplicable},
                                                           {"unavailable", PlatformPermissionState::Unavailable},
                                                           {"not_determined", PlatformPermissionState::NotDetermined},
                                                           {"denied", PlatformPermissionState::Denied},
                                                           {"granted", PlatformPermissionState::Granted}});
}

// The startup accessibility state has only three JSON values: unknown, denied and granted.
inline auto describe(vk::json::tag<StartupAccessibilityState>) {
    return vk::json::enumeration<StartupAccessibilityState>({{"unknown", StartupAccessibilityState::Unknown},
                                                             {"denied", StartupAccessibilityState::Denied},
                                                             {"granted", StartupAccessibilityState::Granted}});
}

inline auto describe(vk::json::tag<PermissionStatus>) {
    using namespace vk::json;
    // The keys are written as given here, so renaming a member does not change the JSON the pages
    // read.
    return record<PermissionStatus>("PermissionStatus", field("accessibility", &PermissionStatus::accessibility),
                                    field("microphone", &PermissionStatus::microphone),
                                    field("input_monitoring", &PermissionStatus::input_monitoring));
}

}  // namespace vk::permissions
