#pragma once
// Key names, Combo modifier names and the exact modifier match. All names are
// compared exactly: case-sensitive, no trimming.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hotkey_engine/types.hpp"

namespace vk::hotkey_engine::mapping {

// The key's one canonical name.
[[nodiscard]] std::string_view key_to_name(HotkeyKey key);

// Canonical names and the other accepted spellings ("Enter", "Ctrl", ...);
// anything else, lower-case letters included, is absent.
[[nodiscard]] std::optional<HotkeyKey> name_to_key(std::string_view name);

// The key whose canonical name is exactly `name` (other spellings give absent).
[[nodiscard]] std::optional<HotkeyKey> canonical_name_to_key(std::string_view name);

// A modifier key's name in a capture's `modifiers` ("Alt", "Control",
// "CommandOrControl", "Shift", "Fn"); absent for other keys.
[[nodiscard]] std::optional<std::string_view> modifier_to_combo_string(HotkeyKey key);

// The keys a Combo modifier name covers (both sides); empty for an unknown name.
[[nodiscard]] KeySet combo_modifier_keys_for_platform(std::string_view modifier_name);

// True when every listed name has a held key and every held modifier key is
// covered by some listed name. Held non-modifier keys are ignored.
[[nodiscard]] bool combo_modifiers_match_exactly(std::span<const std::string> modifier_names, KeySet held);

// The same test with the names already resolved (one set per listed name, in
// order); the engine resolves them once per registration.
[[nodiscard]] bool combo_modifier_sets_match_exactly(std::span<const KeySet> name_keys, KeySet held);

}  // namespace vk::hotkey_engine::mapping
