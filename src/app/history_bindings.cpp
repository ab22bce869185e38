/*
 * Binds the seven history and clipboard commands to the data layer's free functions, by pointer,
 * under the page's argument names. Unlike the firmware bindings, no state descriptor is passed.
 * Bind results are combined with &=, so one failed bind gives false without stopping the others.
 */
#include "app/command_bindings.hpp"

#include "data/history_commands.hpp"

namespace vk::app {

using ipc::arg;
using ipc::Command;
using ipc::optional_arg;

bool bind_history_commands(ipc::CommandTable& table) {
    using namespace data;
    bool all = true;
    // All four paging arguments are optional. The cursor is parsed into a storage::HistoryCursor,
    // so a malformed cursor is refused before get_history_page runs.
    all &= table.bind<Command::get_history_page>(&get_history_page, optional_arg<storage::HistoryCursor>("cursor"),
                                                 optional_arg<std::uint32_t>("limit"),
                                                 optional_arg<std::uint64_t>("startMs"),
                                                 optional_arg<std::uint64_t>("endMs"));
    all &= table.bind<Command::get_history_activity>(&get_history_activity, arg<std::uint64_t>("startMs"),
                                                     arg<std::uint64_t>("endMs"), arg<std::uint32_t>("bins"));
    // get_daily_stats and clear_history take no page arguments.
    all &= table.bind<Command::get_daily_stats>(&get_daily_stats);
    all &= table.bind<Command::delete_history_entry>(&delete_history_entry, arg<std::uint64_t>("id"));
    all &= table.bind<Command::clear_history>(&clear_history);
    all &= table.bind<Command::export_history>(&export_history, arg<std::string>("path"));
    all &= table.bind<Command::copy_text_to_clipboard>(&copy_text_to_clipboard, arg<std::string>("text"));
    return all;
}

}  // namespace vk::app
