/*
 * Provides the IPC commands that put text or the Enter key into the current responder. Inject,
 * replace and delete-selection go through guarded_delivery. It parses the session id, holds the
 * recording lifecycle lock, and consumes the session's authorized final action. It then checks the
 * delivery context and runs the platform work on the blocking pool. A FinalActionAttemptGuard
 * closes the attempt on every exit after the action is consumed. Simple injection, Enter and
 * paste-last skip the session checks and go straight to the blocking pool.
 */
#include "input/delivery_commands.hpp"

#include "base/async/run_blocking.hpp"
#include "base/async/task.hpp"
#include "base/log/log.hpp"
#include "input/final_delivery.hpp"
#include "recording/session/state_machine.hpp"
#include "shell/shell.hpp"
#include "storage/history.hpp"

#include <utility>

namespace vk::input {

namespace {

using error::AppError;

constexpr std::string_view REPLACE_DELIVERED = "Text delivered to current responder";
constexpr std::string_view SIMPLE_INJECTED = "Text injected (simple)";
constexpr std::string_view ENTER_INJECTED = "Enter key injected";

// Runs the macOS work of one delivery on the blocking pool; a job that ended
// abnormally may already have posted events.
template <class F>
async::Task<Result<std::string, AppError>> run_delivery(F job) {
    // A job that ends abnormally becomes an injection_ambiguous error, because it may already have
    // posted events.
    return async::run_blocking(std::move(job), [](const std::string& text) {
        return AppError::injection_ambiguous("final delivery task failed: " + text);
    });
}

enum class GuardedCommand : std::uint8_t { InjectText, ReplaceText, DeleteSelection };

// Takes the application, not the command's context: the task outlives the call.
async::Task<Result<std::string, AppError>> guarded_delivery(shell::App& app, StatePtr state,
                                                            GuardedCommand command, std::string text,
                                                            bool enter_after,
                                                            std::optional<std::string> session_text) {
    // An unparsable session id fails before the lifecycle lock is taken.
    auto session_id = parse_recording_session_id(session_text);
    if (!session_id) co_return std::unexpected(std::move(session_id.error()));
    const std::uint64_t id = *session_id;
    std::shared_ptr<async::Mutex<>> lifecycle = state->recording->lifecycle_lock;
    // The lock is held for the rest of the coroutine, including the blocking delivery.
    auto lifecycle_guard = co_await lifecycle->lock();
    // If consuming fails, the function returns before the attempt guard exists, so no attempt is
    // finished.
    auto context = consume_authorized_final_action(*state, id);
    if (!context) co_return std::unexpected(std::move(context.error()));
    // Declared after the lifecycle guard, so it finishes the attempt first.
    FinalActionAttemptGuard attempt(app, state, id);
    // Inject and replace both map to Insert and share one delivery path.
    const DeliveryCommand kind =
        command == GuardedCommand::DeleteSelection ? DeliveryCommand::DeleteSelection : DeliveryCommand::Insert;
    if (!delivery_context_allows(*context, kind)) co_return std::unexpected(delivery_context_refused(kind));
    Result<std::string, AppError> outcome;
    if (kind == DeliveryCommand::DeleteSelection) {
        // Delete sends the original text stored in the authorized context, or an empty string if
        // there is none. The job holds its own StatePtr, so the state lives as long as the job.
        auto job = [state, original = context->original_text.value_or(std::string()), enter_after, id] {
            return deliver_protected_selection_delete(*state, original, enter_after, id);
        };
        auto task = run_delivery(std::move(job));
        outcome = co_await std::move(task);
    } else {
        auto job = [state, text = std::move(text), enter_after, id] {
            return deliver_final_text_to_current_responder(*state, text, enter_after, id);
        };
        auto task = run_delivery(std::move(job));
        outcome = co_await std::move(task);
    }
    // A successful replace returns a fixed message in place of the delivery's text. Inject returns
    // the delivery's own result unchanged.
    if (outcome && command == GuardedCommand::ReplaceText) {
        VK_LOG_INFO("✅ legacy replace_text 已按 completion-time current responder 合同完成交付");
        co_return std::string(REPLACE_DELIVERED);
    }
    co_return outcome;
}

}  // namespace

FinalActionAttemptGuard::~FinalActionAttemptGuard() {
    recording::finish_final_action_attempt_locked(*m_state, *m_app, m_session_id);
}

async::Task<Result<std::string, AppError>> inject_text_command(const ipc::CommandContext& ctx, StatePtr state,
                                                              std::string text, std::optional<bool> enter_after,
                                                              std::optional<std::string> session_id) {
    return guarded_delivery(ctx.application(), std::move(state), GuardedCommand::InjectText, std::move(text),
                            enter_after.value_or(false), std::move(session_id));
}

// The client's original text is ignored; the delivery takes everything from the consumed context.
async::Task<Result<std::string, AppError>> replace_text_command(const ipc::CommandContext& ctx, StatePtr state,
                                                               std::string text, std::string /*original_text*/,
                                                               std::optional<bool> enter_after,
                                                               std::optional<std::string> session_id) {
    return guarded_delivery(ctx.application(), std::move(state), GuardedCommand::ReplaceText, std::move(text),
                            enter_after.value_or(false), std::move(session_id));
}

async::Task<Result<std::string, AppError>> delete_selected_text_command(const ipc::CommandContext& ctx,
                                                                       StatePtr state,
                                                                       std::optional<bool> enter_after,
                                                                       std::optional<std::string> session_id) {
    return guarded_delivery(ctx.application(), std::move(state), GuardedCommand::DeleteSelection, std::string(),
                            enter_after.value_or(false), std::move(session_id));
}

async::Task<Result<std::string, AppError>> inject_text_simple_command(const ipc::CommandContext&, StatePtr state,
                                                                     std::string text) {
    // Has no session id, lifecycle lock or final-action check; the text goes straight to the
    // blocking pool.
    auto job = [state, text = std::move(text)]() -> Result<std::string, AppError> {
        VK_TRY(inject_text_simple_with_state(*state, text));
        return std::string(SIMPLE_INJECTED);
    };
    auto task = run_delivery(std::move(job));
    co_return co_await std::move(task);
}

async::Task<Result<std::string, AppError>> inject_enter_command(const ipc::CommandContext&) {
    auto job = []() -> Result<std::string, AppError> {
        VK_TRY(inject_enter_to_current_responder());
        return std::string(ENTER_INJECTED);
    };
    auto task = run_delivery(std::move(job));
    co_return co_await std::move(task);
}

async::Task<Result<std::string, AppError>> paste_last_transcription_command(const ipc::CommandContext&,
                                                                           StatePtr state) {
    // Reading history is blocking I/O, so it runs on the pool too, and its storage error is turned
    // into plain text.
    auto read_last = []() -> Result<std::optional<std::string>, std::string> {
        auto text = storage::get_last_history_entry_text();
        if (!text) return std::unexpected(std::string(text.error().text()));
        return std::move(*text);
    };
    auto read = async::run_blocking(std::move(read_last));
    auto joined = co_await std::move(read);
    // A failed join means the read task itself ended abnormally. It is reported as history being
    // unavailable, not as an injection error.
    if (!joined) {
        VK_LOG_ERROR("Paste Last 历史读取任务异常结束: {}", joined.error());
        co_return std::unexpected(AppError::user_facing(error::ReportableError(
            error::UserFacingErrorCode::history_unavailable, "paste-last history task failed: " + joined.error())));
    }
    // This decides what an empty history or a missing last entry means before anything is pasted.
    auto text = resolve_paste_history_text(std::move(*joined));
    if (!text) co_return std::unexpected(std::move(text.error()));
    auto job = [state, text = std::move(*text)] { return paste_text_into_current_responder(*state, text); };
    auto task = run_delivery(std::move(job));
    co_return co_await std::move(task);
}

}  // namespace vk::input
