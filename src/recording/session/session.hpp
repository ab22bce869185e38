#pragma once
// What a recording session is handed when it starts: its options, the text an
// edit works on, copies of the settings, and the function that runs it on the
// session thread (the session driver), plus the configuration snapshot the
// session builds once its source text is known.

#include "base/async/broadcast.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "error/context_error.hpp"
#include "recording/control.hpp"
#include "recording/session/overlay.hpp"
#include "recording/ws_config.hpp"
#include "selection/edit_preparation.hpp"
#include "state/app_state.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace vk::shell {
class App;
}

namespace vk::recording::session {

struct SessionOptions {
    bool edit = false;
    bool streaming = false;
    // Only ever true while streaming is on.
    bool require_realtime = false;
    std::uint64_t max_recording_duration_secs = 0;
    bool require_injection_target = true;
};

// The text an edit works on: still being read (the capture's cancellation
// handle, whose other reference sits in the edit-preparation slot), or
// resolved (a voice session: empty context, no original text).
struct PendingEdit {
    std::shared_ptr<selection::EditPreparationCancellation> cancellation;
};
struct ResolvedContext {
    std::string input_context;
    std::optional<std::string> original_text;
    std::optional<transport::protocol::SelectionMeta> selection_metadata;
};
using SessionBootstrap = std::variant<PendingEdit, ResolvedContext>;

// What the start command decides about a new session.
struct SessionStart {
    std::uint64_t session_id = 0;
    SessionBootstrap bootstrap;
    state::ProcessingSettings processing;
    state::DictionarySettings dictionary;
    SessionOptions options;
};

// Everything the session's body owns; released when the thread ends.
struct SessionInputs {
    shell::App* app = nullptr;
    state::AppState state;
    std::uint64_t session_id = 0;
    async::BroadcastReceiver<SessionControlSignal> control;
    // Set when the session must give up (its cancel hook).
    std::shared_ptr<std::atomic<bool>> cancelled;
    SessionBootstrap bootstrap;
    state::ProcessingSettings processing;
    state::DictionarySettings dictionary;
    SessionOptions options;
    // The blocking pool of the session's runtime (set by the session thread);
    // none: the session runs elsewhere and its blocking work goes to the shared runtime's.
    async::BlockingPool* blocking = nullptr;
};

// The session's body: runs the session on its private runtime and says how it ended.
using SessionRunner = std::function<async::Task<Result<void, error::ContextError>>(SessionInputs)>;
// Builds the session's private runtime (named after the session's thread).
using RuntimeFactory = std::function<Result<std::unique_ptr<async::Runtime>>(const std::string& name)>;

struct SessionLauncher {
    SessionRunner run;
    // Empty: a multi-threaded runtime with one worker per core.
    RuntimeFactory make_runtime;
    // Shows the overlay for a session the start has just published; empty:
    // nothing is shown.
    OverlayDemandHook show_overlay;
};

// The session's configuration: copies of the settings, the arguments, and the
// derived fields ("pcm"/"wav", 16000, edit_mode, no pending edit context).
[[nodiscard]] WsConfigSnapshot build_ws_config_snapshot(
    std::uint64_t session_id, const state::ProcessingSettings& processing, const state::DictionarySettings& dictionary,
    std::string input_context, std::optional<std::string> original_text,
    std::optional<transport::protocol::SelectionMeta> selection_metadata, bool streaming_enabled,
    bool require_realtime, transport::protocol::SessionMode mode, bool require_injection_target);

}  // namespace vk::recording::session
