#pragma once
// Start, stop and keepalive for one recording session over the keyboard's
// control route: a "VKCC" command resent until its "VKCA" acknowledgement
// arrives or the caller's budget ends, the keepalive that runs beside a Wi-Fi
// recording and restarts a stalled stream, and the clean-up that stops a
// keyboard session the recording gave up.
//
// A call takes one sequence number and repeats it on every attempt; an
// acknowledgement matches on its sender (with port), the route generation,
// the action, the session, the sequence and the tag form. Each attempt waits
// 150 ms for its acknowledgement, then pauses 250 ms. The data lock is never
// held across a sleep or a send.

#include "ai_keyboard_audio/control.hpp"
#include "base/async/task_fwd.hpp"

#include <string_view>

namespace vk::ai_keyboard_audio {

inline constexpr time::Duration ROUTE_POLL = std::chrono::milliseconds(50);
inline constexpr time::Duration ACK_WINDOW = std::chrono::milliseconds(150);
inline constexpr time::Duration ACK_POLL = std::chrono::milliseconds(10);
inline constexpr time::Duration ATTEMPT_PAUSE = std::chrono::milliseconds(250);
inline constexpr time::Duration LOST_ROUTE_PAUSE = std::chrono::milliseconds(50);
inline constexpr time::Duration KEEPALIVE_TICK = std::chrono::seconds(1);
inline constexpr time::Duration KEEPALIVE_BUDGET = std::chrono::milliseconds(750);
inline constexpr time::Duration RESTART_START_BUDGET = std::chrono::seconds(5);
inline constexpr time::Duration RESTART_GAP = std::chrono::milliseconds(100);
inline constexpr time::Duration CLEANUP_STOP_BUDGET = std::chrono::seconds(5);
inline constexpr time::Duration CLEANUP_FOLLOW_UP_DELAY = std::chrono::milliseconds(250);
inline constexpr time::Duration STOP_DUPLICATE_WINDOW = std::chrono::seconds(10);

// One control call; Audio errors carry the user messages.
[[nodiscard]] async::Task<Result<void, error::AppError>> send_keyboard_wifi_audio_control(
    KeyboardAudio control, ControlAction action, std::uint64_t session_id, time::Duration timeout);

// Listener active, socket shared, a route whose heartbeat is at most 30 s old.
[[nodiscard]] bool keyboard_wifi_control_route_is_ready(KeyboardAudioControl& control);
// False when a Stop for this session was confirmed at most 10 s ago.
[[nodiscard]] bool should_send_keyboard_stop_control(KeyboardAudioControl& control, std::uint64_t session_id);
void mark_keyboard_stop_control_confirmed(KeyboardAudioControl& control, std::uint64_t session_id);

// Tasks on the shared runtime (the keepalive on `executor` when one is
// given), holding only clones of the control. The keepalive ends by itself
// once the session's stream is detached; its handle lets the recording end it
// before the session's Stop, which no keepalive (or restart's Start) may
// follow. The clean-up is detached.
[[nodiscard]] async::JoinHandle<void> spawn_keyboard_wifi_keepalive(KeyboardAudio control, std::uint64_t session_id,
                                                                    const async::BoxedExecutor& executor = {});
void spawn_keyboard_wifi_stop_cleanup(KeyboardAudio control, std::uint64_t session_id, std::string_view reason);
// Ends a keepalive spawned above and waits until it has (a call of its that
// is under way sends nothing more).
[[nodiscard]] async::Task<void> end_keyboard_wifi_keepalive(async::JoinHandle<void> keepalive,
                                                            std::uint64_t session_id);

// The tasks themselves, for callers that run them elsewhere.
[[nodiscard]] async::Task<void> keyboard_wifi_keepalive(KeyboardAudio control, std::uint64_t session_id);
[[nodiscard]] async::Task<void> keyboard_wifi_stop_cleanup(KeyboardAudio control, std::uint64_t session_id,
                                                           std::string reason);

}  // namespace vk::ai_keyboard_audio
