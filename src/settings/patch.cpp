/*
 * Reads, checks and applies the settings patch the pages send. The JSON codec accepts a patch
 * either as an array of exactly 19 values or as a record that refuses duplicate keys; its keyboard
 * field goes through AiKeyboardPatchCodec, which enforces the allowed sleep times.
 * apply_settings_patch writes each present field into an AppConfig, trimming, clamping or falling
 * back to defaults as it goes. check_patched_hotkeys inspects the patched config, turning every
 * hotkey into a normalised gesture with hotkey_gesture so that different spellings of one shortcut
 * compare equal. check_patched_key_actions compares the patch's keyboard shortcuts with the stored
 * ones, so values left unchanged are not refused.
 */
#include "settings/patch.hpp"

#include "base/text/text.hpp"
#include "config/ai_keyboard_hotkey.hpp"
#include "config/correction_mode.hpp"
#include "config/credential_file.hpp"
#include "config/json_codec.hpp"
#include "hotkey_engine/mapping.hpp"
#include "settings/messages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace vk::settings {

using error::AppError;

namespace {

using config::AiKeyboardConfig;
using text_injection::InputMode;

// The keyboard record of a patch, with the sleep-time rule of the pages.
struct AiKeyboardPatchCodec {
    // A JSON null leaves the optional empty, so apply_settings_patch keeps the stored keyboard
    // exactly as it would for an absent field.
    static json::Status read(const json::Value& v, std::optional<AiKeyboardConfig>& out, const json::ReadOptions& o) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        AiKeyboardConfig record;
        auto r = json::Codec<AiKeyboardConfig>::read(v, record, o);
        if (!r) return r;
        // The sleep time is checked only when present; an absent one is filled in later by
        // merge_keyboard_patch. For example, 20 is refused, while 0 and 30 pass.
        if (record.sleep_after_minutes && !is_allowed_sleep_minutes(*record.sleep_after_minutes)) {
            return std::unexpected(json::errors::custom(std::string(SLEEP_MINUTES_INVALID)));
        }
        out = std::move(record);
        return {};
    }
    // Writing applies no check; it defers to the generic optional codec.
    static void write(json::Writer& w, const std::optional<AiKeyboardConfig>& x) {
        json::Codec<std::optional<AiKeyboardConfig>>::write(w, x);
    }
};

// Built once. The order of the fields also fixes each value's position in the array form of a
// patch. A key given twice in the object form is refused instead of one copy silently winning.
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
    // Adding a member to the patch without a field here, or the reverse, stops the build.
    static_assert(decltype(record)::N == APP_SETTINGS_PATCH_FIELDS);
    return record;
}

// The length error's text spells out the count by hand; the static_assert does not cover it.
constexpr std::string_view PATCH_LENGTH_EXPECTED = "struct AppSettingsPatch with 19 elements";

// The keyboard record of a patch replaces the stored one, except that the
// sleep time falls back to the stored one and the link key is never lost to a
// page that does not hold it.
AiKeyboardConfig merge_keyboard_patch(const AiKeyboardConfig& stored, AiKeyboardConfig patch) {
    // Precedence is the patch, then the stored value, then the default. For example, a patch
    // without a sleep time over a stored 15 keeps 15; with neither set, the default is used.
    std::uint16_t sleep = patch.sleep_after_minutes.value_or(
        stored.sleep_after_minutes.value_or(config::DEFAULT_AI_KEYBOARD_SLEEP_AFTER_MINUTES));
    // A value outside the allowed set, which can only come from the stored record here, is
    // replaced by the default.
    if (!is_allowed_sleep_minutes(sleep)) sleep = config::DEFAULT_AI_KEYBOARD_SLEEP_AFTER_MINUTES;
    patch.sleep_after_minutes = sleep;
    // The key and its epoch are taken from the stored record together, so they always stay a
    // matching pair.
    if (!config::is_valid_speaker_sync_key(patch.speaker_sync_key) || patch.speaker_sync_key_epoch == 0) {
        patch.speaker_sync_key = stored.speaker_sync_key;
        patch.speaker_sync_key_epoch = stored.speaker_sync_key_epoch;
    }
    return patch;
}

namespace mapping = hotkey_engine::mapping;

// The five functions with a key, as the pages list them; the first three
// cannot be without one (a patch that clears them stores their default).
struct HotkeyFunction {
    std::string_view name;
    // Member pointers let one loop read the stored value and the patch's value of the same
    // function by index.
    std::string config::AppConfig::*stored;
    std::optional<std::string> AppSettingsPatch::*patched;
    bool required;
};
// The table's order decides which name comes first in a HOTKEY_SHARED message.
constexpr std::array<HotkeyFunction, 5> HOTKEY_FUNCTIONS = {{
    {"unified_hotkey", &config::AppConfig::unified_hotkey, &AppSettingsPatch::unified_hotkey, true},
    {"edit_hotkey", &config::AppConfig::edit_hotkey, &AppSettingsPatch::edit_hotkey, true},
    {"enter_hotkey", &config::AppConfig::enter_hotkey, &AppSettingsPatch::enter_hotkey, true},
    {"paste_last_hotkey", &config::AppConfig::paste_last_hotkey, &AppSettingsPatch::paste_last_hotkey, false},
    {"history_hotkey", &config::AppConfig::history_hotkey, &AppSettingsPatch::history_hotkey, false},
}};

// The double-tap prefix as the pages read it: nine letters in any case, then the first ":".
bool has_double_tap_prefix(std::string_view text) {
    // The size check guarantees that index 9 exists; "DoubleTap:" alone passes, leaving an empty
    // key name for the caller to reject.
    return text.size() > 9 && text[9] == ':' && text::ascii_lower(text.substr(0, 9)) == "doubletap";
}

// Splits on every '+' and trims each piece; empty pieces are kept, so "Ctrl++" gives "Ctrl", ""
// and "". There is always at least one token, which is why the caller can use back() safely.
std::vector<std::string_view> plus_separated(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = text.find('+', start);
        // When no '+' remains, substr with npos takes the rest of the text as the last token.
        tokens.push_back(text::trim(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
        if (plus == std::string_view::npos) return tokens;
        start = plus + 1;
    }
}

// Every hotkey refusal carries the hotkey_failed code; the formatted detail is the only part that
// varies.
AppError hotkey_refused(std::string detail) {
    return AppError::user_facing(error::ReportableError(error::UserFacingErrorCode::hotkey_failed, std::move(detail)));
}

// A shortcut in the keyboard's syntax that the keyboard can send: every
// "+"-separated name one of its modifiers or a key of the key table, spelt
// exactly (no spaces, no other case, no double tap).
bool is_keyboard_combination(std::string_view hotkey) {
    // Unlike plus_separated, nothing is trimmed here, so "Ctrl + A" fails because " A" is not a
    // name.
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = hotkey.find('+', start);
        const std::string_view name = hotkey.substr(start, plus == std::string_view::npos ? plus : plus - start);
        if (!config::ai_keyboard_device_modifier_rank(name) && !mapping::canonical_name_to_key(name)) return false;
        if (plus == std::string_view::npos) return true;
        start = plus + 1;
    }
}

using EncoderAction = config::AiKeyboardAction config::AiKeyboardEncoderBinding::*;
// The first element of each pair is the position name used in KEY_ACTION_UNKNOWN_NAME messages.
constexpr std::array<std::pair<std::string_view, EncoderAction>, 3> ENCODER_ACTIONS = {{
    {"encoder.left", &config::AiKeyboardEncoderBinding::left},
    {"encoder.right", &config::AiKeyboardEncoderBinding::right},
    {"encoder.press", &config::AiKeyboardEncoderBinding::press},
}};

}  // namespace

// Answers an empty optional for a blank setting, the trimmed text as the error for any unknown
// name, and otherwise a canonical gesture string. For example, "A" gives "Combo:A", a lone
// modifier key gives "SingleModifier:" plus its name, and "Ctrl+A" gives "Combo:#" plus Ctrl's
// bits, then ",+A".
Result<std::optional<std::string>, std::string> hotkey_gesture(std::string_view setting) {
    const std::string_view text = text::trim(setting);
    if (text.empty()) return std::optional<std::string>{};
    auto unknown = [&]() { return std::unexpected(std::string(text)); };
    if (has_double_tap_prefix(text)) {
        // The offset 10 skips the nine letters and the colon; the key name is trimmed again, so
        // "doubletap: ctrl" is read as "ctrl".
        const auto key = mapping::name_to_key(text::trim(text.substr(10)));
        if (!key) return unknown();
        return std::optional<std::string>("DoubleTap:" + std::string(mapping::key_to_name(*key)));
    }
    const std::vector<std::string_view> tokens = plus_separated(text);
    // The last token is the key; every token before it must be a modifier name or a key name.
    const auto key = mapping::name_to_key(tokens.back());
    if (!key) return unknown();
    const std::string key_name(mapping::key_to_name(*key));
    if (tokens.size() == 1) {
        return std::optional<std::string>(
            (hotkey_engine::is_modifier(*key) ? "SingleModifier:" : "Combo:") + key_name);
    }
    // A modifier name stands for the keys it covers ("Meta" and "CommandOrControl"
    // alike); a key name there covers none, and is kept as the key it names.
    std::vector<std::string> modifiers;
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        // An empty set means the token is not a modifier name; bits() turns a non-empty set into a
        // number, so names that cover the same keys give the same "#" entry.
        const auto covered = mapping::combo_modifier_keys_for_platform(tokens[i]);
        if (!covered.empty()) {
            modifiers.push_back(fmt::format("#{}", covered.bits()));
        } else if (const auto named = mapping::name_to_key(tokens[i])) {
            modifiers.emplace_back(mapping::key_to_name(*named));
        } else {
            return unknown();
        }
    }
    // Sorting and removing duplicates make "Shift+Ctrl+A" equal to "Ctrl+Shift+A", and
    // "Ctrl+Ctrl+A" equal to "Ctrl+A".
    std::sort(modifiers.begin(), modifiers.end());
    modifiers.erase(std::unique(modifiers.begin(), modifiers.end()), modifiers.end());
    std::string gesture = "Combo:";
    for (const std::string& m : modifiers) gesture += m + ",";
    // Every modifier entry ends with a comma, so the key always follows ",+" (or "Combo:+" when
    // there are no entries).
    return std::optional<std::string>(gesture + "+" + key_name);
}

// Makes two passes. The first turns each of the five stored values into a gesture, refusing an
// unreadable or blank required value only when this patch set that function. The second refuses a
// gesture that a patched function shares with any other function.
Result<void, AppError> check_patched_hotkeys(const config::AppConfig& patched, const AppSettingsPatch& patch) {
    std::array<std::optional<std::string>, HOTKEY_FUNCTIONS.size()> gestures;
    for (std::size_t i = 0; i < HOTKEY_FUNCTIONS.size(); ++i) {
        const HotkeyFunction& f = HOTKEY_FUNCTIONS[i];
        const std::string& value = patched.*f.stored;
        auto gesture = hotkey_gesture(value);
        const bool set_here = (patch.*f.patched).has_value();
        if (!gesture) {
            if (set_here) return std::unexpected(hotkey_refused(fmt::format(HOTKEY_UNKNOWN_NAME, f.name, value)));
            continue;  // stored by an older version: it can match no key
        }
        // A blank required value is refused only when this patch set it; a blank optional one
        // becomes an empty gesture.
        if (set_here && f.required && !*gesture) {
            return std::unexpected(hotkey_refused(fmt::format(HOTKEY_REQUIRED, f.name)));
        }
        gestures[i] = std::move(*gesture);
    }
    for (std::size_t i = 0; i < HOTKEY_FUNCTIONS.size(); ++i) {
        // A clash is reported only from the side of a patched function, so two stored values that
        // already clash pass. Blank or unreadable gestures never clash.
        if (!(patch.*HOTKEY_FUNCTIONS[i].patched) || !gestures[i]) continue;
        for (std::size_t j = 0; j < HOTKEY_FUNCTIONS.size(); ++j) {
            if (j != i && gestures[j] == gestures[i]) {
                return std::unexpected(hotkey_refused(fmt::format(HOTKEY_SHARED, HOTKEY_FUNCTIONS[i].name,
                                                                  HOTKEY_FUNCTIONS[j].name,
                                                                  patched.*HOTKEY_FUNCTIONS[i].stored)));
            }
        }
    }
    return {};
}

// Checks only the profiles in the patch, pairing each with the stored profile at the same index.
// An action that is identical to the stored one in the same place passes without being checked,
// and non-hotkey actions always pass.
Result<void, AppError> check_patched_key_actions(const config::AiKeyboardConfig& stored, const AppSettingsPatch& patch) {
    if (!patch.ai_keyboard) return {};
    const std::vector<config::AiKeyboardProfile>& profiles = patch.ai_keyboard->profiles;
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        // A profile beyond the stored count has nothing to compare with, so each of its hotkey
        // actions must be a valid keyboard combination.
        const config::AiKeyboardProfile* before = i < stored.profiles.size() ? &stored.profiles[i] : nullptr;
        // `was` is the stored action in the same place, if any.
        auto refused = [&](std::string_view where, const config::AiKeyboardAction& action,
                           const config::AiKeyboardAction* was) -> std::optional<AppError> {
            const auto* hotkey = std::get_if<config::AiKeyboardAction::Hotkey>(&action.value);
            if (!hotkey || (was && *was == action) || is_keyboard_combination(hotkey->hotkey)) return std::nullopt;
            return hotkey_refused(fmt::format(KEY_ACTION_UNKNOWN_NAME, where, profiles[i].id, hotkey->hotkey));
        };
        for (const auto& [slot, binding] : profiles[i].keys) {
            const config::AiKeyboardAction* was = nullptr;
            if (before) {
                // Only the press action of the same slot in the stored profile counts as the
                // earlier value.
                if (const auto it = before->keys.find(slot); it != before->keys.end()) was = &it->second.press;
            }
            if (auto error = refused(slot, binding.press, was)) return std::unexpected(std::move(*error));
        }
        for (const auto& [where, member] : ENCODER_ACTIONS) {
            // Each encoder action is compared with the same member of the stored profile's
            // encoder.
            if (auto error = refused(where, profiles[i].encoder.*member, before ? &(before->encoder.*member) : nullptr)) {
                return std::unexpected(std::move(*error));
            }
        }
    }
    return {};
}

// Uses the Codec below, so both the array-length check and the record rules apply.
Result<AppSettingsPatch> read_settings_patch(const json::Value& value) { return json::read<AppSettingsPatch>(value); }

// Reads a keyboard record on its own with the same rules: null gives an empty optional, and an
// allowed sleep time is required when one is given.
Result<std::optional<AiKeyboardConfig>> deserialize_ai_keyboard_patch(const json::Value& value) {
    std::optional<AiKeyboardConfig> out;
    auto r = AiKeyboardPatchCodec::read(value, out, {});
    if (!r) return std::unexpected(std::move(r).error());
    return out;
}

// A value that is blank after trimming becomes the fallback; otherwise the trimmed text is kept.
std::string sanitize_hotkey(std::string_view hotkey, std::string_view fallback) {
    const std::string_view trimmed = text::trim(hotkey);
    return std::string(trimmed.empty() ? fallback : trimmed);
}

// A blank value stays blank, which clears an optional hotkey.
std::string sanitize_optional_hotkey(std::string_view hotkey) { return std::string(text::trim(hotkey)); }

// Unknown text reads as Auto. "apple_script_paste" maps to ClipboardPaste, so it is written back
// as "clipboard_paste".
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
    // Reached only for an enum value outside the three listed.
    return "auto";
}

double clamp_overlay_opacity(double opacity) {
    // NaN or infinity gives the default; otherwise the value is clamped, so 1.5 becomes 1.0 and
    // -0.2 becomes 0.0.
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

// Only fields present in the patch change the config. Hotkeys are only trimmed or defaulted here;
// whether they name real keys is left to check_patched_hotkeys, which reads the result.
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
    // The keyboard record is merged with the current one, so its sleep time and link key can
    // survive the patch.
    if (patch.ai_keyboard) config.ai_keyboard = merge_keyboard_patch(config.ai_keyboard, *patch.ai_keyboard);
    if (patch.speaker_boot_sound_draft) {
        // Silence is a switch of its own (sound_enabled), never the chosen sound.
        if (!patch.speaker_boot_sound_draft->enabled_source.is_disabled()) {
            config.speaker_boot_sound.enabled_source = patch.speaker_boot_sound_draft->enabled_source;
        }
        // sound_enabled is always copied from the draft, even when the chosen sound is kept.
        config.speaker_boot_sound.sound_enabled = patch.speaker_boot_sound_draft->sound_enabled;
    }
    // The migration happens once; no patch can undo it.
    if (patch.legacy_webview_settings_migration_completed.value_or(false)) {
        config.legacy_webview_settings_migration_completed = true;
    }
}

}  // namespace vk::settings

namespace vk::json {

// The array form must have exactly APP_SETTINGS_PATCH_FIELDS values; any other length fails before
// a single field is read.
Status Codec<settings::AppSettingsPatch>::read(const Value& v, settings::AppSettingsPatch& out, const ReadOptions& o) {
    if (const Array* a = v.if_array(); a && a->size() != settings::APP_SETTINGS_PATCH_FIELDS) {
        return std::unexpected(errors::invalid_length(a->size(), settings::PATCH_LENGTH_EXPECTED));
    }
    settings::AppSettingsPatch patch;
    auto r = settings::patch_record().read(v, patch, o);
    if (!r) return r;
    // The patch is read into a local first, so `out` is left untouched when reading fails.
    out = std::move(patch);
    return {};
}

void Codec<settings::AppSettingsPatch>::write(Writer& w, const settings::AppSettingsPatch& x) {
    // Writing uses the same record as reading, so the field names and order match.
    settings::patch_record().write(w, x);
}

}  // namespace vk::json
