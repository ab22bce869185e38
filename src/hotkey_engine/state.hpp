#pragma once
// The hotkey engine's part of the shared application state (reached through
// sync::Shared<HotkeyPart>): the engine under its lock, the enter-action policy
// cell it shares with the runtime coordinator (read lock-free on the key path),
// and whether the listener runs.

#include "base/sync/mutex.hpp"
#include "hotkey_engine/engine.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

namespace vk::hotkey_engine {

// The engine's native key recorder: remembers the last key event that came
// from the computer's keyboard ("pressed" or "released"), against which the
// hardware keyboard's hotkeys are de-duplicated.
void record_native_key_event(HotkeyKey key, std::string_view action);

struct HotkeyPart {
    HotkeyPart() : HotkeyPart(std::make_shared<std::atomic<std::uint8_t>>(0)) {}
    explicit HotkeyPart(EnterActionPolicyCell policy)
        : engine(recording_engine(policy)), enter_action_policy(std::move(policy)) {}

    sync::Mutex<HotkeyEngine> engine;
    // Bit 0: enter_stops_recording; bit 1: runtime busy (ENTER_POLICY_*_BIT).
    EnterActionPolicyCell enter_action_policy;
    std::atomic<bool> listener_running{false};

private:
    static HotkeyEngine recording_engine(const EnterActionPolicyCell& policy) {
        HotkeyEngine e = HotkeyEngine::with_enter_action_policy(policy);
        e.set_native_key_recorder(&record_native_key_event);
        return e;
    }
};

}  // namespace vk::hotkey_engine
