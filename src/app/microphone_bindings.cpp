/*
 * Registers the four computer-microphone commands on the IPC command table, each receiving the
 * shared AppState. Selection also takes an optional "deviceId" string and stopping an optional
 * "expectedSessionId" number.
 */
#include "app/command_bindings.hpp"

#include "computer_microphone/commands/commands.hpp"
#include "state/app_state.hpp"

#include <cstdint>
#include <string>

namespace vk::app {

bool bind_computer_microphone_commands(ipc::CommandTable& table) {
    namespace mic = computer_microphone;
    // Every bind is attempted even after one fails. The &= folds their results, so the function
    // returns false if any single bind returned false.
    bool all = true;
    all &= table.bind<ipc::Command::get_computer_microphone_snapshot>(&mic::get_computer_microphone_snapshot,
                                                                      ipc::state<state::AppState>());
    all &= table.bind<ipc::Command::set_computer_microphone_selection>(
        &mic::set_computer_microphone_selection, ipc::state<state::AppState>(),
        ipc::optional_arg<std::string>("deviceId"));
    all &= table.bind<ipc::Command::start_computer_microphone_test>(&mic::start_computer_microphone_test,
                                                                    ipc::state<state::AppState>());
    all &= table.bind<ipc::Command::stop_computer_microphone_test>(
        &mic::stop_computer_microphone_test, ipc::state<state::AppState>(),
        ipc::optional_arg<std::uint64_t>("expectedSessionId"));
    return all;
}

}  // namespace vk::app
