#pragma once
// The session driver: the body of one recording session on its thread, one
// step after the other. It creates the session's channels, chooses the
// microphone (an edit session reads its selection meanwhile), commits the
// microphone under the lifecycle lock into Listening (or Draining at once
// after a stop during the choice), captures until a stop, an abort, a fatal
// connection error, a closed audio channel, a lost session or the maximum
// duration, pauses the source with every sample in flight handed on, hands
// the final audio over, waits for the recognition result and tears down.
//
//   SessionLauncher launcher;
//   launcher.run = session_runner(DriverParts{streaming, edit_roads, keyboard});

#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "error/context_error.hpp"
#include "recording/session/audio_input.hpp"
#include "recording/session/session.hpp"
#include "recording/session/steps.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace vk::recording::session {

inline constexpr std::chrono::milliseconds CAPTURE_TICK{100};

namespace driver_text {
inline constexpr std::string_view APP_STATE_UNAVAILABLE = "App 状态未就绪，无法发布录音就绪状态";
inline constexpr std::string_view REASON_APP_STATE_UNAVAILABLE = "app_state_unavailable_before_commit";
inline constexpr std::string_view REASON_COMMIT_FAILED = "source_commit_failed";
inline constexpr std::string_view REASON_ABORTED = "session_aborted_before_source_commit";
inline constexpr std::string_view DRAIN_FINISH_DURING_SELECTION = "finish_during_source_selection";
inline constexpr std::string_view DRAIN_MAX_DURATION = "max_duration";
}  // namespace driver_text

// What the driver calls beyond its own steps.
struct DriverParts {
    std::shared_ptr<StreamingSteps> streaming;
    // One road per edit session.
    std::function<std::unique_ptr<EditRoad>()> edit_road;
    // None: no keyboard microphone in this build.
    std::shared_ptr<KeyboardSourceStarter> keyboard;
    // Seeds the capture rounds' random first source; none: a fresh seed per session.
    std::optional<std::uint32_t> seed;
};

// The whole session; success or the error the session thread reports.
[[nodiscard]] async::Task<Result<void, error::ContextError>> run_recording_session(DriverParts parts,
                                                                                   SessionInputs inputs);

// run_recording_session with its parts, as the session thread's body.
[[nodiscard]] SessionRunner session_runner(DriverParts parts);

// The capture loop: each round takes the first ready of the fatal-error
// channel, the audio chunks, the control signals, the capture deadline and
// the 100 ms binding tick, starting at a random one. Answers why it ended.
[[nodiscard]] async::Task<CaptureEnd> run_capture_loop(SessionRun& run, StreamingSteps& streaming, EditRoad* edit,
                                                       audio::ChunkReceiver& chunks, time::Instant deadline);

// The capture's deadline: `base` + `max_secs`, or `now` when that instant
// cannot be represented.
[[nodiscard]] time::Instant capture_deadline(time::Instant base, std::uint64_t max_secs, time::Instant now);

}  // namespace vk::recording::session
