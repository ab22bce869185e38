/*
 * Runs the program as a window-less bridge: run_agent_bridge empties the context's windows, builds
 * a shell app with build_agent_bridge as setup and drives its loop with handle_bridge_run_event.
 * Setup destroys and refuses any window it finds, and otherwise starts the agent event listener. A
 * reopen event requests a foreground successor through one process-wide handoff fence. After the
 * loop returns, the listener, the handoff timeouts and the process workers are stopped in that
 * order.
 */
#include "app/bridge.hpp"

#include "agent_integration/bridge_target.hpp"
#include "agent_status/pipeline/handoff.hpp"
#include "agent_status/pipeline/listener.hpp"
#include "platform/process_info.hpp"
#include "app/agent_light.hpp"

#include "app/exit.hpp"
#include "base/log/log.hpp"
#include "bounded_log/diagnostic.hpp"
#include "app/entry.hpp"
#include "app/fault_hook.hpp"

namespace vk::app {

Result<void> build_agent_bridge(shell::App& app) {
    const auto labels = app.window_labels();
    // Any window present at setup is destroyed, ignoring each destroy's result, and setup still
    // fails, so the listener never starts alongside a window.
    if (!labels.empty()) {
        for (const auto& label : labels) {
            if (auto w = app.get_window(label)) (void)w->destroy();
        }
        return fail("bridge_webviews", std::string(BRIDGE_WEBVIEWS_REFUSED));
    }
    agent_status::spawn_agent_event_listener(app, bridge_listener_environment(app), application_light_link(nullptr));
    (void)app.set_activation_policy(shell::ActivationPolicy::accessory);
    VK_LOG_INFO("{}", BRIDGE_STARTED_INFO);
    bounded_log::write_diagnostic_line(BRIDGE_SETUP_DIAGNOSTIC);
    return {};
}

namespace {

agent_status::ForegroundHandoffFence& foreground_handoff_fence() {
    // As a function-local static, this one fence is shared by every reopen event for the life of
    // the process.
    static agent_status::ForegroundHandoffFence fence;
    return fence;
}

agent_status::SuccessorLaunch successor_launch() {
    agent_status::SuccessorLaunch launch;
    // Errors from either callback reach the handoff as plain text: the platform error's text, or
    // the validation error passed through.
    launch.current_executable = []() -> Result<std::filesystem::path, std::string> {
        auto exe = platform::current_executable();
        if (!exe) return fail(exe.error().text);
        return std::move(*exe);
    };
    launch.app_bundle_of = [](const std::filesystem::path& exe) -> Result<std::filesystem::path, std::string> {
        auto validated = agent_integration::validate_agent_bridge_executable(exe);
        if (!validated) return fail(std::move(validated.error()));
        return validated->app_bundle_path;
    };
    launch.diagnostic = [](std::string_view line) { bounded_log::write_diagnostic_line(line); };
    return launch;
}

}  // namespace

void handle_bridge_run_event(shell::App&, const shell::RunEvent& event) {
    if (event.kind == shell::RunEventKind::exit) {
        bounded_log::write_diagnostic_line(BRIDGE_EXIT_DIAGNOSTIC);
    } else if (event.kind == shell::RunEventKind::reopen) {
        // A failed start is only logged and written as a diagnostic line, and the bridge keeps
        // running.
        if (auto started = agent_status::spawn_foreground_successor(foreground_handoff_fence(), successor_launch());
            !started) {
            VK_LOG_WARN("Vuvor Eriroz could not start foreground successor: {}", started.error());
            bounded_log::write_diagnostic_line("Vuvor Eriroz foreground handoff failed: " + started.error());
        }
    }
}

int run_agent_bridge(shell::Context context, const std::function<void(shell::App*)>& running) {
    context.windows.clear();
    shell::Builder builder;
    builder.setup(build_agent_bridge);
    auto app = builder.build(std::move(context));
    if (!app) fatal_fault(std::string(BRIDGE_BUILD_FAILED) + ": " + app.error().text);
    // Observers get the app before the loop and nullptr once it returns, so they must drop the
    // pointer then.
    if (running) running(app->get());
    auto code = (*app)->run(handle_bridge_run_event);
    if (running) running(nullptr);
    if (!code) fatal_fault(std::string(SETUP_FAILED) + code.error().text);
    agent_status::stop_agent_event_listener();
    agent_status::stop_foreground_handoff_timeouts();
    stop_process_workers();
    return *code;
}

}  // namespace vk::app
