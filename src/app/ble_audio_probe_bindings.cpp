#include "app/command_bindings.hpp"

#include "ai_keyboard_ble_audio_probe/commands.hpp"
#include "state/app_state.hpp"

#include <cstdint>
#include <string>

namespace vk::app {

bool bind_ble_audio_probe_commands(ipc::CommandTable& table) {
    namespace probe = ai_keyboard_ble_audio_probe;
    bool all = true;
    all &= table.bind<ipc::Command::start_ai_keyboard_ble_audio_probe>(
        &probe::start_ai_keyboard_ble_audio_probe, ipc::state<state::AppState>(),
        ipc::arg<std::string>("preferredDeviceName"), ipc::arg<std::uint64_t>("durationSecs"));
    all &= table.bind<ipc::Command::stop_ai_keyboard_ble_audio_probe>(&probe::stop_ai_keyboard_ble_audio_probe);
    all &= table.bind<ipc::Command::get_ai_keyboard_ble_audio_probe_state>(
        &probe::get_ai_keyboard_ble_audio_probe_state);
    return all;
}

}  // namespace vk::app
