/*
 * Binds the six text-delivery commands to the input handlers. Most take the shared AppState plus
 * named arguments parsed from the request. inject_enter takes no state and no arguments, and
 * inject_text_simple and paste_last_transcription take no session id. enterAfter and sessionId are
 * declared with optional_arg, and the tests call inject_text without enterAfter.
 */
#include "app/command_bindings.hpp"

#include "input/delivery_commands.hpp"
#include "state/app_state.hpp"

namespace vk::app {

bool bind_input_commands(ipc::CommandTable& table) {
    using ipc::arg;
    using ipc::Command;
    using ipc::optional_arg;
    // One state selector is built once and reused by every bind that needs AppState.
    const auto state = ipc::state<state::AppState>();
    bool all = true;
    all &= table.bind<Command::inject_text>(&input::inject_text_command, state, arg<std::string>("text"),
                                            optional_arg<bool>("enterAfter"), optional_arg<std::string>("sessionId"));
    all &= table.bind<Command::replace_text>(&input::replace_text_command, state, arg<std::string>("text"),
                                             arg<std::string>("originalText"), optional_arg<bool>("enterAfter"),
                                             optional_arg<std::string>("sessionId"));
    all &= table.bind<Command::delete_selected_text>(&input::delete_selected_text_command, state,
                                                     optional_arg<bool>("enterAfter"),
                                                     optional_arg<std::string>("sessionId"));
    all &= table.bind<Command::inject_text_simple>(&input::inject_text_simple_command, state, arg<std::string>("text"));
    // The handler is bound with no state and no arguments.
    all &= table.bind<Command::inject_enter>(&input::inject_enter_command);
    all &= table.bind<Command::paste_last_transcription>(&input::paste_last_transcription_command, state);
    return all;
}

}  // namespace vk::app
