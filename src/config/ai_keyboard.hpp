#pragma once
// The hardware keyboard's configuration, stored under "ai_keyboard" in
// "config.json": keys and their actions, profiles with the rotary encoder,
// host-application bindings, push-to-talk hotkeys, Wi-Fi, sleep time and the
// link key. Plain values; copies are deep. The JSON forms are in
// config/json_codec.hpp (this header stays free of the JSON library).

#include "base/json/value.hpp"
#include "base/result.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vk::config {

// What a key or an encoder gesture does. On the wire the form is told apart by
// the JSON shape alone: a string, {"hotkey": ...} or {"text": ...}.
struct AiKeyboardAction {
    // A named action of the keyboard ("voice_ptt_hold", "disabled", "host_action:<id>", ...).
    struct Builtin {
        std::string name;
        [[nodiscard]] bool operator==(const Builtin&) const = default;
    };
    // The keyboard sends this hotkey (keyboard hotkey syntax).
    struct Hotkey {
        std::string hotkey;
        [[nodiscard]] bool operator==(const Hotkey&) const = default;
    };
    // The keyboard types this fixed text.
    struct Text {
        std::string text;
        [[nodiscard]] bool operator==(const Text&) const = default;
    };
    using Variant = std::variant<Builtin, Hotkey, Text>;

    Variant value;

    [[nodiscard]] static AiKeyboardAction builtin(std::string name) { return {Builtin{std::move(name)}}; }
    [[nodiscard]] static AiKeyboardAction hotkey(std::string hotkey) { return {Hotkey{std::move(hotkey)}}; }
    [[nodiscard]] static AiKeyboardAction text(std::string text) { return {Text{std::move(text)}}; }

    [[nodiscard]] bool operator==(const AiKeyboardAction&) const = default;
};

// Named actions the program itself writes.
inline constexpr std::string_view ACTION_VOICE_PTT_HOLD = "voice_ptt_hold";
inline constexpr std::string_view ACTION_EDIT_PTT_HOLD = "edit_ptt_hold";
inline constexpr std::string_view ACTION_SELECT_ALL = "select_all";
inline constexpr std::string_view ACTION_COPY = "copy";
inline constexpr std::string_view ACTION_PASTE = "paste";
inline constexpr std::string_view ACTION_UNDO = "undo";
inline constexpr std::string_view ACTION_DISABLED = "disabled";
inline constexpr std::string_view ACTION_SCROLL_AXIS_TOGGLE = "scroll_axis_toggle";
// Followed by a host-action id; names an entry of AiKeyboardConfig::host_actions.
inline constexpr std::string_view ACTION_HOST_ACTION_PREFIX = "host_action:";

// One entry of a profile's key map: the action of a short press.
struct AiKeyboardKeyBinding {
    AiKeyboardAction press;
    [[nodiscard]] bool operator==(const AiKeyboardKeyBinding&) const = default;
};

enum class AiKeyboardEncoderMode : std::uint8_t {
    Scroll = 0,  // "scroll": turning scrolls
    Cursor = 1,  // "cursor": turning moves the text cursor
};

enum class AiKeyboardEncoderScrollAxis : std::uint8_t {
    Vertical = 0,    // "vertical"
    Horizontal = 1,  // "horizontal"
    Toggle = 2,      // "toggle"
};

// Scrolling or cursor movement by turning the encoder. Every key is optional on
// reading; the member values here are the defaults.
struct AiKeyboardEncoderScrollConfig {
    bool enabled = true;
    AiKeyboardEncoderMode mode = AiKeyboardEncoderMode::Scroll;
    AiKeyboardEncoderScrollAxis axis = AiKeyboardEncoderScrollAxis::Vertical;
    std::uint8_t speed = 3;  // stored as given; the page offers 1 to 8
    bool reverse_vertical = false;
    bool reverse_horizontal = false;
    bool macos_reverse_vertical = false;
    bool macos_reverse_horizontal = false;
    bool windows_reverse_vertical = false;
    bool windows_reverse_horizontal = false;

    [[nodiscard]] bool operator==(const AiKeyboardEncoderScrollConfig&) const = default;
};

struct AiKeyboardEncoderBinding {
    AiKeyboardAction left;
    AiKeyboardAction right;
    AiKeyboardAction press;
    AiKeyboardEncoderScrollConfig scroll;

    [[nodiscard]] bool operator==(const AiKeyboardEncoderBinding&) const = default;
};

struct AiKeyboardProfile {
    std::string id;
    // Slot name ("KEY1".."KEY8" on the device) to binding, in ascending byte order.
    std::map<std::string, AiKeyboardKeyBinding> keys;
    AiKeyboardEncoderBinding encoder;

    [[nodiscard]] bool operator==(const AiKeyboardProfile&) const = default;
};

enum class AiKeyboardHostActionKind : std::uint8_t {
    LaunchApplication = 0,  // "launch_application"
};

// The application a host action opens. Only MacosApplication can be opened on
// this host; the Windows forms are kept and written back unchanged.
struct AiKeyboardHostApplicationTarget {
    struct MacosApplication {
        std::string bundle_id;
        std::string path_hint;  // the ".app" folder where it was found
        [[nodiscard]] bool operator==(const MacosApplication&) const = default;
    };
    struct WindowsWin32 {
        std::string path;  // of the executable
        [[nodiscard]] bool operator==(const WindowsWin32&) const = default;
    };
    struct WindowsPackaged {
        std::string aumid;  // Application User Model ID
        std::optional<std::string> executable_path_hint;
        [[nodiscard]] bool operator==(const WindowsPackaged&) const = default;
    };
    using Variant = std::variant<MacosApplication, WindowsWin32, WindowsPackaged>;

    Variant value;

    [[nodiscard]] bool operator==(const AiKeyboardHostApplicationTarget&) const = default;
};

struct AiKeyboardHostActionBinding {
    AiKeyboardHostActionKind kind = AiKeyboardHostActionKind::LaunchApplication;
    std::string display_name;
    AiKeyboardHostApplicationTarget target;

    [[nodiscard]] bool operator==(const AiKeyboardHostActionBinding&) const = default;
};

// Values of a key missing from a stored record.
inline constexpr std::uint16_t DEFAULT_AI_KEYBOARD_AUDIO_PORT = 17333;
inline constexpr std::uint16_t DEFAULT_SPEAKER_SYNC_KEY_EPOCH = 1;
// Sleep time of a new record, in minutes.
inline constexpr std::uint16_t DEFAULT_AI_KEYBOARD_SLEEP_AFTER_MINUTES = 30;

inline constexpr std::string_view HOTKEY_SOURCE_PLATFORM_DEFAULT = "platform_default";
inline constexpr std::string_view HOTKEY_SOURCE_CUSTOM = "custom";

[[nodiscard]] std::string default_ai_keyboard_device_name();        // "Vellumkey AI"
[[nodiscard]] std::string default_ai_keyboard_ptt_hotkey();         // "RightMeta"
[[nodiscard]] std::string default_ai_keyboard_edit_ptt_hotkey();    // "RightOption"
[[nodiscard]] std::string default_ai_keyboard_target_platform();    // "macos"
[[nodiscard]] std::string default_ai_keyboard_microphone_source();  // "bluetooth"
[[nodiscard]] std::string default_ai_keyboard_hotkey_source();      // "platform_default"

// The built-in profile list: one profile "default" with KEY1..KEY8 and the encoder.
[[nodiscard]] std::vector<AiKeyboardProfile> default_ai_keyboard_profiles();

// A new keyboard link key: 32 bytes from the operating system's random source
// as 64 lower-case hexadecimal digits. A secret: never log it.
[[nodiscard]] std::string generate_speaker_sync_key();

// The member values are those of a key missing from a stored record (no sleep
// time, an empty link key); default_ai_keyboard_config() gives a new record.
struct AiKeyboardConfig {
    bool enabled = false;
    std::string device_name = default_ai_keyboard_device_name();
    std::string wifi_ssid;
    // The password itself in memory; the file holds "" and the keychain the value.
    std::string wifi_password;
    std::string audio_host;
    std::uint16_t audio_port = DEFAULT_AI_KEYBOARD_AUDIO_PORT;
    std::optional<std::uint16_t> sleep_after_minutes;  // 0 = never
    std::string microphone_source = default_ai_keyboard_microphone_source();
    std::string ptt_hotkey = default_ai_keyboard_ptt_hotkey();
    std::string edit_ptt_hotkey = default_ai_keyboard_edit_ptt_hotkey();
    std::string target_platform = default_ai_keyboard_target_platform();
    std::string ptt_hotkey_source = default_ai_keyboard_hotkey_source();
    std::string edit_ptt_hotkey_source = default_ai_keyboard_hotkey_source();
    std::vector<AiKeyboardProfile> profiles = default_ai_keyboard_profiles();
    std::map<std::string, AiKeyboardHostActionBinding> host_actions;
    std::string speaker_sync_key;  // a secret: never log it
    std::uint16_t speaker_sync_key_epoch = DEFAULT_SPEAKER_SYNC_KEY_EPOCH;

    [[nodiscard]] bool operator==(const AiKeyboardConfig&) const = default;
};

// A new record: sleep time 30 minutes and a freshly generated link key.
[[nodiscard]] AiKeyboardConfig default_ai_keyboard_config();

// Reading a record from a parsed value (object or array form); the error text is
// the JSON reader's. A repeated key inside one object: the later value is read.
[[nodiscard]] Result<AiKeyboardConfig> read_ai_keyboard_config(const json::Value& value);
// The 17 keys in order, compact (settings snapshot) or indented (inside the file).
[[nodiscard]] std::string write_ai_keyboard_config_compact(const AiKeyboardConfig& config);
[[nodiscard]] std::string write_ai_keyboard_config_pretty(const AiKeyboardConfig& config);

}  // namespace vk::config
