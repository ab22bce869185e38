/*
 * Registers the recording commands on an IPC command table. The status, stop and reset commands
 * are bound straight to recording functions, and stop and reset take an optional
 * expectedSessionId. The start and runtime-action handlers pack their optional arguments into
 * argument structs. Both are driven by one SessionLauncher, which is built once per call of
 * bind_recording_commands. The launcher combines a streaming object, a factory for edit roads, a
 * keyboard-microphone starter that uses the given device manager, and the overlay hook.
 */
#include "app/command_bindings.hpp"

#include "ai_keyboard_audio/ble/link.hpp"
#include "ai_keyboard_device/device_manager.hpp"
#include "config/json_codec.hpp"
#include "recording/session/commands.hpp"
#include "recording/session/driver.hpp"
#include "recording/session/edit_road.hpp"
#include "recording/session/keyboard_source/keyboard_source.hpp"
#include "recording/session/streaming.hpp"
#include "state/app_state.hpp"

#include <memory>
#include <utility>

namespace vk::app {

namespace {

using recording::StatePtr;

// Every session runs the session driver with the transport's streaming
// steps and the keyboard's microphone for a keyboard preference (over
// Bluetooth with sessions from `devices`); an edit session also takes its own
// edit road.
recording::session::SessionLauncher session_launcher(std::shared_ptr<ai_keyboard_device::AiKeyboardDeviceManager> devices,
                                                     recording::session::OverlayDemandHook show_overlay) {
    // A single streaming object is captured by the edit-road factory, so every edit road made for
    // these bindings shares it with the driver parts.
    auto streaming = std::make_shared<recording::session::TransportStreaming>();
    recording::session::DriverParts parts;
    parts.streaming = streaming;
    // edit_road is a factory: each call makes a new edit road over the same streaming object.
    parts.edit_road = [streaming] { return recording::session::make_edit_road(streaming); };
    // The environment is built again on each call of the starter: the default BLE audio
    // environment with its device manager replaced by `devices`.
    parts.keyboard = recording::session::make_keyboard_source_starter([devices] {
        auto env = ai_keyboard_audio::ble::default_ble_audio_environment();
        env.devices = devices;
        return env;
    });
    recording::session::SessionLauncher launcher;
    // The parts are moved into the runner. After this line the launcher holds only the run
    // function and the overlay hook.
    launcher.run = recording::session::session_runner(std::move(parts));
    launcher.show_overlay = std::move(show_overlay);
    return launcher;
}

}  // namespace

bool bind_recording_commands(ipc::CommandTable& table) {
    // The default overload uses the device manager returned by ai_keyboard_device_manager() and
    // the overlay hook returned by overlay_runtime_demand().
    return bind_recording_commands(table, ai_keyboard_device::ai_keyboard_device_manager(), overlay_runtime_demand());
}

bool bind_recording_commands(ipc::CommandTable& table,
                             std::shared_ptr<ai_keyboard_device::AiKeyboardDeviceManager> devices,
                             recording::session::OverlayDemandHook show_overlay) {
    using ipc::optional_arg;
    // One state descriptor is reused by every bind below, so every handler receives the same
    // AppState.
    const auto state = ipc::state<state::AppState>();
    bool all = true;
    // The result of each bind is folded in with `&=`, so every command is attempted even after a
    // failure.
    all &= table.bind<ipc::Command::get_recording_status>(&recording::get_recording_status_command, state);
    all &= table.bind<ipc::Command::stop_recording>(&recording::stop_recording_command, state,
                                                    optional_arg<std::string>("expectedSessionId"));
    all &= table.bind<ipc::Command::force_reset_recording_state>(&recording::force_reset_recording_state_command,
                                                                 state, optional_arg<std::string>("expectedSessionId"));

    // Both handlers below capture copies of this launcher, so start_recording and
    // dispatch_runtime_action run sessions through the same parts.
    const recording::session::SessionLauncher launcher = session_launcher(std::move(devices), std::move(show_overlay));
    all &= table.bind<ipc::Command::start_recording>(
        [launcher](const ipc::CommandContext& ctx, StatePtr s, std::optional<bool> edit, std::optional<bool> realtime,
                   std::optional<double> timestamp, std::optional<config::HotkeyMode> mode,
                   std::optional<bool> target) {
            // The request names map onto these fields. Here the hotkey mode arrives as
            // "gestureHotkeyMode", while dispatch_runtime_action reads it from "hotkeyMode".
            recording::StartRecordingArgs args{.edit_mode = edit,
                                               .require_realtime = realtime,
                                               .hotkey_timestamp_ms = timestamp,
                                               .gesture_hotkey_mode = mode,
                                               .require_injection_target = target};
            return recording::start_recording(ctx.application(), *s, std::move(args), launcher);
        },
        state, optional_arg<bool>("editMode"), optional_arg<bool>("requireRealtime"),
        optional_arg<double>("hotkeyTimestampMs"), optional_arg<config::HotkeyMode>("gestureHotkeyMode"),
        optional_arg<bool>("requireInjectionTarget"));
    all &= table.bind<ipc::Command::dispatch_runtime_action>(
        [launcher](const ipc::CommandContext& ctx, StatePtr s, std::string action, std::optional<bool> realtime,
                   std::optional<double> timestamp, std::optional<config::HotkeyMode> mode,
                   std::optional<bool> target, std::optional<std::string> expected) {
            // The action is a required argument; every other field may be absent and is passed on
            // as std::nullopt.
            recording::RuntimeActionArgs args{.action = std::move(action),
                                              .require_realtime = realtime,
                                              .hotkey_timestamp_ms = timestamp,
                                              .hotkey_mode = mode,
                                              .require_injection_target = target,
                                              .expected_session_id = std::move(expected)};
            return recording::dispatch_runtime_action(ctx.application(), *s, std::move(args), launcher);
        },
        state, ipc::arg<std::string>("action"), optional_arg<bool>("requireRealtime"),
        optional_arg<double>("hotkeyTimestampMs"), optional_arg<config::HotkeyMode>("hotkeyMode"),
        optional_arg<bool>("requireInjectionTarget"), optional_arg<std::string>("expectedSessionId"));
    return all;
}

}  // namespace vk::app
