/*
 * Tests the preset table and its sounds. They check the JSON listing in page order, each chime's
 * sample count with its silent start and faded tail, and chime samples against the note formula
 * recomputed in double precision. They also check that voice prompts decode to near their listed
 * length and are audible, and that ids must match exactly.
 */
#include "speaker_assets_import/presets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vk::speaker_assets_import {
namespace {

TEST(BootSoundPresets, TheListInPageOrder) {
    // The field order follows the describe() record of SpeakerBootSoundPreset.
    EXPECT_EQ(json::write(list_ai_keyboard_boot_sound_presets()),
              R"([{"id":"tarnwick","name":"Tarnwick","description":"Tarnwick 品牌开机提示","duration_ms":1724,"is_default":true},)"
              R"({"id":"tarnwick_ai_hardware","name":"来 Tarnwick 学 AI 硬件","description":"完整、明确的 AI 硬件语音提示","duration_ms":2795,"is_default":false},)"
              R"({"id":"bug_again","name":"又来写 bug 了","description":"轻松、有趣的开发者语音提示","duration_ms":2142,"is_default":false},)"
              R"({"id":"crystal","name":"晶亮启动","description":"清晰、轻快的双音提示","duration_ms":620,"is_default":false},)"
              R"({"id":"soft","name":"柔和启动","description":"较轻柔、不过分打扰的提示","duration_ms":760,"is_default":false},)"
              R"({"id":"minimal","name":"极简启动","description":"短促、明确的单音提示","duration_ms":260,"is_default":false}])");
}

TEST(BootSoundPresets, ChimesHaveTheirLengthStartSilentAndFadeOut) {
    struct Case {
        const char* id;
        std::size_t samples;
    };
    // Each count is the listed duration times 48: 260 → 12480, 620 → 29760, 760 → 36480.
    for (const Case& c : {Case{"minimal", 12480}, Case{"crystal", 29760}, Case{"soft", 36480}}) {
        auto pcm = preset_pcm(c.id);
        ASSERT_TRUE(pcm && *pcm) << c.id;
        const Pcm& s = **pcm;
        ASSERT_EQ(s.size(), c.samples) << c.id;
        // At the first sample both the attack ramp and the sine are zero.
        EXPECT_EQ(s.front(), 0) << c.id;
        const auto loudest = *std::max_element(s.begin(), s.end(), [](auto a, auto b) { return std::abs(a) < std::abs(b); });
        EXPECT_GT(std::abs(loudest), 2000) << c.id;
        // The last 40 ms fade linearly to nothing.
        int tail_peak = 0;
        // The last 48 samples have a fade factor of at most 48 / 1920, one fortieth, which stays
        // under the one-thirtieth bound checked below.
        for (std::size_t i = s.size() - 48; i < s.size(); ++i) tail_peak = std::max(tail_peak, std::abs(int{s[i]}));
        EXPECT_LT(tail_peak, std::abs(int{loudest}) / 30) << c.id;
    }
}

TEST(BootSoundPresets, ChimeSamplesFollowTheNoteFormula) {
    // Worked out here in double precision: each note's decaying sine and its
    // octave, the attack, the gain, the fade and the 16-bit scale.
    const std::vector<ChimeNote> notes = {{0, 659.25f, 0.68f}, {145, 987.77f, 0.54f}};
    // Uses the same notes, length and gain as the crystal chime.
    const Pcm pcm = synthesize_chime(620, notes, 0.25f);
    // Sample 1 is inside the attack, and 7000 comes just after the second note's start at 6960.
    // Sample 29000 lies in the fade, which starts at 29760 − 1920 = 27840.
    for (std::size_t i : {std::size_t{1}, std::size_t{500}, std::size_t{7000}, std::size_t{20000}, std::size_t{29000}}) {
        const double t = static_cast<double>(i) / 48000.0;
        double sum = 0.0;
        for (const ChimeNote& n : notes) {
            const double s = n.start_ms / 1000.0;
            if (s > t) continue;
            const double d = t - s;
            const double w = n.frequency * 2.0 * M_PI;
            sum += n.amplitude * std::exp(-6.2 * d) * std::clamp(d / 0.018, 0.0, 1.0) *
                   (std::sin(d * w) + 0.16 * std::sin(2.0 * d * w));
        }
        const double fade = std::min(1.0, (29760.0 - static_cast<double>(i)) / 1920.0);
        const double expected = std::round(std::clamp(sum * 0.25 * fade, -1.0, 1.0) * 32767.0);
        // Two steps of tolerance absorb the rounding differences between float and double.
        EXPECT_NEAR(pcm[i], expected, 2.0) << "sample " << i;
    }
}

TEST(BootSoundPresets, VoicePromptsDecodeToTheirListedLength) {
    for (const char* id : {"tarnwick", "tarnwick_ai_hardware", "bug_again"}) {
        auto pcm = preset_pcm(id);
        ASSERT_TRUE(pcm) << id;
        ASSERT_TRUE(*pcm) << id << ": " << pcm->error().text();
        const double ms = static_cast<double>((*pcm)->size()) / 48.0;
        // The decoded length must be within 50 ms of the table's listed duration.
        EXPECT_NEAR(ms, find_preset(id)->duration_ms, 50.0) << id;
        // A peak above 1000 shows the decode produced audible sound rather than silence.
        EXPECT_GT(*std::max_element((*pcm)->begin(), (*pcm)->end()), 1000) << id << " is silent";
    }
}

TEST(BootSoundPresets, OnlyTheTablesIdsArePresets) {
    // preset_pcm and find_preset do no trimming or case folding.
    for (const char* id : {"Soft", " soft", "", "tarnwick2"}) {
        EXPECT_FALSE(preset_pcm(id)) << id;
        EXPECT_FALSE(find_preset(id)) << id;
    }
    // Chime ids have no embedded data.
    EXPECT_TRUE(voice_prompt_data("soft").empty());
}

}  // namespace
}  // namespace vk::speaker_assets_import
