#pragma once
// What every command handler gets besides its arguments. Modules that serve
// commands write their handlers against this header alone; the table that binds
// them (dispatch.hpp) is assembled by the application.

#include "ipc/commands.hpp"

#include <string>
#include <string_view>

namespace vk::shell {
class App;
}

namespace vk::ipc {

struct CommandContext {
    shell::App* app = nullptr;
    Command command{};
    // The caller's window label.
    std::string window;

    [[nodiscard]] shell::App& application() const { return *app; }
    [[nodiscard]] std::string_view name() const { return command_name(command); }
};

}  // namespace vk::ipc
