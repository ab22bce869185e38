/*
 * Brings a freshly read AppConfig up to the current schema, looking at two things: the parsed
 * JSON, which shows whether a key was present at all, and the typed record the reader produced
 * from it. apply_migrations runs its steps in a fixed order, and each step rewrites one field of
 * the record. Most steps set MigrationOutcome::changed when they alter what the file held. The
 * key-layout conversion reports through legacy_layout_converted instead. raw_keyboard and the
 * small variant checks are helpers for those steps, and has_legacy_key_layout is also the test the
 * final step uses.
 */
#include "config/migrations.hpp"

#include "base/text/text.hpp"
#include "config/build_settings.hpp"
#include "config/correction_mode.hpp"
#include "config/credential_file.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <string_view>

namespace vk::config {

namespace {

constexpr double MIN_OVERLAY_OPACITY = 0.0;
constexpr double MAX_OVERLAY_OPACITY = 1.0;
// Step 12 accepts only these minute values. Anything else, or no value at all, is replaced with
// the default.
constexpr std::array<std::uint16_t, 6> SLEEP_CHOICES = {0, 5, 10, 15, 30, 60};
// Step 4 compares the push-to-talk hotkey exactly and case-sensitively against these strings. A
// match is recorded as the platform default, and anything else as custom.
constexpr std::array<std::string_view, 3> DEFAULT_PTT_HOTKEYS = {"CommandOrControl+Shift+Space", "Ctrl+Shift+Space",
                                                                 "RightMeta"};
constexpr std::array<std::string_view, 4> DEFAULT_EDIT_PTT_HOTKEYS = {"CommandOrControl+Shift+E", "Ctrl+Shift+E",
                                                                      "AltGr", "RightOption"};
// Names older versions gave the keyboard, compared trimmed and ASCII lower-cased.
constexpr std::array<std::string_view, 4> LEGACY_DEVICE_NAMES = {"vellum key", "vellum-key", "ai keyboard",
                                                                 "tolvane ai keyboard"};

// Linear, exact comparison. "Return" does not match "return".
template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& choices) {
    return std::find(choices.begin(), choices.end(), text) != choices.end();
}

using text::ascii_lower;

// The raw "ai_keyboard" when it is an object with at least one member.
const json::Object* raw_keyboard(const json::Value& raw) {
    // An empty "ai_keyboard" object is treated like a missing one, so steps 4 and 5 are skipped
    // and steps 6 and 7 regenerate their values.
    const json::Value* keyboard = raw.find("ai_keyboard");
    if (keyboard == nullptr) return nullptr;
    const json::Object* object = keyboard->if_object();
    if (object == nullptr || object->empty()) return nullptr;
    return object;
}

bool is_builtin(const AiKeyboardAction& action, std::string_view name) {
    // Any other alternative of the action variant yields false, not an error.
    const auto* builtin = std::get_if<AiKeyboardAction::Builtin>(&action.value);
    return builtin != nullptr && builtin->name == name;
}

bool is_hotkey(const AiKeyboardAction& action, std::string_view hotkey) {
    const auto* h = std::get_if<AiKeyboardAction::Hotkey>(&action.value);
    return h != nullptr && h->hotkey == hotkey;
}

}  // namespace

bool has_legacy_key_layout(const AiKeyboardProfile& profile) {
    const auto& keys = profile.keys;
    // Exactly eight keys are required, so a profile with a ninth key, or with only seven, is never
    // treated as legacy.
    if (keys.size() != 8) return false;
    auto press = [&](const char* slot) -> const AiKeyboardAction* {
        auto it = keys.find(slot);
        return it == keys.end() ? nullptr : &it->second.press;
    };
    const AiKeyboardAction* k[8] = {press("KEY1"), press("KEY2"), press("KEY3"), press("KEY4"),
                                    press("KEY5"), press("KEY6"), press("KEY7"), press("KEY8")};
    // With eight keys but a missing KEYn slot, some key has another name, and the layout is
    // rejected.
    if (std::find(std::begin(k), std::end(k), nullptr) != std::end(k)) return false;
    return is_builtin(*k[0], ACTION_VOICE_PTT_HOLD) && is_hotkey(*k[1], "Return") &&
           is_builtin(*k[2], ACTION_EDIT_PTT_HOLD) && is_hotkey(*k[3], "Backspace") && is_hotkey(*k[4], "Meta+A") &&
           is_hotkey(*k[5], "Meta+C") && is_hotkey(*k[6], "Meta+V") &&
           (is_hotkey(*k[7], "Ctrl+Tab") || is_builtin(*k[7], ACTION_DISABLED));
}

MigrationOutcome apply_migrations(const json::Value& raw, std::uint32_t file_schema_version, AppConfig& config) {
    MigrationOutcome out;
    // Every step below writes through this alias into the returned outcome.
    bool& changed = out.changed;
    AiKeyboardConfig& keyboard = config.ai_keyboard;
    // Null when the file has no keyboard section or an empty one. Steps 4 to 7 depend on this.
    const json::Object* raw_kb = raw_keyboard(raw);

    // 1. The schema version.
    config.config_schema_version = CONFIG_SCHEMA_VERSION;
    // A file declaring no version arrives as 0, so it always counts as changed.
    if (file_schema_version != CONFIG_SCHEMA_VERSION) changed = true;

    // 2, 3. The correction mode in its canonical form.
    const json::Value* raw_mode = raw.find("correction_mode");
    // Only a string value is compared with its canonical form. A raw value that differs from the
    // canonical one in any byte marks the file changed.
    if (const std::string* text = raw_mode != nullptr ? raw_mode->if_string() : nullptr) {
        const std::string_view canonical = validate_correction_mode(*text);
        config.correction_mode = std::string(canonical);
        if (canonical != *text) changed = true;
    } else {
        // A missing or non-string key falls back to the reader's value, and the file is always
        // marked changed so the key gets written.
        config.correction_mode = std::string(validate_correction_mode(config.correction_mode));
        changed = true;
    }

    // 4, 5. Where the keyboard's push-to-talk hotkeys came from.
    if (raw_kb != nullptr && !raw_kb->contains("ptt_hotkey_source")) {
        keyboard.ptt_hotkey_source =
            std::string(one_of(keyboard.ptt_hotkey, DEFAULT_PTT_HOTKEYS) ? HOTKEY_SOURCE_PLATFORM_DEFAULT
                                                                         : HOTKEY_SOURCE_CUSTOM);
        changed = true;
    }
    if (raw_kb != nullptr && !raw_kb->contains("edit_ptt_hotkey_source")) {
        keyboard.edit_ptt_hotkey_source =
            std::string(one_of(keyboard.edit_ptt_hotkey, DEFAULT_EDIT_PTT_HOTKEYS) ? HOTKEY_SOURCE_PLATFORM_DEFAULT
                                                                                   : HOTKEY_SOURCE_CUSTOM);
        changed = true;
    }

    // 6, 7. A usable link key and generation.
    if (raw_kb == nullptr || !raw_kb->contains("speaker_sync_key") ||
        !is_valid_speaker_sync_key(keyboard.speaker_sync_key)) {
        keyboard.speaker_sync_key = generate_speaker_sync_key();
        changed = true;
    }
    // An epoch of 0 counts as missing.
    if (raw_kb == nullptr || !raw_kb->contains("speaker_sync_key_epoch") || keyboard.speaker_sync_key_epoch == 0) {
        keyboard.speaker_sync_key_epoch = DEFAULT_SPEAKER_SYNC_KEY_EPOCH;
        changed = true;
    }

    // 8. The old name of clipboard paste (the reader already maps it).
    if (const json::Value* mode = raw.find("input_mode"); mode != nullptr && mode->if_string() != nullptr &&
                                                            *mode->if_string() == "apple_script_paste") {
        config.input_mode = InputMode::ClipboardPaste;
        changed = true;
    }

    // 9. The retired platform server.
    if (config.platform_url == build_settings::RETIRED_PLATFORM_URL) {
        config.platform_url = default_platform_url();
        changed = true;
    }

    // 10. Opacity within 0..1; written only with some other change.
    if (!std::isfinite(config.overlay_opacity)) {
        config.overlay_opacity = DEFAULT_OVERLAY_OPACITY;
    } else {
        config.overlay_opacity = std::clamp(config.overlay_opacity, MIN_OVERLAY_OPACITY, MAX_OVERLAY_OPACITY);
    }

    // 11. Microphone sources of older versions.
    {
        // "keyboard" maps to "wifi" and "auto" maps to "computer". Any other unknown value,
        // including an empty one, maps to "bluetooth". The three current names are left as they
        // are.
        std::string& source = keyboard.microphone_source;
        std::string mapped = source;
        if (source == "keyboard") {
            mapped = "wifi";
        } else if (source == "auto") {
            mapped = "computer";
        } else if (source != "computer" && source != "bluetooth" && source != "wifi") {
            mapped = "bluetooth";
        }
        if (mapped != source) {
            source = std::move(mapped);
            changed = true;
        }
    }

    // 12. A sleep time the keyboard offers.
    if (!keyboard.sleep_after_minutes ||
        std::find(SLEEP_CHOICES.begin(), SLEEP_CHOICES.end(), *keyboard.sleep_after_minutes) == SLEEP_CHOICES.end()) {
        keyboard.sleep_after_minutes = DEFAULT_AI_KEYBOARD_SLEEP_AFTER_MINUTES;
        changed = true;
    }

    // 13. No white space around the style description.
    if (std::string_view trimmed = text::trim(config.custom_style_description);
        trimmed.size() != config.custom_style_description.size()) {
        config.custom_style_description = std::string(trimmed);
        changed = true;
    }

    // 14. Recording length within 30..210 seconds.
    if (std::uint64_t clamped =
            std::clamp(config.max_recording_duration_secs, MIN_RECORDING_DURATION_SECS, MAX_RECORDING_DURATION_SECS);
        clamped != config.max_recording_duration_secs) {
        config.max_recording_duration_secs = clamped;
        changed = true;
    }

    // 15. An edit hotkey equal to the dictation hotkey could never fire.
    if (std::string_view edit = text::trim(config.edit_hotkey);
        !edit.empty() && edit == text::trim(config.unified_hotkey)) {
        config.edit_hotkey.clear();
        changed = true;
    }

    // 16. Device names of older versions.
    if (one_of(ascii_lower(text::trim(keyboard.device_name)), LEGACY_DEVICE_NAMES)) {
        keyboard.device_name = default_ai_keyboard_device_name();
        changed = true;
    }

    // 17. The legacy key layout sent shortcuts that only worked on one host;
    // the named actions work on both.
    if (!keyboard.profiles.empty() && has_legacy_key_layout(keyboard.profiles.front())) {
        auto& keys = keyboard.profiles.front().keys;
        // operator[] cannot add keys here, because has_legacy_key_layout has already confirmed all
        // eight slots exist.
        keys["KEY5"].press = AiKeyboardAction::builtin(std::string(ACTION_SELECT_ALL));
        keys["KEY6"].press = AiKeyboardAction::builtin(std::string(ACTION_COPY));
        keys["KEY7"].press = AiKeyboardAction::builtin(std::string(ACTION_PASTE));
        keys["KEY8"].press = AiKeyboardAction::builtin(std::string(ACTION_UNDO));
        out.legacy_layout_converted = true;
    }
    return out;
}

}  // namespace vk::config
