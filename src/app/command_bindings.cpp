/*
 * Assembles the application's IPC command table by calling every module's bind function on one
 * fresh table, then wraps it in a dispatcher whose task commands run on the shared async runtime's
 * executor. Each bind call's result is discarded, so a command already taken in the table does not
 * stop the remaining bindings.
 */
#include "app/command_bindings.hpp"

#include "base/async/runtime.hpp"

namespace vk::app {

std::shared_ptr<const ipc::CommandTable> application_command_table() {
    // A new table is built on every call, and neither the table nor the dispatcher is cached.
    auto table = std::make_shared<ipc::CommandTable>();
    (void)bind_core_commands(*table);
    (void)bind_host_action_commands(*table);
    (void)bind_ai_keyboard_management_commands(*table);
    (void)bind_settings_commands(*table);
    (void)bind_config_recovery_commands(*table);
    (void)bind_lifecycle_commands(*table);
    (void)bind_recording_commands(*table);
    (void)bind_auth_commands(*table);
    (void)bind_hotkey_commands(*table);
    (void)bind_computer_microphone_commands(*table);
    (void)bind_history_commands(*table);
    (void)bind_dictionary_commands(*table);
    (void)bind_input_commands(*table);
    (void)bind_overlay_window_commands(*table);
    (void)bind_overlay_session_commands(*table);
    (void)bind_permission_commands(*table);
    (void)bind_agent_status_commands(*table);
    (void)bind_agent_integration_commands(*table);
    (void)bind_app_update_commands(*table);
    (void)bind_keyboard_audio_commands(*table);
    (void)bind_ble_audio_probe_commands(*table);
    (void)bind_firmware_update_commands(*table);
    (void)bind_firmware_recovery_commands(*table);
    (void)bind_speaker_assets_commands(*table);
    (void)bind_rivivariz_commands(*table);
    return table;
}

ipc::Dispatcher application_dispatcher() {
    return ipc::Dispatcher(application_command_table(), async::shared_runtime().executor());
}

}  // namespace vk::app
