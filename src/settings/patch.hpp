#pragma once
// AppSettingsPatch: the change request the pages send for their settings, and
// how it is applied to a loaded AppConfig. Every field is optional; an absent
// field (or null) leaves the stored value alone.

#include "base/json/json.hpp"
#include "base/result.hpp"
#include "config/ai_keyboard.hpp"
#include "config/app_config.hpp"
#include "config/speaker_boot_sound.hpp"
#include "error/app_error.hpp"
#include "text_injection/input_mode.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::settings {

// Fields in declaration order, which is also the order of the array form.
struct AppSettingsPatch {
    std::optional<std::string> correction_mode;
    std::optional<std::string> custom_style_description;
    // Kept as received: any text is a valid request (unknown texts mean Auto).
    std::optional<std::string> input_mode;
    std::optional<std::string> unified_hotkey;
    std::optional<std::string> enter_hotkey;
    std::optional<std::string> edit_hotkey;
    std::optional<std::string> paste_last_hotkey;
    std::optional<std::string> history_hotkey;
    std::optional<bool> overlay_enabled;
    std::optional<bool> overlay_live_preview;
    std::optional<double> overlay_opacity;
    std::optional<config::OverlayPosition> overlay_position;
    std::optional<config::OverlayAnchorMode> overlay_anchor_mode;
    std::optional<bool> enter_stops_recording;
    std::optional<std::uint64_t> max_recording_duration_secs;
    std::optional<config::HotkeyMode> hotkey_mode;
    // The whole keyboard record; keys it lacks take the reader's defaults.
    std::optional<config::AiKeyboardConfig> ai_keyboard;
    std::optional<config::SpeakerBootSoundDraftConfig> speaker_boot_sound_draft;
    std::optional<bool> legacy_webview_settings_migration_completed;

    [[nodiscard]] bool operator==(const AppSettingsPatch&) const = default;
};

inline constexpr std::size_t APP_SETTINGS_PATCH_FIELDS = 19;

using config::MAX_RECORDING_DURATION_SECS;
using config::MIN_RECORDING_DURATION_SECS;

// Reads a patch: an object (unknown keys skipped, a repeated key refused) or an
// array of exactly 19 values in declaration order. Any error fails the whole
// patch (code json::DATA_ERROR).
[[nodiscard]] Result<AppSettingsPatch> read_settings_patch(const json::Value& value);

// The keyboard record of a patch: null is none; an object or an array is read
// by the keyboard record's reader, and a sleep time other than 0, 5, 10, 15, 30
// or 60 minutes is refused.
[[nodiscard]] Result<std::optional<config::AiKeyboardConfig>> deserialize_ai_keyboard_patch(const json::Value& value);

// Applies the present fields to `config`. Cannot fail.
void apply_settings_patch(config::AppConfig& config, const AppSettingsPatch& patch);

// The gesture a hotkey setting stands for to the hotkey engine, as one
// comparable text ("SingleModifier:RightMeta", "Combo:Shift,Meta+K"): two
// settings with the same gesture are one key. None for an empty setting;
// an error when a name is not one of the key table's.
[[nodiscard]] Result<std::optional<std::string>, std::string> hotkey_gesture(std::string_view setting);

// The hotkeys a patch sets, checked in the record it was applied to: each
// made of the key table's names, a function that must have a key has one,
// and none shares its gesture with another function. Functions the patch
// leaves alone are not checked, so a file of an older version that holds
// what no patch may set still takes every other change. Refused with the
// public code hotkey_failed.
[[nodiscard]] Result<void, error::AppError> check_patched_hotkeys(const config::AppConfig& patched,
                                                                  const AppSettingsPatch& patch);

// The shortcuts a patch's keyboard record gives its keys and its encoder,
// checked where they differ from the stored record (a profile by its place in
// the list, a key by its slot): each a combination of the keyboard's key
// names, its modifiers and the key table's other keys as the keyboard spells
// them ("Meta+Shift+Return"). One a patch carries back unchanged is not
// checked, so a file of an older version that holds what no patch may set
// still takes every other change. Refused with the public code hotkey_failed.
[[nodiscard]] Result<void, error::AppError> check_patched_key_actions(const config::AiKeyboardConfig& stored,
                                                                      const AppSettingsPatch& patch);

// The text trimmed of white space at both ends, or `fallback` when nothing is left.
[[nodiscard]] std::string sanitize_hotkey(std::string_view hotkey, std::string_view fallback);
// The text trimmed of white space at both ends; empty means no shortcut.
[[nodiscard]] std::string sanitize_optional_hotkey(std::string_view hotkey);

// The input mode a request text names: exact, case-sensitive and untrimmed;
// "apple_script_paste" is the older name of clipboard paste; anything else,
// "auto" included, is Auto.
[[nodiscard]] text_injection::InputMode input_mode_from_request(std::string_view text);
// "auto", "simulated_typing" or "clipboard_paste".
[[nodiscard]] std::string_view input_mode_to_string(text_injection::InputMode mode);

// Limited to [0, 1]; a value that is not finite becomes the default 0.7.
[[nodiscard]] double clamp_overlay_opacity(double opacity);
// Limited to [30, 210] seconds.
[[nodiscard]] std::uint64_t clamp_max_recording_duration(std::uint64_t secs);

// Sleep times the keyboard offers, in minutes (0 = never).
[[nodiscard]] bool is_allowed_sleep_minutes(std::uint16_t minutes);

}  // namespace vk::settings

template <>
struct vk::json::Codec<vk::settings::AppSettingsPatch> {
    static Status read(const Value& v, vk::settings::AppSettingsPatch& out, const ReadOptions& o);
    static void write(Writer& w, const vk::settings::AppSettingsPatch& x);
};
