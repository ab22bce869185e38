/*
 * Records a boot-sound synchronisation the keyboard confirmed. Each read and write of the
 * boot-sound types is passed to the shared JSON codec, and every read uses the options below.
 */
#include "config/speaker_boot_sound.hpp"

#include "config/json_codec.hpp"

namespace vk::config {

namespace {
// When an object repeats a key, the last value is the one read. This holds for every boot-sound
// type read here.
constexpr json::ReadOptions READ_OPTIONS{.duplicates = json::Duplicates::last_wins};
}

// last_synced_source takes the source in either branch. Only a real sound replaces enabled_source
// and turns sound_enabled back on.
void SpeakerBootSoundConfig::record_successful_sync(const SpeakerBootSoundSource& source) {
    if (source.is_disabled()) {
        // Silence is what plays now; the chosen sound stays for when it is enabled again.
        sound_enabled = false;
        opening_source = source;
    } else {
        enabled_source = source;
        opening_source = source;
        sound_enabled = true;
    }
    last_synced_source = source;
}

Result<SpeakerBootSoundSource> read_speaker_boot_sound_source(const json::Value& value) {
    return json::read<SpeakerBootSoundSource>(value, READ_OPTIONS);
}

Result<SpeakerBootSoundConfig> read_speaker_boot_sound_config(const json::Value& value) {
    return json::read<SpeakerBootSoundConfig>(value, READ_OPTIONS);
}

Result<SpeakerBootSoundDraftConfig> read_speaker_boot_sound_draft_config(const json::Value& value) {
    return json::read<SpeakerBootSoundDraftConfig>(value, READ_OPTIONS);
}

std::string write_speaker_boot_sound_config_compact(const SpeakerBootSoundConfig& config) {
    return json::write(config);
}

std::string write_speaker_boot_sound_config_pretty(const SpeakerBootSoundConfig& config) {
    return json::write_pretty(config);
}

}  // namespace vk::config
