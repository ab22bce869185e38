// The push confirmation and status refresh rules.
#include "ai_keyboard_management/rules.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vk::ai_keyboard_management {
namespace {

using ai_keyboard_error::AiKeyboardTransport;

// Builds a status with only the schema, phase, status word, saved flag, length and CRC set, so
// each case changes just the members its rule reads while every other member keeps its default.
AiKeyboardConfigStatus status(std::string phase, std::string word, bool saved, std::uint64_t bytes, std::uint16_t crc) {
    AiKeyboardConfigStatus s;
    s.schema = "ai_keyboard.config_status.v1";
    s.phase = std::move(phase);
    s.status = std::move(word);
    s.saved = saved;
    s.bytes = bytes;
    s.crc16 = crc;
    return s;
}

// The requested sleep time is checked value by value: a missing key means no request, and 0 and 60
// pass. With a repeated key the last one wins, so 20 followed by 15 reads as 15, although 20 alone
// is refused.
TEST(PushRules, RequestedSleepValues) {
    const std::string refused = "休眠时长只能是 5、10、15、30、60 分钟或从不（0）。";
    const std::pair<std::string, std::optional<std::uint16_t>> allowed[] = {
        {R"({"schema":"ai_keyboard.v1"})", std::nullopt},
        {R"({"sleep_after_minutes":0})", 0},
        {R"({"sleep_after_minutes":60})", 60},
        {R"({"sleep_after_minutes":20,"sleep_after_minutes":15})", 15},
    };
    for (const auto& [json, minutes] : allowed) EXPECT_EQ(requested_sleep_after_minutes(json).value(), minutes) << json;
    // Only a bare non-negative integer from the allowed set passes. A quoted number, a negative, a
    // fraction, an exponent form, negative zero, null and a boolean all get the same refusal text.
    for (std::string value : {"20", "\"5\"", "-5", "5.0", "5e0", "-0", "null", "true"}) {
        const std::string json = R"({"sleep_after_minutes":)" + value + "}";
        EXPECT_EQ(requested_sleep_after_minutes(json).error().technical_text(), refused) << json;
    }
    // A valid JSON array is refused as not being an object, while broken JSON carries the parser's
    // own message with its position.
    EXPECT_EQ(requested_sleep_after_minutes("[1]").error().technical_text(), "键盘配置必须是 JSON 对象");
    EXPECT_EQ(requested_sleep_after_minutes("{").error().technical_text(),
              "键盘配置 JSON 无效: EOF while parsing an object at line 1 column 1");
    // A default capability set lacks auto_sleep_v1 and is refused; setting that one flag is enough
    // to pass.
    AiKeyboardCapabilities caps;
    EXPECT_EQ(require_auto_sleep_capability(caps).error().technical_text(), "当前键盘版本不支持调整休眠时长，请先完成键盘更新。");
    caps.auto_sleep_v1 = true;
    EXPECT_TRUE(require_auto_sleep_capability(caps));
}

TEST(PushRules, PayloadSleepAndRejection) {
    struct Case {
        const char* name;
        AiKeyboardConfigStatus s;
        bool confirms;
    };
    // Each row keeps length 52 and CRC 7 on the requested side and changes one thing in the
    // status. Only a saved "cached", "fresh" or "ok" word with the same length and CRC confirms.
    // The phase does not matter, as the "fresh" row in the read phase shows.
    const Case cases[] = {
        {"cached and saved", status("push", "cached", true, 52, 7), true},
        {"fresh", status("read", "fresh", true, 52, 7), true},
        {"not saved", status("push", "cached", false, 52, 7), false},
        {"other word", status("push", "save_failed", true, 52, 7), false},
        {"other length", status("push", "ok", true, 53, 7), false},
        {"other crc", status("push", "ok", true, 52, 8), false},
    };
    // The payload rule and the mode rule agree on every row here.
    for (const Case& c : cases) {
        EXPECT_EQ(config_status_confirms_payload(c.s, 52, 7), c.confirms) << c.name;
        EXPECT_EQ(config_status_confirms_mode(c.s, 52, 7), c.confirms) << c.name;
    }
    // A zero length never confirms, even when the status matches it exactly; 0xFFFF is the
    // CRC-16/CCITT-FALSE of no bytes.
    EXPECT_FALSE(config_status_confirms_payload(status("push", "ok", true, 0, 0xFFFF), 0, 0xFFFF)) << "an empty payload";

    // Traces the USB confirmation step by step. With no sleep requested, the payload rule alone
    // decides. A request for 15 then also needs the auto_sleep_v1 capability and a reported sleep
    // time of exactly 15, so a report of 10 fails and 15 passes.
    AiKeyboardConfigStatus slept = status("push", "ok", true, 52, 7);
    EXPECT_TRUE(usb_push_confirms(52, 7, std::nullopt, slept));
    EXPECT_FALSE(usb_push_confirms(52, 7, 15, slept)) << "no capability";
    slept.capabilities.auto_sleep_v1 = true;
    EXPECT_FALSE(usb_push_confirms(52, 7, 15, slept)) << "no sleep reported";
    slept.sleep_after_minutes = 10;
    EXPECT_FALSE(usb_push_confirms(52, 7, 15, slept));
    slept.sleep_after_minutes = 15;
    EXPECT_TRUE(usb_push_confirms(52, 7, 15, slept));

    // An unsaved "save_failed" for this exact payload is a rejection that can be retried. The
    // record names the USB transport it was given, and its diagnostic lists the phase, word, saved
    // flag, length and CRC.
    auto saved_failed = config_status_rejection(status("push", "save_failed", false, 52, 7), 52, 7, AiKeyboardTransport::Usb);
    ASSERT_TRUE(saved_failed);
    EXPECT_EQ(ai_keyboard_error::describe(*saved_failed),
              R"({"contract_version":1,"domain":"ai_keyboard","code":"config_not_saved","operation":"push_config",)"
              R"("transport":"usb","safe_to_retry":true,"recovery":"retry","effect":"not_committed","message":"键盘接收了配置，但保存失败。"})");
    EXPECT_EQ(saved_failed->diagnostic, "config rejected phase=push status=save_failed saved=false bytes=52 crc16=7");
    // Any other unsaved word, here "too_big", means the configuration itself was refused: it must
    // be edited, a retry is not safe, and the record carries the Bluetooth transport passed in.
    auto refused = config_status_rejection(status("push", "too_big", false, 52, 7), 52, 7, AiKeyboardTransport::Bluetooth);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, ai_keyboard_error::AiKeyboardErrorCode::InvalidConfig);
    EXPECT_EQ(refused->recovery, ai_keyboard_error::AiKeyboardRecoveryAction::EditConfiguration);
    EXPECT_FALSE(refused->safe_to_retry);
    EXPECT_EQ(refused->message, "键盘拒绝了这份配置，请检查设置或更新键盘。");
    EXPECT_EQ(refused->transport, AiKeyboardTransport::Bluetooth);
    // No rejection is reported while the word is still "ok", when the CRC names another payload,
    // when the phase is not "push", or when the status says saved.
    EXPECT_FALSE(config_status_rejection(status("push", "ok", false, 52, 7), 52, 7, AiKeyboardTransport::Usb)) << "still working";
    EXPECT_FALSE(config_status_rejection(status("push", "save_failed", false, 52, 8), 52, 7, AiKeyboardTransport::Usb));
    EXPECT_FALSE(config_status_rejection(status("read", "save_failed", false, 52, 7), 52, 7, AiKeyboardTransport::Usb));
    EXPECT_FALSE(config_status_rejection(status("push", "save_failed", true, 52, 7), 52, 7, AiKeyboardTransport::Usb));
}

// A saved read status with a firmware, a platform, a push-to-talk hotkey and an audio record,
// standing for the state the keyboard keeps.
AiKeyboardConfigStatus saved_config() {
    AiKeyboardConfigStatus s = status("read", "ok", true, 52, 7);
    s.firmware = "1.4";
    s.target_platform = "macos";
    s.ptt_hotkey = "F13";
    s.audio = AiKeyboardAudioStatus{};
    s.audio->source = "wifi";
    return s;
}

// A battery-phase report, unsaved and with no payload, that carries only live battery, BLE, power
// and speaker state.
AiKeyboardConfigStatus battery_report() {
    AiKeyboardConfigStatus s = status("battery", "ok", false, 0, 0);
    s.battery_mv = 3900;
    s.battery_percent = 80;
    s.ble = AiKeyboardBleStatus{1, 0, 1, 24, 0, 400, 0};
    s.power = AiKeyboardPowerStatus{};
    s.power->mode = "idle";
    s.spk = AiKeyboardSpeakerStatus{};
    s.spk->st = 7;
    return s;
}

// A battery report counts as self-contained only once it is saved, names a platform and a
// firmware, and has typed capabilities, meaning they were parsed from JSON booleans rather than
// 0/1. The same record then also counts as carrying persisted state, until its firmware is only
// blanks.
TEST(RefreshRules, StatePredicates) {
    AiKeyboardConfigStatus battery = battery_report();
    EXPECT_FALSE(carries_self_contained_battery_state(battery));
    battery.saved = true;
    battery.target_platform = "windows";
    battery.firmware = " 1.5 ";
    EXPECT_FALSE(carries_self_contained_battery_state(battery)) << "capabilities not typed (0/1 numbers)";
    battery.capabilities_typed = true;
    EXPECT_TRUE(carries_self_contained_battery_state(battery));
    EXPECT_TRUE(carries_persisted_device_state(battery));
    battery.firmware = "  ";
    EXPECT_FALSE(carries_persisted_device_state(battery));

    // Outside a battery report, a saved status counts as persisted state if it holds a payload
    // length. With length 0 it counts only if its platform is one that is accepted: "macos" is,
    // "linux" is not. An unsaved status never counts.
    EXPECT_TRUE(carries_persisted_device_state(status("read", "ok", true, 52, 7)));
    AiKeyboardConfigStatus platform_only = status("read", "ok", true, 0, 0);
    EXPECT_FALSE(carries_persisted_device_state(platform_only));
    platform_only.target_platform = "macos";
    EXPECT_TRUE(carries_persisted_device_state(platform_only));
    platform_only.target_platform = "linux";
    EXPECT_FALSE(carries_persisted_device_state(platform_only));
    EXPECT_FALSE(carries_persisted_device_state(status("read", "ok", false, 52, 7)));
}

// Merging a plain battery report into a saved status keeps every saved member and takes only the
// battery readings and the BLE, power and speaker records.
TEST(RefreshRules, TheMergeTakesEachMemberFromItsRecord) {
    const AiKeyboardConfigStatus previous = saved_config();
    AiKeyboardConfigStatus refreshed = battery_report();
    AiKeyboardConfigStatus merged = merge_refreshed_device_status(previous, refreshed);
    AiKeyboardConfigStatus expected = previous;
    expected.battery_mv = 3900;
    expected.battery_percent = 80;
    expected.ble = refreshed.ble;
    expected.power = refreshed.power;
    expected.spk = refreshed.spk;
    EXPECT_EQ(merged, expected) << "the saved state stays, battery, BLE, power and speaker are replaced";

    // Once the report itself is saved, its firmware, platform, capabilities, typed flag and sleep
    // time replace the saved ones. An empty hotkey or a zero length keeps the previous value, and
    // the audio record stays.
    refreshed.saved = true;
    refreshed.firmware = "1.5";
    refreshed.target_platform = "windows";
    refreshed.capabilities.content_v1 = true;
    refreshed.capabilities_typed = true;
    refreshed.sleep_after_minutes = 30;
    refreshed.spk.reset();
    merged = merge_refreshed_device_status(previous, refreshed);
    EXPECT_EQ(merged.firmware, "1.5");
    EXPECT_EQ(merged.ptt_hotkey, "F13") << "an empty text does not replace";
    EXPECT_EQ(merged.target_platform, "windows");
    EXPECT_TRUE(merged.capabilities.content_v1);
    EXPECT_TRUE(merged.capabilities_typed);
    EXPECT_EQ(merged.sleep_after_minutes, 30);
    EXPECT_EQ(merged.bytes, 52u) << "no bytes in the battery report";
    EXPECT_EQ(merged.spk, std::nullopt) << "the previous record had none and the refresh has none";
    EXPECT_EQ(merged.audio, previous.audio);
    // A non-zero length in the report replaces both the saved length and the saved CRC.
    refreshed.bytes = 60;
    refreshed.crc16 = 9;
    merged = merge_refreshed_device_status(previous, refreshed);
    EXPECT_EQ(merged.bytes, 60u);
    EXPECT_EQ(merged.crc16, 9);

    // A refresh that is not a battery report is returned whole. So is a battery report laid over a
    // previous status that is not saved.
    EXPECT_EQ(merge_refreshed_device_status(previous, saved_config()), saved_config()) << "not a battery report";
    EXPECT_EQ(merge_refreshed_device_status(status("read", "ok", false, 0, 0), battery_report()), battery_report());
}

// Cases compare statuses through their written JSON, so an expected answer is the page form of a
// status.
std::string text_of(const AiKeyboardConfigStatus& s) { return write_config_status(s); }

TEST(RefreshRules, EveryBranchOfTheRefresh) {
    const std::string saved = R"({"schema":"ai_keyboard.config_status.v1","phase":"read","status":"ok","saved":true,"bytes":52})";
    const std::string unsaved = R"({"schema":"ai_keyboard.config_status.v1","phase":"read","status":"ok"})";
    const std::string battery = R"({"schema":"ai_keyboard.config_status.v1","phase":"battery","status":"ok","battery_mv":3900})";
    const std::string self_contained = R"({"schema":"ai_keyboard.config_status.v1","phase":"battery","status":"ok","saved":true,)"
                                       R"("firmware":"1.5","target_platform":"macos","capabilities":{"semantic_actions":true,)"
                                       R"("offline_platform_switch":false}})";
    const std::string plain_read = R"({"schema":"ai_keyboard.config_status.v1","phase":"read","status":"fresh"})";
    const std::string bad = "garbage";
    using Refreshed = Result<std::string, error::AppError>;
    const Refreshed read_failed = fail(error::AppError::config("读取失败"));
    const Refreshed stale = fail(error::AppError::config("BLE_GATT_LIFECYCLE_STALE: 连接已切换"));
    // The display text that parse_config_status gives for "garbage", reused wherever a case
    // expects a parse failure.
    const std::string bad_parse = "config: 解析 RE Dedizoda 配置状态失败: expected value at line 1 column 1";

    struct Case {
        const char* name;
        std::string first;
        Refreshed refreshed;
        std::optional<std::string> answer;  // the page form of the answer
        // Read only when the answer is empty; class 0 with an empty text is the default.
        std::uint64_t failure_class = 0;
        std::string failure_text = {};
    };
    // Rows pair a first read with a refresh result. A stale-lifecycle refresh fails in class 0,
    // even after a saved first read. A failed or unparsable refresh falls back to a saved first
    // read. An unparsable first read followed by a failed refresh is class 2 and joins both texts.
    // An unparsable or unsaved first read followed by an unusable refresh is class 1. A plain read
    // refresh is served as is. A battery refresh is merged into a saved first read, served alone
    // when self-contained, and otherwise fails in class 1.
    const Case cases[] = {
        {"stale refresh", saved, stale, std::nullopt, 0, "config: BLE_GATT_LIFECYCLE_STALE: 连接已切换"},
        {"failed refresh, saved first", saved, read_failed, text_of(*parse_config_status(saved))},
        {"failed refresh, unsaved first", unsaved, read_failed, std::nullopt, 0, "config: 读取失败"},
        {"failed refresh, bad first", bad, read_failed, std::nullopt, 2,
         "config: 首次读取状态失败：" + bad_parse + "；刷新读取也失败：config: 读取失败"},
        {"bad refresh, saved first", saved, Refreshed(bad), text_of(*parse_config_status(saved))},
        {"both bad", bad, Refreshed(bad), std::nullopt, 1,
         "config: 首次读取状态失败：" + bad_parse + "；刷新后仍失败：" + bad_parse},
        {"bad refresh, unsaved first", unsaved, Refreshed(bad), std::nullopt, 1, bad_parse},
        {"plain refresh", saved, Refreshed(plain_read), text_of(*parse_config_status(plain_read))},
        {"battery, bad first, self-contained", bad, Refreshed(self_contained), text_of(*parse_config_status(self_contained))},
        {"battery, bad first", bad, Refreshed(battery), std::nullopt, 1,
         "config: " + bad_parse + "；刷新后只返回电池/BLE 状态，无法确认键盘系统与配置"},
        {"battery, saved first", saved, Refreshed(battery),
         text_of(merge_refreshed_device_status(*parse_config_status(saved), *parse_config_status(battery)))},
        {"battery, unsaved first, self-contained", unsaved, Refreshed(self_contained),
         text_of(*parse_config_status(self_contained))},
        {"battery, unsaved first", unsaved, Refreshed(battery), std::nullopt, 1,
         "config: RE Dedizoda 刷新后只返回电池/BLE 状态，缺少已保存的平台与配置，无法确认键盘系统与配置"},
    };
    // When a case fails, the display text of the error is printed as well, which shows the branch
    // that was taken.
    for (const Case& c : cases) {
        auto resolved = resolve_config_status_refresh(c.first, c.refreshed);
        if (c.answer) {
            ASSERT_TRUE(resolved) << c.name << ": " << resolved.error().display_text();
            EXPECT_EQ(text_of(*resolved), *c.answer) << c.name;
        } else {
            ASSERT_FALSE(resolved) << c.name;
            EXPECT_EQ(resolved.error().failure_class, c.failure_class) << c.name;
            EXPECT_EQ(resolved.error().display_text(), c.failure_text) << c.name;
        }
    }
    // The merge keeps the saved bytes and takes the battery.
    auto merged = resolve_config_status_refresh(saved, Refreshed(battery)).value();
    EXPECT_EQ(merged.bytes, 52u);
    EXPECT_EQ(merged.battery_mv, 3900);
}

}  // namespace
}  // namespace vk::ai_keyboard_management
