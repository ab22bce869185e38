/*
 * Checks the name tables case by case. Every key's canonical name is unique and round-trips, and
 * name_to_key takes exactly the canonical names and the listed aliases. Capture names and Combo
 * modifier names give the expected strings and sets. The exact modifier match is tried on held
 * sets that include and leave out modifiers.
 */
#include "hotkey_engine/mapping.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vk::hotkey_engine {
namespace {

using enum HotkeyKey;
using mapping::name_to_key;

TEST(HotkeyMapping, EveryKeyHasOneDistinctCanonicalNameThatRoundTrips) {
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < HOTKEY_KEY_COUNT; ++i) {
        const auto key = static_cast<HotkeyKey>(i);
        const std::string_view name = mapping::key_to_name(key);
        names.insert(name);
        EXPECT_EQ(name_to_key(name), key) << name;
        EXPECT_EQ(mapping::canonical_name_to_key(name), key) << name;
    }
    // 62 distinct names: 9 modifiers, 5 other named keys, 12 function keys, 10 digits and 26
    // letters.
    EXPECT_EQ(names.size(), 62u);

    const std::vector<std::string_view> expected = {
        "Alt", "AltGr", "LeftControl", "RightControl", "LeftMeta", "RightMeta", "LeftShift", "RightShift", "Fn",
        "Return", "Tab", "Space", "Backspace", "Escape", "F1", "F12", "0", "9", "A", "Z"};
    for (auto name : expected) EXPECT_TRUE(names.contains(name)) << name;

    std::size_t modifiers = 0;
    for (std::size_t i = 0; i < HOTKEY_KEY_COUNT; ++i) modifiers += is_modifier(static_cast<HotkeyKey>(i)) ? 1 : 0;
    EXPECT_EQ(modifiers, 9u);
}

TEST(HotkeyMapping, NameToKeyAcceptsExactlyTheKnownSpellings) {
    struct Case {
        const char* name;
        std::optional<HotkeyKey> key;
    };
    // The cases cover canonical names, every alias and rejections: lower case, padding, the empty
    // string, Combo-only names such as Meta, Control and Shift, and unknown keys like F13.
    const Case cases[] = {
        {"Enter", Return},       {"Return", Return},          {"Ctrl", LeftControl},
        {"ControlLeft", LeftControl}, {"ControlRight", RightControl}, {"MetaLeft", LeftMeta},
        {"MetaRight", RightMeta}, {"ShiftLeft", LeftShift},   {"ShiftRight", RightShift},
        {"Function", Fn},        {"Fn", Fn},                  {"AltGr", AltGr},
        {"F10", F10},            {"7", Num7},                 {"Q", Q},
        {"a", std::nullopt},     {"Meta", std::nullopt},      {"F13", std::nullopt},
        {"", std::nullopt},      {" A", std::nullopt},        {"A ", std::nullopt},
        {"enter", std::nullopt}, {"Control", std::nullopt},   {"Shift", std::nullopt},
        {"Option", std::nullopt}, {"RightAlt", std::nullopt}, {"!", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(name_to_key(c.name), c.key) << '"' << c.name << '"';

    // Other spellings are not canonical names.
    EXPECT_EQ(mapping::canonical_name_to_key("MetaRight"), std::nullopt);
    EXPECT_EQ(mapping::canonical_name_to_key("Enter"), std::nullopt);
    // Return keeps "Return" as its name, although Enter maps to it.
    EXPECT_EQ(mapping::key_to_name(Return), "Return");
}

TEST(HotkeyMapping, CaptureNamesAndComboModifierNames) {
    struct Capture {
        HotkeyKey key;
        std::optional<std::string_view> name;
    };
    // Both sides of a modifier pair share one capture name; non-modifiers give none.
    const Capture captures[] = {{Alt, "Alt"},           {AltGr, "Alt"},
                                {LeftControl, "Control"}, {RightControl, "Control"},
                                {LeftMeta, "CommandOrControl"}, {RightMeta, "CommandOrControl"},
                                {LeftShift, "Shift"},   {RightShift, "Shift"},
                                {Fn, "Fn"},             {Return, std::nullopt},
                                {A, std::nullopt}};
    for (const auto& c : captures) EXPECT_EQ(mapping::modifier_to_combo_string(c.key), c.name) << mapping::key_to_name(c.key);

    struct Combo {
        const char* name;
        KeySet keys;
    };
    // Combo names cover both sides; Fn, Cmd, Option, side-specific names, lower case and the empty
    // string all give the empty set.
    const Combo combos[] = {
        {"Alt", {Alt, AltGr}},
        {"Ctrl", {LeftControl, RightControl}},
        {"Control", {LeftControl, RightControl}},
        {"Shift", {LeftShift, RightShift}},
        {"Meta", {LeftMeta, RightMeta}},
        {"CmdOrCtrl", {LeftMeta, RightMeta}},
        {"CtrlOrCmd", {LeftMeta, RightMeta}},
        {"CommandOrControl", {LeftMeta, RightMeta}},
        {"Fn", {}}, {"Cmd", {}}, {"Option", {}}, {"LeftShift", {}}, {"shift", {}}, {"", {}},
    };
    for (const auto& c : combos) EXPECT_EQ(mapping::combo_modifier_keys_for_platform(c.name), c.keys) << c.name;
}

TEST(HotkeyMapping, ComboModifiersMatchExactly) {
    struct Case {
        std::vector<std::string> names;
        KeySet held;
        bool match;
    };
    // Fn never matches as a listed name because it covers no keys. A name with no held key fails
    // even when the others match, and two names for one set both match a single held key.
    const Case cases[] = {
        {{"Shift"}, {LeftShift, RightShift, A}, true},
        {{"Shift"}, {LeftShift, LeftControl}, false},
        {{"Shift"}, {A}, false},
        {{"Shift"}, {}, false},
        {{}, {A}, true},
        {{}, {}, true},
        {{}, {Fn}, false},
        {{}, {RightMeta, K}, false},
        {{"Fn"}, {Fn}, false},
        {{"Fn"}, {Fn, K}, false},
        {{"Cmd"}, {LeftMeta}, false},
        {{"Meta", "Shift"}, {RightMeta, LeftShift, K}, true},
        {{"Meta", "Shift"}, {RightMeta, K}, false},
        {{"Meta"}, {LeftMeta, RightMeta}, true},
        {{"Meta"}, {LeftMeta, Fn}, false},
        {{"Meta", "Bogus"}, {LeftMeta}, false},
        {{"Ctrl", "Control"}, {RightControl}, true},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& n : c.names) label += n + ",";
        // Failures print the names and the held set's bits to tell the cases apart.
        EXPECT_EQ(mapping::combo_modifiers_match_exactly(c.names, c.held), c.match) << label << " held=" << c.held.bits();
    }
}

}  // namespace
}  // namespace vk::hotkey_engine
