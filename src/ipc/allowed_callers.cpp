#include "ipc/allowed_callers.hpp"

#include "shell/shell.hpp"

namespace vk::ipc {

namespace {

// One row per command at most; a command without a row may be called from any window.
constexpr std::array<AllowedCallers, 44> ROWS{{
    // Recording is driven by the main page alone.
    {Command::start_recording, {shell::MAIN_WINDOW_LABEL}},
    {Command::stop_recording, {shell::MAIN_WINDOW_LABEL}},
    {Command::dispatch_runtime_action, {shell::MAIN_WINDOW_LABEL}},
    {Command::force_reset_recording_state, {shell::MAIN_WINDOW_LABEL}},
    {Command::get_recording_status, {shell::MAIN_WINDOW_LABEL}},
    // So is putting text into the focused application.
    {Command::inject_text, {shell::MAIN_WINDOW_LABEL}},
    {Command::replace_text, {shell::MAIN_WINDOW_LABEL}},
    {Command::delete_selected_text, {shell::MAIN_WINDOW_LABEL}},
    {Command::inject_text_simple, {shell::MAIN_WINDOW_LABEL}},
    {Command::inject_enter, {shell::MAIN_WINDOW_LABEL}},
    {Command::paste_last_transcription, {shell::MAIN_WINDOW_LABEL}},
    // The overlay window's state steps belong to its own page.
    {Command::quiesce_overlay_window_state, {shell::OVERLAY_WINDOW_LABEL}},
    {Command::prepare_overlay_window_state, {shell::OVERLAY_WINDOW_LABEL}},
    {Command::present_overlay_window_state, {shell::OVERLAY_WINDOW_LABEL}},
    {Command::validate_overlay_window_presentation, {shell::OVERLAY_WINDOW_LABEL}},
    {Command::activate_overlay_window_input, {shell::OVERLAY_WINDOW_LABEL}},
    // So are its renderer session and paint acknowledgements.
    {Command::begin_overlay_window_session, {shell::OVERLAY_WINDOW_LABEL}},
    {Command::mark_overlay_renderer_ready, {shell::OVERLAY_WINDOW_LABEL}},
    {Command::confirm_overlay_display_painted, {shell::OVERLAY_WINDOW_LABEL}},
    // The keyboard's firmware update belongs to the main page.
    {Command::check_ai_keyboard_firmware_update, {shell::MAIN_WINDOW_LABEL}},
    {Command::start_ai_keyboard_firmware_update, {shell::MAIN_WINDOW_LABEL}},
    {Command::cancel_ai_keyboard_firmware_update, {shell::MAIN_WINDOW_LABEL}},
    {Command::cancel_ai_keyboard_firmware_update_check, {shell::MAIN_WINDOW_LABEL}},
    {Command::get_ai_keyboard_firmware_update_state, {shell::MAIN_WINDOW_LABEL}},
    // So does the one-time recovery install.
    {Command::inspect_ai_keyboard_firmware_recovery, {shell::MAIN_WINDOW_LABEL}},
    {Command::start_ai_keyboard_firmware_recovery, {shell::MAIN_WINDOW_LABEL}},
    {Command::confirm_ai_keyboard_firmware_recovery_boot, {shell::MAIN_WINDOW_LABEL}},
    {Command::disconnect_ai_keyboard_firmware_recovery, {shell::MAIN_WINDOW_LABEL}},
    {Command::get_ai_keyboard_firmware_recovery_state, {shell::MAIN_WINDOW_LABEL}},
    // And the keyboard page's configuration, status, microphone test and
    // Bluetooth audio probe.
    {Command::push_ai_keyboard_config, {shell::MAIN_WINDOW_LABEL}},
    {Command::read_ai_keyboard_status, {shell::MAIN_WINDOW_LABEL}},
    {Command::get_ai_keyboard_network_defaults, {shell::MAIN_WINDOW_LABEL}},
    {Command::start_ai_keyboard_mic_test, {shell::MAIN_WINDOW_LABEL}},
    {Command::stop_ai_keyboard_mic_test, {shell::MAIN_WINDOW_LABEL}},
    {Command::get_ai_keyboard_mic_test_status, {shell::MAIN_WINDOW_LABEL}},
    {Command::start_ai_keyboard_ble_audio_probe, {shell::MAIN_WINDOW_LABEL}},
    {Command::stop_ai_keyboard_ble_audio_probe, {shell::MAIN_WINDOW_LABEL}},
    {Command::get_ai_keyboard_ble_audio_probe_state, {shell::MAIN_WINDOW_LABEL}},
    // A path the user chose is only ever chosen in the main window (the
    // shell's file dialog is its alone): every command that reads or writes one.
    {Command::export_dictionary, {shell::MAIN_WINDOW_LABEL}},
    {Command::import_dictionary, {shell::MAIN_WINDOW_LABEL}},
    {Command::export_history, {shell::MAIN_WINDOW_LABEL}},
    {Command::check_ai_keyboard_boot_sound_source, {shell::MAIN_WINDOW_LABEL}},
    {Command::sync_ai_keyboard_boot_sound, {shell::MAIN_WINDOW_LABEL}},
    {Command::describe_host_application, {shell::MAIN_WINDOW_LABEL}},
}};

constexpr bool rows_are_sound(std::span<const AllowedCallers> rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].windows[0].empty()) return false;
        for (std::size_t j = i + 1; j < rows.size(); ++j) {
            if (rows[i].command == rows[j].command) return false;
        }
    }
    return true;
}
static_assert(rows_are_sound(ROWS), "one row per command, each naming at least one window");

}  // namespace

std::span<const AllowedCallers> allowed_callers() { return ROWS; }

bool caller_allowed(std::span<const AllowedCallers> rows, Command command, std::string_view window) noexcept {
    for (const AllowedCallers& row : rows) {
        if (row.command != command) continue;
        for (std::string_view allowed : row.windows) {
            if (!allowed.empty() && allowed == window) return true;
        }
        return false;
    }
    return true;
}

std::string caller_refused_message(std::string_view command, std::string_view window) {
    return "command `" + std::string(command) + "` is not allowed from window `" + std::string(window) + "`";
}

}  // namespace vk::ipc
