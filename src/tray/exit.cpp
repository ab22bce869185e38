/*
 * Carries out the tray's Quit. After a diagnostic and a log line, run_tray_exit cancels the active
 * speech session and stops the permission assistant, but only when the app holds the shared
 * AppState. It always disconnects the transport and asks for exit code 0 after that. The steps
 * come from TrayExitSteps so each can be swapped; request_tray_exit uses the defaults built here.
 */
#include "tray/exit.hpp"

#include "base/log/log.hpp"
#include "permissions/requests/requests.hpp"
#include "recording/control.hpp"
#include "state/app_state.hpp"
#include "transport/connect/connect.hpp"
#include "tray/services.hpp"
#include "tray/tray.hpp"

#include <memory>
#include <string>

namespace vk::tray {

namespace {

// Renders the optional id for the warning line, for example Some(7) or None.
std::string session_text(const std::optional<std::uint64_t>& id) {
    return id ? "Some(" + std::to_string(*id) + ")" : std::string("None");
}

}  // namespace

void cancel_active_session_for_shutdown(recording::RecordingControl& recording) {
    std::optional<std::uint64_t> active;
    // The session lock is released before the control slot is locked, so the two are never held
    // together.
    if (auto guard = recording.speech_session.lock()) active = (*guard)->session_id;

    std::optional<std::pair<std::uint64_t, async::BroadcastSender<recording::SessionControlSignal>>> slot;
    {
        auto guard = recording.session_control.lock();
        if (!guard) return;
        slot = **guard;
    }
    if (!slot) return;
    // The abort is sent only when the slot's session id matches the active one. A stale or
    // unmatched slot only gets a warning.
    if (active && *active == slot->first) {
        // Nobody listening any more is as good as aborted.
        (void)slot->second.send(recording::SessionControlSignal::abort);
    } else {
        VK_LOG_WARN("{}{}, cancel={}", LOG_STALE_SLOT, session_text(active), slot->first);
    }
}

void disconnect_transport(shell::App& app) {
    transport::disconnect_transport(app);
}

TrayExitSteps default_tray_exit_steps() {
    TrayExitSteps steps;
    steps.cancel_active_session = [](state::AppState& s) { cancel_active_session_for_shutdown(*s.recording); };
    steps.stop_permission_assistant = [](state::AppState& s) { permissions::stop_permission_assistant_process(s); };
    steps.disconnect_transport = [](shell::App& app) { disconnect_transport(app); };
    steps.request_exit = [](shell::App& app) { app.exit(0); };
    return steps;
}

void run_tray_exit(shell::App& app, const TrayExitSteps& steps) {
    services_of(app).diagnostic(DIAG_TRAY_EXIT);
    VK_LOG_INFO("{}", LOG_TRAY_QUIT);
    if (auto state = app.state<state::AppState>()) {
        steps.cancel_active_session(*state);
        steps.stop_permission_assistant(*state);
    }
    // The exit never waits for the aborted session: the abort is a signal.
    steps.disconnect_transport(app);
    steps.request_exit(app);
}

void request_tray_exit(shell::App& app) { run_tray_exit(app, default_tray_exit_steps()); }

}  // namespace vk::tray
