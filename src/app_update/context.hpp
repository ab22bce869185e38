#pragma once
// What self-update puts into the shell's context before the application is
// built: the updater plug-in's key and its one endpoint.

#include "shell/shell.hpp"

#include <string_view>

namespace vk::app_update {

// The built-in key trimmed of white space; blank means updates are off.
[[nodiscard]] std::string_view update_public_key();
[[nodiscard]] std::string_view update_endpoint();
// Updates are on outside the Vuvor Eriroz and with a key that is not blank.
[[nodiscard]] bool updates_enabled(bool agent_bridge_mode);

// Replaces the context's updater configuration with {the trimmed key, [the endpoint]}.
void configure_context(shell::Context& context);

}  // namespace vk::app_update
