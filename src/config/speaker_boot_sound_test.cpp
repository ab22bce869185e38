/*
 * Checks the JSON forms of the boot-sound types through their read and write functions. It covers
 * the tagged source object and its exact error texts, the record in object and positional array
 * form with defaults for missing keys, the effect of record_successful_sync on all four fields,
 * and the draft that reads only two keys.
 */
#include "config/speaker_boot_sound.hpp"

#include "base/json/json.hpp"
#include "config/json_codec.hpp"

#include <gtest/gtest.h>

namespace {
// A namespace of its own: the test files of a folder are compiled together.
namespace speaker_boot_sound_cases {

using namespace vk::config;
namespace json = vk::json;

using Source = SpeakerBootSoundSource;

// A parse error is recorded with EXPECT rather than ASSERT. The caller still gets an empty value,
// so the read under test reports its own error as well.
json::Value value_of(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

// Unknown keys are dropped and key order does not matter. Writing always puts "kind" first,
// followed only by the chosen variant's own field.
TEST(SpeakerBootSoundSource, TaggedObjectsOnly) {
    const struct {
        const char* json;
        Source expected;
        const char* written;
    } cases[] = {
        {R"({"kind": "preset", "id": "tarnwick"})", Source::preset("tarnwick"), R"({"kind":"preset","id":"tarnwick"})"},
        {R"({"id": "x", "kind": "preset", "path": "/ignored"})", Source::preset("x"), R"({"kind":"preset","id":"x"})"},
        {R"({"kind": "file", "path": "/Users/a/开机.mp3"})", Source::file("/Users/a/开机.mp3"),
         R"({"kind":"file","path":"/Users/a/开机.mp3"})"},
        {R"({"kind": "disabled", "id": "x"})", Source::disabled(), R"({"kind":"disabled"})"},
    };
    for (const auto& c : cases) {
        auto s = read_speaker_boot_sound_source(value_of(c.json));
        ASSERT_TRUE(s) << c.json << ": " << s.error().text;
        EXPECT_EQ(*s, c.expected) << c.json;
        EXPECT_EQ(json::write(*s), c.written);
    }
    // The texts come word for word from the codec. They include the variant names in declaration
    // order and, for non-objects, the "internally tagged enum" wording.
    const struct {
        const char* json;
        const char* error;
    } errors[] = {
        {R"({"kind": "preset"})", "missing field `id`"},
        {R"({"kind": "file"})", "missing field `path`"},
        {R"({"id": "x"})", "missing field `kind`"},
        {R"({"kind": "Preset", "id": "x"})", "unknown variant `Preset`, expected one of `preset`, `file`, `disabled`"},
        {R"({"kind": 0})", "invalid type: integer `0`, expected variant identifier"},
        {R"(["preset", "x"])", "invalid type: sequence, expected internally tagged enum SpeakerBootSoundSource"},
        {R"("disabled")", R"(invalid type: string "disabled", expected internally tagged enum SpeakerBootSoundSource)"},
    };
    for (const auto& e : errors) {
        auto s = read_speaker_boot_sound_source(value_of(e.json));
        ASSERT_FALSE(s) << e.json;
        EXPECT_EQ(s.error().text, e.error) << e.json;
    }
}

// An empty object, an empty array and a null last_synced_source all give the defaults, and an
// unknown key is ignored. The array form is read by position: enabled_source, sound_enabled,
// opening_source, last_synced_source.
TEST(SpeakerBootSoundConfig, DefaultsObjectAndArrayForms) {
    const SpeakerBootSoundConfig d{};
    EXPECT_EQ(d.enabled_source, Source::preset("tarnwick"));
    EXPECT_EQ(d.opening_source, Source::preset("tarnwick"));
    EXPECT_TRUE(d.sound_enabled);
    EXPECT_EQ(d.last_synced_source, std::nullopt);
    for (const char* text : {"{}", "[]", R"({"last_synced_source": null, "other": 1})"})
        EXPECT_EQ(read_speaker_boot_sound_config(value_of(text)), d) << text;

    auto positional = read_speaker_boot_sound_config(
        value_of(R"([{"kind": "file", "path": "/a.wav"}, false, {"kind": "disabled"}, {"kind": "disabled"}])"));
    ASSERT_TRUE(positional) << positional.error().text;
    EXPECT_EQ(positional->enabled_source, Source::file("/a.wav"));
    EXPECT_FALSE(positional->sound_enabled);
    EXPECT_EQ(positional->last_synced_source, Source::disabled());

    EXPECT_EQ(write_speaker_boot_sound_config_compact(d),
              R"({"enabled_source":{"kind":"preset","id":"tarnwick"},"sound_enabled":true,)"
              R"("opening_source":{"kind":"preset","id":"tarnwick"},"last_synced_source":null})");
    EXPECT_EQ(read_speaker_boot_sound_config(value_of(write_speaker_boot_sound_config_pretty(*positional))),
              *positional);

    // A null is not treated as a missing key: a present sound_enabled must be a boolean. With five
    // integers, the error names the first element, which cannot be a source.
    auto bad = read_speaker_boot_sound_config(value_of(R"({"sound_enabled": null})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "invalid type: null, expected a boolean");
    bad = read_speaker_boot_sound_config(value_of(R"([1, 2, 3, 4, 5])"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "invalid type: integer `1`, expected internally tagged enum SpeakerBootSoundSource");
}

// Disabling keeps the chosen preset. The next real sound replaces it and turns sound back on, and
// a later preset does the same.
TEST(SpeakerBootSoundConfig, RecordSuccessfulSync) {
    SpeakerBootSoundConfig c;
    c.record_successful_sync(Source::disabled());
    EXPECT_EQ(c.enabled_source, Source::preset("tarnwick"));  // the chosen sound is kept
    EXPECT_FALSE(c.sound_enabled);
    EXPECT_EQ(c.opening_source, Source::disabled());
    EXPECT_EQ(c.last_synced_source, Source::disabled());

    c.record_successful_sync(Source::file("/b.mp3"));
    EXPECT_EQ(c.enabled_source, Source::file("/b.mp3"));
    EXPECT_TRUE(c.sound_enabled);
    EXPECT_EQ(c.opening_source, Source::file("/b.mp3"));
    EXPECT_EQ(c.last_synced_source, Source::file("/b.mp3"));

    c.record_successful_sync(Source::preset("chime"));
    EXPECT_EQ(c.enabled_source, Source::preset("chime"));
    EXPECT_EQ(c.opening_source, Source::preset("chime"));
    EXPECT_EQ(c.last_synced_source, Source::preset("chime"));
}

TEST(SpeakerBootSoundDraftConfig, TwoKeysWithDefaults) {
    // The draft reads only enabled_source and sound_enabled. An opening_source of the wrong type
    // is ignored, not treated as an error.
    auto d = read_speaker_boot_sound_draft_config(value_of(R"({"sound_enabled": false, "opening_source": 5})"));
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_EQ(d->enabled_source, Source::preset("tarnwick"));
    EXPECT_FALSE(d->sound_enabled);

    auto e = read_speaker_boot_sound_draft_config(value_of(R"({"enabled_source": {"kind": "file", "path": "/x"}})"));
    ASSERT_TRUE(e) << e.error().text;
    EXPECT_EQ(e->enabled_source, Source::file("/x"));
    EXPECT_TRUE(e->sound_enabled);

    // A bare boolean is refused, and the error names the draft type.
    auto bad = read_speaker_boot_sound_draft_config(value_of(R"(true)"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "invalid type: boolean `true`, expected struct SpeakerBootSoundDraftConfig");
}

}  // namespace speaker_boot_sound_cases
}  // namespace
