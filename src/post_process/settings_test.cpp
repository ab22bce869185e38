/*
 * Tests the JSON form of PostProcessSettings through the json library's writer, parser and
 * read_into. The writer must emit all seven keys in member order, and a written record must read
 * back equal. The reader accepts objects in any key order and positional arrays. Missing keys
 * reset to defaults, and each malformed value fails with a fixed message and DATA_ERROR.
 */
#include "post_process/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vk::post_process {
namespace {

// The exact compact output for a new record: no spaces, the style as its text, and the filler line
// feeds escaped.
constexpr std::string_view DEFAULT_COMPACT =
    R"({"replacement_rules_text":"","remove_xml_tags":true,"remove_bracketed_text":true,)"
    R"("remove_filler_words":false,"filler_words_text":"嗯\n呃\num\nuh\nerm\nhmm",)"
    R"("remove_voice_terminal_period":false,"punctuation_style":"auto"})";

// Every member differs from its default. The rules text holds a quote and a TAB, so the round trip
// also checks escaping.
PostProcessSettings custom() {
    PostProcessSettings s;
    s.replacement_rules_text = "因该 => 应该\n\"AI\"\t=> A.I.";
    s.remove_xml_tags = false;
    s.remove_bracketed_text = false;
    s.remove_filler_words = true;
    s.filler_words_text = "um";
    s.remove_voice_terminal_period = true;
    s.punctuation_style = PunctuationStyle::english;
    return s;
}

TEST(PostProcessSettingsJson, WritesAllSevenKeysInOrder) {
    EXPECT_EQ(json::write(PostProcessSettings{}), DEFAULT_COMPACT);
    EXPECT_EQ(json::write_pretty(PostProcessSettings{}),
              "{\n"
              "  \"replacement_rules_text\": \"\",\n"
              "  \"remove_xml_tags\": true,\n"
              "  \"remove_bracketed_text\": true,\n"
              "  \"remove_filler_words\": false,\n"
              "  \"filler_words_text\": \"嗯\\n呃\\num\\nuh\\nerm\\nhmm\",\n"
              "  \"remove_voice_terminal_period\": false,\n"
              "  \"punctuation_style\": \"auto\"\n"
              "}");
    const auto back = json::parse<PostProcessSettings>(json::write(custom()));
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, custom());
}

TEST(PostProcessSettingsJson, ReadsObjectAndArrayForms) {
    PostProcessSettings chinese_only;
    chinese_only.punctuation_style = PunctuationStyle::chinese;
    PostProcessSettings first_two;
    first_two.replacement_rules_text = "a => b";
    first_two.remove_xml_tags = false;
    struct Case {
        std::string text;
        PostProcessSettings expected;
    };
    // "[]" yields defaults, and a two-element array fills only the first two members. The unknown
    // key's nested array and object are skipped without being checked.
    const std::vector<Case> cases = {
        {"{}", PostProcessSettings{}},
        {R"({"punctuation_style":"chinese","from_a_newer_version":[1,{"x":null}]})", chinese_only},
        {R"({"remove_xml_tags":false,"replacement_rules_text":"a => b"})", first_two},  // any member order
        {"[]", PostProcessSettings{}},
        {R"(["a => b",false])", first_two},
        {R"(["因该 => 应该\n\"AI\"\t=> A.I.",false,false,true,"um",true,"english"])", custom()},
    };
    for (const auto& c : cases) {
        const auto read = json::parse<PostProcessSettings>(c.text);
        ASSERT_TRUE(read) << c.text << ": " << read.error().text;
        EXPECT_EQ(*read, c.expected) << c.text;
    }
}

TEST(PostProcessSettingsJson, MissingKeysTakeDefaultsWhateverWasThereBefore) {
    // The target starts as custom(), yet after the read the six keys absent from the object hold
    // their defaults, not custom()'s values.
    PostProcessSettings target = custom();
    const auto v = json::parse(R"({"remove_filler_words":true})");
    ASSERT_TRUE(v);
    ASSERT_TRUE(json::read_into(*v, target));
    PostProcessSettings expected;
    expected.remove_filler_words = true;
    EXPECT_EQ(target, expected);
}

TEST(PostProcessSettingsJson, RefusesMalformedValues) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Eight elements exceed the seven members. A bare string or null at the top level is refused
    // as not a record.
    const std::vector<Case> cases = {
        {R"({"replacement_rules_text":null})", "invalid type: null, expected a string"},
        {R"({"remove_xml_tags":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"remove_filler_words":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"punctuation_style":"Chinese"})",
         "unknown variant `Chinese`, expected one of `auto`, `chinese`, `english`"},
        {R"({"punctuation_style":1})", "invalid type: integer `1`, expected a string"},
        {R"({"punctuation_style":{"auto":null}})", "invalid type: map, expected a string"},
        {R"({"punctuation_style":null})", "invalid type: null, expected a string"},
        {R"(["",true,true,false,"",false,"auto",null])", "invalid length 8, expected fewer elements in array"},
        {R"(["",null])", "invalid type: null, expected a boolean"},
        {R"("auto")", "invalid type: string \"auto\", expected struct PostProcessSettings"},
        {"null", "invalid type: null, expected struct PostProcessSettings"},
    };
    for (const auto& c : cases) {
        const auto read = json::parse<PostProcessSettings>(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error().text, c.error) << c.text;
        EXPECT_EQ(read.error().code, json::DATA_ERROR) << c.text;
    }
}

}  // namespace
}  // namespace vk::post_process
