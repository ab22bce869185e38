/*
 * Runs the firmware recovery commands against the shared app state. Inspection starts an operation
 * through firmware admission, downloads and verifies the bootstrap bundle, refuses unsupported
 * cases, takes exclusive use of the keyboard and recording, and then connects and inspects the
 * device on the blocking pool before it installs the session. Start checks the user's
 * confirmations, takes the confirmed session and hands it, together with its exclusivity, to a
 * detached write task; that task records success or failure and settles any official repair
 * authorization. Boot confirmation waits briefly for a device read lock and then queries the
 * rebooted firmware. Every failure after an operation begins is recorded through recovery->fail
 * under that operation's id.
 */
#include "firmware_recovery/commands/commands.hpp"

#include "base/async/run_blocking.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "firmware_admission/admission.hpp"
#include "firmware_recovery/bootstrap.hpp"
#include "firmware_recovery/inspection.hpp"
#include "firmware_recovery/texts.hpp"
#include "firmware_recovery/write.hpp"
#include "firmware_update/routine.hpp"
#include "state/app_state.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>
#include <variant>

namespace vk::firmware_recovery {

namespace {

using C = FirmwareUpdateErrorCode;
using firmware_update::FirmwareRepairAuthorization;

// The longest wait for a device read lock during boot confirmation, measured on the environment's
// clock.
constexpr auto BOOT_READ_WAIT = std::chrono::seconds(5);

std::unexpected<FirmwareUpdateCommandError> refused(C code, std::string_view message) {
    return std::unexpected(FirmwareUpdateCommandError::make(code, message));
}

// The operation id from recovery->begin and the repair authorization read in the same admission
// step.
struct Begun {
    std::uint64_t op = 0;
    std::optional<FirmwareRepairAuthorization> authorization;
};

}  // namespace

// Locks are taken in a fixed order: device I/O for writing, then the recording lifecycle, then a
// check that recording is idle, then the audio check. An early return gives back the partly filled
// holder.
FirmwareResult<RecoveryExclusivity> acquire_recovery_exclusivity(state::AppState& app) {
    RecoveryExclusivity held;
    held.device_io = app.device_io->lock->try_write_owned();
    if (!held.device_io) return refused(C::hardware_busy, messages::KEYBOARD_BUSY);
    held.lifecycle = app.recording->lifecycle_lock->try_lock_owned();
    if (!held.lifecycle) return refused(C::recording_active, messages::RECORDING_ACTIVE);
    {
        auto recording = app.recording->state.lock();
        // A missing recording state and any state other than Idle are both refused as
        // recording_active.
        if (!recording || !std::holds_alternative<recording::Idle>(**recording))
            return refused(C::recording_active, messages::RECORDING_ACTIVE);
    }
    auto audio = app.keyboard_audio->blocks_app_update();
    // A failed audio query is logged and reported as internal; a query that answers true means
    // audio is busy.
    if (!audio) {
        VK_LOG_TARGET(log::Level::error, LOG_TARGET, log_lines::AUDIO_UNKNOWN, audio.error().display_text());
        return refused(C::internal, messages::AUDIO_UNKNOWN);
    }
    if (*audio) return refused(C::hardware_busy, messages::AUDIO_BUSY);
    return held;
}

async::Task<FirmwareResult<FirmwareRecoverySnapshot>> inspect_firmware_recovery(state::AppState app,
                                                                                std::string current_firmware,
                                                                                std::optional<bool> preserve_existing,
                                                                                RecoveryCommandEnvironment env) {
    // Refused while a firmware update runs, before any state changes.
    if (app.firmware_update->is_active()) co_return refused(C::hardware_busy, messages::UPDATE_ACTIVE);
    // The read permit covers only the admission step and is dropped below before the download
    // begins.
    std::optional<state::DeviceIoGuard> permit = app.device_io->lock->try_read_owned();
    if (!permit) co_return refused(C::hardware_busy, messages::DEVICE_IO_HELD);
    auto recovery = app.firmware_recovery;
    auto update = app.firmware_update;
    auto begun = firmware_admission::start(app.firmware_admission, app.firmware_update, app.firmware_recovery,
                                           [&]() -> FirmwareResult<Begun> {
                                               // VK_TRY returns begin's error from the lambda, and
                                               // admission start passes it on.
                                               const std::uint64_t op = VK_TRY(recovery->begin(env.catalog.key));
                                               return Begun{op, update->official_repair_authorization()};
                                           });
    permit.reset();
    if (!begun) co_return std::unexpected(std::move(begun).error());
    const std::uint64_t op = begun->op;
    // Records the failure for this operation with write_started false, then returns the same error
    // to the caller.
    auto failed = [&](FirmwareUpdateCommandError error) {
        recovery->fail(op, error, false);
        return std::unexpected(std::move(error));
    };

    // With no preference given, data is not kept.
    const bool keep = preserve_existing.value_or(false);
    auto fetching = fetch_verified_bootstrap_bundle(env.catalog, keep, env.app_version, recovery, op);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return failed(std::move(fetched).error());
    // Refused unless one of these holds: the manifest uses schema 2, the current firmware text is
    // blank, ROM recovery is required, or an official repair authorization exists.
    if (fetched->manifest.schema_version != 2 && !text::trim(current_firmware).empty() &&
        !firmware_update::rom_recovery_required(current_firmware) && !begun->authorization)
        co_return failed(FirmwareUpdateCommandError::make(C::legacy_recovery_unsupported, messages::PRESERVING_ONLY));

    // Exclusivity is taken only after the network fetch, so the download does not hold the
    // keyboard or the recording lock.
    auto exclusivity = acquire_recovery_exclusivity(app);
    if (!exclusivity) co_return failed(std::move(exclusivity).error());

    // The pool's job is copyable: what it moves on is held in shared cells.
    auto held = std::make_shared<RecoveryExclusivity>(std::move(*exclusivity));
    auto bundle = std::make_shared<VerifiedBootstrapBundle>(std::move(*fetched));
    // The job captures shared pointers and values only; its Release guard gives back exclusivity
    // on every return path, including a VK_TRY early return.
    auto job = [recovery, op, held, bundle, authorization = begun->authorization, clock = env.clock,
                hook = env.before_job]() -> FirmwareResult<FirmwareRecoverySession> {
        // The keyboard is only held while it is connected and read.
        struct Release {
            std::shared_ptr<RecoveryExclusivity> held;
            ~Release() { held->release(); }
        } release{held};
        if (hook) hook(RecoveryJob::inspect);
        auto connection = VK_TRY(connect_recovery_flasher(recovery->loader, *clock));
        return inspect_connected_recovery_device(std::move(connection), std::move(*bundle), authorization, recovery,
                                                 op);
    };
    auto inspecting = async::run_blocking(std::move(job));
    auto worked = co_await std::move(inspecting);
    // Released here too, after the job, whether or not the job body ran.
    held->release();
    // The outer failure means the pool job itself ended and is reported as internal; an inner
    // error comes from the inspection and is passed through as it is.
    if (!worked) {
        VK_LOG_TARGET(log::Level::error, LOG_TARGET, log_lines::INSPECTION_ENDED, worked.error());
        co_return failed(FirmwareUpdateCommandError::make(C::internal, messages::INSPECTION_ENDED));
    }
    if (!*worked) co_return failed(std::move(*worked).error());
    // The session is installed before the snapshot is read, so the returned snapshot reflects it.
    recovery->install_session(std::move(**worked));
    co_return recovery->snapshot();
}

async::Task<FirmwareResult<FirmwareRecoverySnapshot>> start_firmware_recovery(state::AppState app,
                                                                              RecoveryStartRequest request,
                                                                              RecoveryCommandEnvironment env) {
    // Both confirmations are required before any state is consulted.
    if (!request.confirm_replace_current || !request.confirm_power_stable)
        co_return refused(C::confirmation_required, messages::CONFIRMATIONS_MISSING);
    auto recovery = app.firmware_recovery;
    auto valid = recovery->validate_confirmation(request.operation_id, request.expected_mac,
                                                 request.expected_target_version, request.confirm_erase_all);
    if (!valid) co_return std::unexpected(std::move(valid).error());
    if (app.firmware_update->is_active()) co_return refused(C::hardware_busy, messages::UPDATE_ACTIVE);
    auto exclusivity = acquire_recovery_exclusivity(app);
    if (!exclusivity) co_return std::unexpected(std::move(exclusivity).error());
    // The session is taken only after exclusivity is held, so a busy refusal leaves the confirmed
    // session in place for a retry.
    auto session = recovery->take_confirmed_session_for_write(request.operation_id, request.expected_mac,
                                                              request.expected_target_version, request.confirm_erase_all);
    if (!session) co_return std::unexpected(std::move(session).error());
    std::optional<FirmwareRepairAuthorization> authorization = session->authorization;
    // The write runs detached and owns the exclusivity; the command returns the current snapshot
    // without waiting.
    async::shared_runtime().spawn_detached(run_recovery_write_task(std::move(*session),
                                                                   std::move(request.expected_target_version),
                                                                   std::move(authorization), app,
                                                                   std::move(*exclusivity), request.operation_id,
                                                                   std::move(env)));
    co_return recovery->snapshot();
}

async::Task<void> run_recovery_write_task(FirmwareRecoverySession session, std::string expected_version,
                                          std::optional<FirmwareRepairAuthorization> authorization,
                                          state::AppState app, RecoveryExclusivity exclusivity, std::uint64_t op,
                                          RecoveryCommandEnvironment env) {
    auto recovery = app.firmware_recovery;
    auto update = app.firmware_update;
    // Held in a shared cell so the pool job stays copyable.
    auto moved = std::make_shared<FirmwareRecoverySession>(std::move(session));
    auto job = [recovery, moved, hook = env.before_job]() {
        if (hook) hook(RecoveryJob::write);
        return run_recovery_write(std::move(*moved), recovery);
    };
    auto writing = async::run_blocking(std::move(job));
    auto worked = co_await std::move(writing);
    // Success needs both the pool job and the write itself to succeed.
    if (worked && *worked) {
        recovery->update(op, [&](FirmwareRecoverySnapshot& s) {
            s.completed_bytes = s.total_bytes;
            s.write_started = true;
            s.phase = FirmwareRecoveryPhase::succeeded;
            s.message = fmt::format(fmt::runtime(messages::WRITTEN), expected_version);
            s.error.reset();
        });
        // The official repair is completed only after a successful write.
        if (authorization) update->complete_matching_official_repair(*authorization, env.cache_root);
    } else {
        FirmwareUpdateCommandError error;
        bool write_started = false;
        // A write error carries its own error and its own write_started flag.
        if (worked) {
            error = worked->error().error;
            write_started = worked->error().write_started;
            VK_LOG_TARGET(log::Level::error, LOG_TARGET, log_lines::RECOVERY_FAILED, write_started,
                          firmware_update::debug_text(error));
        } else {
            // When the pool job itself ended, write_started comes from the snapshot and picks the
            // code: recovery_blocked if writing had begun, internal if not.
            write_started = recovery->snapshot().write_started;
            VK_LOG_TARGET(log::Level::error, LOG_TARGET, log_lines::WRITE_WORKER_ENDED, worked.error());
            error = write_started
                        ? FirmwareUpdateCommandError::make(C::recovery_blocked, messages::WRITE_WORKER_ENDED)
                        : FirmwareUpdateCommandError::make(C::internal, messages::CHECK_WORKER_ENDED);
        }
        recovery->fail(op, error, write_started);
        // The authorization is cleared only when a failed write had already started.
        if (write_started && authorization) update->clear_matching_official_repair_authorization(*authorization);
    }
    // After the state is recorded: the recording lifecycle first, then the keyboard.
    exclusivity.release();
}

async::Task<FirmwareResult<FirmwareRecoverySnapshot>> confirm_firmware_recovery_boot(
    state::AppState app, std::string /*current_firmware*/, std::optional<std::string> preferred_device_name,
    RecoveryCommandEnvironment env) {
    auto recovery = app.firmware_recovery;
    const FirmwareRecoverySnapshot snapshot = recovery->snapshot();
    // Repeating the call after confirmation returns the same snapshot; any phase other than
    // succeeded is a stale confirmation.
    if (snapshot.phase == FirmwareRecoveryPhase::reboot_confirmed) co_return snapshot;
    if (snapshot.phase != FirmwareRecoveryPhase::succeeded) co_return std::unexpected(stale_confirmation_error());
    auto reading = app.device_io->lock->read_owned_for(*env.clock, BOOT_READ_WAIT);
    std::optional<state::DeviceIoGuard> guard = co_await std::move(reading);
    if (!guard) co_return refused(C::hardware_busy, messages::BOOT_CHECK_BUSY);
    // Content import is expected only when the inspected device reported that it needs one.
    const bool expect_import = snapshot.device && snapshot.device->content_import_required;
    auto held = std::make_shared<std::optional<state::DeviceIoGuard>>(std::move(guard));
    // The guard lives in a shared optional so the job stays copyable; its Release resets the guard
    // when the query returns.
    auto job = [name = preferred_device_name.value_or(std::string()), expect_import, clock = env.clock, held,
                hook = env.before_job] {
        struct Release {
            std::shared_ptr<std::optional<state::DeviceIoGuard>> held;
            ~Release() { held->reset(); }
        } release{held};
        if (hook) hook(RecoveryJob::boot_query);
        return firmware_update::query_recovery_boot_identity(name, expect_import, *clock);
    };
    auto querying = async::run_blocking(std::move(job));
    auto worked = co_await std::move(querying);
    held->reset();
    // The outer failure is the pool job ending; the inner one is a failed boot query, reported as
    // recovery_boot_unconfirmed.
    if (!worked) {
        VK_LOG_TARGET(log::Level::warn, LOG_TARGET, log_lines::BOOT_CHECK_ENDED, worked.error());
        co_return refused(C::internal, messages::BOOT_CHECK_ENDED);
    }
    if (!*worked) {
        VK_LOG_TARGET(log::Level::warn, LOG_TARGET, log_lines::BOOT_QUERY_FAILED,
                      firmware_update::debug_text(worked->error()));
        co_return refused(C::recovery_boot_unconfirmed, messages::BOOT_QUERY_FAILED);
    }
    const firmware_update::BootIdentity& identity = **worked;
    // Confirmed against the operation id read at the start of this call.
    co_return recovery->confirm_rebooted_firmware(snapshot.operation_id, identity.device_identity,
                                                  identity.running_sequence, identity.content_ready);
}

FirmwareResult<FirmwareRecoverySnapshot> disconnect_firmware_recovery(state::AppState app) {
    return app.firmware_recovery->disconnect();
}

FirmwareRecoverySnapshot firmware_recovery_state(state::AppState app) { return app.firmware_recovery->snapshot(); }

}  // namespace vk::firmware_recovery
