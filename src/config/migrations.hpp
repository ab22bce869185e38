#pragma once
// The migrations every load applies to a record written by an earlier version
// of the program. Each looks at the file as parsed (the raw value: whether a
// key was there at all) and at the record read from it.

#include "base/json/value.hpp"
#include "config/app_config.hpp"

#include <cstdint>

namespace vk::config {

struct MigrationOutcome {
    // A migration changed something that must reach the file.
    bool changed = false;
    // The first profile had the legacy key layout and was converted; the
    // record is always written back then.
    bool legacy_layout_converted = false;
};

// Applies the seventeen migrations in order. `file_schema_version` is the
// file's declared version, 0 when it declares none.
MigrationOutcome apply_migrations(const json::Value& raw, std::uint32_t file_schema_version, AppConfig& config);

// KEY1 "voice_ptt_hold", KEY2 hotkey "Return", KEY3 "edit_ptt_hold", KEY4
// hotkey "Backspace", KEY5-KEY7 hotkeys "Meta+A", "Meta+C", "Meta+V", KEY8
// hotkey "Ctrl+Tab" or "disabled", and no other key.
[[nodiscard]] bool has_legacy_key_layout(const AiKeyboardProfile& profile);

}  // namespace vk::config
