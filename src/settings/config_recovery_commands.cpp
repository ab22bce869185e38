/*
 * Runs the configuration-recovery commands. Each task awaits the configuration write lock, hands
 * the file work to the blocking pool through under_config_write_lock, and turns the outcome into a
 * reply or an AppError. probe backs both the recheck and the restart check, and it turns a job
 * that could not run into a StorageUnavailable status rather than an error.
 * get_config_startup_status takes no write lock; it only copies the stored status under its own
 * mutex. restart_after_config_recovery answers at once and leaves the exit to the tray's
 * scheduler.
 */
#include "settings/config_recovery_commands.hpp"

#include "base/async/runtime.hpp"
#include "base/sync/mutex.hpp"
#include "config/recovery.hpp"
#include "state/app_state.hpp"
#include "tray/tray.hpp"

#include <functional>
#include <utility>

namespace vk::settings {

using error::AppError;
using state::AppState;

namespace {

// Runs `body` on the blocking pool while the configuration write lock is held;
// the job releases the lock itself, so an aborted caller cannot leave it taken
// while file work still runs.
template <class Out>
async::Task<Result<Out, std::string>> under_config_write_lock(std::shared_ptr<AppState> state,
                                                              std::function<Out()> body) {
    // The lock request is built here and awaited on the next line, so the coroutine suspends until
    // no other writer holds the configuration lock.
    auto lock = state->config->write_lock->lock();
    async::Mutex<>::Guard held = co_await std::move(lock);
    // The guard goes into a shared_ptr so the copied lambda owns it; the lock is freed by the pool
    // job, not by this coroutine's frame.
    auto guard = std::make_shared<async::Mutex<>::Guard>(std::move(held));
    auto job = async::shared_runtime().blocking().spawn([guard, body = std::move(body)]() mutable -> Out {
        Out out = body();
        // The lock is released as soon as the file work returns, before the result travels back to
        // the awaiting coroutine.
        guard->unlock();
        return out;
    });
    auto join = job.join();
    auto joined = co_await std::move(join);
    // A job that failed to join reports only its error text, as the string error of the task.
    if (!joined) co_return std::unexpected(std::move(joined.error().text));
    co_return std::move(*joined);
}

config::ConfigStartupStatus storage_unavailable() {
    return config::ConfigStartupStatus::recovery_required(config::ConfigRecoveryReason::StorageUnavailable);
}

// Never fails: a successful probe answers its own status, any pool failure answers
// StorageUnavailable.
async::Task<config::ConfigStartupStatus> probe(std::shared_ptr<AppState> state) {
    auto status = co_await under_config_write_lock<config::ConfigStartupStatus>(
        std::move(state), [] { return config::probe_config_startup_status(); });
    // A probe that could not run has not seen a usable file.
    co_return status ? *status : storage_unavailable();
}

}  // namespace

// A poisoned status lock becomes a Config AppError carrying the lock's error text; otherwise the
// stored status is copied out.
Result<config::ConfigStartupStatus, AppError> get_config_startup_status(const AppState& state) {
    auto guard = sync::safe_lock(state.config->startup_status);
    if (!guard) return std::unexpected(AppError::config(guard.error().text));
    return **guard;
}

async::Task<config::ConfigStartupStatus> recheck_config_startup_status(std::shared_ptr<AppState> state) {
    co_return co_await probe(std::move(state));
}

async::Task<Result<ConfigRecoveryResult, AppError>> backup_and_reset_startup_config(std::shared_ptr<AppState> state) {
    // Two layers of failure: the outer string error comes from the pool job, the inner Result from
    // the reset itself.
    auto outcome = co_await under_config_write_lock<Result<config::ConfigRecoveryOutcome>>(
        std::move(state), [] { return config::backup_and_reset_incompatible_config(); });
    // Both failure layers get RESET_FAILED_PREFIX in front of their text.
    if (!outcome) co_return std::unexpected(AppError::config(std::string(RESET_FAILED_PREFIX) + outcome.error()));
    if (!*outcome)
        co_return std::unexpected(AppError::config(std::string(RESET_FAILED_PREFIX) + outcome->error().text));
    co_return ConfigRecoveryResult{(*outcome)->backup_path.string(), (*outcome)->status, true};
}

async::Task<Result<void, AppError>> restart_after_config_recovery(shell::App& app, std::shared_ptr<AppState> state) {
    // The stored start-up status is not consulted; only a fresh probe under the write lock decides
    // whether a restart is allowed.
    const config::ConfigStartupStatus status = co_await probe(std::move(state));
    if (!status.is_ready()) co_return std::unexpected(AppError::config(std::string(RESTART_REFUSED)));
    // The diagnostic line is written before the exit is scheduled.
    tray::write_diagnostic(app, DIAG_RECOVERY_EXIT);
    tray::schedule_config_recovery_exit(app);
    co_return Result<void, AppError>{};
}

}  // namespace vk::settings
