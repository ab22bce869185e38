/*
 * Turns the platform's HID listen-access check into a PlatformPermissionState, logging a warning
 * when the check fails or returns an unknown value. It also gives each state a text and log name
 * from one table. StartupStateCell holds a state that can be set only once, with UNSET meaning not
 * yet set.
 */
#include "base/log/log.hpp"
#include "permissions/permissions.hpp"
#include "platform/hid_registry.hpp"
#include "platform/platform.hpp"

#include <array>

namespace vk::permissions {

namespace {
struct StateNames {
    std::string_view text;
    std::string_view log_name;
};
// Both name functions index this table by the enum's integer value, so the rows must follow those
// values. at() throws for a value past the fifth row.
constexpr std::array<StateNames, 5> STATE_NAMES = {{
    {"not_applicable", "NotApplicable"},
    {"unavailable", "Unavailable"},
    {"not_determined", "NotDetermined"},
    {"denied", "Denied"},
    {"granted", "Granted"},
}};
}  // namespace

std::string_view state_text(PlatformPermissionState state) {
    return STATE_NAMES.at(static_cast<std::size_t>(state)).text;
}

std::string_view state_log_name(PlatformPermissionState state) {
    return STATE_NAMES.at(static_cast<std::size_t>(state)).log_name;
}

PlatformPermissionState check_input_monitoring() {
    auto raw = platform::hid_access().check_listen_access();
    // A failed check is logged and reported as Unavailable rather than as denied.
    if (!raw) {
        VK_LOG_WARN("⌨️ 无法检查 macOS 输入监控权限: {}", raw.error());
        return PlatformPermissionState::Unavailable;
    }
    switch (*raw) {
        case platform::HID_ACCESS_GRANTED: return PlatformPermissionState::Granted;
        case platform::HID_ACCESS_DENIED: return PlatformPermissionState::Denied;
        case platform::HID_ACCESS_UNKNOWN: return PlatformPermissionState::NotDetermined;
        default: break;
    }
    // Any raw value other than the three known constants is logged and treated as Unavailable.
    VK_LOG_WARN("⌨️ 未知 macOS 输入监控权限状态: {}", *raw);
    return PlatformPermissionState::Unavailable;
}

// The compare-exchange succeeds only while the cell still holds UNSET. The first set wins and
// later calls return false, leaving the stored state unchanged.
bool StartupStateCell::set(PlatformPermissionState state) {
    std::uint8_t expected = UNSET;
    return m_value.compare_exchange_strong(expected, static_cast<std::uint8_t>(state), std::memory_order_acq_rel);
}

std::optional<PlatformPermissionState> StartupStateCell::get() const {
    const std::uint8_t value = m_value.load(std::memory_order_acquire);
    // UNSET is the sentinel for "not yet set" and must differ from every state value.
    if (value == UNSET) return std::nullopt;
    return static_cast<PlatformPermissionState>(value);
}

}  // namespace vk::permissions
