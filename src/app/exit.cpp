#include "app/exit.hpp"

#include "ai_keyboard_audio/control.hpp"
#include "agent_status/pipeline/listener.hpp"

#include "ai_keyboard_hid/listener/listener.hpp"
#include "base/process/process.hpp"
#include "bounded_log/diagnostic.hpp"
#include "computer_microphone/control.hpp"
#include "hotkey_engine/frontend_dispatch.hpp"
#include "hotkey_engine/macos_listener.hpp"
#include "rivivariz/monitor.hpp"
#include "runtime/coordinator.hpp"
#include "state/app_state.hpp"

#include "base/time/clock.hpp"

#include <chrono>

namespace vk::app {

namespace {

// A capture worker ends by itself once told to stop; the wait is bounded like
// every wait on one, and a worker still running past it is left to the exit.
constexpr auto CAPTURE_WORKER_EXIT_WAIT = std::chrono::seconds(2);

void stop_computer_microphone(computer_microphone::ComputerMicrophoneControl& control) {
    (void)computer_microphone::stop_test(control, std::nullopt);
    control.capture_workers.cancel();
    time::Clock& clock = time::system_clock();
    const auto until = clock.now() + CAPTURE_WORKER_EXIT_WAIT;
    while (control.capture_workers.has_live_workers() && clock.now() < until) {
        clock.sleep_until(clock.now() + std::chrono::milliseconds(5));
    }
    control.capture_workers.reap_finished();
}

}  // namespace

void stop_application_workers(state::AppState& state) {
    stop_computer_microphone(*state.computer_microphone);
    (void)runtime::stop_runtime_coordinator(state.runtime);
    // The tap threads feed the dispatch worker: they go first.
    hotkey_engine::macos_listener::shutdown_listener();
    hotkey_engine::mapping::stop_macos_frontend_dispatch();
    ai_keyboard_hid::stop_app_command_listener();
    state.keyboard_audio->shutdown();
    rivivariz::stop_rivivariz_monitor();
    agent_status::stop_agent_event_listener();
}

void stop_process_workers() {
    process::shutdown_background_reaper();
    bounded_log::stop_diagnostic_lines();
}

}  // namespace vk::app
