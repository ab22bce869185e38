#pragma once
// A listener test's world: a manual clock and a driven runtime for the
// listener's waits and tasks (the hotkey part's), a test application with a
// trusted simulated world, the hotkey part, and the main page's events. Its
// end shuts the listener down for the next test.

#include "base/async/runtime.hpp"
#include "base/time/manual_clock.hpp"
#include "hotkey_engine/frontend_dispatch.hpp"
#include "hotkey_engine/macos_listener.hpp"
#include "shell/testing/ipc_client.hpp"
#include "shell/testing/test_app.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vk::hotkey_engine::testing {

struct ListenerWorld {
    time::ManualClock clock;
    std::unique_ptr<async::Runtime> runtime = async::Runtime::driven("listener-test");
    shell::testing::TestApp test;
    shell::testing::IpcClient main{test.app(), "main"};
    Hotkeys hotkeys;

    ListenerWorld() {
        hotkeys->clock.store(&clock);
        *hotkeys->executor.lock_ignoring_poison() = async::BoxedExecutor(runtime->executor());
        world().accessibility_sim().set_trusted(true);
    }
    ~ListenerWorld() {
        // Tap threads and queued page events still refer to the application.
        macos_listener::shutdown_listener_for_next_application();
        mapping::flush_macos_frontend_dispatch();
        runtime->shutdown();
    }

    platform::sim::World& world() { return test.world(); }
    platform::sim::EventTapsSim& taps() { return test.world().event_taps_sim(); }

    void advance(std::chrono::milliseconds d) { clock.advance(d, runtime->settler()); }
    void settle() { runtime->run_until_idle(); }

    // Registers `configs` as an enabled desired state straight in the engine.
    void register_hotkeys(std::vector<HotkeyConfig> configs) {
        auto guard = hotkeys->engine.lock();
        const std::uint64_t next = (*guard)->applied_revision() + 1;
        (*guard)->apply_registration(next, true, std::move(configs));
    }

    // The "hotkey-event" payloads the main page has received so far. A marker
    // sent through the same queue and connection comes after every earlier
    // event, so once it is there nothing sent before is still on its way.
    std::vector<std::string> hotkey_events() {
        const std::string marker = "sync-marker-" + std::to_string(++m_markers);
        mapping::fire_event(marker, ACTION_PRESSED, test.app(), clock);
        std::vector<std::string> out;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            main.pump();
            out.clear();
            bool seen = false;
            for (const auto& e : main.events(mapping::HOTKEY_EVENT)) {
                if (e.payload.find(marker) != std::string::npos) seen = true;
                if (e.payload.find("sync-marker-") == std::string::npos) out.push_back(e.payload);
            }
            if (seen || std::chrono::steady_clock::now() > limit) return out;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    int m_markers = 0;
};

// Waits in real time (up to 10 s) for a condition another thread makes true.
inline bool eventually(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace vk::hotkey_engine::testing
