#pragma once
// The steps of the tray's orderly exit, one by one, so that each can be run and
// observed on its own. request_tray_exit() runs default_tray_exit_steps().

#include "shell/shell.hpp"

#include <functional>

namespace vk::recording {
struct RecordingControl;
}
namespace vk::state {
class AppState;
}
namespace vk::transport {
struct TransportControl;
}

namespace vk::tray {

struct TrayExitSteps {
    // Steps 1 and 2 need the shared state and are skipped without it.
    std::function<void(state::AppState&)> cancel_active_session;
    std::function<void(state::AppState&)> stop_permission_assistant;
    std::function<void(shell::App&)> disconnect_transport;
    std::function<void(shell::App&)> request_exit;
};

[[nodiscard]] TrayExitSteps default_tray_exit_steps();
void run_tray_exit(shell::App& app, const TrayExitSteps& steps);

// Sends the abort signal to the active speech session when the session-control
// slot belongs to it; a slot left by another session only gets a warning. The
// two slots are locked one after the other; a poisoned one counts as empty.
void cancel_active_session_for_shutdown(recording::RecordingControl& recording);
// Ends the persistent speech connection: a new connection generation, the
// sender and liveness slots cleared, the connection tasks aborted and a
// disconnected snapshot published. Nothing without the shared state.
void disconnect_transport(shell::App& app);

}  // namespace vk::tray
