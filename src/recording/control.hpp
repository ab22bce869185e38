#pragma once
// The recording session's part of the shared application state (reached
// through sync::Shared<RecordingControl>): the recording state and the slots
// through which a running session is reached, each under its own lock.

#include "base/async/broadcast.hpp"
#include "base/async/channel.hpp"
#include "base/async/mutex.hpp"
#include "base/sync/mutex.hpp"
#include "error/user_facing.hpp"
#include "managed_audio_threads/managed_audio_threads.hpp"
#include "recording/session_record.hpp"
#include "recording/state.hpp"
#include "selection/edit_preparation.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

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
};

}  // namespace vk::recording
