#pragma once
// The page's delivery commands. The three that spend a final-text permit
// (inject_text, replace_text, delete_selected_text) parse the session id, take
// the recording lifecycle lock, consume the permit and hold an attempt guard
// that finishes the attempt (the session back to Idle, its record cleared)
// before the lock is released; the macOS work runs as one blocking-pool job.
// inject_text_simple, inject_enter and paste_last_transcription need no permit.

#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "error/app_error.hpp"
#include "ipc/context.hpp"
#include "state/app_state.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vk::shell {
class App;
}

namespace vk::input {

using StatePtr = std::shared_ptr<state::AppState>;

// Finishes the attempt of a consumed permit when it goes away; the caller
// holds the lifecycle lock for the guard's whole life.
class FinalActionAttemptGuard {
public:
    FinalActionAttemptGuard(shell::App& app, StatePtr state, std::uint64_t session_id)
        : m_app(&app), m_state(std::move(state)), m_session_id(session_id) {}
    FinalActionAttemptGuard(const FinalActionAttemptGuard&) = delete;
    FinalActionAttemptGuard& operator=(const FinalActionAttemptGuard&) = delete;
    ~FinalActionAttemptGuard();

private:
    shell::App* m_app;
    StatePtr m_state;
    std::uint64_t m_session_id;
};

[[nodiscard]] async::Task<Result<std::string, error::AppError>> inject_text_command(
    const ipc::CommandContext& ctx, StatePtr state, std::string text, std::optional<bool> enter_after,
    std::optional<std::string> session_id);
// The older form of inject_text; "originalText" is read and not consulted.
[[nodiscard]] async::Task<Result<std::string, error::AppError>> replace_text_command(
    const ipc::CommandContext& ctx, StatePtr state, std::string text, std::string original_text,
    std::optional<bool> enter_after, std::optional<std::string> session_id);
[[nodiscard]] async::Task<Result<std::string, error::AppError>> delete_selected_text_command(
    const ipc::CommandContext& ctx, StatePtr state, std::optional<bool> enter_after,
    std::optional<std::string> session_id);
[[nodiscard]] async::Task<Result<std::string, error::AppError>> inject_text_simple_command(
    const ipc::CommandContext& ctx, StatePtr state, std::string text);
[[nodiscard]] async::Task<Result<std::string, error::AppError>> inject_enter_command(const ipc::CommandContext& ctx);
[[nodiscard]] async::Task<Result<std::string, error::AppError>> paste_last_transcription_command(
    const ipc::CommandContext& ctx, StatePtr state);

}  // namespace vk::input
