/*
 * Declares, for each hotkey record, how the JSON library maps its members to keys and in which
 * order they are written. Each describe overload is picked by its tag type when vk::json::parse or
 * write meets that record. HotkeySpec's tagged form chooses one of the three spec records by its
 * "type" key. HotkeySyncResult nests the status enumeration.
 */
#pragma once
// JSON forms of the hotkey records: the registration the main page sends and
// the payloads and replies that go back. Include where a record is read or
// written; types.hpp stays free of the JSON library.

#include "base/json/json.hpp"
#include "hotkey_engine/types.hpp"

namespace vk::hotkey_engine {

inline auto describe(vk::json::tag<ComboSpec>) {
    using namespace vk::json;
    // Field order here is the written key order, placed after the "type" key added by the
    // HotkeySpec tagging.
    return record<ComboSpec>("Combo", field("modifiers", &ComboSpec::modifiers), field("key", &ComboSpec::key));
}
inline auto describe(vk::json::tag<SingleModifierSpec>) {
    using namespace vk::json;
    return record<SingleModifierSpec>("SingleModifier", field("key", &SingleModifierSpec::key));
}
inline auto describe(vk::json::tag<DoubleTapSpec>) {
    using namespace vk::json;
    return record<DoubleTapSpec>("DoubleTap", field("key", &DoubleTapSpec::key),
                                 field("threshold_ms", &DoubleTapSpec::threshold_ms));
}
inline auto describe(vk::json::tag<HotkeySpec>) {
    // The alternative is chosen by the exact, case-sensitive value of "type". "combo", an unlisted
    // name, or a spec without "type" is refused.
    return vk::json::tagged<HotkeySpec>("HotkeySpec", "type", {"Combo", "SingleModifier", "DoubleTap"});
}

// An object, or an array of the three values in this order.
inline auto describe(vk::json::tag<HotkeyConfig>) {
    using namespace vk::json;
    // Every field is required: a config without need_release is refused, as is an array form with
    // only two values.
    return record<HotkeyConfig>("HotkeyConfig", field("id", &HotkeyConfig::id), field("spec", &HotkeyConfig::spec),
                                field("need_release", &HotkeyConfig::need_release));
}

inline auto describe(vk::json::tag<HotkeyEvent>) {
    using namespace vk::json;
    return record<HotkeyEvent>("HotkeyEvent", field("id", &HotkeyEvent::id), field("action", &HotkeyEvent::action),
                               field("timestamp_ms", &HotkeyEvent::timestamp_ms));
}

inline auto describe(vk::json::tag<CapturedKeyEvent>) {
    using namespace vk::json;
    return record<CapturedKeyEvent>("CapturedKeyEvent", field("key", &CapturedKeyEvent::key),
                                    field("modifiers", &CapturedKeyEvent::modifiers),
                                    field("keys", &CapturedKeyEvent::keys),
                                    field("is_modifier_only", &CapturedKeyEvent::is_modifier_only),
                                    field("phase", &CapturedKeyEvent::phase));
}

inline auto describe(vk::json::tag<HotkeySyncStatus>) {
    // Statuses are written in lower case here, while sync_status_log_name gives the capitalised
    // form for logs.
    return vk::json::enumeration<HotkeySyncStatus>({{"applied", HotkeySyncStatus::Applied},
                                                    {"idempotent", HotkeySyncStatus::Idempotent},
                                                    {"stale", HotkeySyncStatus::Stale}});
}

inline auto describe(vk::json::tag<HotkeySyncResult>) {
    using namespace vk::json;
    // These keys are written in camelCase as named, unlike the snake_case keys of the other
    // records.
    return record<HotkeySyncResult>("HotkeySyncResult", field("status", &HotkeySyncResult::status),
                                    field("requestedRevision", &HotkeySyncResult::requestedRevision),
                                    field("appliedRevision", &HotkeySyncResult::appliedRevision),
                                    field("enabled", &HotkeySyncResult::enabled),
                                    field("configCount", &HotkeySyncResult::configCount));
}

}  // namespace vk::hotkey_engine
