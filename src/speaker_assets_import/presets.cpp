/*
 * Holds the built-in boot sound table and produces each preset's PCM. PRESETS supplies the listing
 * and lookups. preset_pcm first checks an id against that table, then synthesises the sound if
 * CHIMES has the id, and otherwise decodes the embedded MP3 through the same import path as a
 * user's file. Chimes are computed sample by sample at 48 samples per millisecond from decaying
 * sines with their octave, scaled by the chime's gain, faded out and rounded to 16 bits.
 */
#include "speaker_assets_import/presets.hpp"

#include "speaker_assets_import/voice_prompts.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace vk::speaker_assets_import {
namespace {

struct PresetEntry {
    std::string_view id;
    std::string_view name;
    std::string_view description;
    std::uint32_t duration_ms;
    bool is_default;
};

// Array order is the page order. The chime entries' durations equal their lengths in CHIMES.
constexpr std::array<PresetEntry, 6> PRESETS = {{
    {"tarnwick", "Tarnwick", "Tarnwick 品牌开机提示", 1724, true},
    {"tarnwick_ai_hardware", "来 Tarnwick 学 AI 硬件", "完整、明确的 AI 硬件语音提示", 2795, false},
    {"bug_again", "又来写 bug 了", "轻松、有趣的开发者语音提示", 2142, false},
    {"crystal", "晶亮启动", "清晰、轻快的双音提示", 620, false},
    {"soft", "柔和启动", "较轻柔、不过分打扰的提示", 760, false},
    {"minimal", "极简启动", "短促、明确的单音提示", 260, false},
}};

struct Chime {
    std::string_view id;
    std::uint32_t length_ms;
    float gain;
    std::span<const ChimeNote> notes;
};

constexpr std::array<ChimeNote, 2> CRYSTAL_NOTES = {{{0, 659.25f, 0.68f}, {145, 987.77f, 0.54f}}};
constexpr std::array<ChimeNote, 2> SOFT_NOTES = {{{0, 392.0f, 0.54f}, {190, 523.25f, 0.43f}}};
constexpr std::array<ChimeNote, 1> MINIMAL_NOTES = {{{0, 784.0f, 0.72f}}};

constexpr std::array<Chime, 3> CHIMES = {{
    {"crystal", 620, 0.25f, CRYSTAL_NOTES},
    {"soft", 760, 0.2f, SOFT_NOTES},
    {"minimal", 260, 0.23f, MINIMAL_NOTES},
}};

constexpr std::uint32_t FADE_SAMPLES = 1920;  // 40 ms
constexpr float ATTACK_SECONDS = 0.018f;
constexpr float DECAY_PER_SECOND = 6.2f;
constexpr float TWO_PI = 6.2831855f;
constexpr float OCTAVE_LEVEL = 0.16f;

SpeakerBootSoundPreset to_preset(const PresetEntry& e) {
    return {std::string(e.id), std::string(e.name), std::string(e.description), e.duration_ms, e.is_default};
}

}  // namespace

std::vector<SpeakerBootSoundPreset> list_ai_keyboard_boot_sound_presets() {
    std::vector<SpeakerBootSoundPreset> list;
    list.reserve(PRESETS.size());
    for (const PresetEntry& e : PRESETS) list.push_back(to_preset(e));
    return list;
}

std::optional<SpeakerBootSoundPreset> find_preset(std::string_view id) {
    for (const PresetEntry& e : PRESETS) {
        if (e.id == id) return to_preset(e);
    }
    return std::nullopt;
}

Pcm synthesize_chime(std::uint32_t length_ms, std::span<const ChimeNote> notes, float gain) {
    // Example: 620 ms gives 620 × 48 = 29760 samples.
    const std::size_t n = static_cast<std::size_t>(length_ms) * 48;
    Pcm pcm(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / static_cast<float>(OUTPUT_RATE);
        float sum = 0.0f;
        for (const ChimeNote& note : notes) {
            const float start = static_cast<float>(note.start_ms) / 1000.0f;
            // A note that has not started adds nothing; the crystal chime's second note begins at
            // sample 6960.
            if (start > t) continue;
            const float d = t - start;
            // The attack rises linearly over 18 ms (864 samples) and is zero at the note's start,
            // so sample 0 of every chime is 0.
            const float attack = std::clamp(d / ATTACK_SECONDS, 0.0f, 1.0f);
            const float decay = std::exp(-DECAY_PER_SECOND * d);
            const float w = note.frequency * TWO_PI;
            sum += note.amplitude * decay * attack * (std::sin(d * w) + OCTAVE_LEVEL * std::sin(2.0f * d * w));
        }
        // The fade is (n − i) / 1920 capped at 1. It starts 1920 samples before the end, and the
        // last sample keeps 1/1920 of its level.
        const float fade = std::min(1.0f, static_cast<float>(n - i) / static_cast<float>(FADE_SAMPLES));
        const float value = std::clamp(sum * gain * fade, -1.0f, 1.0f);
        // The value is clamped to ±1 before scaling by 32767, so the rounded result already fits
        // int16.
        const float scaled = std::round(value * 32767.0f);
        pcm[i] = static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
    }
    return pcm;
}

// Chime ids and unknown ids get an empty span here.
std::span<const std::uint8_t> voice_prompt_data(std::string_view id) {
    if (id == "tarnwick") return voice_prompts::tarnwick();
    if (id == "tarnwick_ai_hardware") return voice_prompts::tarnwick_ai_hardware();
    if (id == "bug_again") return voice_prompts::bug_again();
    return {};
}

std::optional<Result<Pcm, SpeakerAssetImportError>> preset_pcm(std::string_view id) {
    // Ids must match the table exactly. A chime or voice prompt id not listed in PRESETS yields
    // nullopt.
    if (!find_preset(id)) return std::nullopt;
    for (const Chime& chime : CHIMES) {
        if (chime.id == id) {
            return Result<Pcm, SpeakerAssetImportError>(synthesize_chime(chime.length_ms, chime.notes, chime.gain));
        }
    }
    // A failed decode of the embedded data comes back as an error inside the optional, not as
    // nullopt.
    return import_boot_sound_bytes(voice_prompt_data(id), "mp3");
}

}  // namespace vk::speaker_assets_import
