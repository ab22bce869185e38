#include "app/exit.hpp"

#include "base/process/process.hpp"
#include "bounded_log/diagnostic.hpp"
#include "hotkey_engine/frontend_dispatch.hpp"
#include "hotkey_engine/macos_listener.hpp"
#include "runtime/coordinator.hpp"
#include "state/app_state.hpp"

namespace vk::app {

void stop_application_workers(state::AppState& state) {
    (void)runtime::stop_runtime_coordinator(state.runtime);
    // The tap threads feed the dispatch worker: they go first.
    hotkey_engine::macos_listener::shutdown_listener();
    hotkey_engine::mapping::stop_macos_frontend_dispatch();
}

void stop_process_workers() {
    process::shutdown_background_reaper();
    bounded_log::stop_diagnostic_lines();
}

}  // namespace vk::app
