#pragma once
// Handing a started session to its own thread: the cancel sender is
// published, every older worker is told to stop, and the thread
// "recording-session-<id>" is admitted into the session thread registry. The
// thread builds a private runtime, runs the session's body on it and settles
// the outcome under the lifecycle lock, touching shared state only while the
// session is still the current one.

#include "base/result.hpp"
#include "recording/session/session.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vk::shell {
class App;
}

namespace vk::recording::session {

inline constexpr std::string_view SESSION_THREAD_PREFIX = "recording-session-";

// Publishes the session's cancel sender and starts its thread; the caller
// holds the lifecycle lock and the record is active for the session. The
// error is the text the start reports.
[[nodiscard]] Result<void, std::string> start_recording_internal(shell::App& app, const state::AppState& state,
                                                                 SessionStart start,
                                                                 const SessionLauncher& launcher);

}  // namespace vk::recording::session
