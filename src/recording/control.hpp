#pragma once
// The recording session's part of the shared application state (reached
// through sync::Shared<RecordingControl>): the recording state and the slots
// through which a running session is reached, each under its own lock.

#include "base/async/broadcast.hpp"
#include "base/async/channel.hpp"
#include "base/async/mutex.hpp"
#include "base/sync/mutex.hpp"
#include "base/time/clock.hpp"
#include "error/user_facing.hpp"
#include "managed_audio_threads/managed_audio_threads.hpp"
#include "selection/edit_preparation.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vk::recording {

// The recording state: Idle, PreparingEdit, Ready, Listening, Draining (since
// when, with its time-out) or Error (with its message).
struct Idle {
    bool operator==(const Idle&) const = default;
};
struct PreparingEdit {
    bool operator==(const PreparingEdit&) const = default;
};
struct Ready {
    bool operator==(const Ready&) const = default;
};
struct Listening {
    bool operator==(const Listening&) const = default;
};
struct Draining {
    time::Instant started_at{};
    std::uint64_t timeout_secs = 0;
    bool operator==(const Draining&) const = default;
};
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};
using RecordingState = std::variant<Idle, PreparingEdit, Ready, Listening, Draining, Error>;

// Sent to a running session over its control broadcast.
enum class SessionControlSignal : std::uint8_t { stop, abort };

// The active speech session shared by recording and transport.
struct WsSessionState {
    // The running session; none when no session is active.
    std::optional<std::uint64_t> session_id;
};

inline constexpr std::size_t RECORDING_AUDIO_WORKER_SLOTS = 8;

// A running session's slot: its id and what reaches it.
template <class T>
using SessionSlot = sync::Mutex<std::optional<std::pair<std::uint64_t, T>>>;

struct RecordingControl {
    // Held across a session's start and stop (shared: owned guards keep it alive).
    std::shared_ptr<async::Mutex<>> lifecycle_lock = std::make_shared<async::Mutex<>>();
    sync::Mutex<RecordingState> state{Idle{}};
    SessionSlot<std::shared_ptr<selection::EditPreparationCancellation>> edit_preparation_cancel;
    SessionSlot<async::BroadcastSender<SessionControlSignal>> session_control;
    SessionSlot<async::BoundedSender<std::monostate>> done;
    SessionSlot<async::UnboundedSender<error::ReportableError>> error;
    sync::Mutex<WsSessionState> speech_session;
    sync::Mutex<std::optional<std::pair<std::uint64_t, std::uint64_t>>> session_pair;
    managed_audio_threads::ManagedAudioThreads audio_workers{RECORDING_AUDIO_WORKER_SLOTS};
};

}  // namespace vk::recording
