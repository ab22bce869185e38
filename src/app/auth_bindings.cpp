#include "app/command_bindings.hpp"

#include "auth/session/renewal.hpp"
#include "auth/session/session.hpp"
#include "state/app_state.hpp"

namespace vk::app {

using ipc::Command;

bool bind_auth_commands(ipc::CommandTable& table) {
    const auto s = ipc::state<state::AppState>();
    bool all = true;
    all &= table.bind<Command::get_auth_status>(&auth::get_auth_status_command, s);
    all &= table.bind<Command::refresh_auth_session>(&auth::refresh_auth_session, s);
    all &= table.bind<Command::logout>(&auth::logout, s);
    return all;
}

}  // namespace vk::app
