#pragma once
// AppConfig: every persistent user setting, the one JSON object of
// "config.json". This header has the record, its enumerations, the default
// providers and the reader and writer of the file's text. Where the file lives,
// loading, migration and saving are built on top of these.

#include "base/json/value.hpp"
#include "base/result.hpp"
#include "config/ai_keyboard.hpp"
#include "config/speaker_boot_sound.hpp"
#include "config/user_info.hpp"
#include "post_process/settings.hpp"
#include "text_injection/input_mode.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::config {

using post_process::PostProcessSettings;
using text_injection::InputMode;

// Stored as one text each; in memory the variant number.
enum class OverlayPosition : std::uint8_t {
    Top = 0,     // "top"
    Bottom = 1,  // "bottom"
};

enum class OverlayAnchorMode : std::uint8_t {
    Mouse = 0,  // "mouse"
    Fixed = 1,  // "fixed"
};

enum class HotkeyMode : std::uint8_t {
    Hold = 0,    // "hold"
    Toggle = 1,  // "toggle"
};

// The names log lines print: "Hold", "Toggle".
[[nodiscard]] std::string_view hotkey_mode_name(HotkeyMode mode);

// The only schema version this program reads and writes.
inline constexpr std::uint32_t CONFIG_SCHEMA_VERSION = 1;
inline constexpr double DEFAULT_OVERLAY_OPACITY = 0.7;
inline constexpr std::uint64_t DEFAULT_MAX_RECORDING_DURATION_SECS = 180;
// The range every stored recording length is held to: no session records longer.
inline constexpr std::uint64_t MIN_RECORDING_DURATION_SECS = 30;
inline constexpr std::uint64_t MAX_RECORDING_DURATION_SECS = 210;

[[nodiscard]] std::string default_unified_hotkey();  // "RightMeta"
[[nodiscard]] std::string default_enter_hotkey();    // "Return"
[[nodiscard]] std::string default_edit_hotkey();     // "AltGr"
// The platform server's secure WebSocket address (wss, host name, no port or
// path), fixed when the program is built.
[[nodiscard]] std::string default_platform_url();

// Members in the order of the file's keys. Their initial values are those a
// stored file gets for a missing key, except `ai_keyboard`: a file without that
// key reads with default_ai_keyboard_config() (a fresh link key), which
// AppConfig{} does not hold. default_record() is the record of a new file.
struct AppConfig {
    std::uint32_t config_schema_version = CONFIG_SCHEMA_VERSION;
    std::string correction_mode = "raw";
    std::string custom_style_description;
    bool streaming_enabled = true;
    std::optional<std::string> computer_microphone_device_id;    // omitted when absent
    std::optional<std::string> computer_microphone_device_name;  // omitted when absent
    // The account's tokens: read from older files, kept in the keychain, never
    // written into the file. Secrets: never log them.
    std::optional<std::string> jwt_token;
    std::optional<std::string> refresh_token;
    std::optional<UserInfo> user_info;                  // omitted when absent
    std::optional<std::string> remembered_login_email;  // omitted when absent
    bool remember_login_password = false;
    std::string platform_url = default_platform_url();
    OverlayPosition overlay_position = OverlayPosition::Bottom;
    OverlayAnchorMode overlay_anchor_mode = OverlayAnchorMode::Fixed;
    InputMode input_mode = InputMode::Auto;
    std::string unified_hotkey = default_unified_hotkey();
    std::string enter_hotkey = default_enter_hotkey();
    std::string edit_hotkey = default_edit_hotkey();
    std::string paste_last_hotkey;  // empty: none
    std::string history_hotkey;     // empty: none
    bool overlay_enabled = true;
    bool overlay_live_preview = true;
    double overlay_opacity = DEFAULT_OVERLAY_OPACITY;
    bool enter_stops_recording = true;
    std::uint64_t max_recording_duration_secs = DEFAULT_MAX_RECORDING_DURATION_SECS;
    PostProcessSettings post_process;
    HotkeyMode hotkey_mode = HotkeyMode::Hold;  // a new record holds Toggle
    AiKeyboardConfig ai_keyboard;
    SpeakerBootSoundConfig speaker_boot_sound;
    bool legacy_webview_settings_migration_completed = false;
    bool onboarding_completed = false;
    std::uint8_t onboarding_step = 0;

    // The record of a new file: hotkey mode Toggle and a new keyboard record
    // with a freshly generated link key.
    [[nodiscard]] static AppConfig default_record();

    [[nodiscard]] bool operator==(const AppConfig&) const = default;
};

// Reads the record from a parsed value: an object (exact keys, unknown keys
// dropped, the later of two equal keys read) or an array of 9 to 32 values in
// key order. The first malformed value fails the whole record (code
// json::DATA_ERROR, texts such as "invalid type: null, expected a string").
[[nodiscard]] Result<AppConfig> read_config(const json::Value& value);
// Parses the file's text and reads it; syntax errors have code json::SYNTAX_ERROR.
[[nodiscard]] Result<AppConfig> parse_config_text(std::string_view text);
// The file's bytes: two-space indent, keys in order, no line feed at the end;
// never the tokens. Fails only for a text that is not valid UTF-8, which the
// reader could not take back.
[[nodiscard]] Result<std::string> write_config_pretty(const AppConfig& config);

}  // namespace vk::config
