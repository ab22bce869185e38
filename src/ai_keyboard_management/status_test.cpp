// The status record: strict reading, the page form and the log renderings.
#include "ai_keyboard_management/status.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vk::ai_keyboard_management {
namespace {

// These three members are the ones the minimal record needs. The refusal cases show that a missing
// phase is rejected and that a schema other than CONFIG_STATUS_SCHEMA is rejected.
const std::string HEAD = R"("schema":"ai_keyboard.config_status.v1","phase":"push","status":"ok")";

// Joins extra members after HEAD with a comma, or adds nothing when members is empty. For example,
// status_with("\"saved\":true") gives {HEAD,"saved":true}.
std::string status_with(const std::string& members) { return "{" + HEAD + (members.empty() ? "" : "," + members) + "}"; }

// Returns the literal "parsed" on success, so a case that expects an error text fails with a
// readable mismatch. For a refusal, it also checks that the error kind is config before handing
// back the technical text.
std::string failure_of(const std::string& text) {
    auto parsed = parse_config_status(text);
    if (parsed) return "parsed";
    EXPECT_EQ(parsed.error().kind(), error::AppErrorKind::config);
    return parsed.error().technical_text();
}

// An empty member list still parses. Each field keeps its default, and the page form writes every
// field in declaration order, with absent optionals and absent nested records as null.
TEST(ConfigStatus, TheMinimalRecordAndItsPageForm) {
    auto minimal = parse_config_status(status_with(""));
    ASSERT_TRUE(minimal) << minimal.error().display_text();
    EXPECT_EQ(minimal->capabilities, AiKeyboardCapabilities{});
    EXPECT_FALSE(minimal->capabilities_typed);
    EXPECT_EQ(write_config_status(*minimal),
              R"({"schema":"ai_keyboard.config_status.v1","firmware":"","phase":"push","status":"ok","bytes":0,"crc16":0,)"
              R"("ptt_hotkey":"","edit_ptt_hotkey":"","target_platform":"","sleep_after_minutes":null,)"
              R"("capabilities":{"semantic_actions":false,"offline_platform_switch":false,"usb_management_v1":false,)"
              R"("host_action_v1":false,"auto_sleep_v1":false,"content_v1":false,"fixed_text_max_bytes":null,)"
              R"("config_max_bytes":null},"saved":false,"battery_mv":null,"battery_percent":null,"battery_raw_mv":null,)"
              R"("battery_state":"","battery_sample_age_ms":null,"battery_full_anchor":null,"ble":null,"power":null,)"
              R"("audio":null,"spk":null})");

    // capabilities_typed becomes true only when both keys are present as JSON booleans. The
    // unknown top-level member "x" is skipped rather than refused.
    auto typed = parse_config_status(status_with(R"("capabilities":{"semantic_actions":false,"offline_platform_switch":false},"x":1)"));
    ASSERT_TRUE(typed);
    EXPECT_TRUE(typed->capabilities_typed) << "both keys as JSON booleans; an unknown key is ignored";
    // The integer 0 is refused for a capability, even though the power record's BoolOrZeroOne
    // fields accept 0/1.
    auto numeric = parse_config_status(status_with(R"("capabilities":{"semantic_actions":0,"offline_platform_switch":true})"));
    EXPECT_FALSE(numeric) << "a capability is a strict boolean";
    // With only one of the two keys present, the record still parses, but the typed flag stays
    // false.
    auto half = parse_config_status(status_with(R"("capabilities":{"semantic_actions":true})"));
    ASSERT_TRUE(half);
    EXPECT_FALSE(half->capabilities_typed);
}

// P is the parse-failure prefix that each reader message carries. The last two cases use their own
// texts without P. A wrong schema with a degraded status reports the schema mismatch, so schema is
// checked before the status_too_large text. For usb, 2 gets a specific message, while 256, -1,
// 1.0, "1" and null all fall to the untagged-enum message.
TEST(ConfigStatus, RefusedRecordsWithTheirTexts) {
    const std::string P = "解析 RE Dedizoda 配置状态失败: ";
    const std::pair<std::string, std::string> cases[] = {
        {"not json", P + "expected ident at line 1 column 2"},
        {R"({"schema":"ai_keyboard.config_status.v1","status":"ok"})", P + "missing field `phase`"},
        {status_with(R"("saved":1)"), P + "invalid type: integer `1`, expected a boolean"},
        {status_with(R"("crc16":65536)"), P + "invalid value: integer `65536`, expected u16"},
        {status_with(R"("bytes":-1)"), P + "invalid value: integer `-1`, expected u64"},
        {status_with(R"("battery_percent":256)"), P + "invalid value: integer `256`, expected u8"},
        {status_with(R"("firmware":"a","firmware":"b")"), P + "duplicate field `firmware`"},
        {status_with(R"("capabilities":null)"), P + "invalid type: null, expected struct AiKeyboardCapabilities"},
        {status_with(R"("capabilities":{"content_v1":true,"content_v1":true})"), P + "duplicate field `content_v1`"},
        {status_with(R"("ble":{"connected":1,"valid":1,"itvl":24,"latency":0})"), P + "missing field `timeout`"},
        {status_with(R"("ble":"x")"), P + "invalid type: string \"x\", expected struct AiKeyboardBleStatus"},
        {status_with(R"("power":{"mode":"on","last_wake":"key","usb":2})"), P + "expected boolean or 0/1, got 2"},
        {status_with(R"("power":{"mode":"on","last_wake":"key","usb":256})"),
         P + "data did not match any variant of untagged enum BoolOrZeroOne"},
        {status_with(R"("power":{"mode":"on","last_wake":"key","usb":-1})"),
         P + "data did not match any variant of untagged enum BoolOrZeroOne"},
        {status_with(R"("power":{"mode":"on","last_wake":"key","usb":1.0})"),
         P + "data did not match any variant of untagged enum BoolOrZeroOne"},
        {status_with(R"("power":{"mode":"on","last_wake":"key","usb":"1"})"),
         P + "data did not match any variant of untagged enum BoolOrZeroOne"},
        {status_with(R"("power":{"mode":"on","last_wake":"key","usb":null})"),
         P + "data did not match any variant of untagged enum BoolOrZeroOne"},
        {status_with(R"("power":[])"), P + "invalid length 1, expected struct AiKeyboardPowerStatus with 11 elements"},
        {status_with(R"("power":7)"), P + "invalid type: integer `7`, expected struct AiKeyboardPowerStatus"},
        {status_with(R"("audio":{"enabled":true})"), P + "missing field `source`"},
        {status_with(R"("spk":{"x":2147483648})"), P + "invalid value: integer `2147483648`, expected i32"},
        {R"({"schema":"v0","phase":"push","status":"status_too_large"})", "RE Dedizoda 配置状态 schema 不匹配: v0"},
        {R"({"schema":"ai_keyboard.config_status.v1","phase":"push","status":"status_too_large"})",
         "RE Dedizoda 状态超过管理协议安全长度，固件已返回降级状态；请升级固件后重试"},
    };
    // Each case's input is streamed on mismatch, so the failing entry is identified.
    for (const auto& [text, error] : cases) EXPECT_EQ(failure_of(text), error) << text;
}

TEST(ConfigStatus, ArrayFormsAndBoolOrZeroOne) {
    // The power record as an array, trailing defaults left off.
    auto power = parse_config_status(status_with(R"("power":[false,"on",null,null,"key",0,1])"));
    // The array is read positionally: compact=false, mode="on", inactive_ms=null,
    // deep_sleep_block=null, last_wake="key", wake_edges=0, usb=1. The trailing four members keep
    // their defaults.
    ASSERT_TRUE(power) << power.error().display_text();
    // The seventh element, 1, is read through the 0/1 form as true.
    EXPECT_TRUE(power->power->usb);
    auto cycle = parse_config_status(status_with(R"("power":{"mode":"on","last_wake":"k","cycle_deep_sleep":0})"));
    ASSERT_TRUE(cycle);
    // The 0/1 form also fills the optional cycle_deep_sleep, giving an engaged false rather than
    // nullopt.
    EXPECT_EQ(cycle->power->cycle_deep_sleep, false);
    // For the optional cycle_deep_sleep, null means absent, whereas null is refused for the
    // non-optional usb.
    auto cycle_null = parse_config_status(status_with(R"("power":{"mode":"on","last_wake":"k","cycle_deep_sleep":null})"));
    ASSERT_TRUE(cycle_null);
    EXPECT_EQ(cycle_null->power->cycle_deep_sleep, std::nullopt);
    const std::string P = "解析 RE Dedizoda 配置状态失败: ";
    // A single element is too short because the required mode and last_wake are missing. The
    // message counts all 11 fields of the power record.
    EXPECT_EQ(failure_of(status_with(R"("power":[false])")), P + "invalid length 1, expected struct AiKeyboardPowerStatus with 11 elements");
    // The BLE record has seven fields, so an eighth element is refused as too many.
    EXPECT_EQ(failure_of(status_with(R"("ble":[1,0,1,24,0,400,0,9])")), P + "invalid length 8, expected fewer elements in array");
    // The whole record can also be an array. Its first four elements are schema, firmware, phase
    // and status, and everything after them defaults.
    auto whole = parse_config_status(R"(["ai_keyboard.config_status.v1","1.2","push","ok"])");
    ASSERT_TRUE(whole) << whole.error().display_text();
    EXPECT_EQ(whole->firmware, "1.2");
    // Dropping the fourth element leaves the required status missing, which the message reports
    // against all 22 read fields.
    EXPECT_EQ(failure_of(R"(["ai_keyboard.config_status.v1","1.2","push"])"),
              P + "invalid length 3, expected struct AiKeyboardConfigStatus with 22 elements");
}

// Records a parse failure on the current test but returns a default record, so the table loop
// keeps checking the other cases.
AiKeyboardConfigStatus parsed(const std::string& members) {
    auto status = parse_config_status(status_with(members));
    EXPECT_TRUE(status) << status.error().display_text();
    return status.value_or(AiKeyboardConfigStatus{});
}

// The base segment is always present. A battery segment joins mV and % with a slash and drops
// whichever part is absent. Inside battery_detail, absent numbers print as 0 and an absent
// full_anchor prints as false. A compact power record prints only mode and wake. In spk, absent
// values print as "-", and codes are labeled name(code), with unknown(code) for unmapped values
// such as 40.
TEST(ConfigStatus, TheLogLine) {
    const std::string base = "firmware=1.4 phase=push status=ok saved=true bytes=52 crc16=4660 ptt_hotkey=F13 edit_ptt_hotkey=F14";
    const std::string common = R"("firmware":"1.4","saved":true,"bytes":52,"crc16":4660,"ptt_hotkey":"F13","edit_ptt_hotkey":"F14")";
    const std::pair<std::string, std::string> cases[] = {
        {common, base},
        {common + R"(,"battery_mv":3900,"battery_percent":80)", base + " battery=3900mV/80%"},
        {common + R"(,"battery_mv":3900)", base + " battery=3900mV"},
        {common + R"(,"battery_percent":80)", base + " battery=80%"},
        {common + R"(,"battery_state":"charging","battery_full_anchor":true)",
         base + " battery_detail=raw:0mV state:charging age:0ms full_anchor:true"},
        {common + R"(,"battery_raw_mv":3950,"battery_sample_age_ms":12,"battery_state":"idle")",
         base + " battery_detail=raw:3950mV state:idle age:12ms full_anchor:false"},
        {common + R"(,"ble":{"connected":1,"valid":1,"itvl":24,"latency":0,"timeout":400,"upd":-3})",
         base + " ble=connected:1 valid:1 itvl:24 latency:0 timeout:400 upd:-3"},
        {common + R"(,"power":{"compact":true,"mode":"active","last_wake":"key"})", base + " power=mode:active wake:key"},
        {common + R"(,"power":{"mode":"idle","inactive_ms":500,"deep_sleep_block":"usb","last_wake":"key","wake_edges":3,"usb":1,)"
                  R"("cycle_seq":2,"cycle_inactive_ms":90,"cycle_deep_sleep":0,"cycle_wake":"timer"})",
         base + " power=mode:idle inactive_ms:500 block:usb wake:key edges:3 usb:true cycle=seq:2 inactive_ms:90 "
                "deep_sleep:false wake:timer"},
        {common + R"(,"audio":{"enabled":true,"source":"wifi","capture":"on","host":"10.0.0.2","port":5000,"stream_phase":"run",)"
                  R"("session_id":7,"sent_packets":10,"stop_reason":"none","stream_host":"h"})",
         base + " audio=enabled:true source:wifi capture:on phase:run session_id:7 generation:0 host:10.0.0.2:5000 mic: spk: "
                "hw_tx=10pkts/0B rms=0/0 errors=send:0 read:0 recoveries:0 stop_reason=none control= last_error= target=h:0"},
        {common + R"(,"spk":{"v":1,"st":7,"r":3,"e":40,"x":-5,"n":12})",
         base + " spk=v:1 generation:- stage:ready(7) result:ok(3) error:unknown(40) raw_code:-5 mic_generation:- "
                "metrics=first_pcm_submit_us:- decode_total_us:- max_decode_call_us:- frames:12 pcm_bytes:- stack_hwm_bytes:- "
                "heap_before_bytes:- heap_after_bytes:- largest_free_block_bytes:- minimum_free_heap_bytes:- peak_raw:- "
                "rms_permille:-"},
        {common + R"(,"spk":{"st":40})",
         base + " spk=v:- generation:- stage:unknown(40) result:- error:- raw_code:- mic_generation:- "
                "metrics=first_pcm_submit_us:- decode_total_us:- max_decode_call_us:- frames:- pcm_bytes:- stack_hwm_bytes:- "
                "heap_before_bytes:- heap_after_bytes:- largest_free_block_bytes:- minimum_free_heap_bytes:- peak_raw:- "
                "rms_permille:-"},
    };
    // The members string is attached to any mismatch so the failing row can be found.
    for (const auto& [members, line] : cases) EXPECT_EQ(format_config_status(parsed(members)), line) << members;
}

TEST(ConfigStatus, TheRawText) {
    // Input that is all whitespace is rendered as <empty>.
    EXPECT_EQ(format_raw_config_status("   "), "<empty>");
    std::string chinese;
    for (int i = 0; i < 200; ++i) chinese += "键";
    std::string first160;
    for (int i = 0; i < 160; ++i) first160 += "键";
    // The cut is counted in characters, not bytes. 200 three-byte characters (600 bytes) come out
    // as the first 160 characters (480 bytes).
    EXPECT_EQ(format_raw_config_status(chinese), first160);
    // Surrounding spaces are trimmed, and the invalid byte 0xFF becomes U+FFFD, whose UTF-8 form
    // is EF BF BD.
    EXPECT_EQ(format_raw_config_status(" a\xff" "b "), "a\xef\xbf\xbd" "b");
}

}  // namespace
}  // namespace vk::ai_keyboard_management
