/*
 * Builds new keyboard records, made from the built-in profile, a sleep time and a fresh random
 * link key, and passes records to and from JSON through the shared codec. All values come from
 * fixed defaults or the codec; nothing here checks them.
 */
#include "config/ai_keyboard.hpp"

#include "base/crypto/crypto.hpp"
#include "config/json_codec.hpp"

namespace vk::config {

std::string default_ai_keyboard_device_name() { return "Vellumkey AI"; }
std::string default_ai_keyboard_ptt_hotkey() { return "RightMeta"; }
std::string default_ai_keyboard_edit_ptt_hotkey() { return "RightOption"; }
std::string default_ai_keyboard_target_platform() { return "macos"; }
std::string default_ai_keyboard_microphone_source() { return "bluetooth"; }
std::string default_ai_keyboard_hotkey_source() { return std::string(HOTKEY_SOURCE_PLATFORM_DEFAULT); }

// Fills one profile: KEY1 and KEY3 hold the voice and edit push-to-talk actions, the other keys
// hold hotkeys or editing actions, turning the encoder does nothing, and pressing it toggles the
// scroll axis. Scrolling keeps its member defaults.
std::vector<AiKeyboardProfile> default_ai_keyboard_profiles() {
    using A = AiKeyboardAction;
    AiKeyboardProfile profile;
    profile.id = "default";
    profile.keys = {
        {"KEY1", {A::builtin(std::string(ACTION_VOICE_PTT_HOLD))}},
        {"KEY2", {A::hotkey("Return")}},
        {"KEY3", {A::builtin(std::string(ACTION_EDIT_PTT_HOLD))}},
        {"KEY4", {A::hotkey("Backspace")}},
        {"KEY5", {A::builtin(std::string(ACTION_SELECT_ALL))}},
        {"KEY6", {A::builtin(std::string(ACTION_COPY))}},
        {"KEY7", {A::builtin(std::string(ACTION_PASTE))}},
        {"KEY8", {A::builtin(std::string(ACTION_UNDO))}},
    };
    profile.encoder.left = A::builtin(std::string(ACTION_DISABLED));
    profile.encoder.right = A::builtin(std::string(ACTION_DISABLED));
    profile.encoder.press = A::builtin(std::string(ACTION_SCROLL_AXIS_TOGGLE));
    profile.encoder.scroll = AiKeyboardEncoderScrollConfig{};
    return {std::move(profile)};
}

// 32 random bytes become 64 hex characters.
std::string generate_speaker_sync_key() { return crypto::hex_lower(crypto::random_array<32>()); }

AiKeyboardConfig default_ai_keyboard_config() {
    // Every member not set here keeps its initializer, which is the value used for a key missing
    // from a stored record.
    AiKeyboardConfig config;
    config.sleep_after_minutes = DEFAULT_AI_KEYBOARD_SLEEP_AFTER_MINUTES;
    config.speaker_sync_key = generate_speaker_sync_key();
    return config;
}

Result<AiKeyboardConfig> read_ai_keyboard_config(const json::Value& value) {
    // With last_wins, a key that appears twice in one object takes its later value instead of
    // failing the read.
    return json::read<AiKeyboardConfig>(value, json::ReadOptions{.duplicates = json::Duplicates::last_wins});
}

std::string write_ai_keyboard_config_compact(const AiKeyboardConfig& config) { return json::write(config); }

std::string write_ai_keyboard_config_pretty(const AiKeyboardConfig& config) { return json::write_pretty(config); }

}  // namespace vk::config
