/*
 * Binds the five dictionary commands to their data handlers and ANDs the results, so one failed
 * bind makes the whole call false. get_dictionary and export_dictionary take no app state; the
 * other three receive it.
 */
#include "app/command_bindings.hpp"

#include "data/dictionary_commands.hpp"
#include "state/app_state.hpp"

namespace vk::app {

using ipc::arg;
using ipc::Command;

bool bind_dictionary_commands(ipc::CommandTable& table) {
    using namespace data;
    const auto s = ipc::state<state::AppState>();
    bool all = true;
    all &= table.bind<Command::get_dictionary>(&get_dictionary);
    all &= table.bind<Command::export_dictionary>(&export_dictionary, arg<std::string>("path"));
    all &= table.bind<Command::save_dictionary>(&save_dictionary, s, arg<std::string>("text"));
    all &= table.bind<Command::import_dictionary>(&import_dictionary, s, arg<std::string>("path"));
    all &= table.bind<Command::load_dictionary_from_platform>(&load_dictionary_from_platform, s);
    return all;
}

}  // namespace vk::app
