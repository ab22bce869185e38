#pragma once
// The runtime state coordinator: the one writer of the runtime snapshot. A
// dedicated thread takes runtime events from a queue in arrival order, applies
// each with the transition function, keeps the runtime-busy bit of the
// enter-action policy in step and sends every change to the pages as
// "runtime-state-changed". Before it starts (and if it cannot start) events are
// applied on the submitting thread instead.

#include "base/result.hpp"
#include "base/sync/mutex.hpp"
#include "base/sync/shared.hpp"
#include "base/time/clock.hpp"
#include "hotkey_engine/engine.hpp"
#include "runtime/snapshot.hpp"
#include "runtime/state.hpp"
#include "shell/shell.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vk::runtime {

inline constexpr std::string_view RUNTIME_STATE_CHANGED_EVENT = "runtime-state-changed";
// How long a submitter waits for the coordinator.
inline constexpr std::chrono::seconds SUBMISSION_WAIT{3};

using Runtime = sync::Shared<RuntimePart>;

// The transition: the snapshot after `event`, and whether it changed (an
// unchanged snapshot keeps its revision). A poisoned snapshot lock is logged,
// cleared and the stored value used.
std::pair<RuntimeSnapshot, bool> apply_runtime_event_to_snapshot(sync::Mutex<RuntimeSnapshot>& snapshot,
                                                                 const RuntimeEvent& event);

// Sets bit 1 of the policy in a busy phase, clears it otherwise; bit 0 is left alone.
void update_runtime_busy_bit(std::atomic<std::uint8_t>& policy, RuntimePhase phase);

// What the coordinator does for one event, on the calling thread: transition,
// then (when changed) the busy bit and the event to every window.
RuntimeSnapshot apply_runtime_event_inline(shell::App& app, const Runtime& runtime, const RuntimeEvent& event);

// Starts the coordinator thread once (a second call does nothing).
void init_runtime_coordinator(shell::App& app, const Runtime& runtime);

// Submits one event and waits until the coordinator has applied it, at most
// SUBMISSION_WAIT on `clock`; without a coordinator applies it inline. Never
// fails towards the caller.
void apply_runtime_event(shell::App& app, const Runtime& runtime, RuntimeEvent event,
                         time::Clock& clock = time::system_clock());

// A copy of the current snapshot; the default one when its lock is poisoned.
[[nodiscard]] RuntimeSnapshot current_snapshot(const Runtime& runtime);

// The body of the get_runtime_snapshot command: the current snapshot, or
// "mutex poisoned: " + the lock error's text.
[[nodiscard]] Result<RuntimeSnapshot, std::string> get_runtime_snapshot(const Runtime& runtime);

// Removes the coordinator's handle, lets its thread apply what was queued and
// joins it; the orderly exit calls it before the application goes away.
// Events submitted afterwards are applied inline. False when the thread had
// already ended on its own (a fault).
bool stop_runtime_coordinator(const Runtime& runtime);

}  // namespace vk::runtime
