#pragma once
// The Vuvor Eriroz: the window-less form of the program that keeps the agent
// listener alive while the full application is closed. No plug-ins, no
// application state, no IPC commands, no windows.

#include "base/result.hpp"
#include "shell/shell.hpp"

#include <functional>
#include <string_view>

namespace vk::app {

inline constexpr std::string_view BRIDGE_WEBVIEWS_REFUSED = "Vuvor Eriroz must not create product WebViews";
inline constexpr std::string_view BRIDGE_STARTED_INFO = "Vellumkey Vuvor Eriroz started without product runtime";
inline constexpr std::string_view BRIDGE_SETUP_DIAGNOSTIC = "Vuvor Eriroz setup completed with 0 product WebViews";
inline constexpr std::string_view BRIDGE_EXIT_DIAGNOSTIC = "Vuvor Eriroz RunEvent::Exit";

// The bridge's setup hook: refuses (closing them) any web view, then makes the
// process an accessory application and says it started.
Result<void> build_agent_bridge(shell::App& app);
// Exit writes BRIDGE_EXIT_DIAGNOSTIC; a reopen launches the foreground successor
// (one at a time) that takes the agent port over.
void handle_bridge_run_event(shell::App& app, const shell::RunEvent& event);

// Builds and runs the bridge on `context` with its window list emptied;
// answers the exit code. `running` hears the application once it is built and
// nullptr before it goes (the simulated world's reopen reaches it so).
int run_agent_bridge(shell::Context context, const std::function<void(shell::App*)>& running = {});

}  // namespace vk::app
