#include "settings/patch.hpp"

#include "base/text/text.hpp"
#include "config/correction_mode.hpp"
#include "config/credential_file.hpp"
#include "config/json_codec.hpp"
#include "settings/messages.hpp"

#include <algorithm>
#include <cmath>

namespace vk::settings {

namespace {

using config::AiKeyboardConfig;
using text_injection::InputMode;

// The keyboard record of a patch, with the sleep-time rule of the pages.
struct AiKeyboardPatchCodec {
    static json::Status read(const json::Value& v, std::optional<AiKeyboardConfig>& out, const json::ReadOptions& o) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        AiKeyboardConfig record;
        auto r = json::Codec<AiKeyboardConfig>::read(v, record, o);
        if (!r) return r;
        if (record.sleep_after_minutes && !is_allowed_sleep_minutes(*record.sleep_after_minutes)) {
            return std::unexpected(json::errors::custom(std::string(SLEEP_MINUTES_INVALID)));
        }
        out = std::move(record);
        return {};
    }
    static void write(json::Writer& w, const std::optional<AiKeyboardConfig>& x) {
        json::Codec<std::optional<AiKeyboardConfig>>::write(w, x);
    }
};

const auto& patch_record() {
    using P = AppSettingsPatch;
    static const auto record =
        json::record<P>("AppSettingsPatch", json::field("correction_mode", &P::correction_mode),
                        json::field("custom_style_description", &P::custom_style_description),
                        json::field("input_mode", &P::input_mode),
                        json::field("unified_hotkey", &P::unified_hotkey),
                        json::field("enter_hotkey", &P::enter_hotkey), json::field("edit_hotkey", &P::edit_hotkey),
                        json::field("paste_last_hotkey", &P::paste_last_hotkey),
                        json::field("history_hotkey", &P::history_hotkey),
                        json::field("overlay_enabled", &P::overlay_enabled),
                        json::field("overlay_live_preview", &P::overlay_live_preview),
                        json::field("overlay_opacity", &P::overlay_opacity),
                        json::field("overlay_position", &P::overlay_position),
                        json::field("overlay_anchor_mode", &P::overlay_anchor_mode),
                        json::field("enter_stops_recording", &P::enter_stops_recording),
                        json::field("max_recording_duration_secs", &P::max_recording_duration_secs),
                        json::field("hotkey_mode", &P::hotkey_mode),
                        json::field_as<AiKeyboardPatchCodec>("ai_keyboard", &P::ai_keyboard),
                        json::field("speaker_boot_sound_draft", &P::speaker_boot_sound_draft),
                        json::field("legacy_webview_settings_migration_completed",
                                    &P::legacy_webview_settings_migration_completed))
            .duplicates(json::Duplicates::refuse);
    static_assert(decltype(record)::N == APP_SETTINGS_PATCH_FIELDS);
    return record;
}

constexpr std::string_view PATCH_LENGTH_EXPECTED = "struct AppSettingsPatch with 19 elements";

// The keyboard record of a patch replaces the stored one, except that the
// sleep time falls back to the stored one and the link key is never lost to a
// page that does not hold it.
AiKeyboardConfig merge_keyboard_patch(const AiKeyboardConfig& stored, AiKeyboardConfig patch) {
    std::uint16_t sleep = patch.sleep_after_minutes.value_or(
        stored.sleep_after_minutes.value_or(config::DEFAULT_AI_KEYBOARD_SLEEP_AFTER_MINUTES));
    if (!is_allowed_sleep_minutes(sleep)) sleep = config::DEFAULT_AI_KEYBOARD_SLEEP_AFTER_MINUTES;
    patch.sleep_after_minutes = sleep;
    if (!config::is_valid_speaker_sync_key(patch.speaker_sync_key) || patch.speaker_sync_key_epoch == 0) {
        patch.speaker_sync_key = stored.speaker_sync_key;
        patch.speaker_sync_key_epoch = stored.speaker_sync_key_epoch;
    }
    return patch;
}

}  // namespace

Result<AppSettingsPatch> read_settings_patch(const json::Value& value) { return json::read<AppSettingsPatch>(value); }

Result<std::optional<AiKeyboardConfig>> deserialize_ai_keyboard_patch(const json::Value& value) {
    std::optional<AiKeyboardConfig> out;
    auto r = AiKeyboardPatchCodec::read(value, out, {});
    if (!r) return std::unexpected(std::move(r).error());
    return out;
}

std::string sanitize_hotkey(std::string_view hotkey, std::string_view fallback) {
    const std::string_view trimmed = text::trim(hotkey);
    return std::string(trimmed.empty() ? fallback : trimmed);
}

std::string sanitize_optional_hotkey(std::string_view hotkey) { return std::string(text::trim(hotkey)); }

InputMode input_mode_from_request(std::string_view text) {
    if (text == "simulated_typing") return InputMode::SimulatedTyping;
    if (text == "clipboard_paste" || text == "apple_script_paste") return InputMode::ClipboardPaste;
    return InputMode::Auto;
}

std::string_view input_mode_to_string(InputMode mode) {
    switch (mode) {
        case InputMode::Auto: return "auto";
        case InputMode::SimulatedTyping: return "simulated_typing";
        case InputMode::ClipboardPaste: return "clipboard_paste";
    }
    return "auto";
}

double clamp_overlay_opacity(double opacity) {
    if (!std::isfinite(opacity)) return config::DEFAULT_OVERLAY_OPACITY;
    return std::clamp(opacity, 0.0, 1.0);
}

std::uint64_t clamp_max_recording_duration(std::uint64_t secs) {
    return std::clamp(secs, MIN_RECORDING_DURATION_SECS, MAX_RECORDING_DURATION_SECS);
}

bool is_allowed_sleep_minutes(std::uint16_t minutes) {
    switch (minutes) {
        case 0:
        case 5:
        case 10:
        case 15:
        case 30:
        case 60: return true;
        default: return false;
    }
}

void apply_settings_patch(config::AppConfig& config, const AppSettingsPatch& patch) {
    if (patch.correction_mode) config.correction_mode = std::string(config::validate_correction_mode(*patch.correction_mode));
    if (patch.custom_style_description) config.custom_style_description = std::string(text::trim(*patch.custom_style_description));
    if (patch.input_mode) config.input_mode = input_mode_from_request(*patch.input_mode);
    if (patch.unified_hotkey) config.unified_hotkey = sanitize_hotkey(*patch.unified_hotkey, config::default_unified_hotkey());
    if (patch.enter_hotkey) config.enter_hotkey = sanitize_hotkey(*patch.enter_hotkey, config::default_enter_hotkey());
    if (patch.edit_hotkey) config.edit_hotkey = sanitize_hotkey(*patch.edit_hotkey, config::default_edit_hotkey());
    if (patch.paste_last_hotkey) config.paste_last_hotkey = sanitize_optional_hotkey(*patch.paste_last_hotkey);
    if (patch.history_hotkey) config.history_hotkey = sanitize_optional_hotkey(*patch.history_hotkey);
    if (patch.overlay_enabled) config.overlay_enabled = *patch.overlay_enabled;
    if (patch.overlay_live_preview) config.overlay_live_preview = *patch.overlay_live_preview;
    if (patch.overlay_opacity) config.overlay_opacity = clamp_overlay_opacity(*patch.overlay_opacity);
    if (patch.overlay_position) config.overlay_position = *patch.overlay_position;
    if (patch.overlay_anchor_mode) config.overlay_anchor_mode = *patch.overlay_anchor_mode;
    if (patch.enter_stops_recording) config.enter_stops_recording = *patch.enter_stops_recording;
    if (patch.max_recording_duration_secs) {
        config.max_recording_duration_secs = clamp_max_recording_duration(*patch.max_recording_duration_secs);
    }
    if (patch.hotkey_mode) config.hotkey_mode = *patch.hotkey_mode;
    if (patch.ai_keyboard) config.ai_keyboard = merge_keyboard_patch(config.ai_keyboard, *patch.ai_keyboard);
    if (patch.speaker_boot_sound_draft) {
        // Silence is a switch of its own (sound_enabled), never the chosen sound.
        if (!patch.speaker_boot_sound_draft->enabled_source.is_disabled()) {
            config.speaker_boot_sound.enabled_source = patch.speaker_boot_sound_draft->enabled_source;
        }
        config.speaker_boot_sound.sound_enabled = patch.speaker_boot_sound_draft->sound_enabled;
    }
    // The migration happens once; no patch can undo it.
    if (patch.legacy_webview_settings_migration_completed.value_or(false)) {
        config.legacy_webview_settings_migration_completed = true;
    }
}

}  // namespace vk::settings

namespace vk::json {

Status Codec<settings::AppSettingsPatch>::read(const Value& v, settings::AppSettingsPatch& out, const ReadOptions& o) {
    if (const Array* a = v.if_array(); a && a->size() != settings::APP_SETTINGS_PATCH_FIELDS) {
        return std::unexpected(errors::invalid_length(a->size(), settings::PATCH_LENGTH_EXPECTED));
    }
    settings::AppSettingsPatch patch;
    auto r = settings::patch_record().read(v, patch, o);
    if (!r) return r;
    out = std::move(patch);
    return {};
}

void Codec<settings::AppSettingsPatch>::write(Writer& w, const settings::AppSettingsPatch& x) {
    settings::patch_record().write(w, x);
}

}  // namespace vk::json
