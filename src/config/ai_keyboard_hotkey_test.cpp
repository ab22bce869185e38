/*
 * Tests the hotkey translation functions at three levels: single tokens under both target
 * platforms, exact-match modifier ranks, and whole hotkeys read from a shared JSON case file. A
 * very long double-tap chain checks that translation finishes at great depth. The normalization
 * tests start from AppConfig::default_record and compare only the five keyboard hotkey fields
 * through the KeyboardHotkeys aggregate. They also check that every other field stays equal and
 * that a second pass reports no change.
 */
#include "config/ai_keyboard_hotkey.hpp"

#include "base/json/json.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

using namespace vk::config;

// Each row gives an input token and its expected output for the "macos" and "windows" targets;
// only the primary-modifier and right-alternate spellings differ between the columns. Surrounding
// ASCII white space is trimmed ("  k\t" gives "K"), while white space alone gives an empty token.
// Some spellings are rewritten and others pass unchanged: "spacebar" becomes "Space" but "space"
// stays lower case, and "Esc" becomes "Escape" but "escape" does not. Among F-keys, "f1" to "f12"
// are capitalized even with leading zeros, while "f0", "f13", "f1a" and the all-nines number are
// returned as given.
TEST(AiKeyboardHotkeyToken, TranslationTable) {
    const struct {
        const char* token;
        const char* macos;
        const char* windows;
    } cases[] = {
        {"CommandOrControl", "Meta", "Ctrl"},
        {"cmdorctrl", "Meta", "Ctrl"},
        {"CtrlOrCmd", "Meta", "Ctrl"},
        {"ctrl", "Meta", "Ctrl"},
        {"Cmd", "Meta", "Ctrl"},
        {"COMMAND", "Meta", "Ctrl"},
        {"control", "Ctrl", "Ctrl"},
        {"LeftControl", "LeftControl", "LeftControl"},
        {"controlleft", "LeftControl", "LeftControl"},
        {"leftctrl", "LeftControl", "LeftControl"},
        {"RightControl", "RightControl", "RightControl"},
        {"ControlRight", "RightControl", "RightControl"},
        {"rightctrl", "RightControl", "RightControl"},
        {"option", "Alt", "Alt"},
        {"Alt", "Alt", "Alt"},
        {"leftalt", "Alt", "Alt"},
        {"AltLeft", "Alt", "Alt"},
        {"leftoption", "Alt", "Alt"},
        {"optionleft", "Alt", "Alt"},
        {"AltGr", "RightOption", "AltGr"},
        {"rightalt", "RightOption", "AltGr"},
        {"AltRight", "RightOption", "AltGr"},
        {"RightOption", "RightOption", "AltGr"},
        {"optionright", "RightOption", "AltGr"},
        {"meta", "Meta", "Meta"},
        {"GUI", "Meta", "Meta"},
        {"win", "Meta", "Meta"},
        {"LeftMeta", "LeftMeta", "LeftMeta"},
        {"metaleft", "LeftMeta", "LeftMeta"},
        {"leftgui", "LeftMeta", "LeftMeta"},
        {"rightmeta", "RightMeta", "RightMeta"},
        {"MetaRight", "RightMeta", "RightMeta"},
        {"rightgui", "RightMeta", "RightMeta"},
        {"SHIFT", "Shift", "Shift"},
        {"leftshift", "LeftShift", "LeftShift"},
        {"ShiftLeft", "LeftShift", "LeftShift"},
        {"rightshift", "RightShift", "RightShift"},
        {"shiftright", "RightShift", "RightShift"},
        {"fn", "Fn", "Fn"},
        {"Function", "Fn", "Fn"},
        {"enter", "Return", "Return"},
        {"Esc", "Escape", "Escape"},
        {"spacebar", "Space", "Space"},
        {"a", "A", "A"},
        {"1", "1", "1"},
        {";", ";", ";"},
        {"  k\t", "K", "K"},
        {"f5", "F5", "F5"},
        {"F12", "F12", "F12"},
        {"f05", "F05", "F05"},
        {"f1", "F1", "F1"},
        {"f13", "f13", "f13"},
        {"f0", "f0", "f0"},
        {"f", "F", "F"},
        {"f1a", "f1a", "f1a"},
        {"f00000000000000000000000012", "F00000000000000000000000012", "F00000000000000000000000012"},
        {"f99999999999999999999999999", "f99999999999999999999999999", "f99999999999999999999999999"},
        {"Return", "Return", "Return"},
        {"Tab", "Tab", "Tab"},
        {"space", "space", "space"},
        {"escape", "escape", "escape"},
        {"F13", "F13", "F13"},
        {" \u3000", "", ""},  // Unicode white space only
        {"", "", ""},
        {"é", "é", "é"},  // one character but not ASCII
    };
    // Each row is checked under both platforms, and the streamed token names the failing row.
    for (const auto& c : cases) {
        EXPECT_EQ(app_hotkey_token_to_ai_keyboard_token(c.token, "macos"), c.macos) << c.token;
        EXPECT_EQ(app_hotkey_token_to_ai_keyboard_token(c.token, "windows"), c.windows) << c.token;
    }
    // Only the exact text "windows" selects the Windows modifiers.
    EXPECT_EQ(app_hotkey_token_to_ai_keyboard_token("ctrl", "Windows"), "Meta");
    // Any target other than the exact "windows", here "linux", takes the non-Windows column.
    EXPECT_EQ(app_hotkey_token_to_ai_keyboard_token("altgr", "linux"), "RightOption");
}

// The array lists the names in rank order, so the loop checks index i against its name. The second
// loop shows that lower-case spellings, aliases, an empty token and a bare "DoubleTap:" prefix get
// no rank. Only tokens already in keyboard spelling are ranked.
TEST(AiKeyboardModifierRank, ExactTokensOnly) {
    const char* ranked[] = {"Ctrl", "LeftControl", "RightControl", "Alt",   "AltGr",     "RightOption", "Fn",
                            "Meta", "LeftMeta",    "RightMeta",    "Shift", "LeftShift", "RightShift"};
    for (std::uint8_t i = 0; i < 13; ++i) EXPECT_EQ(ai_keyboard_device_modifier_rank(ranked[i]), i) << ranked[i];
    for (const char* other : {"ctrl", "meta", "Control", "Option", "Space", "", "DoubleTap:"})
        EXPECT_EQ(ai_keyboard_device_modifier_rank(other), std::nullopt) << other;
}

// The cases live in one file that the page's test of its own translation
// (the keys recorded for a keyboard key) reads as well.
TEST(AiKeyboardHotkey, WholeHotkeyTranslation) {
    // VK_CONFIG_TESTDATA_DIR comes from the build; binary mode hands the file's bytes to the
    // parser without newline translation.
    const std::string path = std::string(VK_CONFIG_TESTDATA_DIR) + "/ai_keyboard_hotkey_cases.json";
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    std::ostringstream text;
    text << in.rdbuf();
    auto file = vk::json::parse(text.str());
    ASSERT_TRUE(file) << file.error().text;
    const vk::json::Object* doc = file->if_object();
    ASSERT_NE(doc, nullptr);
    // The document must be an object whose "cases" member is a non-empty array, so an emptied case
    // file fails instead of passing with no checks.
    const vk::json::Value* cases = doc->find("cases");
    ASSERT_TRUE(cases && cases->if_array() && !cases->if_array()->empty());
    for (const vk::json::Value& c : *cases->if_array()) {
        const vk::json::Array* pair = c.if_array();
        // Each case is a pair of strings, the application hotkey first and the expected keyboard
        // hotkey second.
        ASSERT_TRUE(pair && pair->size() == 2 && (*pair)[0].if_string() && (*pair)[1].if_string());
        const std::string& hotkey = *(*pair)[0].if_string();
        // Quoting the input makes leading and trailing spaces visible in a failure message.
        EXPECT_EQ(app_hotkey_to_ai_keyboard_hotkey(hotkey), *(*pair)[1].if_string()) << "'" << hotkey << "'";
    }
}

// The input is 200000 "doubletap:" prefixes and a final "k". The expected length of 200000 * 10 +
// 1 shows that each 10-character prefix becomes the 10-character "DoubleTap:" and "k" becomes "K".
// The test passes only if translation completes at this depth.
TEST(AiKeyboardHotkey, LongDoubleTapChainsDoNotExhaustTheStack) {
    std::string in;
    for (int i = 0; i < 200000; ++i) in += "doubletap:";
    in += "k";
    const std::string out = app_hotkey_to_ai_keyboard_hotkey(in);
    EXPECT_EQ(out.size(), 200000u * 10 + 1);
    EXPECT_TRUE(out.starts_with("DoubleTap:DoubleTap:"));
    EXPECT_TRUE(out.ends_with(":K"));
    // The same chain with no key after the last prefix translates to an empty hotkey.
    EXPECT_EQ(app_hotkey_to_ai_keyboard_hotkey(in.substr(0, in.size() - 1)), "");
}

// Only the five fields that normalize_ai_keyboard_for_current_host rewrites. The defaulted ==
// compares all five at once, so a failure shows them together.
struct KeyboardHotkeys {
    std::string target_platform, ptt_hotkey, ptt_hotkey_source, edit_ptt_hotkey, edit_ptt_hotkey_source;
    bool operator==(const KeyboardHotkeys&) const = default;
};

KeyboardHotkeys hotkeys_of(const AppConfig& c) {
    const AiKeyboardConfig& k = c.ai_keyboard;
    return {k.target_platform, k.ptt_hotkey, k.ptt_hotkey_source, k.edit_ptt_hotkey, k.edit_ptt_hotkey_source};
}

// Every case starts from a stale record with a "windows" target and a custom "stale" hotkey, so
// each first call must report a change. A translated hotkey equal to the host default is marked
// "platform_default", and any other is "custom": "RightMeta" is the default for push-to-talk and
// "RightOption" for edit. Blank or empty application hotkeys fall back to the default, while "+"
// translates to an empty hotkey that is still custom.
TEST(NormalizeAiKeyboard, DerivesTheFiveFieldsFromTheApplicationHotkeys) {
    const struct {
        const char* unified;
        const char* edit;
        KeyboardHotkeys expected;
    } cases[] = {
        {"RightMeta", "AltGr", {"macos", "RightMeta", "platform_default", "RightOption", "platform_default"}},
        {"RightMeta", "", {"macos", "RightMeta", "platform_default", "RightOption", "platform_default"}},
        {"  ", " \t", {"macos", "RightMeta", "platform_default", "RightOption", "platform_default"}},
        {"Ctrl+Shift+Space", "AltGr", {"macos", "Meta+Shift+Space", "custom", "RightOption", "platform_default"}},
        {"DoubleTap:RightMeta", "rightoption", {"macos", "DoubleTap:RightMeta", "custom", "RightOption",
                                                "platform_default"}},
        {"rightgui", "option", {"macos", "RightMeta", "platform_default", "Alt", "custom"}},
        {"+", "AltGr", {"macos", "", "custom", "RightOption", "platform_default"}},
    };
    for (const auto& c : cases) {
        AppConfig config = AppConfig::default_record();
        config.unified_hotkey = c.unified;
        config.edit_hotkey = c.edit;
        config.ai_keyboard.target_platform = "windows";
        config.ai_keyboard.ptt_hotkey = "stale";
        config.ai_keyboard.ptt_hotkey_source = "custom";
        const AppConfig before = config;
        EXPECT_TRUE(normalize_ai_keyboard_for_current_host(config)) << c.unified;
        EXPECT_EQ(hotkeys_of(config), c.expected) << c.unified << " / " << c.edit;

        // Nothing else changes: not the application's hotkeys, not the profiles.
        AppConfig rest = config;
        // Copying the five old values back makes rest equal to before only if the call touched no
        // other field.
        rest.ai_keyboard.target_platform = before.ai_keyboard.target_platform;
        rest.ai_keyboard.ptt_hotkey = before.ai_keyboard.ptt_hotkey;
        rest.ai_keyboard.ptt_hotkey_source = before.ai_keyboard.ptt_hotkey_source;
        rest.ai_keyboard.edit_ptt_hotkey = before.ai_keyboard.edit_ptt_hotkey;
        rest.ai_keyboard.edit_ptt_hotkey_source = before.ai_keyboard.edit_ptt_hotkey_source;
        EXPECT_EQ(rest, before) << c.unified;

        // Idempotent: a second pass changes nothing and says so.
        const AppConfig once = config;
        EXPECT_FALSE(normalize_ai_keyboard_for_current_host(config)) << c.unified;
        EXPECT_EQ(config, once);
    }
}

// The default record already holds the host's values, so the first call returns false. Each of the
// five fields is then set in turn to "windows", a value none of them holds by default. One call
// must report that change and restore all five default values.
TEST(NormalizeAiKeyboard, DefaultRecordIsAlreadyNormalAndEachFieldCounts) {
    AppConfig config = AppConfig::default_record();
    EXPECT_FALSE(normalize_ai_keyboard_for_current_host(config));

    using Field = std::string AiKeyboardConfig::*;
    for (Field f : {&AiKeyboardConfig::target_platform, &AiKeyboardConfig::ptt_hotkey,
                    &AiKeyboardConfig::ptt_hotkey_source, &AiKeyboardConfig::edit_ptt_hotkey,
                    &AiKeyboardConfig::edit_ptt_hotkey_source}) {
        AppConfig changed = AppConfig::default_record();
        changed.ai_keyboard.*f = "windows";
        EXPECT_TRUE(normalize_ai_keyboard_for_current_host(changed));
        EXPECT_EQ(hotkeys_of(changed), hotkeys_of(config));
    }
}

}  // namespace
