#pragma once
// The application's command bindings (library vk_app_bindings): which part
// serves each command that is built so far.
//
// A serving module binds its commands with a function of its own,
//     bool <module>::bind_<module>_commands(app::CommandTable& table);
// (declarations and handler signatures as in app/dispatch.hpp), and adds its
// call to application_command_table() together with its library in
// src/app/bindings/CMakeLists.txt. A command without a binding is left to the
// shell's not-found answer.

#include "app/dispatch.hpp"

#include <memory>

namespace vk::app {

// The core's get_runtime_snapshot and write_diagnostic_log, and the settings'
// get_device_info.
void bind_core_commands(CommandTable& table);

// Every binding of this build.
[[nodiscard]] std::shared_ptr<const CommandTable> application_command_table();

// The dispatcher the application installs: the table above, task commands on
// the shared runtime. Install it with shell::Builder::invoke_handler(d.handler()).
[[nodiscard]] Dispatcher application_dispatcher();

}  // namespace vk::app
