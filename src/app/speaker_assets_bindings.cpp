#include "app/command_bindings.hpp"

#include "ai_keyboard_audio/control.hpp"
#include "config/json_codec.hpp"  // the "source" argument, read by the configuration's own rules
#include "config/speaker_boot_sound.hpp"
#include "speaker_assets_commands/commands.hpp"
#include "speaker_assets_import/presets.hpp"
#include "speaker_assets_operation/control.hpp"
#include "state/app_state.hpp"

#include <memory>
#include <string>

namespace vk::app {

using ipc::Command;

// The preset list and the two states are answered inline; the sync and the
// status read reach the keyboard and run as tasks, as does the check of a
// choice, which decodes it.
bool bind_speaker_assets_commands(ipc::CommandTable& table) {
    bool all = true;
    all &= table.bind<Command::list_ai_keyboard_boot_sound_presets>(
        [](const ipc::CommandContext&) { return speaker_assets_import::list_ai_keyboard_boot_sound_presets(); });
    all &= table.bind<Command::get_ai_keyboard_speaker_assets_sync_state>(
        [](const ipc::CommandContext&, std::shared_ptr<state::AppState> s) {
            return s->speaker_assets_operation->snapshot();
        },
        ipc::state<state::AppState>());
    all &= table.bind<Command::get_ai_keyboard_speaker_assets_channel_state>(
        [](const ipc::CommandContext&, std::shared_ptr<state::AppState> s) {
            return std::string(ai_keyboard_audio::channel_state_name(
                ai_keyboard_audio::speaker_wifi_passive_channel_state_snapshot(*s->keyboard_audio)));
        },
        ipc::state<state::AppState>());
    all &= table.bind<Command::sync_ai_keyboard_boot_sound>(
        &speaker_assets_commands::sync_ai_keyboard_boot_sound, ipc::state<state::AppState>(),
        ipc::arg<std::string>("preferredDeviceName"), ipc::arg<config::SpeakerBootSoundSource>("source"),
        ipc::arg<std::string>("operationId"));
    all &= table.bind<Command::check_ai_keyboard_boot_sound_source>(
        &speaker_assets_commands::check_ai_keyboard_boot_sound_source, ipc::arg<config::SpeakerBootSoundSource>("source"));
    all &= table.bind<Command::read_ai_keyboard_speaker_assets_status>(
        &speaker_assets_commands::read_ai_keyboard_speaker_assets_status, ipc::state<state::AppState>(),
        ipc::arg<std::string>("preferredDeviceName"));
    return all;
}

}  // namespace vk::app
