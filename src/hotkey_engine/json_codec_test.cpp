/*
 * Pins down the JSON forms of the hotkey records. It covers what a registration may look like on
 * reading, which flaws refuse it, the exact text written for payloads and replies, and the
 * timestamp conversion. Reading goes through vk::json::parse and writing through vk::json::write.
 * So these tests check the describe tables together with the library's strictness.
 */
#include "hotkey_engine/json_codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace vk::hotkey_engine {
namespace {

using Configs = std::vector<HotkeyConfig>;

TEST(HotkeyJson, ReadsTheRegistrationInObjectAndArrayForms) {
    // Unknown keys such as extra and comment are skipped and key order is free. The array form
    // gives id, spec and need_release by position.
    const auto configs = vk::json::parse<Configs>(R"([
        {"id": "unified", "spec": {"type": "SingleModifier", "key": "RightMeta"}, "need_release": true},
        {"spec": {"key": "Enter", "modifiers": [], "type": "Combo", "extra": 1}, "id": "enter",
         "need_release": false, "comment": "ignored"},
        ["edit", {"type": "DoubleTap", "key": "RightShift", "threshold_ms": 300}, true],
        {"id": "x", "spec": {"type": "Combo", "modifiers": ["Meta", "Shift"], "key": "k"}, "need_release": true}
    ])");
    ASSERT_TRUE(configs) << configs.error().text;
    const Configs expected = {
        {"unified", SingleModifierSpec{"RightMeta"}, true},
        {"enter", ComboSpec{{}, "Enter"}, false},
        {"edit", DoubleTapSpec{"RightShift", 300}, true},
        // Names are not checked on reading.
        {"x", ComboSpec{{"Meta", "Shift"}, "k"}, true},
    };
    EXPECT_EQ(*configs, expected);
}

TEST(HotkeyJson, RefusesTheWholeRegistrationOnAnyBadConfig) {
    const std::string good = R"({"id": "a", "spec": {"type": "SingleModifier", "key": "Fn"}, "need_release": true})";
    // Each bad config is placed after a valid one, so a refusal shows that one bad element fails
    // the whole list.
    const char* bad[] = {
        R"({"id": "b", "spec": {"type": "SingleModifier", "key": "Fn"}})",
        R"({"id": "b", "spec": {"type": "Hold", "key": "Fn"}, "need_release": true})",
        R"({"id": "b", "spec": {"type": "combo", "modifiers": [], "key": "A"}, "need_release": true})",
        R"({"id": "b", "spec": {"key": "Fn"}, "need_release": true})",
        R"({"id": "b", "id": "c", "spec": {"type": "SingleModifier", "key": "Fn"}, "need_release": true})",
        R"({"id": "b", "spec": {"type": "SingleModifier", "type": "SingleModifier", "key": "Fn"}, "need_release": true})",
        R"({"id": "b", "spec": {"type": "Combo", "key": "A"}, "need_release": true})",
        R"({"id": "b", "spec": {"type": "Combo", "modifiers": "Shift", "key": "A"}, "need_release": true})",
        R"({"id": "b", "spec": {"type": "DoubleTap", "key": "Fn"}, "need_release": false})",
        R"({"id": "b", "spec": {"type": "DoubleTap", "key": "Fn", "threshold_ms": -1}, "need_release": false})",
        R"({"id": "b", "spec": {"type": "DoubleTap", "key": "Fn", "threshold_ms": 300.5}, "need_release": false})",
        R"({"id": "b", "spec": {"type": "DoubleTap", "key": "Fn", "threshold_ms": "300"}, "need_release": false})",
        R"({"id": 7, "spec": {"type": "SingleModifier", "key": "Fn"}, "need_release": true})",
        R"({"id": "b", "spec": {"type": "SingleModifier", "key": "Fn"}, "need_release": 1})",
        R"({"id": "b", "spec": {"type": "SingleModifier", "key": "Fn"}, "need_release": null})",
        R"(["b", {"type": "SingleModifier", "key": "Fn"}])",
        R"({"id": "b", "spec": ["SingleModifier", "Fn"], "need_release": true})",
        R"("b")",
    };
    // The bad set covers missing fields, wrong or lower-case types, and duplicate keys. It also
    // has a number or null where a string or bool is due, negative, fractional or quoted
    // thresholds, a two-element array and a bare string.
    for (const char* config : bad) {
        const auto r = vk::json::parse<Configs>("[" + good + "," + config + "]");
        EXPECT_FALSE(r) << config;
    }
    // The good config parses on its own, so each refusal above comes from the bad element.
    EXPECT_TRUE(vk::json::parse<Configs>("[" + good + "]"));
}

TEST(HotkeyJson, WritesThePagePayloadsExactly) {
    const HotkeyConfig cfg{"edit", ComboSpec{{"Meta"}, "K"}, true};
    // The spec's "type" key comes first, then its own fields in table order.
    EXPECT_EQ(vk::json::write(cfg),
              R"({"id":"edit","spec":{"type":"Combo","modifiers":["Meta"],"key":"K"},"need_release":true})");
    // Writing and then reading gives back an equal config.
    EXPECT_EQ(vk::json::parse<HotkeyConfig>(vk::json::write(cfg)), cfg);
    const HotkeyConfig tap{"t", DoubleTapSpec{"Fn", 300}, false};
    EXPECT_EQ(vk::json::write(tap), R"({"id":"t","spec":{"type":"DoubleTap","key":"Fn","threshold_ms":300},"need_release":false})");

    EXPECT_EQ(vk::json::write(HotkeyEvent{"unified", "pressed", 1735689600001.5}),
              R"({"id":"unified","action":"pressed","timestamp_ms":1735689600001.5})");
    // Zero is written with its fraction, as 0.0, not as 0.
    EXPECT_EQ(vk::json::write(HotkeyEvent{"u", "released", 0.0}), R"({"id":"u","action":"released","timestamp_ms":0.0})");

    EXPECT_EQ(vk::json::write(CapturedKeyEvent{"K", {"CommandOrControl"}, {"K"}, false, "pressed"}),
              R"({"key":"K","modifiers":["CommandOrControl"],"keys":["K"],"is_modifier_only":false,"phase":"pressed"})");

    EXPECT_EQ(vk::json::write(HotkeySyncResult{HotkeySyncStatus::Idempotent, 4, 4, true, 3}),
              R"({"status":"idempotent","requestedRevision":4,"appliedRevision":4,"enabled":true,"configCount":3})");
    EXPECT_EQ(vk::json::write(HotkeySyncResult{HotkeySyncStatus::Stale, 2, 9, false, 0}),
              R"({"status":"stale","requestedRevision":2,"appliedRevision":9,"enabled":false,"configCount":0})");
    EXPECT_STREQ(sync_status_log_name(HotkeySyncStatus::Applied), "Applied");
    EXPECT_STREQ(sync_status_json_name(HotkeySyncStatus::Applied), "applied");
}

TEST(HotkeyJson, TimestampIsFractionalMillisecondsAndZeroBeforeTheEpoch) {
    using namespace std::chrono;
    // 1'735'689'600 s plus 1'500 µs is 1735689600001.5 ms. EXPECT_NEAR allows for double rounding,
    // and the floor check shows the half millisecond is kept.
    const vk::time::WallInstant at{seconds(1'735'689'600) + microseconds(1'500)};
    const double ms = hotkey_timestamp_ms(at);
    EXPECT_NEAR(ms, 1735689600001.5, 1e-3);
    EXPECT_NE(ms, std::floor(ms));
    // Any instant at or before the epoch, even one nanosecond before, gives 0.0 rather than a
    // negative number.
    EXPECT_EQ(hotkey_timestamp_ms(vk::time::WallInstant{nanoseconds(-1)}), 0.0);
    EXPECT_EQ(hotkey_timestamp_ms(vk::time::WallInstant{seconds(-5)}), 0.0);
    EXPECT_EQ(hotkey_timestamp_ms(vk::time::WallInstant{nanoseconds(0)}), 0.0);
    // Whole seconds convert exactly: 2 s gives 2000.0.
    EXPECT_EQ(hotkey_timestamp_ms(vk::time::WallInstant{seconds(2)}), 2000.0);
}

}  // namespace
}  // namespace vk::hotkey_engine
