/*
 * Binds four keyboard audio commands on an IPC command table and reports whether every binding
 * succeeded. The three mic-test commands get their handlers with the AppState injected. The
 * network-defaults command wraps its handler in a lambda that ignores the call context and passes
 * the system environment's defaults.
 */
#include "app/command_bindings.hpp"

#include "ai_keyboard_audio/commands/commands.hpp"
#include "ai_keyboard_audio/network/network_defaults.hpp"
#include "state/app_state.hpp"

namespace vk::app {

bool bind_keyboard_audio_commands(ipc::CommandTable& table) {
    namespace audio = ai_keyboard_audio;
    // Using &= keeps binding the later commands after a failed bind, and the result is false if
    // any single bind returned false.
    bool all = true;
    all &= table.bind<ipc::Command::start_ai_keyboard_mic_test>(&audio::start_ai_keyboard_mic_test,
                                                                ipc::state<state::AppState>());
    all &= table.bind<ipc::Command::stop_ai_keyboard_mic_test>(&audio::stop_ai_keyboard_mic_test,
                                                               ipc::state<state::AppState>());
    all &= table.bind<ipc::Command::get_ai_keyboard_mic_test_status>(&audio::get_ai_keyboard_mic_test_status,
                                                                     ipc::state<state::AppState>());
    all &= table.bind<ipc::Command::get_ai_keyboard_network_defaults>([](const ipc::CommandContext&) {
        return audio::get_ai_keyboard_network_defaults(audio::system_network_defaults_env());
    });
    return all;
}

}  // namespace vk::app
