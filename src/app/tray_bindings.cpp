/*
 * Binds restart_app so that an IPC call restarts the calling context's application through the
 * tray.
 */
#include "app/command_bindings.hpp"

#include "tray/tray.hpp"

namespace vk::app {

bool bind_lifecycle_commands(ipc::CommandTable& table) {
    return table.bind<ipc::Command::restart_app>(
        [](const ipc::CommandContext& context) { tray::restart_app(context.application()); });
}

}  // namespace vk::app
