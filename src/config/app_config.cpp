/*
 * Supplies the config record's defaults and its text codec. The default providers feed AppConfig's
 * member initializers and default_record(). read_config hands a parsed value to the generic
 * json::read, parse_config_text runs parsing and then reading, and write_config_pretty renders the
 * record and checks the bytes before returning them.
 */
#include "config/app_config.hpp"

#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "config/build_settings.hpp"
#include "config/correction_mode.hpp"
#include "config/json_codec.hpp"

namespace vk::config {

std::string_view hotkey_mode_name(HotkeyMode mode) {
    switch (mode) {
        case HotkeyMode::Hold: return "Hold";
        case HotkeyMode::Toggle: return "Toggle";
    }
    // Reached only for a value outside the two enumerators, such as a byte cast into the type;
    // such a value also logs as Hold.
    return "Hold";
}

std::string default_unified_hotkey() { return "RightMeta"; }
std::string default_enter_hotkey() { return "Return"; }
std::string default_edit_hotkey() { return "AltGr"; }
std::string default_platform_url() { return std::string(build_settings::DEFAULT_PLATFORM_URL); }

AppConfig AppConfig::default_record() {
    AppConfig config;
    config.correction_mode = default_correction_mode();
    config.hotkey_mode = HotkeyMode::Toggle;
    config.ai_keyboard = default_ai_keyboard_config();
    return config;
}

Result<AppConfig> read_config(const json::Value& value) {
    // With last_wins, {"onboarding_step": 1, "onboarding_step": 2} reads as 2 instead of failing.
    return json::read<AppConfig>(value, json::ReadOptions{.duplicates = json::Duplicates::last_wins});
}

Result<AppConfig> parse_config_text(std::string_view text) {
    auto value = json::parse(text);
    // A syntax error is passed on unchanged, so its code stays json::SYNTAX_ERROR and no record is
    // read.
    if (!value) return std::unexpected(std::move(value).error());
    return read_config(*value);
}

Result<std::string> write_config_pretty(const AppConfig& config) {
    std::string bytes = json::write_pretty(config);
    // A text that is not UTF-8 would give a file the strict reader refuses;
    // better to keep the old file than to write one that cannot be loaded.
    if (auto valid = text::validate_utf8(bytes); !valid)
        return fail("config_write", "configuration text is not valid UTF-8: " + valid.error().message());
    return bytes;
}

}  // namespace vk::config
