#pragma once
// The keyboard speaker's boot-sound choice: one source (a built-in preset, an
// imported file, or silence), the record "speaker_boot_sound" of "config.json",
// and the draft a settings patch carries. JSON forms in config/json_codec.hpp.

#include "base/json/value.hpp"
#include "base/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vk::config {

inline constexpr std::string_view DEFAULT_BOOT_SOUND_PRESET_ID = "tarnwick";

// On the wire an object tagged by "kind": {"kind":"preset","id":...},
// {"kind":"file","path":...} or {"kind":"disabled"}; only the object form.
struct SpeakerBootSoundSource {
    struct Preset {
        std::string id;
        [[nodiscard]] bool operator==(const Preset&) const = default;
    };
    struct File {
        std::string path;  // of an imported audio file
        [[nodiscard]] bool operator==(const File&) const = default;
    };
    struct Disabled {
        [[nodiscard]] bool operator==(const Disabled&) const = default;
    };
    using Variant = std::variant<Preset, File, Disabled>;

    Variant value = Preset{std::string(DEFAULT_BOOT_SOUND_PRESET_ID)};

    [[nodiscard]] static SpeakerBootSoundSource preset(std::string id) { return {Preset{std::move(id)}}; }
    [[nodiscard]] static SpeakerBootSoundSource file(std::string path) { return {File{std::move(path)}}; }
    [[nodiscard]] static SpeakerBootSoundSource disabled() { return {Disabled{}}; }
    // The preset "tarnwick".
    [[nodiscard]] static SpeakerBootSoundSource default_source() { return {}; }

    [[nodiscard]] bool is_disabled() const { return std::holds_alternative<Disabled>(value); }
    [[nodiscard]] bool operator==(const SpeakerBootSoundSource&) const = default;
};

// The member values are both the new record and those of missing keys.
struct SpeakerBootSoundConfig {
    // The sound the user chose; never the silent choice.
    SpeakerBootSoundSource enabled_source;
    bool sound_enabled = true;
    // What the keyboard plays at boot as last synchronised (silence included).
    SpeakerBootSoundSource opening_source;
    std::optional<SpeakerBootSoundSource> last_synced_source;  // written as null when absent

    // After the keyboard confirmed a synchronisation of `source`.
    void record_successful_sync(const SpeakerBootSoundSource& source);

    [[nodiscard]] bool operator==(const SpeakerBootSoundConfig&) const = default;
};

// The boot-sound choice of a settings patch; read only, never written.
struct SpeakerBootSoundDraftConfig {
    SpeakerBootSoundSource enabled_source;
    bool sound_enabled = true;

    [[nodiscard]] bool operator==(const SpeakerBootSoundDraftConfig&) const = default;
};

[[nodiscard]] Result<SpeakerBootSoundSource> read_speaker_boot_sound_source(const json::Value& value);
[[nodiscard]] Result<SpeakerBootSoundConfig> read_speaker_boot_sound_config(const json::Value& value);
[[nodiscard]] Result<SpeakerBootSoundDraftConfig> read_speaker_boot_sound_draft_config(const json::Value& value);
[[nodiscard]] std::string write_speaker_boot_sound_config_compact(const SpeakerBootSoundConfig& config);
[[nodiscard]] std::string write_speaker_boot_sound_config_pretty(const SpeakerBootSoundConfig& config);

}  // namespace vk::config
