#pragma once
// Asking for the permissions: the system's own request where there is one,
// the permission assistant (a separate program from the resource folder that
// walks the user through System Settings) and, when it cannot run, the
// matching privacy pane of System Settings.

#include "base/async/task_fwd.hpp"
#include "base/process/process.hpp"
#include "base/time/clock.hpp"
#include "permissions/permissions.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vk::shell {
class App;
}
namespace vk::state {
class AppState;
}

namespace vk::permissions {

inline constexpr std::string_view ASSISTANT_FILE_NAME = "vellum-key-permission-assistant";
inline constexpr std::string_view DEFAULT_APP_NAME = "Vellumkey";

enum class AssistantPermission : std::uint8_t { Accessibility, InputMonitoring };
// "accessibility" / "input_monitoring".
[[nodiscard]] std::string_view assistant_argument(AssistantPermission permission);
// The privacy pane's anchor: "Accessibility" / "ListenEvent".
[[nodiscard]] std::string_view settings_anchor(AssistantPermission permission);

// How long the microphone request waits for the user's answer.
inline constexpr time::Duration MICROPHONE_REQUEST_WAIT = std::chrono::seconds(30);
inline constexpr time::Duration SW_VERS_DEADLINE = std::chrono::seconds(2);
inline constexpr std::size_t SW_VERS_OUTPUT_CAP = 4096;

// The pane id for the output of a "sw_vers -productVersion" run: the legacy
// one before macOS 13, the new one otherwise (and for any failed run).
inline constexpr std::string_view LEGACY_PRIVACY_PANE = "com.apple.preference.security";
inline constexpr std::string_view PRIVACY_PANE = "com.apple.settings.PrivacySecurity.extension";
[[nodiscard]] std::string_view privacy_pane_for(const Result<process::Captured, process::RunError>& run);
// "x-apple.systempreferences:<pane>?Privacy_<anchor>".
[[nodiscard]] std::string system_prefs_url(std::string_view pane, std::string_view anchor);
// Opens the privacy pane for the anchor ("Accessibility", "ListenEvent" or
// "Microphone"); gives up silently when "open" cannot start. The "sw_vers"
// deadline here and the microphone wait below are on `clock`.
void open_system_prefs(std::string_view anchor, time::Clock& clock = time::system_clock());

// The bundle and name the assistant is told about: the first ancestor of the
// executable with the extension "app" (else the executable itself; "Vellumkey"
// when its path is unknown) and that path's stem.
struct AssistantAppIdentity {
    std::filesystem::path bundle;
    std::string name;
};
[[nodiscard]] AssistantAppIdentity assistant_app_identity(const Result<std::filesystem::path>& executable);

// Ends the tracked assistant (kill and reap under the slot's lock), if any.
void stop_permission_assistant_process(state::AppState& state);
// Replaces any tracked assistant with a new one; System Settings when none can run.
void launch_permission_assistant(shell::App& app, state::AppState& state, AssistantPermission permission,
                                 time::Clock& clock = time::system_clock());

// The trust check with the system's one-time prompt, then the assistant for
// Accessibility whatever the answer.
[[nodiscard]] bool request_accessibility_permission(shell::App& app, state::AppState& state,
                                                    time::Clock& clock = time::system_clock());
[[nodiscard]] PlatformPermissionState request_input_monitoring_permission(shell::App& app, state::AppState& state,
                                                                          time::Clock& clock = time::system_clock());
// Blocks for up to 30 s; never on the main thread.
[[nodiscard]] std::string request_microphone_access(time::Clock& clock = time::system_clock());
// The command: the request on the blocking pool; never fails. `clock` outlives it.
[[nodiscard]] async::Task<std::string> request_microphone_permission(time::Clock& clock = time::system_clock());

}  // namespace vk::permissions
