/*
 * Table-driven gtest checks of the post-processing text functions. Each test fills a vector with
 * an input, its expected output and, where the function takes one, a rules or filler list, then
 * runs every entry through one function. The input is streamed into the failure message, so a
 * failing entry names itself. The parts are tested one by one, then process_transcription_output
 * in voice and edit mode; each edit case only comes out right if one step ran before another. The
 * functions keep no state, so there is no fixture.
 */
#include "post_process/post_process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vk::post_process {
namespace {

// One input and its expected output, for the functions that take nothing but text.
struct Case {
    std::string input;
    std::string expected;
};

// Every switchable step is off and the default rules text is empty. The edit case that uses it
// still trims and collapses whitespace, which shows that those two steps have no switch.
PostProcessSettings all_off() {
    PostProcessSettings s;
    s.remove_xml_tags = false;
    s.remove_bracketed_text = false;
    s.remove_filler_words = false;
    s.punctuation_style = PunctuationStyle::auto_;
    return s;
}

TEST(ParseReplacementRules, LineSyntax) {
    struct RuleCase {
        std::string text;
        std::vector<ReplacementRule> expected;
    };
    // Separators are tried in the order "=>", "->", TAB, and each splits at its first occurrence.
    // For "=>x->y", "=>" gives an empty `from`, so "->" is tried and gives "=>x" and "y". The
    // whole line is trimmed first, U+3000 included, as the last case shows.
    const std::vector<RuleCase> cases = {
        {"a=>b->c", {{"a", "b->c"}}},
        {"=>x->y", {{"=>x", "y"}}},         // empty `from` under "=>" falls through to "->"
        {"a->b=>c", {{"a->b", "c"}}},       // "=>" is tried first wherever it stands
        {"teh =>", {{"teh", ""}}},          // deletes
        {"x\t->y", {{"x", "y"}}},
        {"a\tb", {{"a", "b"}}},
        {"  open ai  =>  Open AI \r", {{"open ai", "Open AI"}}},
        {"# teh => the", {}},
        {"=> x", {}},
        {"\t=> y", {}},                     // the TAB is trimmed away with the line
        {"no separator", {}},
        {"", {}},
        {"a=>b\r\n\r\n   \n#c=>d\na=>c\n", {{"a", "b"}, {"a", "c"}}},  // order and duplicates kept
        {"因该 => 应该\n\u3000微信\u3000=>\u3000WeChat", {{"因该", "应该"}, {"微信", "WeChat"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_replacement_rules(c.text), c.expected) << c.text;
    }
}

TEST(ApplyReplacementRules, WholeWordsUnlessCjkOrSpace) {
    struct RuleCase {
        std::string rules;
        std::string input;
        std::string expected;
    };
    // A word character here includes the underscore and the apostrophe, unlike the filler boundary
    // class below. An empty rules text returns the input untouched, edge spaces included, because
    // nothing is trimmed on this path.
    const std::vector<RuleCase> cases = {
        {"AI => A.I.", "AI is here", "A.I. is here"},
        {"AI => A.I.", "OpenAI", "OpenAI"},
        {"AI => A.I.", "AI_model", "AI_model"},
        {"AI => A.I.", "AI's", "AI's"},                 // the apostrophe is a word character
        {"AI => A.I.", "AI-AI, AI", "A.I.-A.I., A.I."},
        {"AI => A.I.", "用AI写", "用A.I.写"},             // CJK neighbours are not word characters
        {"ai => X", "AI", "AI"},                        // case-sensitive
        {"aa => x", "aaa aa", "aaa x"},                 // a kept occurrence is skipped whole
        {"open ai => OpenAI", "reopen air", "reOpenAIr"},  // a space in `from`: everywhere
        {"因该 => 应该", "我因该去，因该", "我应该去，应该"},
        {"微信 => WeChat", "用微信聊", "用WeChat聊"},
        {"teh =>", "teh cat", " cat"},
        {"a => b\nb => c", "a", "c"},                   // each rule sees the previous one's output
        {"", "  untouched  ", "  untouched  "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(apply_explicit_replacement_rules(c.input, c.rules), c.expected) << c.rules << " | " << c.input;
    }
}

TEST(StripNoiseMarkers, VocabularyAfterNormalisation) {
    // The cases show that case, surrounding spaces, inner runs of spaces, tabs or underscores, and
    // slashes at the ends do not change the match. The whole content must equal a vocabulary
    // entry, so "[/]" and the long passage stay.
    const std::vector<Case> brackets = {
        {"Hello [music] world", "Hello  world"},
        {"Hello [world]", "Hello [world]"},
        {"(ha", "(ha"},
        {"[noise", "[noise"},
        {"(noise]", "(noise]"},                        // pairs do not mix
        {"[ Background   Noise ]x", "x"},
        {"[background\tnoise][background_noise]", ""},
        {"(MUSIC)", ""},
        {"（笑）好【掌声】的{Laughter}", "好的"},
        {"[/noise/]", ""},
        {"[/]", "[/]"},
        {"[noise]]", "]"},                             // the first closing character ends the span
        {"(a (noise) b)", "(a  b)"},                   // nested inside ordinary brackets
        {"(see [cough] here)", "(see  here)"},
        {"[" + std::string(40, ' ') + "sigh" + std::string(40, ' ') + "]", ""},
        {"[this is a long passage about music]", "[this is a long passage about music]"},
        {"<noise>", "<noise>"},                        // angle brackets are the other step
    };
    for (const auto& c : brackets) {
        EXPECT_EQ(strip_asr_noise_markers(c.input, bracket_marker_pairs()), c.expected) << c.input;
    }
    // "<b>" stays because "b" is not a noise word, and "x < y > z" stays because " y " is not one
    // either.
    const std::vector<Case> angles = {
        {"<b>bold</b>", "<b>bold</b>"},
        {"a<noise/>b</noise>c", "abc"},
        {"< Laughing >", ""},
        {"x < y > z", "x < y > z"},
        {"[music]", "[music]"},
    };
    for (const auto& c : angles) {
        EXPECT_EQ(strip_asr_noise_markers(c.input, xml_marker_pairs()), c.expected) << c.input;
    }
}

TEST(FillerWords, EnabledListIsTrimmedDedupedAndRestricted) {
    EXPECT_EQ(enabled_filler_words(DEFAULT_FILLER_WORDS_TEXT),
              (std::vector<std::string>{"嗯", "呃", "um", "uh", "erm", "hmm"}));
    // "like" and "UM" are dropped as unsupported while "Uh" is kept. The second "um" is a
    // duplicate and goes, so the first one keeps its place.
    EXPECT_EQ(enabled_filler_words("like\nUM\n um \r\n#hmm\n\nUh\num"), (std::vector<std::string>{"um", "Uh"}));
    EXPECT_TRUE(enabled_filler_words("").empty());
}

TEST(FillerWords, RemovedOnlyBetweenBoundaries) {
    const std::string defaults{DEFAULT_FILLER_WORDS_TEXT};
    struct FillerCase {
        std::string list;
        std::string input;
        std::string expected;
    };
    // "um,, ok" loses "um" and one comma; the next character is the second comma, so no whitespace
    // follows to take. In the last case "um" is not enabled, so only "uh, " and "erm" go, leaving
    // "um, ".
    const std::vector<FillerCase> cases = {
        {defaults, "嗯，我觉得可以", "我觉得可以"},
        {defaults, "um, so we go", "so we go"},
        {defaults, "so um we go", "so we go"},
        {defaults, "呃、那个 嗯 好", "那个 好"},
        {defaults, "well um\n\n  next", "well next"},    // line feeds after a filler go too
        {defaults, "(um) ok", "() ok"},
        {defaults, "uh... ok", "... ok"},                // only one comma-like mark is taken
        {defaults, "um,, ok", ", ok"},
        {defaults, "我嗯觉得", "我嗯觉得"},
        {defaults, "嗯嗯", "嗯嗯"},
        {defaults, "hmmm", "hmmm"},
        {defaults, "umbrella drum", "umbrella drum"},
        {defaults, "Um, yes", "Um, yes"},                 // not in the default list
        {defaults, "um", ""},
        {"Um", "Um, yes", "yes"},
        {"like\nUM", "like UM um", "like UM um"},         // unsupported words have no effect
        {"uh\nerm", "um, uh, erm", "um, "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(remove_filler_words(c.input, c.list), c.expected) << c.list << " | " << c.input;
    }
}

TEST(FillerWords, BoundaryClass) {
    // The underscore and the apostrophe count as boundaries here, although replacement rules treat
    // them as word characters. U+00A0 and U+3000 count as whitespace.
    for (char32_t c : {U' ', U'\t', U'\n', U'\u3000', U'\u00A0', U'!', U'/', U':', U'@', U'[', U'_', U'\'', U'`', U'{', U'~',
                       U'！', U'（', U'）', U'，', U'：', U'；', U'？', U'—', U'‘', U'’', U'“', U'”', U'…',
                       U'、', U'。', U'《', U'》', U'【', U'】'}) {
        EXPECT_TRUE(is_filler_token_boundary(c)) << static_cast<std::uint32_t>(c);
    }
    // The full-width full stop and the corner bracket fall outside the boundary class, so a filler
    // next to them stays.
    for (char32_t c : {U'a', U'Z', U'0', U'9', U'é', U'我', U'嗯', U'．', U'「'}) {
        EXPECT_FALSE(is_filler_token_boundary(c)) << static_cast<std::uint32_t>(c);
    }
}

TEST(PunctuationStyle, ChineseAndEnglish) {
    // An ASCII mark is converted only when a neighbour is CJK. "1.5, ok" has no CJK, so it stays,
    // and in "Hi,你好" the right neighbour alone is enough.
    const std::vector<Case> chinese = {
        {"你好,世界", "你好，世界"},
        {"version 1.5, ok", "version 1.5, ok"},
        {"好!", "好！"},
        {"好!!", "好！!"},                          // neighbours judged before conversion
        {"Hi,你好.再见?", "Hi，你好。再见？"},
        {"我用 Python 写 code,很好", "我用 Python 写 code，很好"},
        {"（,）", "（，）"},                         // full-width forms count as CJK
        {"a:b;c", "a:b;c"},
    };
    for (const auto& c : chinese) {
        EXPECT_EQ(apply_punctuation_style(c.input, PunctuationStyle::chinese), c.expected) << c.input;
    }
    // Each "…" becomes three periods and each "—" becomes one hyphen, so "……" turns into six
    // periods and "——" into "--".
    const std::vector<Case> english = {
        {"他说：“好……”", "他说:\"好......\""},
        {"【注】你好，世界！（测试）、？；。——‘x’", "[注]你好,世界!(测试),?;.--'x'"},
        {"plain text, stays.", "plain text, stays."},
    };
    for (const auto& c : english) {
        EXPECT_EQ(apply_punctuation_style(c.input, PunctuationStyle::english), c.expected) << c.input;
    }
    // Auto leaves even a mixed comma untouched.
    EXPECT_EQ(apply_punctuation_style("你好,世界", PunctuationStyle::auto_), "你好,世界");
}

TEST(CollapseWhitespace, PerLineAndLineCountKept) {
    // A carriage return is dropped even in mid-line ("a\rb" gives "ab"), and NEL and LS become
    // spaces. A final line feed survives, while a line of only spaces becomes empty.
    const std::vector<Case> cases = {
        {"  a \t b \r\n\n c  ", "a b\n\nc"},
        {"a\u3000\u3000b\u00A0", "a b"},
        {"a\n", "a\n"},
        {"\n\n", "\n\n"},
        {" \r\n", "\n"},
        {"a\rb", "ab"},
        {"x\u0085y\u2028z", "x y z"},   // only the line feed splits lines
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(collapse_whitespace(c.input), c.expected) << c.input;
    }
}

TEST(ProcessTranscriptionOutput, VoiceAppliesOnlyTheRules) {
    // Filler removal and Chinese style are on, yet voice mode ignores both and keeps the edge
    // spaces. A rule still applies and leaves the surrounding whitespace and line feed as they
    // were.
    PostProcessSettings s;
    s.remove_filler_words = true;
    s.punctuation_style = PunctuationStyle::chinese;
    EXPECT_EQ(process_transcription_output("  um [music] 你好, ok  ", s, CleanupMode::voice),
              "  um [music] 你好, ok  ");
    s.replacement_rules_text = "teh => the";
    EXPECT_EQ(process_transcription_output(" teh cat \n", s, CleanupMode::voice), " the cat \n");
}

TEST(ProcessTranscriptionOutput, EditRunsTheSevenSteps) {
    struct PipelineCase {
        PostProcessSettings settings;
        std::string input;
        std::string expected;
    };
    PostProcessSettings defaults;
    PostProcessSettings fillers;
    fillers.remove_filler_words = true;
    PostProcessSettings rules_to_noise;
    rules_to_noise.replacement_rules_text = "sfx => [music]";
    PostProcessSettings no_angles;
    no_angles.remove_xml_tags = false;
    PostProcessSettings chinese_fillers = fillers;
    chinese_fillers.punctuation_style = PunctuationStyle::chinese;
    PostProcessSettings english;
    english.punctuation_style = PunctuationStyle::english;

    // Trace of chinese_fillers: "嗯, " goes first, leaving "好的.我们走", and only then does "." sit
    // between CJK characters and become "。". In rules_to_noise, "a [music] b" loses the marker,
    // and collapse turns the double space into one.
    const std::vector<PipelineCase> cases = {
        {all_off(), "  a \t b \r\n\n c  ", "a b\n\nc"},
        {defaults, "Hello [music] world", "Hello world"},
        {defaults, "Hello [world]", "Hello [world]"},
        {defaults, "<b>bold</b> <noise/>", "<b>bold</b>"},
        {defaults, "um, so", "um, so"},                        // fillers are off by default
        {no_angles, "<noise> [noise] ok", "<noise> ok"},
        {rules_to_noise, "a sfx b", "a b"},                    // rules run before the markers
        {fillers, "[noise] um, ok", "ok"},                     // markers run before the fillers
        {chinese_fillers, "嗯, 好的.我们走", "好的。我们走"},    // fillers run before punctuation
        {english, "你好，  世界……", "你好, 世界......"},         // punctuation runs before collapsing
        {defaults, "\n a \n", "a"},                            // the trim takes edge line feeds too
        {defaults, " \t\r\n \u3000", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(process_transcription_output(c.input, c.settings, CleanupMode::edit), c.expected) << c.input;
    }
}

TEST(StripSingleTerminalStatementPeriod, OnlyALoneFinalPeriod) {
    // "a.。" keeps both marks because they form a run. "Mr. Smith." loses only the final period,
    // and text with no final period, or only whitespace, is returned unchanged.
    const std::vector<Case> cases = {
        {"好的。", "好的"},
        {"ok. ", "ok "},                      // the trailing space stays
        {"a.\u3000\n", "a\u3000\n"},
        {"Mr. Smith.", "Mr. Smith"},
        {".", ""},
        {"wait...", "wait..."},
        {"好。。", "好。。"},
        {"嗯….", "嗯…."},
        {"a.。", "a.。"},
        {"v1.0", "v1.0"},
        {"好！", "好！"},
        {"", ""},
        {"   ", "   "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip_single_terminal_statement_period(c.input), c.expected) << c.input;
    }
}

}  // namespace
}  // namespace vk::post_process
