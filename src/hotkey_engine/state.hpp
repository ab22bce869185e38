#pragma once
// The hotkey engine's part of the shared application state (reached through
// sync::Shared<HotkeyPart>): the engine under its lock, the enter-action policy
// cell it shares with the runtime coordinator (read lock-free on the key path),
// whether the listener runs, where the listener's waits and tasks run, and who
// is told of the hotkey events it queues.

#include "base/async/task_fwd.hpp"
#include "base/sync/mutex.hpp"
#include "base/time/clock.hpp"
#include "hotkey_engine/engine.hpp"
#include "hotkey_engine/frontend_dispatch.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

namespace vk::hotkey_engine {

// The engine's native key recorder: remembers the last key event that came
// from the computer's keyboard ("pressed" or "released") at `clock`'s now,
// against which the hardware keyboard's hotkeys are de-duplicated.
void record_native_key_event(HotkeyKey key, std::string_view action, const time::Clock& clock);

struct HotkeyPart {
    HotkeyPart() : HotkeyPart(std::make_shared<std::atomic<std::uint8_t>>(0)) {}
    explicit HotkeyPart(EnterActionPolicyCell policy)
        : engine(recording_engine(policy, *this)), enter_action_policy(std::move(policy)) {}
    HotkeyPart(const HotkeyPart&) = delete;
    HotkeyPart& operator=(const HotkeyPart&) = delete;

    sync::Mutex<HotkeyEngine> engine;
    // Bit 0: enter_stops_recording; bit 1: runtime busy (ENTER_POLICY_*_BIT).
    EnterActionPolicyCell enter_action_policy;
    std::atomic<bool> listener_running{false};
    // Where the listener reads time (its start's wait, the watchdog, the
    // rebuilds, the native key record) and runs its tasks: the system clock
    // and the shared runtime unless set before the listener starts (tests: a
    // manual clock and a driven runtime of their own).
    std::atomic<time::Clock*> clock{&time::system_clock()};
    sync::Mutex<async::BoxedExecutor> executor;  // empty: the shared runtime
    // Told of every "hotkey-event" the listener, its boundary handler and the
    // hardware hotkeys queue, on the dispatch worker's thread; the program
    // sets the recording's at start-up, before the listener starts. None:
    // nobody is told.
    std::atomic<mapping::HotkeyEventObserver> hotkey_event_observer{nullptr};

    [[nodiscard]] time::Clock& time_source() const { return *clock.load(std::memory_order_acquire); }

private:
    // The engine records on the part's clock as it is when the key arrives.
    static HotkeyEngine recording_engine(const EnterActionPolicyCell& policy, const HotkeyPart& part) {
        HotkeyEngine e = HotkeyEngine::with_enter_action_policy(policy);
        e.set_native_key_recorder(
            [&part](HotkeyKey key, std::string_view action) { record_native_key_event(key, action, part.time_source()); });
        return e;
    }
};

}  // namespace vk::hotkey_engine
