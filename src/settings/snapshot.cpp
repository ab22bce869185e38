/*
 * Turns a saved AppConfig and its revision into the AppSettingsSnapshot the pages see, and reads
 * and writes that snapshot as JSON. Most fields are copied as they are, but four are normalised:
 * the correction mode is validated, the custom style description is trimmed, the input mode
 * becomes its string form and the overlay opacity is clamped. The JSON codec and
 * write_snapshot_json share one field table, built once, so the names written are the names read.
 */
#include "settings/snapshot.hpp"

#include "base/text/text.hpp"
#include "config/correction_mode.hpp"
#include "config/json_codec.hpp"
#include "settings/patch.hpp"
#include "text_injection/input_mode.hpp"

namespace vk::settings {

namespace {

// A function-local static: the table is built on the first call and reused for every read and
// write after it.
const auto& snapshot_record() {
    using S = AppSettingsSnapshot;
    // Each entry pairs a JSON key with a snapshot member, and a member missing from this list is
    // neither written nor read.
    static const auto record = json::record<S>(
        "AppSettingsSnapshot", json::field("settings_revision", &S::settings_revision),
        json::field("correction_mode", &S::correction_mode),
        json::field("custom_style_description", &S::custom_style_description),
        json::field("platform_url", &S::platform_url), json::field("input_mode", &S::input_mode),
        json::field("unified_hotkey", &S::unified_hotkey), json::field("enter_hotkey", &S::enter_hotkey),
        json::field("edit_hotkey", &S::edit_hotkey), json::field("paste_last_hotkey", &S::paste_last_hotkey),
        json::field("history_hotkey", &S::history_hotkey), json::field("overlay_enabled", &S::overlay_enabled),
        json::field("overlay_live_preview", &S::overlay_live_preview),
        json::field("overlay_opacity", &S::overlay_opacity), json::field("overlay_position", &S::overlay_position),
        json::field("overlay_anchor_mode", &S::overlay_anchor_mode),
        json::field("enter_stops_recording", &S::enter_stops_recording),
        json::field("max_recording_duration_secs", &S::max_recording_duration_secs),
        json::field("post_process", &S::post_process), json::field("hotkey_mode", &S::hotkey_mode),
        json::field("ai_keyboard", &S::ai_keyboard), json::field("speaker_boot_sound", &S::speaker_boot_sound),
        json::field("legacy_webview_settings_migration_completed", &S::legacy_webview_settings_migration_completed));
    return record;
}

}  // namespace

AppSettingsSnapshot snapshot_from_config(const config::AppConfig& config, std::uint64_t revision) {
    AppSettingsSnapshot s;
    // The revision comes from the caller, not from the record.
    s.settings_revision = revision;
    // Only the validated mode reaches the page, whatever the file holds.
    s.correction_mode = std::string(config::validate_correction_mode(config.correction_mode));
    // Whitespace at both ends is removed for the page only; the const record passed in is left as
    // it is.
    s.custom_style_description = std::string(text::trim(config.custom_style_description));
    s.platform_url = config.platform_url;
    s.input_mode = std::string(input_mode_to_string(config.input_mode));
    s.unified_hotkey = config.unified_hotkey;
    s.enter_hotkey = config.enter_hotkey;
    s.edit_hotkey = config.edit_hotkey;
    s.paste_last_hotkey = config.paste_last_hotkey;
    s.history_hotkey = config.history_hotkey;
    s.overlay_enabled = config.overlay_enabled;
    s.overlay_live_preview = config.overlay_live_preview;
    // Passed through clamp_overlay_opacity; a stored 0.5 comes out as 0.5, as the service test
    // shows.
    s.overlay_opacity = clamp_overlay_opacity(config.overlay_opacity);
    s.overlay_position = config.overlay_position;
    s.overlay_anchor_mode = config.overlay_anchor_mode;
    s.enter_stops_recording = config.enter_stops_recording;
    s.max_recording_duration_secs = config.max_recording_duration_secs;
    s.post_process = config.post_process;
    s.hotkey_mode = config.hotkey_mode;
    s.ai_keyboard = config.ai_keyboard;
    s.speaker_boot_sound = config.speaker_boot_sound;
    s.legacy_webview_settings_migration_completed = config.legacy_webview_settings_migration_completed;
    return s;
}

// json::write goes through the Codec specialisation below, and so through the shared field table.
std::string write_snapshot_json(const AppSettingsSnapshot& snapshot) { return json::write(snapshot); }

}  // namespace vk::settings

namespace vk::json {

Status Codec<settings::AppSettingsSnapshot>::read(const Value& v, settings::AppSettingsSnapshot& out,
                                                  const ReadOptions& o) {
    // Reads into a fresh snapshot and assigns to out only on success, so a failed read leaves out
    // as it was.
    settings::AppSettingsSnapshot s;
    auto r = settings::snapshot_record().read(v, s, o);
    if (!r) return r;
    out = std::move(s);
    return {};
}

void Codec<settings::AppSettingsSnapshot>::write(Writer& w, const settings::AppSettingsSnapshot& x) {
    settings::snapshot_record().write(w, x);
}

}  // namespace vk::json
