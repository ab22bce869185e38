/*
 * Tests the config record's codec against a golden file and inline JSON texts. Each case parses
 * text with parse_config_text or read_config, compares the result with records built from
 * default_record() or AppConfig{}, and checks write_config_pretty output by exact match or by
 * searching the bytes. The helpers below wrap those calls, so a failure reports its input and the
 * test goes on with an empty record or text. The two values that change between builds and runs,
 * the platform URL and the generated link key, are pinned before any byte comparison.
 */
#include "config/app_config.hpp"

#include "base/json/json.hpp"
#include "config/build_settings.hpp"
#include "config/json_codec.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>

namespace {

using namespace vk::config;
namespace json = vk::json;

// 64 lowercase hex characters, so it passes is_link_key and can stand in for a generated key when
// the output must match the golden file byte for byte.
constexpr std::string_view TEST_KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Binary mode keeps the golden file's line endings unchanged for the byte comparison; a missing
// file records a failure and yields an empty text.
std::string golden(const char* name) {
    std::ifstream in(std::string(VK_CONFIG_TESTDATA_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A link key here is exactly 64 characters, all lowercase hex digits; an uppercase digit or a
// 63-character key fails the check.
bool is_link_key(const std::string& key) {
    return key.size() == 64 && key.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// gtest streams the failure message only when the expectation fails, so error() is reached only on
// a failed parse; the empty record returned then makes later expectations fail on values instead
// of crashing.
AppConfig parsed(std::string_view text) {
    auto c = parse_config_text(text);
    EXPECT_TRUE(c) << text << ": " << c.error().text;
    return c ? *c : AppConfig{};
}

// Same pattern as parsed(): on a writer error it yields an empty text, so every following byte
// search fails visibly.
std::string written(const AppConfig& config) {
    auto bytes = write_config_pretty(config);
    EXPECT_TRUE(bytes) << bytes.error().text;
    return bytes ? *bytes : std::string();
}

// Matches a quoted key directly followed by a colon, so a key name that appears only as a string
// value, such as "secret-access", is not counted as a key.
bool has_key(const std::string& text, std::string_view key) {
    return text.find("\"" + std::string(key) + "\":") != std::string::npos;
}

TEST(AppConfig, DefaultRecordIsWrittenByteForByteAndReadsBack) {
    AppConfig config = AppConfig::default_record();
    // The two values that differ between builds and runs are pinned.
    EXPECT_EQ(config.platform_url, build_settings::DEFAULT_PLATFORM_URL);
    EXPECT_TRUE(is_link_key(config.ai_keyboard.speaker_sync_key)) << config.ai_keyboard.speaker_sync_key;
    // The build's URL and the random key are replaced so the written bytes can equal the golden
    // file exactly.
    config.platform_url = "wss://platform.example.test";
    config.ai_keyboard.speaker_sync_key = std::string(TEST_KEY);

    const std::string expected = golden("default_config.json");
    const std::string bytes = written(config);
    EXPECT_EQ(bytes, expected);
    // Reading the golden text back must give the same record, so the writer and the reader agree
    // on every key.
    EXPECT_EQ(parsed(expected), config);
}

TEST(AppConfig, DefaultRecordHoldsToggleAndNoAbsentOptionals) {
    const AppConfig config = AppConfig::default_record();
    EXPECT_EQ(config.hotkey_mode, HotkeyMode::Toggle);
    EXPECT_EQ(config.ai_keyboard.sleep_after_minutes, 30);
    const std::string bytes = written(config);
    // None of these six optional keys is written when absent; the tokens are also never written
    // when present.
    for (std::string_view key : {"jwt_token", "refresh_token", "user_info", "remembered_login_email",
                                 "computer_microphone_device_id", "computer_microphone_device_name"})
        EXPECT_FALSE(has_key(bytes, key)) << key;
    // The writer ends at the closing brace with no line feed.
    EXPECT_TRUE(bytes.ends_with("}"));
    // Unlike the six optionals above, the keyboard's absent source is still written, as null.
    EXPECT_NE(bytes.find("\"last_synced_source\": null"), std::string::npos);
    // Each call to default_record() generates a new link key, so two records differ in it.
    EXPECT_NE(AppConfig::default_record().ai_keyboard.speaker_sync_key, config.ai_keyboard.speaker_sync_key);
}

TEST(AppConfig, EmptyObjectReadsAsTheMissingColumn) {
    // An empty object gives each member the value a missing key gets; only hotkey_mode and the
    // keyboard's link key set the result apart from default_record().
    const AppConfig config = parsed("{}");
    EXPECT_EQ(config.hotkey_mode, HotkeyMode::Hold);  // unlike the new record
    EXPECT_EQ(config.config_schema_version, 1u);
    EXPECT_EQ(config.correction_mode, "raw");
    EXPECT_EQ(config.platform_url, default_platform_url());
    EXPECT_EQ(config.overlay_position, OverlayPosition::Bottom);
    EXPECT_EQ(config.overlay_anchor_mode, OverlayAnchorMode::Fixed);
    EXPECT_EQ(config.input_mode, InputMode::Auto);
    EXPECT_EQ(config.unified_hotkey, "RightMeta");
    EXPECT_EQ(config.enter_hotkey, "Return");
    EXPECT_EQ(config.edit_hotkey, "AltGr");
    EXPECT_EQ(config.overlay_opacity, 0.7);
    EXPECT_EQ(config.max_recording_duration_secs, 180u);
    EXPECT_EQ(config.post_process, PostProcessSettings{});
    EXPECT_EQ(config.speaker_boot_sound, SpeakerBootSoundConfig{});

    // A missing keyboard record is a new one, with a link key of its own.
    EXPECT_EQ(config.ai_keyboard.sleep_after_minutes, 30);
    EXPECT_TRUE(is_link_key(config.ai_keyboard.speaker_sync_key));
    // Each read of a file without ai_keyboard generates a key of its own.
    EXPECT_NE(parsed("{}").ai_keyboard.speaker_sync_key, config.ai_keyboard.speaker_sync_key);

    // The expected record undoes default_record()'s two differences: Toggle becomes Hold, and the
    // random key is copied from the record just read.
    AppConfig expected = AppConfig::default_record();
    expected.hotkey_mode = HotkeyMode::Hold;
    expected.ai_keyboard.speaker_sync_key = config.ai_keyboard.speaker_sync_key;
    EXPECT_EQ(config, expected);
}

TEST(AppConfig, ReaderErrorTexts) {
    // The cases pin the reader's rules: integers are checked against the field's width (256 fails
    // for u8, 4294967296 for u32), a float never reads as an integer even when whole (1e0), a
    // number beyond u64 reads as a float, enum names are lowercase only, and a user record refuses
    // duplicate keys.
    const struct {
        std::string json;
        const char* error;
    } cases[] = {
        {R"("config")", R"(invalid type: string "config", expected struct AppConfig)"},
        {"5", "invalid type: integer `5`, expected struct AppConfig"},
        {"true", "invalid type: boolean `true`, expected struct AppConfig"},
        {"null", "invalid type: null, expected struct AppConfig"},
        {R"({"platform_url": null})", "invalid type: null, expected a string"},
        {R"({"correction_mode": 1})", "invalid type: integer `1`, expected a string"},
        {R"({"streaming_enabled": "true"})", R"(invalid type: string "true", expected a boolean)"},
        {R"({"streaming_enabled": null})", "invalid type: null, expected a boolean"},
        {R"({"remember_login_password": 0})", "invalid type: integer `0`, expected a boolean"},
        {R"({"config_schema_version": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"config_schema_version": -1})", "invalid value: integer `-1`, expected u32"},
        {R"({"max_recording_duration_secs": -5})", "invalid value: integer `-5`, expected u64"},
        {R"({"max_recording_duration_secs": 12.5})", "invalid type: floating point `12.5`, expected u64"},
        {R"({"max_recording_duration_secs": 18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {R"({"onboarding_step": 256})", "invalid value: integer `256`, expected u8"},
        {R"({"onboarding_step": 1e0})", "invalid type: floating point `1.0`, expected u8"},
        {R"({"overlay_opacity": "0.5"})", R"(invalid type: string "0.5", expected f64)"},
        {R"({"overlay_opacity": null})", "invalid type: null, expected f64"},
        {R"({"computer_microphone_device_id": 3})", "invalid type: integer `3`, expected a string"},
        {R"({"input_mode": "paste"})",
         "unknown variant `paste`, expected one of `auto`, `simulated_typing`, `apple_script_paste`, "
         "`clipboard_paste`"},
        {R"({"hotkey_mode": "Hold"})", "unknown variant `Hold`, expected `hold` or `toggle`"},
        {R"({"hotkey_mode": null})", "invalid type: null, expected string or map"},
        {R"({"overlay_position": {"top": 1}})", "invalid type: integer `1`, expected unit"},
        {R"({"overlay_position": {}})", "invalid value: map, expected map with a single key"},
        {R"({"overlay_anchor_mode": "cursor"})", "unknown variant `cursor`, expected `mouse` or `fixed`"},
        {R"({"post_process": {"remove_xml_tags": null}})", "invalid type: null, expected a boolean"},
        {R"({"post_process": {"punctuation_style": "french"}})",
         "unknown variant `french`, expected one of `auto`, `chinese`, `english`"},
        {R"({"post_process": null})", "invalid type: null, expected struct PostProcessSettings"},
        {R"({"ai_keyboard": null})", "invalid type: null, expected struct AiKeyboardConfig"},
        {R"({"ai_keyboard": {"audio_port": 65536}})", "invalid value: integer `65536`, expected u16"},
        {R"({"speaker_boot_sound": []})", "<ok>"},
        {R"({"speaker_boot_sound": "preset"})", R"(invalid type: string "preset", expected struct SpeakerBootSoundConfig)"},
        {R"({"speaker_boot_sound": {"enabled_source": {"kind": "tone"}}})",
         "unknown variant `tone`, expected one of `preset`, `file`, `disabled`"},
        {R"({"user_info": {"email": "a@b.c"}})", "missing field `user_id`"},
        {R"({"user_info": {"user_id": true}})", "invalid user_id payload: true"},
        {R"({"user_info": {"user_id": null}})", "invalid user_id payload: null"},
        {R"({"user_info": {"user_id": {"b": 1, "a": [2]}}})", R"(invalid user_id payload: {"a":[2],"b":1})"},
        {R"({"user_info": {"user_id": "1", "auth_providers": "password"}})",
         R"(invalid type: string "password", expected a sequence)"},
        {R"({"user_info": {"user_id": "1", "nickname": 5}})", "invalid type: integer `5`, expected a string"},
        {R"({"user_info": "u1"})", R"(invalid type: string "u1", expected struct UserInfo)"},
        // In a user record a key given twice is refused; "mobile" names "email" again.
        {R"({"user_info": {"user_id": "1", "email": "a", "mobile": "b"}})", "duplicate field `email`"},
        {R"({"user_info": {"user_id": "1", "mobile": "b", "email": "a"}})", "duplicate field `email`"},
        {R"({"user_info": {"user_id": "1", "nickname": "a", "nickname": null}})", "duplicate field `nickname`"},
        {"[1, \"raw\", \"\", true, null, null, null, null]",
         "invalid length 8, expected struct AppConfig with 32 elements"},
        {"[]", "invalid length 6, expected struct AppConfig with 32 elements"},
        // A malformed value is never replaced by its default, even after good ones.
        {R"({"overlay_enabled": false, "onboarding_step": "3"})", R"(invalid type: string "3", expected u8)"},
    };
    // A case marked "<ok>" must read; every other case must fail with DATA_ERROR and exactly its
    // text.
    for (const auto& c : cases) {
        auto r = parse_config_text(c.json);
        if (std::string_view(c.error) == "<ok>") {
            EXPECT_TRUE(r) << c.json << ": " << r.error().text;
            continue;
        }
        // ASSERT ends the test on an unexpected success, so r.error() is never called on a value.
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().code, json::DATA_ERROR) << c.json;
        EXPECT_EQ(r.error().text, c.error) << c.json;
    }
    // A trailing comma is a syntax error, so it carries SYNTAX_ERROR rather than DATA_ERROR.
    auto syntax = parse_config_text("{\"a\": 1,}");
    ASSERT_FALSE(syntax);
    EXPECT_EQ(syntax.error().code, json::SYNTAX_ERROR);
}

TEST(AppConfig, ArrayFormTakesNineToThirtyTwoValuesInKeyOrder) {
    // The shortest accepted array: nine values fill the first nine members in declaration order,
    // and the rest keep their missing-key values, so hotkey_mode is Hold and a new link key is
    // generated.
    const AppConfig nine = parsed(R"([7, "smart", "style", false, "mic-1", null, "jwt", null, null])");
    EXPECT_EQ(nine.config_schema_version, 7u);
    EXPECT_EQ(nine.correction_mode, "smart");
    EXPECT_EQ(nine.custom_style_description, "style");
    EXPECT_FALSE(nine.streaming_enabled);
    EXPECT_EQ(nine.computer_microphone_device_id, "mic-1");
    EXPECT_EQ(nine.computer_microphone_device_name, std::nullopt);
    EXPECT_EQ(nine.jwt_token, "jwt");
    EXPECT_EQ(nine.user_info, std::nullopt);
    EXPECT_EQ(nine.hotkey_mode, HotkeyMode::Hold);
    EXPECT_TRUE(is_link_key(nine.ai_keyboard.speaker_sync_key));

    // All 32 values, in the order the writer uses for the object form.
    AppConfig full = AppConfig::default_record();
    full.user_info = UserInfo{"u1", "a@b.c", std::nullopt, "https://a.example/p.png", true, {"password"}};
    full.computer_microphone_device_id = "mic-id";
    full.computer_microphone_device_name = "mic";
    full.remembered_login_email = "a@b.c";
    full.jwt_token = "access";
    full.refresh_token = "refresh";
    full.onboarding_step = 4;
    full.input_mode = InputMode::SimulatedTyping;
    json::Array values;
    const json::Value object = json::to_value(full);
    // The object form omits the two tokens, leaving 30 values. Inserting "refresh" at index 6 and
    // then "access" before it puts jwt_token at 6 and refresh_token at 7, their member positions.
    for (const json::Member& m : *object.if_object()) values.push_back(m.value);
    ASSERT_EQ(values.size(), 30u);  // the two tokens are never written
    values.insert(values.begin() + 6, json::Value("refresh"));
    values.insert(values.begin() + 6, json::Value("access"));
    auto from_array = read_config(json::Value(values));
    ASSERT_TRUE(from_array) << from_array.error().text;
    EXPECT_EQ(*from_array, full);

    // A 33rd value fails with a text of its own, unlike the too-short arrays.
    values.push_back(json::Value(1));
    auto too_long = read_config(json::Value(values));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().text, "invalid length 33, expected fewer elements in array");
}

TEST(AppConfig, AcceptedValuesAndWhatTheWriterMakesOfThem) {
    // One object exercises values the reader takes as given: a whole number for f64, variants in
    // map form ({"top": null}), an unknown key, the largest u8 and u64, free texts it does not
    // check, and a repeated key.
    const AppConfig c = parsed(R"({
        "overlay_opacity": 1, "input_mode": "apple_script_paste", "user_info": null,
        "remembered_login_email": null, "computer_microphone_device_name": null,
        "overlay_position": {"top": null}, "hotkey_mode": {"toggle": null},
        "jwt_token": "secret-access", "refresh_token": "secret-refresh",
        "future_option": [1, 2], "onboarding_step": 255, "max_recording_duration_secs": 18446744073709551615,
        "correction_mode": "tidy", "unified_hotkey": "not a hotkey", "onboarding_completed": false,
        "onboarding_completed": true})");
    EXPECT_EQ(c.overlay_opacity, 1.0);
    // apple_script_paste reads as ClipboardPaste, so the written text holds clipboard_paste and
    // never the name that was read.
    EXPECT_EQ(c.input_mode, InputMode::ClipboardPaste);
    EXPECT_EQ(c.user_info, std::nullopt);
    EXPECT_EQ(c.remembered_login_email, std::nullopt);
    EXPECT_EQ(c.overlay_position, OverlayPosition::Top);
    EXPECT_EQ(c.hotkey_mode, HotkeyMode::Toggle);
    EXPECT_EQ(c.jwt_token, "secret-access");
    EXPECT_EQ(c.refresh_token, "secret-refresh");
    EXPECT_EQ(c.onboarding_step, 255);
    EXPECT_EQ(c.max_recording_duration_secs, 18446744073709551615u);
    EXPECT_EQ(c.correction_mode, "tidy");  // canonical forms are the loader's business
    EXPECT_EQ(c.unified_hotkey, "not a hotkey");
    EXPECT_TRUE(c.onboarding_completed);  // the later of two equal keys

    const std::string bytes = written(c);
    // A whole double is written with a fraction, 1 as 1.0, and reads back as the same value.
    EXPECT_NE(bytes.find("\"overlay_opacity\": 1.0,"), std::string::npos);
    EXPECT_NE(bytes.find("\"input_mode\": \"clipboard_paste\","), std::string::npos);
    EXPECT_NE(bytes.find("\"overlay_position\": \"top\","), std::string::npos);
    EXPECT_NE(bytes.find("\"max_recording_duration_secs\": 18446744073709551615,"), std::string::npos);
    for (std::string_view key : {"jwt_token", "refresh_token", "user_info", "remembered_login_email",
                                 "computer_microphone_device_name", "future_option"})
        EXPECT_FALSE(has_key(bytes, key)) << key;
    // Neither token's value appears anywhere in the output.
    EXPECT_EQ(bytes.find("secret"), std::string::npos);
    EXPECT_EQ(bytes.find("apple_script_paste"), std::string::npos);

    // Rereading the output gives the record that was read, except for the two tokens, which were
    // never written.
    AppConfig back = parsed(bytes);
    AppConfig expected = c;
    expected.jwt_token.reset();
    expected.refresh_token.reset();
    EXPECT_EQ(back, expected);
}

TEST(AppConfig, OptionalTextsAndTheUserAreWrittenWhenPresent) {
    AppConfig c = AppConfig::default_record();
    c.computer_microphone_device_id = "BuiltInMicrophoneDevice";
    c.computer_microphone_device_name = "内建麦克风 \"Pro\"";
    c.remembered_login_email = "a@b.c";
    c.user_info = UserInfo{"42", "a@b.c", std::nullopt, std::nullopt, false, {}};
    const std::string bytes = written(c);
    // Present optionals are written in member order between streaming_enabled and
    // remember_login_password. A quote inside a name is escaped, while non-ASCII characters are
    // written as they are. The user's absent nickname and avatar are written as null.
    EXPECT_NE(bytes.find("  \"streaming_enabled\": true,\n"
                         "  \"computer_microphone_device_id\": \"BuiltInMicrophoneDevice\",\n"
                         "  \"computer_microphone_device_name\": \"内建麦克风 \\\"Pro\\\"\",\n"
                         "  \"user_info\": {\n"
                         "    \"user_id\": \"42\",\n"
                         "    \"email\": \"a@b.c\",\n"
                         "    \"nickname\": null,\n"
                         "    \"avatar_url\": null,\n"
                         "    \"email_verified\": false,\n"
                         "    \"auth_providers\": []\n"
                         "  },\n"
                         "  \"remembered_login_email\": \"a@b.c\",\n"
                         "  \"remember_login_password\": false,\n"),
              std::string::npos)
        << bytes;
    EXPECT_EQ(parsed(bytes), c);
}

TEST(AppConfig, NonFiniteOpacityIsWrittenAsNullAndBadUtf8IsAWriterError) {
    AppConfig c = AppConfig::default_record();
    c.overlay_opacity = std::numeric_limits<double>::infinity();
    // JSON has no infinity, so the writer puts null in its place.
    EXPECT_NE(written(c).find("\"overlay_opacity\": null,"), std::string::npos);

    c = AppConfig::default_record();
    // The byte 0xff never occurs in UTF-8, so the writer refuses the text with code config_write.
    c.custom_style_description = "ok \xff";
    auto bytes = write_config_pretty(c);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().code, "config_write");
}

TEST(UserInfo, ReaderRules) {
    const struct {
        const char* json;
        UserInfo expected;
    } cases[] = {
        {R"({"user_id": "u1"})", {"u1", "", std::nullopt, std::nullopt, false, {}}},
        {R"({"user_id": 42, "mobile": "13800000000"})", {"42", "13800000000", std::nullopt, std::nullopt, false, {}}},
        {R"({"user_id": -7, "mobile": "b"})", {"-7", "b", std::nullopt, std::nullopt, false, {}}},
        {R"({"user_id": 1.5, "email": "a"})", {"1.5", "a", std::nullopt, std::nullopt, false, {}}},
        {R"({"user_id": 1e3})", {"1000.0", "", std::nullopt, std::nullopt, false, {}}},
        {R"({"user_id": "u", "nickname": "昵称", "avatar_url": null, "email_verified": true,
             "auth_providers": ["password", "google"], "unknown": 1})",
         {"u", "", "昵称", std::nullopt, true, {"password", "google"}}},
        {R"(["u", "e", null, "https://x", true])", {"u", "e", std::nullopt, "https://x", true, {}}},
    };
    for (const auto& c : cases) {
        // user_id takes a text or a number, kept as the number's text: 42 becomes "42" and 1e3
        // becomes "1000.0". mobile fills email, and an array fills the first five fields in order.
        auto u = json::read<UserInfo>(*json::parse(c.json));
        ASSERT_TRUE(u) << c.json << ": " << u.error().text;
        EXPECT_EQ(*u, c.expected) << c.json;
    }
    const UserInfo u{"u", "13800000000", std::nullopt, std::nullopt, false, {"sms"}};
    // The writer always names the field email, even for a value read from mobile, and writes
    // compactly with no spaces.
    EXPECT_EQ(json::write(u),
              R"({"user_id":"u","email":"13800000000","nickname":null,"avatar_url":null,"email_verified":false,)"
              R"("auth_providers":["sms"]})");
}

TEST(AppConfig, EnumerationLogNames) {
    EXPECT_EQ(hotkey_mode_name(HotkeyMode::Hold), "Hold");
    EXPECT_EQ(hotkey_mode_name(HotkeyMode::Toggle), "Toggle");
    // The unified hotkey's default equals the keyboard's default_ai_keyboard_ptt_hotkey().
    EXPECT_EQ(default_unified_hotkey(), default_ai_keyboard_ptt_hotkey());
}

}  // namespace
