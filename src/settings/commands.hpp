#pragma once
// The settings commands of the pages: the settings view and its changes
// (get_app_settings, update_app_settings, reset_app_settings), the single
// settings (set/get_correction_mode, set/get_input_mode), the platform address
// (set_platform_config) and the transcript clean-up settings
// (save_post_process_settings_command, get_post_process_settings).

namespace vk::app {
class CommandTable;
}

namespace vk::settings {

// Binds the ten commands above; every one takes the AppState the shell manages.
// True when all were free to bind.
bool bind_settings_commands(app::CommandTable& table);

}  // namespace vk::settings
