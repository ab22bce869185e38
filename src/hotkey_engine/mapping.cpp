/*
 * Maps HotkeyKey values to and from their text names, and tests whether held modifiers match a
 * Combo's modifier list exactly. CANONICAL_NAMES is indexed by key_index, so each key has one
 * name. OTHER_SPELLINGS adds aliases that only name_to_key accepts, and COMBO_MODIFIER_NAMES maps
 * Combo modifier names to key sets covering both sides. The two exact-match entry points share one
 * template and differ only in how a listed name becomes a key set.
 */
#include "hotkey_engine/mapping.hpp"

#include <array>
#include <utility>

namespace vk::hotkey_engine::mapping {
namespace {

using enum HotkeyKey;

// Names in the enum's order, one per key: key_to_name indexes this by key_index, and
// canonical_name_to_key turns a position back into a key.
constexpr std::array<std::string_view, HOTKEY_KEY_COUNT> CANONICAL_NAMES = {
    "Alt", "AltGr", "LeftControl", "RightControl", "LeftMeta", "RightMeta", "LeftShift", "RightShift", "Fn",
    "Return", "Tab", "Space", "Backspace", "Escape",
    "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12",
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9",
    "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M",
    "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z",
};

// Aliases are checked only after the canonical names fail, and each maps to one side, so "Ctrl"
// gives LeftControl here although as a Combo modifier it covers both Control keys.
constexpr std::array<std::pair<std::string_view, HotkeyKey>, 9> OTHER_SPELLINGS = {{
    {"Ctrl", LeftControl},
    {"ControlLeft", LeftControl},
    {"ControlRight", RightControl},
    {"MetaLeft", LeftMeta},
    {"MetaRight", RightMeta},
    {"ShiftLeft", LeftShift},
    {"ShiftRight", RightShift},
    {"Function", Fn},
    {"Enter", Return},
}};

constexpr KeySet ALT_KEYS{Alt, AltGr};
constexpr KeySet CONTROL_KEYS{LeftControl, RightControl};
constexpr KeySet META_KEYS{LeftMeta, RightMeta};
constexpr KeySet SHIFT_KEYS{LeftShift, RightShift};

// Several names share a set: Ctrl and Control cover both Control keys, and the Cmd-or-Ctrl
// spellings all cover the Meta keys. Fn has no entry, so as a Combo modifier it covers nothing.
constexpr std::array<std::pair<std::string_view, KeySet>, 8> COMBO_MODIFIER_NAMES = {{
    {"Alt", ALT_KEYS},
    {"Ctrl", CONTROL_KEYS},
    {"Control", CONTROL_KEYS},
    {"Shift", SHIFT_KEYS},
    {"Meta", META_KEYS},
    {"CmdOrCtrl", META_KEYS},
    {"CtrlOrCmd", META_KEYS},
    {"CommandOrControl", META_KEYS},
}};

}  // namespace

std::string_view key_to_name(HotkeyKey key) { return CANONICAL_NAMES[key_index(key)]; }

std::optional<HotkeyKey> canonical_name_to_key(std::string_view name) {
    // Single characters are computed from an offset rather than searched, which needs Num0..Num9
    // and A..Z to be consecutive in the enum; e.g. '7' gives key_index(Num0) + 7. Any other single
    // character, lower case included, is absent.
    if (name.size() == 1) {
        const char c = name[0];
        if (c >= '0' && c <= '9') return static_cast<HotkeyKey>(key_index(Num0) + static_cast<std::size_t>(c - '0'));
        if (c >= 'A' && c <= 'Z') return static_cast<HotkeyKey>(key_index(A) + static_cast<std::size_t>(c - 'A'));
        return std::nullopt;
    }
    // The position of the match is the key's enum value.
    for (std::size_t i = 0; i < CANONICAL_NAMES.size(); ++i) {
        if (CANONICAL_NAMES[i] == name) return static_cast<HotkeyKey>(i);
    }
    return std::nullopt;
}

std::optional<HotkeyKey> name_to_key(std::string_view name) {
    // Canonical names are tried first, then the aliases; anything else is absent.
    if (auto key = canonical_name_to_key(name)) return key;
    for (const auto& [spelling, key] : OTHER_SPELLINGS) {
        if (spelling == name) return key;
    }
    return std::nullopt;
}

std::optional<std::string_view> modifier_to_combo_string(HotkeyKey key) {
    switch (key) {
        case Alt:
        case AltGr: return "Alt";
        case LeftControl:
        case RightControl: return "Control";
        case LeftMeta:
        case RightMeta: return "CommandOrControl";
        case LeftShift:
        case RightShift: return "Shift";
        case Fn: return "Fn";
        default: return std::nullopt;
    }
}

KeySet combo_modifier_keys_for_platform(std::string_view modifier_name) {
    for (const auto& [name, keys] : COMBO_MODIFIER_NAMES) {
        if (name == modifier_name) return keys;
    }
    // An unknown name gives the empty set, which can never intersect the held keys, so a Combo
    // that lists it never matches.
    return {};
}

namespace {

// Step 1: every listed name has a held key (an unknown name covers no keys, so
// it is never held); step 2: every held modifier is covered by some name.
template <class Names, class Resolve>
bool match_exactly(const Names& names, KeySet held, Resolve resolve) {
    KeySet covered;
    // A listed name fails as soon as none of its keys is held; e.g. Meta,Shift with RightMeta and
    // K held fails on Shift.
    if (!names.empty()) {
        if (held.empty()) return false;
        for (const auto& name : names) {
            const KeySet keys = resolve(name);
            if (!keys.intersects(held)) return false;
            covered = covered | keys;
        }
    }
    // Step 2: masking with MODIFIER_KEYS drops non-modifiers, so Shift with LeftShift, RightShift
    // and A held matches, while an empty list with Fn held fails.
    return (held & MODIFIER_KEYS).without(covered).empty();
}

}  // namespace

bool combo_modifier_sets_match_exactly(std::span<const KeySet> name_keys, KeySet held) {
    // The caller has already resolved each name, so the resolver passes each set through
    // unchanged.
    return match_exactly(name_keys, held, [](KeySet keys) { return keys; });
}

bool combo_modifiers_match_exactly(std::span<const std::string> modifier_names, KeySet held) {
    return match_exactly(modifier_names, held, [](const std::string& name) { return combo_modifier_keys_for_platform(name); });
}

}  // namespace vk::hotkey_engine::mapping
