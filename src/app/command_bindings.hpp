#pragma once
// The application's binding table: which module's handler serves each IPC
// command built so far. Only this folder binds commands.
//
// A serving module exposes handler functions written against ipc/context.hpp
// (signatures as in ipc/dispatch.hpp) and knows nothing of the table. For each
// such module a file <module>_bindings.cpp here binds its handlers with their
// argument declarations in bind_<module>_commands(), declared below and called
// by application_command_table(); the module's library joins vk_app's DEPS. A
// command without a binding is left to the shell's not-found answer.

#include "agent_integration/bridge_target.hpp"
#include "ipc/dispatch.hpp"
#include "recording/session/overlay.hpp"

namespace vk::bounded_log {
class DiagnosticLineQueue;
}
namespace vk::ai_keyboard_device {
class AiKeyboardDeviceManager;
}
namespace vk::ai_keyboard_ble_audio_probe {
class BleAudioProbeRuntime;
}
namespace vk::time {
class Clock;
}

#include <functional>
#include <memory>

namespace vk::app {

// Each answers true when every one of its commands was free to bind.

// get_runtime_snapshot, write_diagnostic_log (into the process's diagnostic
// queue), get_device_info, the transport snapshot and the connection check.
bool bind_core_commands(ipc::CommandTable& table);
// write_diagnostic_log into `queue`, which must outlive the table.
bool bind_diagnostic_log_command(ipc::CommandTable& table, bounded_log::DiagnosticLineQueue& queue);
// The settings view and its changes, the single settings, the platform address
// and the transcript clean-up settings.
bool bind_settings_commands(ipc::CommandTable& table);
// The configuration-recovery flow of the main page.
bool bind_config_recovery_commands(ipc::CommandTable& table);
// restart_app.
bool bind_lifecycle_commands(ipc::CommandTable& table);
// The recording commands: start_recording and dispatch_runtime_action (each
// session run by the session driver over the speech connection),
// get_recording_status, stop_recording and force_reset_recording_state.
// The keyboard's Bluetooth microphone acquires from the process's GATT manager,
// and every start shows the overlay (overlay_runtime_demand).
bool bind_recording_commands(ipc::CommandTable& table);
// The same with the Bluetooth microphone's sessions from `devices`, and the
// overlay shown by `show_overlay` (empty: not at all).
bool bind_recording_commands(ipc::CommandTable& table,
                             std::shared_ptr<ai_keyboard_device::AiKeyboardDeviceManager> devices,
                             recording::session::OverlayDemandHook show_overlay = {});
// The account's session: get_auth_status, refresh_auth_session and logout.
bool bind_auth_commands(ipc::CommandTable& table);
// sync_hotkey_registration, start_hotkey_capture and stop_hotkey_capture.
bool bind_hotkey_commands(ipc::CommandTable& table);
// The computer microphone's snapshot, stored choice and test.
bool bind_computer_microphone_commands(ipc::CommandTable& table);
// The history view: pages, activity, daily totals, delete, clear, export and
// the clipboard copy of an entry.
bool bind_history_commands(ipc::CommandTable& table);
// The keyboard firmware update: check, start, the two cancels and the state.
bool bind_firmware_update_commands(ipc::CommandTable& table);
// The keyboard's one-time recovery install: inspect, start, confirm boot, disconnect and the state.
bool bind_firmware_recovery_commands(ipc::CommandTable& table);
// The dictionary editor: get, save, import, export and the load from the platform.
bool bind_dictionary_commands(ipc::CommandTable& table);
// The permission checks, the start-up Accessibility state and the onboarding
// progress, the permission requests and the permission assistant.
bool bind_permission_commands(ipc::CommandTable& table);
// The same with the requests' waits and deadlines on `clock`, which must
// outlive the table.
bool bind_permission_commands(ipc::CommandTable& table, time::Clock& clock);
// list_host_applications and describe_host_application.
bool bind_host_action_commands(ipc::CommandTable& table);
// The keyboard page: get_ai_keyboard_connection_state.
bool bind_ai_keyboard_management_commands(ipc::CommandTable& table);

// The final text delivery: inject_text, replace_text, delete_selected_text,
// inject_text_simple, inject_enter and paste_last_transcription.
bool bind_input_commands(ipc::CommandTable& table);

// The agent integration page: its status, connecting and disconnecting the
// providers, Codex's activation probe and open_codex_application, for the
// integration target of the running executable.
bool bind_agent_integration_commands(ipc::CommandTable& table);
// The same for the executable `executable` answers at each command.
bool bind_agent_integration_commands(ipc::CommandTable& table,
                                     std::function<agent_integration::ExecutableLookup()> executable);

// The agent pipeline's runtime status: get_agent_runtime_status, and the
// light test over the keyboards the presence probe finds.
bool bind_agent_status_commands(ipc::CommandTable& table);

// The keyboard microphone test (start, stop and its status) and the
// network defaults of the keyboard's Wi-Fi form.
bool bind_keyboard_audio_commands(ipc::CommandTable& table);
// The Bluetooth keyboard audio probe: start (tasks), stop and its state, on
// the process's probe runtime and GATT manager.
bool bind_ble_audio_probe_commands(ipc::CommandTable& table);
// The same on `runtime` (which must outlive the table) and `devices`.
bool bind_ble_audio_probe_commands(ipc::CommandTable& table, ai_keyboard_ble_audio_probe::BleAudioProbeRuntime& runtime,
                                   std::shared_ptr<ai_keyboard_device::AiKeyboardDeviceManager> devices);
// The speaker page's inline commands: list_ai_keyboard_boot_sound_presets,
// get_ai_keyboard_speaker_assets_sync_state and get_ai_keyboard_speaker_assets_channel_state.
bool bind_speaker_assets_commands(ipc::CommandTable& table);
// The RiviVariz integration: get_rivivariz_integration_status,
// start_rivivariz_integration and disconnect_rivivariz_integration (tasks).
bool bind_rivivariz_commands(ipc::CommandTable& table);

// The overlay window's state steps: quiesce, prepare, present, validate and activate.
bool bind_overlay_window_commands(ipc::CommandTable& table);
// The overlay page's renderer session (begin, ready, paint acknowledgement) and
// the settings page's request_overlay_preview.
bool bind_overlay_session_commands(ipc::CommandTable& table);
// What every recording start of the program does to show the overlay: a
// detached runtime demand for the new session.
[[nodiscard]] recording::session::OverlayDemandHook overlay_runtime_demand();

// Self-update: check_app_update and install_app_update (tasks),
// get_app_update_activity and get_app_update_snapshot.
bool bind_app_update_commands(ipc::CommandTable& table);

// Every binding of this build.
[[nodiscard]] std::shared_ptr<const ipc::CommandTable> application_command_table();

// The dispatcher the application installs: the table above, task commands on
// the shared runtime, the IPC core's allowed callers. Install it with
// shell::Builder::invoke_handler(d.handler()).
[[nodiscard]] ipc::Dispatcher application_dispatcher();

}  // namespace vk::app
