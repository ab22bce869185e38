#pragma once
// The recording commands: start, stop, force reset, status and the combined
// runtime action the main page sends for all of them. Start, stop and reset
// run under the recording lifecycle lock, so they never interleave with each
// other, the permit's expiry or a session's outcome handling.

#include "base/async/task_fwd.hpp"
#include "base/json/json.hpp"
#include "base/result.hpp"
#include "config/app_config.hpp"
#include "error/app_error.hpp"
#include "ipc/context.hpp"
#include "recording/session/session.hpp"
#include "runtime/snapshot.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vk::recording {

enum class StopRecordingOutcome : std::uint8_t {
    preparation_cancelled,
    draining_started,
    stale_ignored,
    no_active_session,
    preparation_already_completed,
};

inline auto describe(json::tag<StopRecordingOutcome>) {
    using O = StopRecordingOutcome;
    return json::enumeration<O>({{"preparation_cancelled", O::preparation_cancelled},
                                 {"draining_started", O::draining_started},
                                 {"stale_ignored", O::stale_ignored},
                                 {"no_active_session", O::no_active_session},
                                 {"preparation_already_completed", O::preparation_already_completed}});
}

// The reply of dispatch_runtime_action; its three members are always present, in this order.
struct RuntimeActionResult {
    std::optional<std::string> session_id;
    std::optional<StopRecordingOutcome> stop_outcome;
    runtime::RuntimeSnapshot snapshot;
};

inline auto describe(json::tag<RuntimeActionResult>) {
    using R = RuntimeActionResult;
    return json::record<R>("RuntimeActionResult", json::field("session_id", &R::session_id),
                           json::field("stop_outcome", &R::stop_outcome), json::field("snapshot", &R::snapshot));
}

// The start's arguments as the pages send them; all optional.
struct StartRecordingArgs {
    std::optional<bool> edit_mode;
    std::optional<bool> require_realtime;
    std::optional<double> hotkey_timestamp_ms;
    std::optional<config::HotkeyMode> gesture_hotkey_mode;
    std::optional<bool> require_injection_target;
};

// "expectedSessionId": absent or blank is none; otherwise digits with at most
// one leading "+", within 64 bits. Anything else: "<prefix><trimmed text>".
[[nodiscard]] Result<std::optional<std::uint64_t>, std::string> parse_expected_session_id(
    const std::optional<std::string>& text, std::string_view invalid_prefix);

// The command bodies. The start answers the new session's id in decimal.
[[nodiscard]] async::Task<Result<std::string, error::AppError>> start_recording(shell::App& app, state::AppState state,
                                                                                StartRecordingArgs args,
                                                                                session::SessionLauncher launcher);
[[nodiscard]] async::Task<Result<StopRecordingOutcome, error::AppError>> stop_recording(
    shell::App& app, state::AppState state, std::optional<std::string> expected_session_id);
// The release guard's stop (release_guard.hpp): under the lifecycle lock, only
// while the guard is still armed for the session, the session is the active
// one and still records (Ready, Listening, PreparingEdit); logged as the
// recording side's own stop. A guard armed to reset resets the session instead.
[[nodiscard]] async::Task<void> stop_after_unanswered_release(shell::App& app, state::AppState state,
                                                              std::uint64_t session_id);
// "状态已重置", "编辑准备已取消" or "Ignored stale reset".
[[nodiscard]] async::Task<Result<std::string, error::AppError>> force_reset_recording_state(
    shell::App& app, state::AppState state, std::optional<std::string> expected_session_id);
[[nodiscard]] Result<RecordingState, error::AppError> get_recording_status(const state::AppState& state);

struct RuntimeActionArgs {
    std::string action;
    std::optional<bool> require_realtime;
    std::optional<double> hotkey_timestamp_ms;
    std::optional<config::HotkeyMode> hotkey_mode;
    std::optional<bool> require_injection_target;
    std::optional<std::string> expected_session_id;
};

// "start_voice", "start_edit", "stop_active", "force_reset" (exact); anything
// else is the Config error "Unknown runtime action: <action>".
[[nodiscard]] async::Task<Result<RuntimeActionResult, error::AppError>> dispatch_runtime_action(
    shell::App& app, state::AppState state, RuntimeActionArgs args, session::SessionLauncher launcher);

// ---------------------------------------------------------------- IPC handlers

using StatePtr = std::shared_ptr<state::AppState>;

[[nodiscard]] async::Task<Result<StopRecordingOutcome, error::AppError>> stop_recording_command(
    const ipc::CommandContext& ctx, StatePtr state, std::optional<std::string> expected_session_id);
[[nodiscard]] async::Task<Result<std::string, error::AppError>> force_reset_recording_state_command(
    const ipc::CommandContext& ctx, StatePtr state, std::optional<std::string> expected_session_id);
[[nodiscard]] async::Task<Result<RecordingState, error::AppError>> get_recording_status_command(
    const ipc::CommandContext& ctx, StatePtr state);

}  // namespace vk::recording
