#pragma once
// Which computer microphone captures: the stored choice (a stable device id
// "coreaudio:<uid>" and its remembered name, or nothing for the system
// default), the device list the settings page shows, the check of a new
// choice, and the device a capture or a test opens, falling back to the
// system default when the chosen device has gone away.
//
// Everything here is blocking device work; callers on the async runtime run it
// on the blocking pool.

#include "base/json/json.hpp"
#include "base/result.hpp"
#include "computer_microphone/control.hpp"
#include "error/user_facing.hpp"
#include "platform/audio_devices.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vk::config {
struct AppConfig;
}

namespace vk::computer_microphone {

inline constexpr std::string_view DEVICE_HOST = "coreaudio";
inline constexpr std::string_view DEFAULT_DEVICE_NAME = "Input device";
inline constexpr std::string_view FALLBACK_SELECTED_UNAVAILABLE = "selected_device_unavailable";
inline constexpr std::string_view MODE_EXPLICIT = "explicit";
inline constexpr std::string_view MODE_SYSTEM_DEFAULT = "system_default";

namespace selection_text {
inline constexpr std::string_view ENUMERATION_FAILED = "Unable to enumerate computer input devices";
inline constexpr std::string_view INVALID_ID = "Invalid computer microphone device ID";
inline constexpr std::string_view SELECTED_UNAVAILABLE = "The selected computer microphone is unavailable";
inline constexpr std::string_view NO_STABLE_ID = "The selected microphone has no stable device ID";
inline constexpr std::string_view NO_ROUND_TRIP = "The selected microphone ID did not round-trip through the audio host";
}  // namespace selection_text

struct ComputerMicrophoneSelection {
    std::optional<std::string> device_id;
    std::optional<std::string> device_name;

    // Trimmed values; an empty one counts as absent.
    [[nodiscard]] static ComputerMicrophoneSelection from_config(const config::AppConfig& config);
    [[nodiscard]] bool is_explicit() const { return device_id.has_value(); }
    [[nodiscard]] std::string_view mode() const { return is_explicit() ? MODE_EXPLICIT : MODE_SYSTEM_DEFAULT; }
    bool operator==(const ComputerMicrophoneSelection&) const = default;
};

struct DeviceIdentity {
    std::string id;         // "coreaudio:<uid>"
    std::string native_id;  // the uid
    std::string name;       // display name
};

struct ComputerMicrophoneDeviceInfo {
    std::string id;
    std::string name;
    bool is_system_default = false;
    bool is_communications_default = false;
    bool operator==(const ComputerMicrophoneDeviceInfo&) const = default;
};

struct ComputerMicrophoneSnapshot {
    std::string permission_status;
    std::string selection_mode;
    std::optional<std::string> selected_device_id;
    std::optional<std::string> selected_device_name;
    bool selected_device_available = true;
    std::optional<std::string> effective_device_id;
    std::optional<std::string> effective_device_name;
    std::optional<std::string> fallback_reason;
    std::vector<ComputerMicrophoneDeviceInfo> devices;
    ComputerMicrophoneTestState test;
};

inline auto describe(json::tag<ComputerMicrophoneTestState>) {
    using S = ComputerMicrophoneTestState;
    return json::record<S>("ComputerMicrophoneTestState", json::field("active", &S::active),
                           json::field("session_id", &S::session_id), json::field("device_id", &S::device_id),
                           json::field("device_name", &S::device_name));
}

inline auto describe(json::tag<ComputerMicrophoneDeviceInfo>) {
    using D = ComputerMicrophoneDeviceInfo;
    return json::record<D>("ComputerMicrophoneDeviceInfo", json::field("id", &D::id), json::field("name", &D::name),
                           json::field("is_system_default", &D::is_system_default),
                           json::field("is_communications_default", &D::is_communications_default));
}

inline auto describe(json::tag<ComputerMicrophoneSnapshot>) {
    using S = ComputerMicrophoneSnapshot;
    return json::record<S>("ComputerMicrophoneSnapshot", json::field("permission_status", &S::permission_status),
                           json::field("selection_mode", &S::selection_mode),
                           json::field("selected_device_id", &S::selected_device_id),
                           json::field("selected_device_name", &S::selected_device_name),
                           json::field("selected_device_available", &S::selected_device_available),
                           json::field("effective_device_id", &S::effective_device_id),
                           json::field("effective_device_name", &S::effective_device_name),
                           json::field("fallback_reason", &S::fallback_reason), json::field("devices", &S::devices),
                           json::field("test", &S::test));
}

// The snapshot's JSON, keys in their fixed order.
[[nodiscard]] std::string snapshot_json(const ComputerMicrophoneSnapshot& snapshot);

// "coreaudio:<uid>".
[[nodiscard]] std::string stable_device_id(std::string_view uid);
// The uid of a stable id: split at the first colon, the host matched ignoring
// ASCII case; none when it does not parse.
[[nodiscard]] std::optional<std::string> parse_device_id(std::string_view id);

// A device with input and a default input configuration.
struct UsableDevice {
    platform::AudioDeviceHandle device;
    platform::InputConfig config;
};
[[nodiscard]] std::optional<UsableDevice> usable_device(const platform::AudioDeviceHandle& device);
// None when the device's uid cannot be read.
[[nodiscard]] std::optional<DeviceIdentity> device_identity(const platform::AudioDeviceHandle& device);
// The trimmed description name, or DEFAULT_DEVICE_NAME.
[[nodiscard]] std::string device_display_name(const platform::AudioDeviceHandle& device);

// The device list and what a capture would use now. The error is the
// enumeration's text.
[[nodiscard]] Result<ComputerMicrophoneSnapshot, std::string> build_snapshot(const ComputerMicrophoneSelection& selection,
                                                                            const ComputerMicrophoneTestState& test);

// A new explicit choice: its (stable id, display name), or the text saying why
// it cannot be chosen.
[[nodiscard]] Result<std::pair<std::string, std::string>, std::string> validate_explicit_selection(std::string_view id);

struct ResolvedComputerInput {
    std::string name;
    std::optional<std::string> stable_id;
    std::optional<std::string_view> fallback_reason;
    platform::InputConfig config;
    platform::AudioDeviceHandle device;
    bool uses_system_default = false;
};

// The device to open for `selection`: the chosen one when usable, else the
// system default; mic_permission_denied or mic_not_found when there is none.
[[nodiscard]] Result<ResolvedComputerInput, error::ReportableError> resolve_input_device(
    const ComputerMicrophoneSelection& selection);
// The same for the stored choice; the configuration never fails it (a broken
// file means the defaults).
[[nodiscard]] Result<ResolvedComputerInput, error::ReportableError> resolve_configured_input_device();

}  // namespace vk::computer_microphone
