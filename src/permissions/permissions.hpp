#pragma once
// Privacy permissions: the Input Monitoring state, asked of the system at each
// call, and the state recorded when the program started.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::permissions {

enum class PlatformPermissionState : std::uint8_t { NotApplicable, Unavailable, NotDetermined, Denied, Granted };

// "not_applicable", "unavailable", "not_determined", "denied", "granted".
[[nodiscard]] std::string_view state_text(PlatformPermissionState state);
// What log lines print: "NotApplicable", …, "Granted".
[[nodiscard]] std::string_view state_log_name(PlatformPermissionState state);

// The listen-event access as the system answers it now; never fails (a system
// interface that cannot be reached, or an answer outside the known ones, is
// Unavailable, with a warning).
[[nodiscard]] PlatformPermissionState check_input_monitoring();

// The microphone authorisation as the system answers it now: "granted",
// "denied" (restricted included) or "not_determined". Never fails: when the
// system cannot be asked it answers "granted", with a warning.
inline constexpr std::string_view MICROPHONE_GRANTED = "granted";
inline constexpr std::string_view MICROPHONE_DENIED = "denied";
inline constexpr std::string_view MICROPHONE_NOT_DETERMINED = "not_determined";
[[nodiscard]] std::string_view check_microphone();

// A cell written at most once per process; later writes are ignored and readers
// on any thread see nothing or the final value.
class StartupStateCell {
public:
    // False when the cell already held a value (which it keeps).
    bool set(PlatformPermissionState state);
    [[nodiscard]] std::optional<PlatformPermissionState> get() const;

private:
    static constexpr std::uint8_t UNSET = 0xFF;
    std::atomic<std::uint8_t> m_value{UNSET};
};

// The Input Monitoring state found at start-up.
inline StartupStateCell STARTUP_INPUT_MONITORING_STATE;

// The Accessibility trust found at start-up; Unknown until it is recorded.
enum class StartupAccessibilityState : std::uint8_t { Unknown, Denied, Granted };
// "unknown", "denied", "granted".
[[nodiscard]] std::string_view startup_accessibility_text(StartupAccessibilityState state);
[[nodiscard]] StartupAccessibilityState startup_accessibility_state();

// Records the Accessibility trust and the Input Monitoring state once per
// process (later calls keep the first values) and logs them.
void capture_startup_accessibility_state();

// The three permissions as the system answers them now.
struct PermissionStatus {
    bool accessibility = false;
    std::string microphone;  // one of the MICROPHONE_* texts
    PlatformPermissionState input_monitoring = PlatformPermissionState::Unavailable;
    [[nodiscard]] bool operator==(const PermissionStatus&) const = default;
};
[[nodiscard]] PermissionStatus check_all_permissions();

}  // namespace vk::permissions
