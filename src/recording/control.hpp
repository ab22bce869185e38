#pragma once
// The recording session's part of the shared application state (reached
// through sync::Shared<RecordingControl>): the recording state and the slots
// through which a running session is reached, each under its own lock.

#include "base/async/broadcast.hpp"
#include "base/async/channel.hpp"
#include "base/async/mutex.hpp"
#include "base/result.hpp"
#include "base/sync/mutex.hpp"
#include "base/time/clock.hpp"
#include "error/user_facing.hpp"
#include "managed_audio_threads/managed_audio_threads.hpp"
#include "recording/session_record.hpp"
#include "recording/state.hpp"
#include "selection/edit_preparation.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vk::recording {

// Sent to a running session over its control broadcast: stop finishes it
// normally (drain and deliver), abort gives it up without a result.
enum class SessionControlSignal : std::uint8_t { stop, abort };

// The capacity of a session's control broadcast.
inline constexpr std::size_t SESSION_CONTROL_CAPACITY = 4;

inline constexpr std::size_t RECORDING_AUDIO_WORKER_SLOTS = 8;

// A running session's slot: its id and what reaches it.
template <class T>
using SessionSlot = sync::Mutex<std::optional<std::pair<std::uint64_t, T>>>;

// A session started by a shortcut press, for the guard that stops it when the
// page does not answer the key event that should end it.
struct ShortcutHold {
    std::uint64_t session_id = 0;
    std::string shortcut;  // the hotkey id ("unified", "edit")
    double pressed_at_ms = 0;  // the press's hotkey time stamp
    bool toggle = false;       // toggle mode: the next press ends it, not the release
    bool armed = false;        // the ending key event was seen; the guard's timer runs
    // What the page does for that event: it stops the session, or (the voice
    // key pressed while an edit is still preparing) resets it.
    bool resets = false;
};

// The latest hotkey event of one id and action the hotkey engine reported, for
// a start that was still on its way when it came.
struct ShortcutEvent {
    std::string shortcut;  // the hotkey id
    std::string action;    // "pressed", "released", "cancelled"
    double at_ms = 0;      // its hotkey time stamp
    time::Instant seen_at{};
};

struct ReleaseGuardState {
    std::optional<ShortcutHold> hold;
    std::vector<ShortcutEvent> recent;  // at most one per id and action
};

struct RecordingControl {
    // Held across a session's start and stop (shared: owned guards keep it alive).
    std::shared_ptr<async::Mutex<>> lifecycle_lock = std::make_shared<async::Mutex<>>();
    sync::Mutex<RecordingState> state{Idle{}};
    SessionSlot<std::shared_ptr<selection::EditPreparationCancellation>> edit_preparation_cancel;
    SessionSlot<async::BroadcastSender<SessionControlSignal>> session_control;
    SessionSlot<async::BoundedSender<std::monostate>> done;
    SessionSlot<async::UnboundedSender<error::ReportableError>> fatal_error;
    sync::Mutex<WsSessionState> speech_session;
    // (session id, audio duration in milliseconds), taken by the transport for the history entry.
    sync::Mutex<std::optional<std::pair<std::uint64_t, std::uint64_t>>> audio_duration;
    managed_audio_threads::ManagedAudioThreads audio_workers{RECORDING_AUDIO_WORKER_SLOTS};
    sync::Mutex<ReleaseGuardState> release_guard;
    // The next session id: the first session is 1, ids only grow, 0 is never handed out.
    std::atomic<std::uint64_t> session_counter{1};
    // Where the recording machinery reads time: the permit's age, the Draining
    // start, the expiry's sleep. Set before the first session (tests: a manual clock).
    std::atomic<time::Clock*> clock{&time::system_clock()};

    [[nodiscard]] time::Clock& time_source() const { return *clock.load(std::memory_order_acquire); }
};

// Takes the slot's entry out when it belongs to `session_id`; the lock's error
// when it is poisoned (nothing taken).
template <class T>
[[nodiscard]] Result<std::optional<T>, sync::LockError> take_if_owned(SessionSlot<T>& slot, std::uint64_t session_id) {
    auto guard = slot.lock();
    if (!guard) return std::unexpected(guard.error());
    if (!**guard || (**guard)->first != session_id) return std::optional<T>{};
    std::optional<T> taken = std::move((**guard)->second);
    (*guard)->reset();
    return taken;
}

// Takes whatever entry the slot holds.
template <class T>
[[nodiscard]] Result<std::optional<std::pair<std::uint64_t, T>>, sync::LockError> take_any(SessionSlot<T>& slot) {
    auto guard = slot.lock();
    if (!guard) return std::unexpected(guard.error());
    return std::exchange(**guard, std::nullopt);
}

// "mutex poisoned: " followed by the lock error's text.
[[nodiscard]] std::string poisoned_text(const sync::LockError& error);

// Drops the edit-preparation slot's entry when it belongs to `session_id`
// (without cancelling it); a poisoned slot is left alone.
void clear_edit_preparation_if_owned(RecordingControl& control, std::uint64_t session_id);

namespace session {
// Drops the cancel sender when it belongs to `session_id`; a poisoned slot is
// left alone. When it was the session's last sender its receivers read abort.
void clear_cancel_sender_for_session(RecordingControl& control, std::uint64_t session_id);
}  // namespace session

}  // namespace vk::recording
