/*
 * Tests the JSON codec for the keyboard's configuration record and each type nested in it. For
 * each type the tests cover missing-key defaults and the exact error text for refused values. They
 * also cover which accepted values are kept unchanged, the key order of written output, and round
 * trips back through the reader. Each type reads either as an object keyed by field name or as an
 * array of its fields in order. Text is parsed first, then read: the whole record through
 * read_ai_keyboard_config and every other type through json::read with later duplicate keys
 * winning.
 */
#include "config/ai_keyboard.hpp"

#include "base/json/json.hpp"
#include "config/json_codec.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace ai_keyboard_cases {

using namespace vk::config;
namespace json = vk::json;

// A parse failure is recorded as a test failure and yields a default Value, so the caller still
// has something to pass to the reader.
json::Value value_of(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text << ": " << v.error().text;
    return v ? *v : json::Value();
}

// The record is read through its own entry point, without the explicit read options the other
// types use.
vk::Result<AiKeyboardConfig> read_keyboard(std::string_view text) { return read_ai_keyboard_config(value_of(text)); }

template <class T>
vk::Result<T> read_as(std::string_view text) {
    // Duplicate keys resolve to the last occurrence, so the per-type tests match the record
    // reader's handling of repeated keys.
    return json::read<T>(value_of(text), json::ReadOptions{.duplicates = json::Duplicates::last_wins});
}

template <class T>
std::string error_of(std::string_view text) {
    auto r = read_as<T>(text);
    // A success returns a sentinel text, so a case expected to fail shows up as a mismatch against
    // its expected error.
    if (r) return "<no error>";
    // Every refusal in these tests must be a data error; a parse error would mean the test text
    // itself is malformed.
    EXPECT_EQ(r.error().code, json::DATA_ERROR) << text;
    return r.error().text;
}

// ---- the keyboard record --------------------------------------------------------------

TEST(AiKeyboardConfig, EmptyObjectAndEmptyArrayReadAsTheMissingKeyDefaults) {
    // An array with no elements carries no fields, just as the empty object does, so both give the
    // values used for any absent key. Among them are no sleep time and an empty link key.
    for (std::string_view text : {"{}", "[]"}) {
        auto c = read_keyboard(text);
        ASSERT_TRUE(c) << c.error().text;
        EXPECT_FALSE(c->enabled);
        EXPECT_EQ(c->device_name, "Vellumkey AI");
        EXPECT_EQ(c->wifi_ssid, "");
        EXPECT_EQ(c->wifi_password, "");
        EXPECT_EQ(c->audio_host, "");
        EXPECT_EQ(c->audio_port, 17333);
        EXPECT_EQ(c->sleep_after_minutes, std::nullopt);
        EXPECT_EQ(c->microphone_source, "bluetooth");
        EXPECT_EQ(c->ptt_hotkey, "RightMeta");
        EXPECT_EQ(c->edit_ptt_hotkey, "RightOption");
        EXPECT_EQ(c->target_platform, "macos");
        EXPECT_EQ(c->ptt_hotkey_source, "platform_default");
        EXPECT_EQ(c->edit_ptt_hotkey_source, "platform_default");
        EXPECT_EQ(c->profiles, default_ai_keyboard_profiles());
        EXPECT_TRUE(c->host_actions.empty());
        EXPECT_EQ(c->speaker_sync_key, "");
        EXPECT_EQ(c->speaker_sync_key_epoch, 1);
    }
}

// A new record differs from the missing-key values only in a 30-minute sleep time and a generated
// 64-character link key. Copying that key into a default-constructed record with the same sleep
// time must make the two equal.
TEST(AiKeyboardConfig, NewRecordDiffersFromMissingKeysInSleepTimeAndLinkKey) {
    const AiKeyboardConfig fresh = default_ai_keyboard_config();
    EXPECT_EQ(fresh.sleep_after_minutes, 30);
    EXPECT_EQ(fresh.speaker_sync_key.size(), 64u);
    AiKeyboardConfig expected;
    expected.sleep_after_minutes = 30;
    expected.speaker_sync_key = fresh.speaker_sync_key;
    EXPECT_EQ(fresh, expected);
}

// Any bad field refuses the whole record with a single error. Port, epoch and sleep time must be
// integers from 0 to 65535; a float is a type error even when near a valid value. Booleans,
// strings and the two collections take no null and no value of another shape. The 18-element array
// is one more than the record's 17 fields. "[false, 5]" shows that the array form checks its
// second element as a string.
TEST(AiKeyboardConfig, ValueRulesRefuseTheWholeRecord) {
    const struct {
        const char* json;
        const char* error;
    } cases[] = {
        {R"("x")", R"(invalid type: string "x", expected struct AiKeyboardConfig)"},
        {R"(7)", "invalid type: integer `7`, expected struct AiKeyboardConfig"},
        {R"({"audio_port": 65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"audio_port": -1})", "invalid value: integer `-1`, expected u16"},
        {R"({"audio_port": 17333.5})", "invalid type: floating point `17333.5`, expected u16"},
        {R"({"speaker_sync_key_epoch": 70000})", "invalid value: integer `70000`, expected u16"},
        {R"({"sleep_after_minutes": -5})", "invalid value: integer `-5`, expected u16"},
        {R"({"enabled": null})", "invalid type: null, expected a boolean"},
        {R"({"enabled": "true"})", R"(invalid type: string "true", expected a boolean)"},
        {R"({"device_name": null})", "invalid type: null, expected a string"},
        {R"({"wifi_password": 5})", "invalid type: integer `5`, expected a string"},
        {R"({"audio_port": null})", "invalid type: null, expected u16"},
        {R"({"profiles": null})", "invalid type: null, expected a sequence"},
        {R"({"host_actions": null})", "invalid type: null, expected a map"},
        {R"({"host_actions": []})", "invalid type: sequence, expected a map"},
        {R"({"profiles": {}})", "invalid type: map, expected a sequence"},
        {"[false,\"a\",\"\",\"\",\"\",1,null,\"\",\"\",\"\",\"\",\"\",\"\",[],{},\"\",1,0]",
         "invalid length 18, expected fewer elements in array"},
        {"[false, 5]", "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<AiKeyboardConfig>(c.json), c.error) << c.json;
}

// Values within their type's range are stored without further checks: port 0, epoch 0, a padded
// unrecognized microphone source, a non-hex link key and a non-host target. An unknown key is read
// without error but not kept, so the written text omits it and reads back as an equal record.
TEST(AiKeyboardConfig, AcceptedValuesAreKeptUncheckedAndWrittenBack) {
    auto c = read_keyboard(R"({"audio_port": 0, "sleep_after_minutes": 7, "microphone_source": " Legacy ",
                               "target_platform": "windows", "profiles": [], "speaker_sync_key": "not hex",
                               "speaker_sync_key_epoch": 0, "future_option": {"a": 1}})");
    ASSERT_TRUE(c) << c.error().text;
    EXPECT_EQ(c->audio_port, 0);
    EXPECT_EQ(c->sleep_after_minutes, 7);
    EXPECT_EQ(c->microphone_source, " Legacy ");
    EXPECT_EQ(c->target_platform, "windows");
    EXPECT_TRUE(c->profiles.empty());  // the built-in list only replaces a missing key
    EXPECT_EQ(c->speaker_sync_key, "not hex");
    EXPECT_EQ(c->speaker_sync_key_epoch, 0);

    const std::string written = write_ai_keyboard_config_compact(*c);
    EXPECT_EQ(written.find("future_option"), std::string::npos);
    // An empty host action map is still written, as {}, immediately after the profiles.
    EXPECT_NE(written.find(R"("profiles":[],"host_actions":{},)"), std::string::npos) << written;
    EXPECT_EQ(read_keyboard(written), *c);
}

// Null is accepted for the sleep time, reads as none, and is written back as an explicit null
// rather than omitted. For the repeated device name the later value is kept. The expected prefix
// and suffix fix the written key order, with the built-in profiles in between.
TEST(AiKeyboardConfig, NullSleepTimeIsWrittenAsNullAndTheLaterOfTwoEqualKeysIsRead) {
    auto c = read_keyboard(R"({"sleep_after_minutes": null, "device_name": "A", "device_name": "B"})");
    ASSERT_TRUE(c) << c.error().text;
    EXPECT_EQ(c->sleep_after_minutes, std::nullopt);
    EXPECT_EQ(c->device_name, "B");
    const std::string written = write_ai_keyboard_config_compact(*c);
    EXPECT_TRUE(written.starts_with(
        R"({"enabled":false,"device_name":"B","wifi_ssid":"","wifi_password":"","audio_host":"","audio_port":17333,)"
        R"("sleep_after_minutes":null,"microphone_source":"bluetooth","ptt_hotkey":"RightMeta",)"
        R"("edit_ptt_hotkey":"RightOption","target_platform":"macos","ptt_hotkey_source":"platform_default",)"
        R"("edit_ptt_hotkey_source":"platform_default","profiles":[)"))
        << written;
    EXPECT_TRUE(written.ends_with(R"(],"host_actions":{},"speaker_sync_key":"","speaker_sync_key_epoch":1})"))
        << written;
}

// The pretty writer indents by two spaces and ends without a trailing newline. Both writers'
// output reads back as the same record.
TEST(AiKeyboardConfig, PrettyAndCompactWritersAgreeOnContent) {
    const AiKeyboardConfig c = default_ai_keyboard_config();
    const std::string pretty = write_ai_keyboard_config_pretty(c);
    EXPECT_TRUE(pretty.starts_with("{\n  \"enabled\": false,\n  \"device_name\": \"Vellumkey AI\",\n")) << pretty;
    EXPECT_FALSE(pretty.ends_with("\n"));
    EXPECT_EQ(read_keyboard(pretty), c);
    EXPECT_EQ(read_keyboard(write_ai_keyboard_config_compact(c)), c);
}

// ---- actions and key bindings -------------------------------------------------------------

TEST(AiKeyboardAction, FormIsToldApartByShapeAlone) {
    using A = AiKeyboardAction;
    // A string of any content, including an empty one or a "host_action:" prefix, reads as a
    // built-in action. An object with a string "hotkey" reads as a hotkey action even when "text"
    // is also present. If "hotkey" is not a string, a string "text" is used instead. Only the
    // chosen member is written back, and other members are dropped.
    const struct {
        const char* json;
        A expected;
        const char* written;
    } cases[] = {
        {R"("voice_ptt_hold")", A::builtin("voice_ptt_hold"), R"("voice_ptt_hold")"},
        {R"("")", A::builtin(""), R"("")"},
        {R"("host_action:0f8fad5b-d9cb-469f-a165-70867728950e")",
         A::builtin("host_action:0f8fad5b-d9cb-469f-a165-70867728950e"),
         R"("host_action:0f8fad5b-d9cb-469f-a165-70867728950e")"},
        {R"({"hotkey": "Return"})", A::hotkey("Return"), R"({"hotkey":"Return"})"},
        {R"({"text": "Return", "hotkey": "Return", "extra": 1})", A::hotkey("Return"), R"({"hotkey":"Return"})"},
        {R"({"text": "你好\n"})", A::text("你好\n"), R"({"text":"你好\n"})"},
        {R"({"hotkey": 5, "text": "a"})", A::text("a"), R"({"text":"a"})"},
    };
    for (const auto& c : cases) {
        auto a = read_as<A>(c.json);
        ASSERT_TRUE(a) << c.json << ": " << a.error().text;
        EXPECT_EQ(*a, c.expected) << c.json;
        EXPECT_EQ(json::write(*a), c.written) << c.json;
    }
    // Input that fits neither form gets the same single error: a non-string text, an empty object,
    // an array, null, a number or a null hotkey.
    for (const char* bad : {R"({"text": 5})", "{}", R"(["Return"])", "null", "3", R"({"hotkey": null})"})
        EXPECT_EQ(error_of<A>(bad), "data did not match any variant of untagged enum AiKeyboardAction") << bad;
}

// Only "press" is kept: "long_press" is read and dropped, and an action of the wrong shape inside
// it gives the action's own error. The array form reads its single element as the press action.
TEST(AiKeyboardKeyBinding, PressIsRequiredAndExtraMembersAreDropped) {
    EXPECT_EQ(error_of<AiKeyboardKeyBinding>("{}"), "missing field `press`");
    EXPECT_EQ(error_of<AiKeyboardKeyBinding>(R"("copy")"),
              R"(invalid type: string "copy", expected struct AiKeyboardKeyBinding)");
    EXPECT_EQ(error_of<AiKeyboardKeyBinding>(R"({"press": {}})"),
              "data did not match any variant of untagged enum AiKeyboardAction");
    auto b = read_as<AiKeyboardKeyBinding>(R"({"long_press": "undo", "press": "copy"})");
    ASSERT_TRUE(b) << b.error().text;
    EXPECT_EQ(json::write(*b), R"({"press":"copy"})");
    auto positional = read_as<AiKeyboardKeyBinding>(R"([{"hotkey": "Tab"}])");
    ASSERT_TRUE(positional) << positional.error().text;
    EXPECT_EQ(positional->press, AiKeyboardAction::hotkey("Tab"));
}

// ---- profiles and the encoder ---------------------------------------------------------------

constexpr std::string_view ENCODER = R"({"left": "disabled", "right": "disabled", "press": "scroll_axis_toggle"})";

// Builds a profile with id "p" by plain concatenation, so both arguments must already be the JSON
// fragments the case needs.
std::string profile_with(std::string_view keys, std::string_view encoder = ENCODER) {
    return std::string(R"({"id": "p", "keys": )") + std::string(keys) + R"(, "encoder": )" + std::string(encoder) + "}";
}

// Missing fields are reported in the order id, keys, encoder, and the encoder's own fields in the
// order left, then press. A present but malformed value is read before absent keys are looked for.
// Each key binding must have a press action, and scroll may be absent but not null. The array form
// must have exactly three elements.
TEST(AiKeyboardProfile, RequiredKeysAndTheirOrderInErrors) {
    const struct {
        std::string json;
        const char* error;
    } cases[] = {
        {R"({"keys": {}})", "missing field `id`"},
        {R"({"id": "p", "keys": {}})", "missing field `encoder`"},
        {std::string(R"({"encoder": )") + std::string(ENCODER) + R"(, "id": "p"})", "missing field `keys`"},
        // A malformed value present in the document is met before missing keys are looked for.
        {R"({"encoder": {}, "id": "p"})", "missing field `left`"},
        {profile_with("{}", R"({"left": "a", "right": "b"})"), "missing field `press`"},
        {profile_with("{}", R"({"right": "b"})"), "missing field `left`"},
        {profile_with("{}", R"({"left": "a", "right": "b", "press": "c", "scroll": null})"),
         "invalid type: null, expected struct AiKeyboardEncoderScrollConfig"},
        {profile_with("[]"), "invalid type: sequence, expected a map"},
        {profile_with(R"({"KEY1": {}})"), "missing field `press`"},
        {R"({"id": null, "keys": {}, "encoder": {}})", "invalid type: null, expected a string"},
        {R"(["p", {}])", "invalid length 2, expected struct AiKeyboardProfile with 3 elements"},
        {R"("default")", R"(invalid type: string "default", expected struct AiKeyboardProfile)"},
        {R"(5)", "invalid type: integer `5`, expected struct AiKeyboardProfile"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<AiKeyboardProfile>(c.json), c.error) << c.json;
}

// Key slots are written in byte order of their names, so "KEY10" falls between "KEY1" and "KEY2".
// The "label" member inserted right after the opening brace is read and dropped.
TEST(AiKeyboardProfile, SlotsAreWrittenInByteOrderAndUnknownKeysDropped) {
    std::string text = profile_with(R"({"KEY2": {"press": "a"}, "KEY10": {"press": "b"}, "KEY1": {"press": "c"}})");
    text.insert(1, R"("label": "x", )");
    auto p = read_as<AiKeyboardProfile>(text);
    ASSERT_TRUE(p) << p.error().text;
    const std::string written = json::write(*p);
    EXPECT_TRUE(written.starts_with(
        R"({"id":"p","keys":{"KEY1":{"press":"c"},"KEY10":{"press":"b"},"KEY2":{"press":"a"}},"encoder":)"))
        << written;
    EXPECT_EQ(written.find("label"), std::string::npos);

    // An empty key map is accepted and stays empty.
    auto empty = read_as<AiKeyboardProfile>(profile_with("{}"));
    ASSERT_TRUE(empty) << empty.error().text;
    EXPECT_TRUE(empty->keys.empty());
}

// The array form lists the id, the key map with array-form bindings, and the encoder as left,
// right and press. It reads equal to the object form.
TEST(AiKeyboardProfile, ArrayFormReadsLikeTheObject) {
    auto object = read_as<AiKeyboardProfile>(profile_with(R"({"KEY1": {"press": "copy"}})"));
    auto array = read_as<AiKeyboardProfile>(std::string(R"(["p", {"KEY1": ["copy"]}, ["disabled", "disabled",
                                                            "scroll_axis_toggle"]])"));
    ASSERT_TRUE(object) << object.error().text;
    ASSERT_TRUE(array) << array.error().text;
    EXPECT_EQ(*object, *array);
}

// A missing scroll member reads as the default-constructed scroll settings, and the writer always
// emits all ten scroll fields. The defaults are enabled, scroll mode, vertical axis, speed 3 and
// every reverse flag false.
TEST(AiKeyboardEncoderBinding, MissingScrollTakesTheDefaultsAndIsWrittenWhole) {
    auto e = read_as<AiKeyboardEncoderBinding>(ENCODER);
    ASSERT_TRUE(e) << e.error().text;
    EXPECT_EQ(e->scroll, AiKeyboardEncoderScrollConfig{});
    EXPECT_EQ(json::write(*e),
              R"({"left":"disabled","right":"disabled","press":"scroll_axis_toggle","scroll":{"enabled":true,)"
              R"("mode":"scroll","axis":"vertical","speed":3,"reverse_vertical":false,"reverse_horizontal":false,)"
              R"("macos_reverse_vertical":false,"macos_reverse_horizontal":false,"windows_reverse_vertical":false,)"
              R"("windows_reverse_horizontal":false}})");
}

// Speed is an unsigned byte, so 0 and 255 are accepted and 256 and -1 are out of range. Any float,
// even 3.0, is a type error. Mode takes a lower-case name or a single-key map whose value is null,
// and axis takes one of three names. Eleven elements in array form is one more than the ten
// fields.
TEST(AiKeyboardEncoderScrollConfig, ValueRules) {
    using S = AiKeyboardEncoderScrollConfig;
    for (const char* ok : {"{}", "[]", R"({"speed": 0})", R"({"speed": 255})"}) {
        auto s = read_as<S>(ok);
        EXPECT_TRUE(s) << ok << ": " << s.error().text;
    }
    // An empty object gives exactly the default-constructed settings.
    EXPECT_EQ(read_as<S>("{}"), S{});
    EXPECT_EQ(read_as<S>(R"({"speed": 255})")->speed, 255);

    const struct {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"speed": 256})", "invalid value: integer `256`, expected u8"},
        {R"({"speed": -1})", "invalid value: integer `-1`, expected u8"},
        {R"({"speed": 2.5})", "invalid type: floating point `2.5`, expected u8"},
        {R"({"speed": 3.0})", "invalid type: floating point `3.0`, expected u8"},
        {R"({"speed": null})", "invalid type: null, expected u8"},
        {R"({"enabled": null})", "invalid type: null, expected a boolean"},
        {R"({"axis": "diagonal"})", "unknown variant `diagonal`, expected one of `vertical`, `horizontal`, `toggle`"},
        {R"({"mode": "Scroll"})", "unknown variant `Scroll`, expected `scroll` or `cursor`"},
        {R"({"mode": {"cursor": 1}})", "invalid type: integer `1`, expected unit"},
        {R"({"mode": {"cursor": null, "scroll": null}})", "invalid value: map, expected map with a single key"},
        {R"({"mode": null})", "invalid type: null, expected string or map"},
        {"[true, \"scroll\", \"vertical\", 3, false, false, false, false, false, false, false]",
         "invalid length 11, expected fewer elements in array"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<S>(c.json), c.error) << c.json;
}

TEST(AiKeyboardEncoderScrollConfig, EnumerationFormsAndFlagsAreReadAsGiven) {
    // The map form of the mode reads like the plain name and is written back as the string
    // "cursor".
    auto s = read_as<AiKeyboardEncoderScrollConfig>(
        R"({"mode": {"cursor": null}, "axis": "toggle", "reverse_vertical": true})");
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ(s->mode, AiKeyboardEncoderMode::Cursor);
    EXPECT_EQ(s->axis, AiKeyboardEncoderScrollAxis::Toggle);
    EXPECT_TRUE(s->reverse_vertical);
    EXPECT_FALSE(s->macos_reverse_vertical);  // no flag is derived from another
    EXPECT_FALSE(s->windows_reverse_vertical);
    EXPECT_TRUE(s->enabled);
    const std::string written = json::write(*s);
    EXPECT_TRUE(written.starts_with(R"({"enabled":true,"mode":"cursor","axis":"toggle","speed":3,)"
                                    R"("reverse_vertical":true,"reverse_horizontal":false,)"))
        << written;
}

// ---- host actions ------------------------------------------------------------------------------

using Target = AiKeyboardHostApplicationTarget;

// Targets are tagged by "kind", and in object form the tag may appear anywhere. Members that
// belong to another variant are ignored. The array form starts with the tag, followed by the
// variant's fields in order. The packaged variant's path hint is optional in both forms; null
// reads as none, and none is omitted from output.
TEST(AiKeyboardHostApplicationTarget, ReadsEachVariantFromObjectAndArray) {
    const struct {
        const char* json;
        Target expected;
        const char* written;
    } cases[] = {
        {R"({"kind": "macos_application", "bundle_id": "com.example.Notes", "path_hint": "/Applications/Notes.app"})",
         {Target::MacosApplication{"com.example.Notes", "/Applications/Notes.app"}},
         R"({"kind":"macos_application","bundle_id":"com.example.Notes","path_hint":"/Applications/Notes.app"})"},
        // The tag may come last; it is written first.
        {R"({"path_hint": "/A.app", "bundle_id": "a", "kind": "macos_application"})",
         {Target::MacosApplication{"a", "/A.app"}},
         R"({"kind":"macos_application","bundle_id":"a","path_hint":"/A.app"})"},
        // Fields of another variant are dropped.
        {R"({"kind": "windows_win32", "path": "C:\\x.exe", "bundle_id": "a"})", {Target::WindowsWin32{"C:\\x.exe"}},
         R"({"kind":"windows_win32","path":"C:\\x.exe"})"},
        {R"({"kind": "windows_packaged", "aumid": "App!Main", "executable_path_hint": null})",
         {Target::WindowsPackaged{"App!Main", std::nullopt}}, R"({"kind":"windows_packaged","aumid":"App!Main"})"},
        {R"({"kind": "windows_packaged", "aumid": "App!Main", "executable_path_hint": "C:\\a.exe"})",
         {Target::WindowsPackaged{"App!Main", "C:\\a.exe"}},
         R"({"kind":"windows_packaged","aumid":"App!Main","executable_path_hint":"C:\\a.exe"})"},
        {R"(["macos_application", "a", "/A.app"])", {Target::MacosApplication{"a", "/A.app"}},
         R"({"kind":"macos_application","bundle_id":"a","path_hint":"/A.app"})"},
        {R"(["windows_packaged", "App!Main"])", {Target::WindowsPackaged{"App!Main", std::nullopt}},
         R"({"kind":"windows_packaged","aumid":"App!Main"})"},
        {R"(["windows_packaged", "App!Main", "C:\\a.exe"])", {Target::WindowsPackaged{"App!Main", "C:\\a.exe"}},
         R"({"kind":"windows_packaged","aumid":"App!Main","executable_path_hint":"C:\\a.exe"})"},
        {R"(["windows_win32", "C:\\x.exe"])", {Target::WindowsWin32{"C:\\x.exe"}},
         R"({"kind":"windows_win32","path":"C:\\x.exe"})"},
    };
    for (const auto& c : cases) {
        auto t = read_as<Target>(c.json);
        ASSERT_TRUE(t) << c.json << ": " << t.error().text;
        EXPECT_EQ(*t, c.expected) << c.json;
        EXPECT_EQ(json::write(*t), c.written) << c.json;
    }
}

// Tag errors come first: no "kind" (including an empty array), an unknown or differently cased
// name, or a non-string tag. Then each variant's own fields are required. Array-form lengths count
// only the elements after the tag, so ["windows_win32"] has length 0. The packaged variant is
// described as having 2 elements but also accepts 1, since its path hint is optional. A bare
// string or null is refused as a whole.
TEST(AiKeyboardHostApplicationTarget, ErrorTexts) {
    const struct {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"bundle_id": "a", "path_hint": "b"})", "missing field `kind`"},
        {R"([])", "missing field `kind`"},
        {R"({"kind": "macos_application", "bundle_id": "a"})", "missing field `path_hint`"},
        {R"({"kind": "macos_application", "path_hint": "a"})", "missing field `bundle_id`"},
        {R"({"kind": "windows_win32"})", "missing field `path`"},
        {R"({"kind": "windows_packaged", "executable_path_hint": "x"})", "missing field `aumid`"},
        {R"({"kind": "macos_application", "bundle_id": 1, "path_hint": "b"})",
         "invalid type: integer `1`, expected a string"},
        {R"({"kind": "windows_packaged", "aumid": "a", "executable_path_hint": 3})",
         "invalid type: integer `3`, expected a string"},
        {R"({"kind": "linux_desktop"})",
         "unknown variant `linux_desktop`, expected one of `macos_application`, `windows_win32`, `windows_packaged`"},
        {R"({"kind": "MacosApplication"})",
         "unknown variant `MacosApplication`, expected one of `macos_application`, `windows_win32`, "
         "`windows_packaged`"},
        {R"({"kind": "Macos_Application"})",
         "unknown variant `Macos_Application`, expected one of `macos_application`, `windows_win32`, "
         "`windows_packaged`"},
        {R"({"kind": 1})", "invalid type: integer `1`, expected variant identifier"},
        {R"([null])", "invalid type: null, expected variant identifier"},
        {R"(["windows_win32"])",
         "invalid length 0, expected struct variant AiKeyboardHostApplicationTarget::WindowsWin32 with 1 element"},
        {R"(["windows_win32", "a", "b"])",
         "invalid length 2, expected struct variant AiKeyboardHostApplicationTarget::WindowsWin32 with 1 element"},
        {R"(["macos_application", "a"])",
         "invalid length 1, expected struct variant AiKeyboardHostApplicationTarget::MacosApplication with 2 "
         "elements"},
        {R"(["windows_packaged"])",
         "invalid length 0, expected struct variant AiKeyboardHostApplicationTarget::WindowsPackaged with 2 "
         "elements"},
        {R"(["windows_packaged", "a", "b", "c"])",
         "invalid length 3, expected struct variant AiKeyboardHostApplicationTarget::WindowsPackaged with 2 "
         "elements"},
        {R"("macos_application")",
         R"(invalid type: string "macos_application", expected internally tagged enum AiKeyboardHostApplicationTarget)"},
        {R"(null)", "invalid type: null, expected internally tagged enum AiKeyboardHostApplicationTarget"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<Target>(c.json), c.error) << c.json;
}

// Kind, display name and target are all required, and "launch_application" is the only kind. Like
// the scroll mode, that kind may also be given as a single-key map with a null value. The array
// form needs exactly three elements. An unknown member such as "x" is dropped, and both forms are
// written as the same object with kind first.
TEST(AiKeyboardHostActionBinding, AllThreeKeysRequiredInObjectAndArray) {
    using B = AiKeyboardHostActionBinding;
    constexpr const char* TARGET = R"({"kind": "macos_application", "bundle_id": "a", "path_hint": "/A.app"})";
    const struct {
        std::string json;
        const char* error;
    } cases[] = {
        {R"({"kind": "launch_application", "display_name": "Notes"})", "missing field `target`"},
        {std::string(R"({"display_name": "Notes", "target": )") + TARGET + "}", "missing field `kind`"},
        {std::string(R"({"kind": "launch_application", "target": )") + TARGET + "}", "missing field `display_name`"},
        {std::string(R"({"kind": "open_url", "display_name": "Notes", "target": )") + TARGET + "}",
         "unknown variant `open_url`, expected `launch_application`"},
        {std::string(R"({"kind": "launch_application", "display_name": null, "target": )") + TARGET + "}",
         "invalid type: null, expected a string"},
        {R"(["launch_application", "Notes"])",
         "invalid length 2, expected struct AiKeyboardHostActionBinding with 3 elements"},
        {std::string(R"(["launch_application", "Notes", )") + TARGET + ", 1]",
         "invalid length 4, expected fewer elements in array"},
        {R"("Notes")", R"(invalid type: string "Notes", expected struct AiKeyboardHostActionBinding)"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<B>(c.json), c.error) << c.json;

    auto object = read_as<B>(std::string(R"({"target": )") + TARGET +
                             R"(, "display_name": "", "kind": {"launch_application": null}, "x": 1})");
    auto array = read_as<B>(std::string(R"(["launch_application", "", )") + TARGET + "]");
    ASSERT_TRUE(object) << object.error().text;
    ASSERT_TRUE(array) << array.error().text;
    EXPECT_EQ(*object, *array);
    EXPECT_EQ(json::write(*object),
              R"({"kind":"launch_application","display_name":"","target":{"kind":"macos_application",)"
              R"("bundle_id":"a","path_hint":"/A.app"}})");
}

// Host action ids are map keys taken as given. Upper- and lower-case copies of one id are distinct
// entries, and empty or non-UUID ids are accepted. Iteration and output follow byte order, so the
// empty id comes first, digits sort before upper-case letters, and upper-case letters sort before
// lower-case.
TEST(AiKeyboardConfig, HostActionIdsAreKeptAsGivenAndWrittenInByteOrder) {
    constexpr const char* BINDING =
        R"({"kind": "launch_application", "display_name": "N", "target": ["windows_win32", "n.exe"]})";
    std::string text = R"({"host_actions": {)";
    const char* ids[] = {"f47ac10b-58cc-4372-a567-0e02b2c3d479", "F47AC10B-58CC-4372-A567-0E02B2C3D479",
                         "0f8fad5b-d9cb-469f-a165-70867728950e", "nohyphens", ""};
    for (const char* id : ids) text += std::string("\"") + id + "\": " + BINDING + ",";
    // The loop leaves a trailing comma, which becomes the map's closing brace before the outer
    // object is closed.
    text.back() = '}';
    text += "}";
    auto c = read_keyboard(text);
    ASSERT_TRUE(c) << c.error().text;
    std::vector<std::string> order;
    for (const auto& [id, binding] : c->host_actions) order.push_back(id);
    EXPECT_EQ(order, (std::vector<std::string>{"", "0f8fad5b-d9cb-469f-a165-70867728950e",
                                               "F47AC10B-58CC-4372-A567-0E02B2C3D479",
                                               "f47ac10b-58cc-4372-a567-0e02b2c3d479", "nohyphens"}));
    const std::string written = write_ai_keyboard_config_compact(*c);
    EXPECT_NE(written.find(R"("host_actions":{"":{"kind":"launch_application","display_name":"N","target":)"
                           R"({"kind":"windows_win32","path":"n.exe"}},"0f8fad5b)"),
              std::string::npos)
        << written;
    EXPECT_EQ(read_keyboard(written), *c);
}

// ---- the link key --------------------------------------------------------------------------

TEST(SpeakerSyncKey, SixtyFourLowerCaseHexDigitsFromTheRandomSource) {
    // Each of sixteen keys must be 64 lower-case hex digits, and all sixteen must differ, so a
    // source that repeats its output fails the count.
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) {
        const std::string key = generate_speaker_sync_key();
        ASSERT_EQ(key.size(), 64u);
        EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
        seen.insert(key);
    }
    EXPECT_EQ(seen.size(), 16u);
}

}  // namespace ai_keyboard_cases
}  // namespace
