#pragma once
// The end of a session: the wait for the recognition result (at most 15 s
// from its start, or no wait at all when no final audio went out), the
// teardown that takes the session's slots back, cancels its workers and tells
// the pages that speech has ended, and the discard of a session's audio.

#include "base/async/broadcast.hpp"
#include "base/async/task_fwd.hpp"
#include "recording/session/capture_state.hpp"
#include "recording/session/steps.hpp"

#include <chrono>
#include <cstdint>

namespace vk::shell {
class App;
}

namespace vk::recording::session {

inline constexpr std::chrono::seconds RECOGNITION_WAIT_TIMEOUT{15};

// Completes on abort only: stops are waited past; a closed or lagged channel is abort.
[[nodiscard]] async::Task<void> wait_for_abort_signal(async::BroadcastReceiver<SessionControlSignal>& receiver);

// With `await_result` false: the done sender dropped and Idle for the session
// at once. Otherwise the driver's done sender is dropped and the first of the
// done channel, an abort ("cancel" to the service when bound), a connection
// failure ("stt-error" with its code) and the 15 s time-out ("stt-error"
// recognition_timeout) ends the wait, in that order of precedence. The done
// receiver is dropped at the end.
[[nodiscard]] async::Task<void> wait_for_recognition_outcome(SessionRun& run, StreamingSteps& streaming,
                                                             bool await_result);

// The session's done and fatal-error slots emptied, its snapshot dropped
// unless its permit may still deliver, its workers cancelled, "speech-ended"
// emitted. The recording state and the speech connection are left alone.
void finalize_session(shell::App& app, std::uint64_t session_id);

// The pending audio emptied (a poisoned buffer is skipped) and the speech
// counters of the capture record reset.
void discard_session_audio_buffers(const PendingAudioHandle& pending, CaptureLoopState& capture);

}  // namespace vk::recording::session
