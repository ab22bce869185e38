#include "settings/snapshot.hpp"

#include "base/json/json.hpp"
#include "config/app_config.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace vk::settings {
namespace {

using config::AppConfig;

TEST(SettingsSnapshot, ExactBytesOfTheView) {
    AppConfig c;
    c.platform_url = "wss://platform.example";
    c.correction_mode = "tidy";
    c.custom_style_description = "  short \n";
    c.input_mode = text_injection::InputMode::ClipboardPaste;
    c.paste_last_hotkey = "F5";
    c.overlay_opacity = 1.0;
    c.max_recording_duration_secs = 90;
    c.hotkey_mode = config::HotkeyMode::Toggle;
    c.ai_keyboard.profiles.clear();
    c.ai_keyboard.wifi_password = "pw";
    // Nothing of these reaches the view.
    c.jwt_token = "secret-token";
    c.remembered_login_email = "a@b.c";
    c.computer_microphone_device_id = "mic";
    c.onboarding_completed = true;
    c.streaming_enabled = false;

    const std::string expected =
        R"({"settings_revision":7,"correction_mode":"smart","custom_style_description":"short",)"
        R"("platform_url":"wss://platform.example","input_mode":"clipboard_paste","unified_hotkey":"RightMeta",)"
        R"("enter_hotkey":"Return","edit_hotkey":"AltGr","paste_last_hotkey":"F5","history_hotkey":"",)"
        R"("overlay_enabled":true,"overlay_live_preview":true,"overlay_opacity":1.0,"overlay_position":"bottom",)"
        R"("overlay_anchor_mode":"fixed","enter_stops_recording":true,"max_recording_duration_secs":90,)"
        R"("post_process":{"replacement_rules_text":"","remove_xml_tags":true,"remove_bracketed_text":true,)"
        R"("remove_filler_words":false,"filler_words_text":"嗯\n呃\num\nuh\nerm\nhmm",)"
        R"("remove_voice_terminal_period":false,"punctuation_style":"auto"},"hotkey_mode":"toggle",)"
        R"("ai_keyboard":{"enabled":false,"device_name":"Vellumkey AI","wifi_ssid":"","wifi_password":"pw",)"
        R"("audio_host":"","audio_port":17333,"sleep_after_minutes":null,"microphone_source":"bluetooth",)"
        R"("ptt_hotkey":"RightMeta","edit_ptt_hotkey":"RightOption","target_platform":"macos",)"
        R"("ptt_hotkey_source":"platform_default","edit_ptt_hotkey_source":"platform_default","profiles":[],)"
        R"("host_actions":{},"speaker_sync_key":"","speaker_sync_key_epoch":1},)"
        R"("speaker_boot_sound":{"enabled_source":{"kind":"preset","id":"tarnwick"},"sound_enabled":true,)"
        R"("opening_source":{"kind":"preset","id":"tarnwick"},"last_synced_source":null},)"
        R"("legacy_webview_settings_migration_completed":false})";
    const AppSettingsSnapshot s = snapshot_from_config(c, 7);
    EXPECT_EQ(write_snapshot_json(s), expected);
    EXPECT_EQ(json::write(s), expected);

    auto back = json::parse<AppSettingsSnapshot>(expected);
    ASSERT_TRUE(back.has_value()) << back.error().text;
    EXPECT_EQ(*back, s);
}

TEST(SettingsSnapshot, StoredValuesAreShownInTheirLimitedForms) {
    AppConfig c;
    const std::vector<std::pair<double, double>> opacities = {
        {5.0, 1.0}, {-0.2, 0.0}, {0.4, 0.4}, {std::numeric_limits<double>::quiet_NaN(), 0.7},
        {std::numeric_limits<double>::infinity(), 0.7}};
    for (const auto& [stored, shown] : opacities) {
        c.overlay_opacity = stored;
        EXPECT_EQ(snapshot_from_config(c, 0).overlay_opacity, shown) << stored;
    }
    c.correction_mode = "unknown";
    c.input_mode = text_injection::InputMode::SimulatedTyping;
    const auto s = snapshot_from_config(c, std::uint64_t{9007199254740991});
    EXPECT_EQ(s.correction_mode, "raw");
    EXPECT_EQ(s.input_mode, "simulated_typing");
    EXPECT_TRUE(write_snapshot_json(s).starts_with(R"({"settings_revision":9007199254740991,)"));
}

}  // namespace
}  // namespace vk::settings
