/*
 * Drives the settings commands end to end through a simulated page that invokes them by name with
 * JSON arguments against a SettingsEnv holding the config file, the settings revision and the
 * running state. Each test checks the reply text together with what the strict loader reads back
 * from disk and the events the page received after pumping. The fixture helper expect_update
 * records the file bytes and revision before one patch and, on refusal, requires both unchanged
 * and no events sent. Refusals are compared as exact JSON: a fixed config error, a fixed hotkey
 * error, or an argument-decoding message.
 */
#include "app/command_bindings.hpp"

#include "base/json/json.hpp"
#include "computer_microphone/control.hpp"
#include "config/ai_keyboard.hpp"
#include "config/load.hpp"
#include "post_process/settings.hpp"
#include "settings/messages.hpp"
#include "settings/snapshot.hpp"
#include "settings/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vk::settings {
namespace {

using config::AppConfig;
using shell::testing::IpcReply;
using shell::testing::RecordedEvent;
using testing::poison;
using testing::SettingsEnv;

// Exact reply expected for any config failure in these tests: an unreadable file, a refused
// platform address or a poisoned running value.
const std::string CONFIG_ERROR_JSON =
    R"({"kind":"Config","code":"operation_failed","message":"操作暂时未能完成。请稍后重试。"})";

// Exact reply expected whenever a patch's hotkeys are refused.
const std::string HOTKEY_REFUSED_JSON =
    R"({"kind":"UserFacing","code":"hotkey_failed","message":"快捷键暂时无法使用。请检查系统权限或按键冲突后重试。"})";

class SettingsCommandsTest : public ::testing::Test {
protected:
    // Arguments default to an empty JSON object, so commands without parameters can be called with
    // just their name.
    IpcReply invoke(std::string_view command, std::string_view args = "{}") { return env.page().invoke(command, args); }
    // A non-ok reply is recorded as a failure but parsing is still tried; only a value that is not
    // a snapshot throws and ends the test.
    AppSettingsSnapshot snapshot_of(const IpcReply& reply) {
        EXPECT_TRUE(reply.ok) << reply.value;
        auto s = json::parse<AppSettingsSnapshot>(reply.value);
        if (!s) throw std::runtime_error("not a snapshot: " + reply.value);
        return *s;
    }
    // Uses the strict loader and throws on error, so a test fails loudly instead of reading
    // defaults from a broken file.
    AppConfig stored() {
        auto c = config::load_config_strict();
        if (!c) throw std::runtime_error(c.error().text);
        return std::move(*c);
    }
    // The events the page received, settled after the last reply.
    std::vector<RecordedEvent> events() {
        env.page().pump();
        return env.page().events();
    }
    // The transport generation; the tests expect it to rise by one for each set_platform_config
    // that is not refused and to stay put otherwise.
    std::uint64_t generation() { return env.state()->transport->generation.load(); }
    // One update_app_settings call with `patch` (the patch object): saved (a new
    // revision), or refused as a hotkey with the file, the revision and the events as they were.
    void expect_update(const std::string& patch, bool saved) {
        const auto before = env.config_bytes();
        const auto revision = env.revision();
        // Cleared first so the empty-events check at the end covers only this call.
        env.page().clear_events();
        const IpcReply reply = invoke("update_app_settings", R"({"patch": )" + patch + "}");
        if (saved) {
            EXPECT_TRUE(reply.ok) << patch << ": " << reply.value;
            // A saved patch advances the revision by exactly one.
            EXPECT_EQ(env.revision(), revision + 1) << patch;
            return;
        }
        EXPECT_FALSE(reply.ok) << patch;
        EXPECT_EQ(reply.value, HOTKEY_REFUSED_JSON) << patch;
        // A refused patch must leave the file byte for byte as it was.
        EXPECT_EQ(env.config_bytes(), before) << patch;
        EXPECT_EQ(env.revision(), revision) << patch;
        EXPECT_TRUE(events().empty()) << patch;
    }

    // Built with the same binding function the app uses, so the commands tested are the registered
    // ones.
    SettingsEnv env{app::bind_settings_commands};
};

TEST_F(SettingsCommandsTest, UpdateWithAnEmptyPatchSavesAndAnnouncesTheSameSnapshot) {
    // An empty patch still counts as a save: the revision moves from 0 to 1 and the announced
    // payload is the same text as the reply.
    const IpcReply reply = invoke("update_app_settings", R"({"patch": {}})");
    ASSERT_TRUE(reply.ok) << reply.value;
    EXPECT_EQ(snapshot_of(reply).settings_revision, 1u);
    EXPECT_EQ(events(), (std::vector<RecordedEvent>{{"app-settings-changed", reply.value}}));

    // Opacity 5 comes back as 1.0 and " F8 " is trimmed to "F8", both in the reply and on disk, at
    // revision 2.
    const IpcReply second = invoke("update_app_settings", R"({"patch": {"overlay_opacity": 5, "history_hotkey": " F8 "}})");
    const AppSettingsSnapshot s = snapshot_of(second);
    EXPECT_EQ(s.settings_revision, 2u);
    EXPECT_EQ(s.overlay_opacity, 1.0);
    EXPECT_EQ(s.history_hotkey, "F8");
    EXPECT_EQ(stored().history_hotkey, "F8");

    // get_app_settings reads the file and the revision together and announces nothing.
    env.page().clear_events();
    EXPECT_EQ(invoke("get_app_settings").value, second.value);
    EXPECT_TRUE(events().empty());
}

TEST_F(SettingsCommandsTest, AnUnreadablePatchTouchesNothing) {
    (void)stored();
    const auto before = env.config_bytes();
    // Each case fails while decoding the patch argument: the key missing, a field given twice, a
    // fraction for an integer field, and a keyboard sleep value the decoder rejects. The reply is
    // the message as a JSON string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{}", "invalid args `patch` for command `update_app_settings`: "
               "command update_app_settings missing required key patch"},
        {R"({"patch": {"correction_mode": "raw", "correction_mode": "smart"}})",
         "invalid args `patch` for command `update_app_settings`: duplicate field `correction_mode`"},
        {R"({"patch": {"max_recording_duration_secs": 60.5}})",
         "invalid args `patch` for command `update_app_settings`: "
         "invalid type: floating point `60.5`, expected u64"},
        {R"({"patch": {"ai_keyboard": {"sleep_after_minutes": 7}}})",
         "invalid args `patch` for command `update_app_settings`: " + std::string(SLEEP_MINUTES_INVALID)},
    };
    for (const auto& [args, message] : cases) {
        const IpcReply reply = invoke("update_app_settings", args);
        EXPECT_FALSE(reply.ok) << args;
        EXPECT_EQ(reply.value, shell::json_string(message)) << args;
    }
    // None of the four reached the file: bytes as before, revision still 0, and no events.
    EXPECT_EQ(env.config_bytes(), before);
    EXPECT_EQ(env.revision(), 0u);
    EXPECT_TRUE(events().empty());
}

TEST_F(SettingsCommandsTest, APatchThatPutsTwoFunctionsOnOneKeyOrNamesNoKeyIsRefusedUnderTheLock) {
    struct Step {
        const char* patch;
        bool saved;
    };
    // In order, over the defaults (voice RightMeta, Enter-stop Return, edit AltGr, the other two none).
    const Step steps[] = {
        {R"({"edit_hotkey": "RightMeta"})", false},
        {R"({"edit_hotkey": "MetaRight"})", false},
        {R"({"history_hotkey": "Return"})", false},
        {R"({"unified_hotkey": "Enter"})", false},
        {R"({"paste_last_hotkey": "F5", "history_hotkey": "F5"})", false},
        {R"({"history_hotkey": "Cmd+K"})", false},
        {R"({"history_hotkey": "k"})", false},
        {R"({"history_hotkey": "Shift+"})", false},
        {R"({"history_hotkey": "DoubleTap:RightMeta"})", true},
        {R"({"paste_last_hotkey": "CommandOrControl+Shift+K"})", true},
        {R"({"history_hotkey": "Shift+Meta+K"})", false},
        {R"({"unified_hotkey": "RightShift"})", true},
        // Moving a key in one patch: the holder cleared to its default, the key taken.
        {R"({"unified_hotkey": "", "history_hotkey": "RightShift"})", true},
        // A function cleared takes its default, which another holds.
        {R"({"unified_hotkey": "AltGr", "edit_hotkey": "RightMeta"})", true},
        {R"({"edit_hotkey": ""})", false},
        {R"({"overlay_enabled": false})", true},
    };
    (void)stored();
    // Steps run in order on one file, so each saved step changes what later ones collide with;
    // after unified moves to RightShift, history can take RightShift only in the same patch that
    // clears unified back to its default RightMeta.
    for (const Step& step : steps) expect_update(step.patch, step.saved);
    // After the saved steps, unified and edit have swapped keys, history sits on RightShift,
    // paste_last keeps its combination and enter keeps its default.
    const AppConfig c = stored();
    EXPECT_EQ(std::vector<std::string>({c.unified_hotkey, c.edit_hotkey, c.enter_hotkey, c.paste_last_hotkey,
                                        c.history_hotkey}),
              std::vector<std::string>({"AltGr", "RightMeta", "Return", "CommandOrControl+Shift+K", "RightShift"}));
}

TEST_F(SettingsCommandsTest, AFileWrittenBeforeTheCheckKeepsItsMigrationAndTakesOtherChanges) {
    // Voice and edit on one key (the edit key is cleared when loaded) and two
    // optional functions on another: what a patch may no longer set.
    env.write_config(R"({"config_schema_version": 1, "unified_hotkey": "F9", "edit_hotkey": " F9 ",
                         "paste_last_hotkey": "F5", "history_hotkey": "F5", "enter_hotkey": "cmd+x"})");
    // Changes that leave the conflicting hotkeys alone still save, even though the file itself
    // would be refused as a patch.
    for (const char* patch : {R"({"overlay_enabled": false})", R"({"unified_hotkey": "F10"})"}) {
        const IpcReply reply = invoke("update_app_settings", std::string(R"({"patch": )") + patch + "}");
        EXPECT_TRUE(reply.ok) << patch << ": " << reply.value;
    }
    const AppConfig c = stored();
    EXPECT_EQ(c.unified_hotkey, "F10");
    // The edit key cleared during loading stays cleared after these saves.
    EXPECT_EQ(c.edit_hotkey, "");
    // The old enter key stays exactly as written, since no patch touched it.
    EXPECT_EQ(c.enter_hotkey, "cmd+x");
    // Setting one of the two that share a key is a change that is checked.
    EXPECT_FALSE(invoke("update_app_settings", R"({"patch": {"history_hotkey": "F5"}})").ok);
    // F6 is held by nothing, so this history change saves.
    EXPECT_TRUE(invoke("update_app_settings", R"({"patch": {"history_hotkey": "F6"}})").ok);
}

// A patch of the keyboard record whose one profile gives KEY2 and the
// encoder's left turn these actions (JSON), the rest as the pages send it.
std::string keyboard_patch(std::string_view key2, std::string_view left = R"("disabled")",
                           std::string_view wifi = "") {
    // Built by plain concatenation with no escaping: key2 and left must already be JSON values and
    // wifi plain characters. The encoder's right and press are fixed, and the SSID defaults to
    // empty.
    return std::string(R"({"ai_keyboard": {"wifi_ssid": ")") + std::string(wifi) +
           R"(", "profiles": [{"id": "default", "keys": {"KEY2": {"press": )" + std::string(key2) +
           R"(}}, "encoder": {"left": )" + std::string(left) + R"(, "right": "disabled", "press": "scroll_axis_toggle"}}]}})";
}

TEST_F(SettingsCommandsTest, AKeysShortcutIsStoredOnlyInTheKeyboardsKeyNames) {
    struct Step {
        std::string patch;
        bool saved;
    };
    // Wraps the text as a hotkey action without escaping it.
    const auto hotkey = [](std::string_view text) { return R"({"hotkey": ")" + std::string(text) + R"("})"; };
    const Step steps[] = {
        {keyboard_patch(hotkey("hello")), false},
        {keyboard_patch(hotkey("Meta+Shift+Return")), true},
        {keyboard_patch(hotkey("Ctrl+Alt+F12")), true},
        {keyboard_patch(hotkey("RightOption")), true},
        {keyboard_patch(hotkey("Meta+LeftShift+A+7")), true},
        // Spellings the keyboard's syntax does not use, and what is no combination.
        {keyboard_patch(hotkey("meta+return")), false},
        {keyboard_patch(hotkey("Cmd+K")), false},
        {keyboard_patch(hotkey("Meta + K")), false},
        {keyboard_patch(hotkey("Meta+")), false},
        {keyboard_patch(hotkey("")), false},
        {keyboard_patch(hotkey("DoubleTap:RightMeta")), false},
        {keyboard_patch(hotkey("F13")), false},
        {keyboard_patch(hotkey("Meta+Z"), hotkey("Cmd+Z")), false},
        {keyboard_patch(hotkey("Meta+Z"), hotkey("Ctrl+Z")), true},
        // Named actions and texts are the keyboard's own business.
        {keyboard_patch(R"({"text": "hello"})", R"("text_caret_select")"), true},
    };
    (void)stored();
    // Every step goes through expect_update, so a refusal also proves the file, revision and
    // events were left alone.
    for (const Step& step : steps) expect_update(step.patch, step.saved);
    // The last saved step turned KEY2 into a text action, replacing the shortcut saved earlier.
    EXPECT_EQ(stored().ai_keyboard.profiles.at(0).keys.at("KEY2").press, config::AiKeyboardAction::text("hello"));
}

TEST_F(SettingsCommandsTest, AKeysShortcutStoredBeforeTheCheckIsKeptWhileOtherChangesAreTaken) {
    // Written straight to the file, so a KEY2 shortcut that a patch would be refused for is
    // already stored.
    env.write_config(R"({"config_schema_version": 1, "ai_keyboard": {"profiles": [{"id": "default",
        "keys": {"KEY2": {"press": {"hotkey": "hello"}}},
        "encoder": {"left": "disabled", "right": "disabled", "press": "scroll_axis_toggle"}}]}})");
    const std::string kept = R"({"hotkey": "hello"})";
    // Resending KEY2 unchanged lets the rest of the patch through, and the SSID is saved.
    expect_update(keyboard_patch(kept, R"("disabled")", "Office"), true);
    EXPECT_EQ(stored().ai_keyboard.wifi_ssid, "Office");
    // Given to the encoder, it is a change, and checked.
    expect_update(keyboard_patch(kept, kept), false);
    // After the refusal, KEY2 still holds the old shortcut.
    EXPECT_EQ(stored().ai_keyboard.profiles.at(0).keys.at("KEY2").press, config::AiKeyboardAction::hotkey("hello"));
}

TEST_F(SettingsCommandsTest, CorrectionAndInputModesAreCanonicalAndReadBackFromTheRunningParts) {
    struct Case {
        std::string command, mode, reply, getter, value;
    };
    // Each row is the command, the requested mode, the exact reply, the getter and the value it
    // returns; the table fixes how each name is taken, so "tidy" becomes smart and "Smart" becomes
    // raw.
    const std::vector<Case> cases = {
        {"set_correction_mode", "tidy", "纠错模式已切换为: smart", "get_correction_mode", "smart"},
        {"set_correction_mode", "Smart", "纠错模式已切换为: raw", "get_correction_mode", "raw"},
        {"set_correction_mode", "custom", "纠错模式已切换为: custom", "get_correction_mode", "custom"},
        {"set_input_mode", "apple_script_paste", "注入模式已切换为: 始终系统粘贴", "get_input_mode", "clipboard_paste"},
        {"set_input_mode", "simulated_typing", "注入模式已切换为: Unicode 直输（仅单行）", "get_input_mode",
         "simulated_typing"},
        {"set_input_mode", "typing", "注入模式已切换为: 智能兼容", "get_input_mode", "auto"},
    };
    // Each accepted set announces one snapshot, whose revision counts 1, 2, 3 and so on across the
    // rows.
    std::uint64_t revision = 0;
    for (const auto& c : cases) {
        env.page().clear_events();
        const IpcReply reply = invoke(c.command, R"({"mode": )" + shell::json_string(c.mode) + "}");
        ASSERT_TRUE(reply.ok) << c.mode << ": " << reply.value;
        EXPECT_EQ(reply.value, shell::json_string(c.reply));
        // The getter runs before the events are read, so the single-event check also shows that it
        // announces nothing.
        EXPECT_EQ(invoke(c.getter).value, shell::json_string(c.value)) << c.mode;
        const auto sent = events();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].event, "app-settings-changed");
        EXPECT_EQ(json::parse<AppSettingsSnapshot>(sent[0].payload)->settings_revision, ++revision);
    }
    // The file keeps the last mode of each kind: input Auto from "typing", correction custom.
    EXPECT_EQ(stored().input_mode, text_injection::InputMode::Auto);
    EXPECT_EQ(stored().correction_mode, "custom");
}

TEST_F(SettingsCommandsTest, GettersReportAPoisonedRunningValue) {
    // A non-default value is set first, so the default record returned later cannot be the running
    // value.
    env.state()->user_settings->processing.lock_ignoring_poison()->post_process.remove_filler_words = true;
    poison(env.state()->user_settings->processing);
    poison(env.state()->user_settings->input_mode);
    // Both mode getters fail with the config error once their running values are poisoned.
    EXPECT_EQ(invoke("get_correction_mode").value, CONFIG_ERROR_JSON);
    EXPECT_EQ(invoke("get_input_mode").value, CONFIG_ERROR_JSON);
    // The clean-up settings never fail: the default record stands in.
    const IpcReply post = invoke("get_post_process_settings");
    EXPECT_TRUE(post.ok);
    EXPECT_EQ(post.value, json::write(post_process::PostProcessSettings{}));
}

TEST_F(SettingsCommandsTest, ResetRestoresDefaultsKeepsTheLoginAndAnnouncesItself) {
    // A signed-in file with a non-default address, opacity, hotkey and microphone, all of which
    // the reset must either keep or clear.
    AppConfig signed_in = AppConfig::default_record();
    config::UserInfo user;
    user.user_id = "42";
    user.email = "u@example.com";
    signed_in.user_info = user;
    signed_in.platform_url = "wss://kept.example";
    signed_in.overlay_opacity = 0.2;
    signed_in.unified_hotkey = "F9";
    signed_in.computer_microphone_device_id = "mic-1";
    env.write_config(signed_in);

    // The reset restores opacity 0.7 and RightMeta, keeps the address and the user, clears the
    // microphone choice, and sends two events: the snapshot, then a microphone refresh.
    IpcReply reply = invoke("reset_app_settings");
    AppSettingsSnapshot s = snapshot_of(reply);
    EXPECT_EQ(s.settings_revision, 1u);
    EXPECT_EQ(s.overlay_opacity, 0.7);
    EXPECT_EQ(s.unified_hotkey, "RightMeta");
    EXPECT_EQ(s.platform_url, "wss://kept.example");
    EXPECT_EQ(stored().user_info, user);
    EXPECT_EQ(stored().computer_microphone_device_id, std::nullopt);
    EXPECT_EQ(events(), (std::vector<RecordedEvent>{{"app-settings-changed", reply.value},
                                                    {"computer-microphone-refresh-requested",
                                                     R"({"reason":"settings_reset"})"}}));

    // With a microphone test running, it ends first and says so.
    auto& mic = *env.state()->computer_microphone;
    // Sets up a running microphone test: the owner marked as the test, generation 77, and a
    // session 77 whose lease holds those same counters.
    mic.owner->store(computer_microphone::OWNER_TEST);
    mic.test_generation->store(77);
    {
        computer_microphone::ComputerMicrophoneTestSession test;
        test.session_id = 77;
        test.lease = std::make_shared<computer_microphone::ComputerAudioLease>(
            computer_microphone::ComputerAudioLease::test(mic.owner, mic.test_generation, 77));
        mic.test_slot.lock().value()->emplace(std::move(test));
    }
    env.page().clear_events();
    reply = invoke("reset_app_settings");
    ASSERT_TRUE(reply.ok);
    // The test is stopped before the reset is announced, and the stop event carries session 77.
    EXPECT_EQ(events(), (std::vector<RecordedEvent>{
                            {"computer-microphone-test-stopped", R"({"reason":"settings_reset","session_id":77})"},
                            {"app-settings-changed", reply.value},
                            {"computer-microphone-refresh-requested", R"({"reason":"settings_reset"})"}}));
    // Stopping empties the slot, zeroes the generation and frees the owner.
    EXPECT_FALSE(mic.test_slot.lock().value()->has_value());
    EXPECT_EQ(mic.test_generation->load(), 0u);
    EXPECT_EQ(mic.owner->load(), computer_microphone::OWNER_FREE) << "the test's lease went with its session";

    // An unusable microphone lock fails the command after the reset was saved.
    poison(mic.test_slot);
    env.page().clear_events();
    reply = invoke("reset_app_settings");
    EXPECT_EQ(reply.value, R"({"kind":"Audio","code":"audio_unavailable","message":")" +
                               std::string(error::user_message(error::UserFacingErrorCode::audio_unavailable)) + "\"}");
    // Revision 3 shows the third reset was saved even though the reply is the audio error, and
    // nothing was announced.
    EXPECT_EQ(env.revision(), 3u);
    EXPECT_TRUE(events().empty());
}

TEST_F(SettingsCommandsTest, AnUnreadableFileFailsEveryCommandWithTheConfigError) {
    // A newer schema version leaves the file unreadable, so every command below must fail.
    const std::string newer = R"({"config_schema_version": 2})";
    env.write_config(newer);
    for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
             {"get_app_settings", "{}"},
             {"update_app_settings", R"({"patch": {}})"},
             {"reset_app_settings", "{}"},
             {"set_correction_mode", R"({"mode": "smart"})"},
             {"set_input_mode", R"({"mode": "auto"})"},
             {"set_platform_config", R"({"platformUrl": "wss://x.example"})"}}) {
        const IpcReply reply = invoke(command, args);
        EXPECT_FALSE(reply.ok) << command;
        EXPECT_EQ(reply.value, CONFIG_ERROR_JSON) << command;
    }
    // The post-process save fails with its own text message rather than the config error JSON.
    const IpcReply post = invoke("save_post_process_settings_command", R"({"settings": {}})");
    EXPECT_FALSE(post.ok);
    auto text = json::parse<std::string>(post.value);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("保存后处理设置失败: config: 读取应用设置失败: ")) << *text;
    // Nothing was rewritten: file bytes, revision and transport generation are unchanged, and no
    // events were sent.
    EXPECT_EQ(env.config_bytes(), newer);
    EXPECT_EQ(env.revision(), 0u);
    EXPECT_EQ(generation(), 0u);
    EXPECT_TRUE(events().empty());
}

TEST_F(SettingsCommandsTest, PlatformAddressIsTrimmedCheckedSavedAndReconnects) {
    // No address: nothing saved or announced, but a new connection all the same.
    IpcReply reply = invoke("set_platform_config");
    EXPECT_EQ(reply.value, shell::json_string("配置已更新"));
    EXPECT_EQ(env.revision(), 0u);
    EXPECT_EQ(generation(), 1u);
    EXPECT_EQ(events(), (std::vector<RecordedEvent>{
                            {"transport-state-changed", R"({"status":"connecting","error_code":null,"last_error":null})"}}))
        << "the request publishes Connecting; no settings announcement";
    // An explicit null behaves like a missing address: a reconnect without a save.
    EXPECT_EQ(invoke("set_platform_config", R"({"platformUrl": null})").value, shell::json_string("配置已更新"));
    EXPECT_EQ(generation(), 2u);

    // Surrounding spaces are trimmed before the address is saved and before it replaces the
    // running value; the save is announced once.
    reply = invoke("set_platform_config", R"({"platformUrl": "  wss://platform.example:8443  "})");
    EXPECT_EQ(reply.value, shell::json_string("配置已更新"));
    EXPECT_EQ(stored().platform_url, "wss://platform.example:8443");
    EXPECT_EQ(**env.state()->platform->platform_url.lock(), "wss://platform.example:8443");
    EXPECT_EQ(env.revision(), 1u);
    EXPECT_EQ(generation(), 3u);
    env.page().pump();
    const auto sent = env.page().events("app-settings-changed");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::parse<AppSettingsSnapshot>(sent[0].payload)->platform_url, "wss://platform.example:8443");

    // Refused: blank, and anything that is not a secure address (or a plain one on this computer).
    env.page().clear_events();
    for (const std::string url : {"  ", "ws://platform.example", "https://platform.example", "platform.example"}) {
        reply = invoke("set_platform_config", R"({"platformUrl": )" + shell::json_string(url) + "}");
        EXPECT_EQ(reply.value, CONFIG_ERROR_JSON) << url;
    }
    EXPECT_EQ(stored().platform_url, "wss://platform.example:8443");
    // Refused addresses neither save nor reconnect.
    EXPECT_EQ(env.revision(), 1u);
    EXPECT_EQ(generation(), 3u);
    EXPECT_TRUE(events().empty());

    // A plain ws address on the loopback is accepted, saved and reconnects.
    EXPECT_TRUE(invoke("set_platform_config", R"({"platformUrl": "ws://127.0.0.1:9000"})").ok);
    EXPECT_EQ(stored().platform_url, "ws://127.0.0.1:9000");
    EXPECT_EQ(generation(), 4u);
}

TEST_F(SettingsCommandsTest, PostProcessingSettingsAreStoredExactlyAndUsedAtOnce) {
    const std::string settings =
        R"({"replacement_rules_text":"  a=>b \n","remove_xml_tags":false,"remove_bracketed_text":true,)"
        R"("remove_filler_words":true,"filler_words_text":"","remove_voice_terminal_period":true,)"
        R"("punctuation_style":"chinese"})";
    // The processing state has its own revision, separate from the settings revision.
    const std::uint64_t processing_revision = (*env.state()->user_settings->processing.lock())->revision;
    const IpcReply reply = invoke("save_post_process_settings_command", R"({"settings": )" + settings + "}");
    ASSERT_TRUE(reply.ok) << reply.value;
    // Reply, getter and file all reproduce the input exactly, including the untrimmed rules text.
    EXPECT_EQ(reply.value, settings);
    EXPECT_EQ(invoke("get_post_process_settings").value, settings);
    EXPECT_EQ(json::write(stored().post_process), settings);
    EXPECT_EQ((*env.state()->user_settings->processing.lock())->revision, processing_revision + 1);
    const auto sent = events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::write(json::parse<AppSettingsSnapshot>(sent[0].payload)->post_process), settings);

    // A missing settings argument fails, and the settings revision stays at 1 from the save above.
    const IpcReply missing = invoke("save_post_process_settings_command", "{}");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(env.revision(), 1u);
}

}  // namespace
}  // namespace vk::settings
