#pragma once
// AppSettingsSnapshot: the settings view of the pages, the reply of the
// settings commands and the payload of "app-settings-changed". The revision
// orders snapshots: a page keeps the highest one it has seen.

#include "base/json/json.hpp"
#include "config/ai_keyboard.hpp"
#include "config/app_config.hpp"
#include "config/speaker_boot_sound.hpp"
#include "post_process/settings.hpp"

#include <cstdint>
#include <string>

namespace vk::settings {

// Members in the order of the JSON keys. No login data, microphone choice,
// onboarding state, streaming switch or schema version.
struct AppSettingsSnapshot {
    std::uint64_t settings_revision = 0;
    std::string correction_mode;
    std::string custom_style_description;
    std::string platform_url;
    std::string input_mode;
    std::string unified_hotkey;
    std::string enter_hotkey;
    std::string edit_hotkey;
    std::string paste_last_hotkey;
    std::string history_hotkey;
    bool overlay_enabled = true;
    bool overlay_live_preview = true;
    double overlay_opacity = config::DEFAULT_OVERLAY_OPACITY;
    config::OverlayPosition overlay_position = config::OverlayPosition::Bottom;
    config::OverlayAnchorMode overlay_anchor_mode = config::OverlayAnchorMode::Fixed;
    bool enter_stops_recording = true;
    std::uint64_t max_recording_duration_secs = 0;
    post_process::PostProcessSettings post_process;
    config::HotkeyMode hotkey_mode = config::HotkeyMode::Hold;
    config::AiKeyboardConfig ai_keyboard;
    config::SpeakerBootSoundConfig speaker_boot_sound;
    bool legacy_webview_settings_migration_completed = false;

    [[nodiscard]] bool operator==(const AppSettingsSnapshot&) const = default;
};

// The view of a stored record at `revision`: the correction mode canonical,
// the style description trimmed, the opacity limited to [0, 1]. Cannot fail.
[[nodiscard]] AppSettingsSnapshot snapshot_from_config(const config::AppConfig& config, std::uint64_t revision);

// Compact JSON, keys in member order.
[[nodiscard]] std::string write_snapshot_json(const AppSettingsSnapshot& snapshot);

}  // namespace vk::settings

// Written compact in member order; read (object or array form, every key
// required) for callers that take a snapshot back, such as tests.
template <>
struct vk::json::Codec<vk::settings::AppSettingsSnapshot> {
    static Status read(const Value& v, vk::settings::AppSettingsSnapshot& out, const ReadOptions& o);
    static void write(Writer& w, const vk::settings::AppSettingsSnapshot& x);
};
