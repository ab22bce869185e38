#include "app/bridge.hpp"

#include "app/exit.hpp"
#include "base/log/log.hpp"
#include "bounded_log/diagnostic.hpp"
#include "app/entry.hpp"
#include "app/fault_hook.hpp"

namespace vk::app {

Result<void> build_agent_bridge(shell::App& app) {
    const auto labels = app.window_labels();
    if (!labels.empty()) {
        for (const auto& label : labels) {
            if (auto w = app.get_window(label)) (void)w->destroy();
        }
        return fail("bridge_webviews", std::string(BRIDGE_WEBVIEWS_REFUSED));
    }
    (void)app.set_activation_policy(shell::ActivationPolicy::accessory);
    VK_LOG_INFO("{}", BRIDGE_STARTED_INFO);
    bounded_log::write_diagnostic_line(BRIDGE_SETUP_DIAGNOSTIC);
    return {};
}

void handle_bridge_run_event(shell::App&, const shell::RunEvent& event) {
    if (event.kind == shell::RunEventKind::exit) bounded_log::write_diagnostic_line(BRIDGE_EXIT_DIAGNOSTIC);
}

int run_agent_bridge(shell::Context context) {
    context.windows.clear();
    shell::Builder builder;
    builder.setup(build_agent_bridge);
    auto app = builder.build(std::move(context));
    if (!app) fatal_fault(std::string(BRIDGE_BUILD_FAILED) + ": " + app.error().text);
    auto code = (*app)->run(handle_bridge_run_event);
    if (!code) fatal_fault(std::string(SETUP_FAILED) + code.error().text);
    stop_process_workers();
    return *code;
}

}  // namespace vk::app
