/*
 * Tests for reading settings patches and applying them to an AppConfig. The parse_patch and
 * patched helpers chain json::parse, read_settings_patch and apply_settings_patch onto a copy of a
 * base record. Most tests then check the resulting record field by field. The other tests check
 * the exact refusal messages, the 19-value array form, how the keyboard record and its link key
 * replace the stored ones, the boot sound draft and migration flag, and that fields outside the
 * patch stay untouched. The last test reads shared hotkey gesture cases from a data file.
 */
#include "settings/patch.hpp"

#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "config/ai_keyboard.hpp"
#include "config/app_config.hpp"
#include "settings/messages.hpp"
#include "settings/snapshot.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace vk::settings {
namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace patch_cases {

using config::AppConfig;
using text_injection::InputMode;

// A text that is not JSON at all fails here with the parser's own error. Only well-formed JSON
// reaches read_settings_patch, whose refusals carry json::DATA_ERROR.
Result<AppSettingsPatch> parse_patch(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return std::unexpected(v.error());
    return read_settings_patch(*v);
}

// The record after applying a patch read from `text` to `base`.
AppConfig patched(std::string_view text, AppConfig base = AppConfig{}) {
    // The check does not stop the test. A patch that cannot be read records a failure and leaves
    // `base` as passed, so the caller's checks then run against the unpatched record.
    auto p = parse_patch(text);
    EXPECT_TRUE(p.has_value()) << text << ": " << (p ? "" : p.error().text);
    if (p) apply_settings_patch(base, *p);
    return base;
}

// Two different 64-character keys. The link key test shows that a 64-character upper-case key and
// a 63-character key are both passed over, while OTHER_VALID_KEY is taken.
const std::string VALID_KEY(64, 'a');
const std::string OTHER_VALID_KEY = std::string(32, '0') + std::string(32, 'f');

// Each case is applied to a default AppConfig, so a check may rely on default values. Some values
// are mapped as they are applied: "tidy" ends as "smart", and an unknown or differently cased mode
// ends as "raw". An opacity of 5 becomes 1.0 and -0.2 becomes 0.0. A duration of 10 becomes 30,
// and 1000 or the largest u64 becomes 210 without wrapping.
TEST(SettingsPatch, FieldRulesTable) {
    struct Case {
        std::string patch;
        std::function<bool(const AppConfig&)> holds;
    };
    // Blank text in a required hotkey ends as RightMeta, Return or AltGr, but a blank history
    // hotkey ends empty. The custom style text is trimmed of any white space, including U+3000.
    // The input mode is not trimmed, so " simulated_typing" is Auto. Hold mode may also be sent as
    // an object whose one key maps to null.
    const std::vector<Case> cases = {
        {R"({"correction_mode": "tidy"})", [](auto& c) { return c.correction_mode == "smart"; }},
        {R"({"correction_mode": "whatever"})", [](auto& c) { return c.correction_mode == "raw"; }},
        {R"({"correction_mode": "Smart"})", [](auto& c) { return c.correction_mode == "raw"; }},
        {R"({"correction_mode": "custom"})", [](auto& c) { return c.correction_mode == "custom"; }},
        {R"({"custom_style_description": " \u3000 brief \n"})", [](auto& c) { return c.custom_style_description == "brief"; }},
        {R"({"custom_style_description": "   "})", [](auto& c) { return c.custom_style_description.empty(); }},
        {R"({"input_mode": "apple_script_paste"})", [](auto& c) { return c.input_mode == InputMode::ClipboardPaste; }},
        {R"({"input_mode": "clipboard_paste"})", [](auto& c) { return c.input_mode == InputMode::ClipboardPaste; }},
        {R"({"input_mode": "Clipboard_paste"})", [](auto& c) { return c.input_mode == InputMode::Auto; }},
        {R"({"input_mode": " simulated_typing"})", [](auto& c) { return c.input_mode == InputMode::Auto; }},
        {R"({"input_mode": "simulated_typing"})", [](auto& c) { return c.input_mode == InputMode::SimulatedTyping; }},
        {R"({"input_mode": ""})", [](auto& c) { return c.input_mode == InputMode::Auto; }},
        {R"({"unified_hotkey": "   "})", [](auto& c) { return c.unified_hotkey == "RightMeta"; }},
        {R"({"unified_hotkey": " F9 "})", [](auto& c) { return c.unified_hotkey == "F9"; }},
        {R"({"enter_hotkey": ""})", [](auto& c) { return c.enter_hotkey == "Return"; }},
        {R"({"edit_hotkey": "\t"})", [](auto& c) { return c.edit_hotkey == "AltGr"; }},
        {R"({"paste_last_hotkey": "  F5 "})", [](auto& c) { return c.paste_last_hotkey == "F5"; }},
        {R"({"history_hotkey": " "})", [](auto& c) { return c.history_hotkey.empty(); }},
        {R"({"overlay_enabled": false, "overlay_live_preview": false})",
         [](auto& c) { return !c.overlay_enabled && !c.overlay_live_preview; }},
        {R"({"overlay_opacity": 5})", [](auto& c) { return c.overlay_opacity == 1.0; }},
        {R"({"overlay_opacity": -0.2})", [](auto& c) { return c.overlay_opacity == 0.0; }},
        {R"({"overlay_opacity": 1})", [](auto& c) { return c.overlay_opacity == 1.0; }},
        {R"({"overlay_opacity": 0.35})", [](auto& c) { return c.overlay_opacity == 0.35; }},
        {R"({"overlay_position": "top", "overlay_anchor_mode": "mouse"})",
         [](auto& c) {
             return c.overlay_position == config::OverlayPosition::Top &&
                    c.overlay_anchor_mode == config::OverlayAnchorMode::Mouse;
         }},
        {R"({"enter_stops_recording": false})", [](auto& c) { return !c.enter_stops_recording; }},
        {R"({"max_recording_duration_secs": 10})", [](auto& c) { return c.max_recording_duration_secs == 30; }},
        {R"({"max_recording_duration_secs": 1000})", [](auto& c) { return c.max_recording_duration_secs == 210; }},
        {R"({"max_recording_duration_secs": 30})", [](auto& c) { return c.max_recording_duration_secs == 30; }},
        {R"({"max_recording_duration_secs": 210})", [](auto& c) { return c.max_recording_duration_secs == 210; }},
        {R"({"max_recording_duration_secs": 18446744073709551615})",
         [](auto& c) { return c.max_recording_duration_secs == 210; }},
        {R"({"hotkey_mode": "toggle"})", [](auto& c) { return c.hotkey_mode == config::HotkeyMode::Toggle; }},
        {R"({"hotkey_mode": {"hold": null}})", [](auto& c) { return c.hotkey_mode == config::HotkeyMode::Hold; }},
        // Null is the same as absent.
        {R"({"unified_hotkey": null, "ai_keyboard": null, "overlay_opacity": null})",
         [](auto& c) { return c == AppConfig{}; }},
        // Unknown keys are skipped.
        {R"({"platform_url": "wss://elsewhere.example", "post_process": 5, "streaming_enabled": false})",
         [](auto& c) { return c == AppConfig{}; }},
    };
    // Each case gets its own fresh default record from patched's default argument. The patch text
    // is printed with a failing case.
    for (const auto& c : cases) {
        EXPECT_TRUE(c.holds(patched(c.patch))) << c.patch;
    }
}

// Every refusal carries json::DATA_ERROR and an exact message. A fractional or negative number for
// the duration is refused rather than rounded or clamped. A repeated key is refused even when both
// values are valid. An array must hold exactly 19 values, so both 0 and 20 are refused. A sleep
// time of 7 fails the whole patch, not only the keyboard record.
TEST(SettingsPatch, ReaderRefusals) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"max_recording_duration_secs": -1})", "invalid value: integer `-1`, expected u64"},
        {R"({"max_recording_duration_secs": 60.5})", "invalid type: floating point `60.5`, expected u64"},
        {R"({"correction_mode": "raw", "correction_mode": "smart"})", "duplicate field `correction_mode`"},
        {R"({"overlay_enabled": 1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"unified_hotkey": 5})", "invalid type: integer `5`, expected a string"},
        {R"({"overlay_opacity": "0.5"})", "invalid type: string \"0.5\", expected f64"},
        {R"({"overlay_position": "middle"})", "unknown variant `middle`, expected `top` or `bottom`"},
        {R"({"ai_keyboard": {"sleep_after_minutes": 7}})", std::string(SLEEP_MINUTES_INVALID)},
        {R"([])", "invalid length 0, expected struct AppSettingsPatch with 19 elements"},
        {R"([null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
         "invalid length 20, expected struct AppSettingsPatch with 19 elements"},
        {R"("patch")", "invalid type: string \"patch\", expected struct AppSettingsPatch"},
        {R"(null)", "invalid type: null, expected struct AppSettingsPatch"},
    };
    // The assertion ends the whole test at the first case that reads successfully. Later cases are
    // then not run.
    for (const auto& [text, message] : cases) {
        auto p = parse_patch(text);
        ASSERT_FALSE(p.has_value()) << text;
        EXPECT_EQ(p.error().text, message) << text;
        EXPECT_EQ(p.error().code, json::DATA_ERROR) << text;
    }
}

// Positions follow declaration order: 0 is correction_mode, 10 is overlay_opacity, 14 is the
// duration and 18 is the migration flag. The reader keeps values as sent, so "tidy" is still
// "tidy" here and is only mapped when the patch is applied.
TEST(SettingsPatch, ArrayFormInDeclarationOrder) {
    auto p = parse_patch(
        R"(["tidy",null,"simulated_typing",null,null,null,"F5",null,false,null,0.5,"top",null,null,40,"toggle",null,null,true])");
    ASSERT_TRUE(p.has_value()) << p.error().text;
    EXPECT_EQ(p->correction_mode, "tidy");
    EXPECT_EQ(p->input_mode, "simulated_typing");
    EXPECT_EQ(p->paste_last_hotkey, "F5");
    EXPECT_EQ(p->overlay_enabled, false);
    EXPECT_EQ(p->overlay_opacity, 0.5);
    EXPECT_EQ(p->overlay_position, config::OverlayPosition::Top);
    EXPECT_EQ(p->max_recording_duration_secs, 40u);
    EXPECT_EQ(p->hotkey_mode, config::HotkeyMode::Toggle);
    EXPECT_EQ(p->legacy_webview_settings_migration_completed, true);
    EXPECT_FALSE(p->ai_keyboard.has_value());
}

// The patch's keyboard record replaces the stored one. The Wi-Fi name, audio host and device name
// set in `base` all fall back to the defaults. Only the sleep time and the link key with its epoch
// come from the stored record when the patch leaves them out.
TEST(SettingsPatch, KeyboardRecordReplacesTheWholeStoredRecord) {
    AppConfig base;
    base.ai_keyboard.enabled = false;
    base.ai_keyboard.wifi_ssid = "home";
    base.ai_keyboard.audio_host = "192.168.1.5";
    base.ai_keyboard.device_name = "Desk";
    base.ai_keyboard.sleep_after_minutes = 15;
    base.ai_keyboard.speaker_sync_key = VALID_KEY;
    base.ai_keyboard.speaker_sync_key_epoch = 4;

    const AppConfig c = patched(R"({"ai_keyboard": {"enabled": true}})", base);
    config::AiKeyboardConfig expected;  // the reader's defaults for every key not sent
    expected.enabled = true;
    expected.sleep_after_minutes = 15;
    expected.speaker_sync_key = VALID_KEY;
    expected.speaker_sync_key_epoch = 4;
    EXPECT_EQ(c.ai_keyboard, expected);

    // Without a stored sleep time either, 30; a stored one that is not allowed
    // is not carried over.
    base.ai_keyboard.sleep_after_minutes.reset();
    // The sleep time is taken from the stored record only when it is one of the allowed values.
    // With none stored, or with a stored 7, the result is 30. An explicit 0 in the patch wins over
    // the stored value.
    EXPECT_EQ(patched(R"({"ai_keyboard": {}})", base).ai_keyboard.sleep_after_minutes, 30);
    base.ai_keyboard.sleep_after_minutes = 7;
    EXPECT_EQ(patched(R"({"ai_keyboard": {}})", base).ai_keyboard.sleep_after_minutes, 30);
    EXPECT_EQ(patched(R"({"ai_keyboard": {"sleep_after_minutes": 0}})", base).ai_keyboard.sleep_after_minutes, 0);
}

// Each case starts from `base` with VALID_KEY at epoch 4. The key and its epoch change together
// and only together. An upper-case key, a 63-character key, or a valid key sent with epoch 0 all
// leave the stored pair. OTHER_VALID_KEY with epoch 9 replaces both.
TEST(SettingsPatch, LinkKeyIsKeptUnlessThePatchHoldsAValidOne) {
    AppConfig base;
    base.ai_keyboard.speaker_sync_key = VALID_KEY;
    base.ai_keyboard.speaker_sync_key_epoch = 4;
    const std::string upper(64, 'A');
    const std::vector<std::pair<std::string, std::pair<std::string, std::uint16_t>>> cases = {
        {R"({"ai_keyboard": {}})", {VALID_KEY, 4}},
        {R"({"ai_keyboard": {"speaker_sync_key": ")" + upper + R"(", "speaker_sync_key_epoch": 9}})", {VALID_KEY, 4}},
        {R"({"ai_keyboard": {"speaker_sync_key": ")" + OTHER_VALID_KEY + R"(", "speaker_sync_key_epoch": 0}})",
         {VALID_KEY, 4}},
        {R"({"ai_keyboard": {"speaker_sync_key": ")" + OTHER_VALID_KEY.substr(1) + R"(", "speaker_sync_key_epoch": 2}})",
         {VALID_KEY, 4}},
        {R"({"ai_keyboard": {"speaker_sync_key": ")" + OTHER_VALID_KEY + R"(", "speaker_sync_key_epoch": 9}})",
         {OTHER_VALID_KEY, 9}},
    };
    for (const auto& [text, key] : cases) {
        const AppConfig c = patched(text, base);
        EXPECT_EQ(c.ai_keyboard.speaker_sync_key, key.first) << text;
        EXPECT_EQ(c.ai_keyboard.speaker_sync_key_epoch, key.second) << text;
    }
}

// A default json::Value is read as no keyboard record at all, not as an error. The two loops cover
// every allowed sleep time and a spread of refused ones. Each refusal uses the shared
// SLEEP_MINUTES_INVALID text.
TEST(SettingsPatch, KeyboardPatchReader) {
    auto none = deserialize_ai_keyboard_patch(json::Value());
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    auto bad = deserialize_ai_keyboard_patch(json::Value("x"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text, "invalid type: string \"x\", expected struct AiKeyboardConfig");
    for (int minutes : {0, 5, 10, 15, 30, 60}) {
        auto ok = deserialize_ai_keyboard_patch(json::Object{{"sleep_after_minutes", minutes}});
        ASSERT_TRUE(ok.has_value()) << minutes;
        EXPECT_EQ((*ok)->sleep_after_minutes, minutes);
    }
    for (int minutes : {1, 7, 20, 45, 120}) {
        auto refused = deserialize_ai_keyboard_patch(json::Object{{"sleep_after_minutes", minutes}});
        ASSERT_FALSE(refused.has_value()) << minutes;
        EXPECT_EQ(refused.error().text, SLEEP_MINUTES_INVALID);
    }
}

// The draft sets only enabled_source and sound_enabled; opening_source and last_synced_source keep
// their stored values. The migration flag only moves from false to true: a patch sending false
// leaves a stored true in place.
TEST(SettingsPatch, BootSoundDraftAndMigrationFlag) {
    AppConfig base;
    base.speaker_boot_sound.enabled_source = config::SpeakerBootSoundSource::file("/sounds/a.wav");
    base.speaker_boot_sound.opening_source = config::SpeakerBootSoundSource::file("/sounds/a.wav");
    base.speaker_boot_sound.last_synced_source = config::SpeakerBootSoundSource::disabled();
    base.legacy_webview_settings_migration_completed = true;

    AppConfig c = patched(
        R"({"speaker_boot_sound_draft": {"enabled_source": {"kind": "disabled"}, "sound_enabled": false},
            "legacy_webview_settings_migration_completed": false})",
        base);
    EXPECT_EQ(c.speaker_boot_sound.enabled_source, base.speaker_boot_sound.enabled_source);
    EXPECT_FALSE(c.speaker_boot_sound.sound_enabled);
    EXPECT_EQ(c.speaker_boot_sound.opening_source, base.speaker_boot_sound.opening_source);
    EXPECT_EQ(c.speaker_boot_sound.last_synced_source, base.speaker_boot_sound.last_synced_source);
    EXPECT_TRUE(c.legacy_webview_settings_migration_completed);

    c = patched(R"({"speaker_boot_sound_draft": {"enabled_source": {"kind": "preset", "id": "lumen"}}})", base);
    EXPECT_EQ(c.speaker_boot_sound.enabled_source, config::SpeakerBootSoundSource::preset("lumen"));
    EXPECT_TRUE(c.speaker_boot_sound.sound_enabled);  // the draft's default
    EXPECT_EQ(c.speaker_boot_sound.opening_source, base.speaker_boot_sound.opening_source);

    base.legacy_webview_settings_migration_completed = false;
    EXPECT_TRUE(patched(R"({"legacy_webview_settings_migration_completed": true})", base)
                    .legacy_webview_settings_migration_completed);
}

// All 19 patch fields are set at once. Keys the patch does not carry, including the schema
// version, must stay equal to `base`.
TEST(SettingsPatch, PatchTouchesNothingOutsideItsFields) {
    AppConfig base;
    base.platform_url = "wss://kept.example";
    base.streaming_enabled = false;
    base.computer_microphone_device_id = "mic-1";
    base.remembered_login_email = "a@b.c";
    base.onboarding_completed = true;
    base.post_process.remove_filler_words = true;
    const AppConfig c = patched(
        R"({"correction_mode":"smart","custom_style_description":"x","input_mode":"simulated_typing",
            "unified_hotkey":"F1","enter_hotkey":"F2","edit_hotkey":"F3","paste_last_hotkey":"F4",
            "history_hotkey":"F6","overlay_enabled":false,"overlay_live_preview":false,"overlay_opacity":0.1,
            "overlay_position":"top","overlay_anchor_mode":"mouse","enter_stops_recording":false,
            "max_recording_duration_secs":60,"hotkey_mode":"toggle","ai_keyboard":{},
            "speaker_boot_sound_draft":{},"legacy_webview_settings_migration_completed":true})",
        base);
    EXPECT_EQ(c.platform_url, base.platform_url);
    EXPECT_EQ(c.streaming_enabled, base.streaming_enabled);
    EXPECT_EQ(c.computer_microphone_device_id, base.computer_microphone_device_id);
    EXPECT_EQ(c.remembered_login_email, base.remembered_login_email);
    EXPECT_EQ(c.onboarding_completed, base.onboarding_completed);
    EXPECT_EQ(c.post_process, base.post_process);
    EXPECT_EQ(c.config_schema_version, base.config_schema_version);
}

// The cases live in one file that the page's test of its own reading (which
// keys are the same, what it registers) reads as well.
TEST(SettingsPatch, HotkeyGesturesAreTheEngineKeysTheySpell) {
    // VK_SETTINGS_TESTDATA_DIR comes from the build. The file is read in binary mode so its bytes
    // reach the JSON parser exactly as stored.
    const std::string path = std::string(VK_SETTINGS_TESTDATA_DIR) + "/hotkey_gesture_cases.json";
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    std::ostringstream text;
    text << in.rdbuf();
    auto file = json::parse(text.str());
    ASSERT_TRUE(file) << file.error().text;
    const json::Object* doc = file->if_object();
    ASSERT_NE(doc, nullptr);
    auto strings = [&](const json::Value& list) {
        std::vector<std::string> out;
        for (const json::Value& v : *list.if_array()) out.push_back(*v.if_string());
        return out;
    };

    // The file holds "gestures", a list of groups where each group lists spellings of one gesture.
    // It also holds "empty", texts that name no key, and "unknown", texts with a name outside the
    // key table.
    std::vector<std::string> gestures;  // one per group
    for (const json::Value& group : *doc->find("gestures")->if_array()) {
        const std::vector<std::string> settings = strings(group);
        ASSERT_FALSE(settings.empty());
        auto first = hotkey_gesture(settings[0]);
        // The group's first spelling is the reference. It must yield a gesture, not an error and
        // not none, before the other spellings are compared against it.
        ASSERT_TRUE(first && *first) << "'" << settings[0] << "'";
        for (const std::string& s : settings) EXPECT_EQ(hotkey_gesture(s), first) << "'" << s << "' = '" << settings[0] << "'";
        // Each new group is compared with every earlier one, so no two groups may spell the same
        // gesture. For example, a duplicate group at position 5 fails against position 2.
        for (std::size_t i = 0; i < gestures.size(); ++i) EXPECT_NE(**first, gestures[i]) << "'" << settings[0] << "'";
        gestures.push_back(**first);
    }
    // This guards against a data file that lost most of its groups and would pass almost
    // trivially.
    EXPECT_GT(gestures.size(), 20u);
    for (const std::string& s : strings(*doc->find("empty"))) EXPECT_EQ(hotkey_gesture(s).value(), std::nullopt) << "'" << s << "'";
    // The error carries the setting trimmed of white space at both ends, so " Foo " is expected to
    // report "Foo".
    for (const std::string& s : strings(*doc->find("unknown")))
        EXPECT_EQ(hotkey_gesture(s).error(), text::trim(s)) << "'" << s << "'";
}

}  // namespace patch_cases
}  // namespace
}  // namespace vk::settings
