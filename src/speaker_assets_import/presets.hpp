#pragma once
// The six built-in boot sounds: three voice prompts carried as MP3 data and
// three chimes synthesised on demand. The page lists them with
// list_ai_keyboard_boot_sound_presets.

#include "base/json/json.hpp"
#include "speaker_assets_import/import.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vk::speaker_assets_import {

struct SpeakerBootSoundPreset {
    std::string id;
    std::string name;
    std::string description;
    std::uint32_t duration_ms = 0;  // the listed length, not measured
    bool is_default = false;
    [[nodiscard]] bool operator==(const SpeakerBootSoundPreset&) const = default;
};

inline auto describe(json::tag<SpeakerBootSoundPreset>) {
    using P = SpeakerBootSoundPreset;
    return json::record<P>("SpeakerBootSoundPreset", json::field("id", &P::id), json::field("name", &P::name),
                           json::field("description", &P::description), json::field("duration_ms", &P::duration_ms),
                           json::field("is_default", &P::is_default));
}

// The list in page order, "tarnwick" first and the only default.
[[nodiscard]] std::vector<SpeakerBootSoundPreset> list_ai_keyboard_boot_sound_presets();
// The preset of an id as it stands (no trimming), if any.
[[nodiscard]] std::optional<SpeakerBootSoundPreset> find_preset(std::string_view id);

struct ChimeNote {
    std::uint32_t start_ms = 0;
    float frequency = 0.0f;  // Hz
    float amplitude = 0.0f;
};

// length_ms × 48 samples of decaying sine notes (each with its octave at 0.16),
// an 18 ms attack per note, the last 40 ms faded out.
[[nodiscard]] Pcm synthesize_chime(std::uint32_t length_ms, std::span<const ChimeNote> notes, float gain);

// None for an id outside the table; else the preset's PCM (a voice prompt is
// decoded like a user's MP3 file).
[[nodiscard]] std::optional<Result<Pcm, SpeakerAssetImportError>> preset_pcm(std::string_view id);

// The embedded MP3 data of a voice prompt (empty for any other id).
[[nodiscard]] std::span<const std::uint8_t> voice_prompt_data(std::string_view id);

}  // namespace vk::speaker_assets_import
