/*
 * Runs the firmware update commands: a check that fetches the verified catalog and may probe the
 * keyboard, a start that admits one update and spawns it as a detached task, and cancel and state
 * calls that pass through to the shared update control. The check holds an admission lease, then a
 * probe lease and a device-I/O read guard while a blocking worker probes the device, and commits
 * the check through firmware_admission before and after the probe. The spawned UpdateRun verifies
 * catalog and image, then takes the device-I/O write lock and the recording lifecycle lock and
 * runs the USB transfer on a blocking worker. It records the outcome or failure on the control
 * before releasing those locks. Progress and repair authorizations reach the control through
 * callbacks tagged with the operation number.
 */
#include "firmware_update/commands/commands.hpp"

#include "base/async/run_blocking.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "firmware_admission/admission.hpp"
#include "firmware_update/cache.hpp"
#include "firmware_update/fetch.hpp"
#include "firmware_update/routine.hpp"
#include "firmware_update/transfer.hpp"
#include "state/app_state.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

namespace vk::firmware_update {

namespace {

using C = FirmwareUpdateErrorCode;
using O = FirmwareRoutineOutcome;

// The probe waits at most one second for shared device-I/O access, and the transfer waits at most
// five seconds for exclusive access. Either timeout ends in hardware_busy.
constexpr auto PROBE_READ_WAIT = std::chrono::seconds(1);
constexpr auto TRANSFER_WRITE_WAIT = std::chrono::seconds(5);

namespace text_of {
// User-facing messages for the errors below, each returned from exactly one place in this file.
constexpr std::string_view PROBE_BUSY = "键盘正在执行其他操作，请稍后重新检查。";
constexpr std::string_view PREFLIGHT_ENDED = "键盘更新检查意外结束，请重新检查。";
constexpr std::string_view RECOVERY_RUNNING = "已有键盘一次性升级正在进行。";
constexpr std::string_view INVALID_SELECTION = "所选固件版本无效，请重新检查更新。";
constexpr std::string_view DEVICE_IO_HELD = "应用更新或键盘维护正在进行，请稍后重试。";
constexpr std::string_view RELEASE_CHANGED = "官方最新固件的版本、发布序号或镜像摘要已经变化，请重新检查后再更新。";
constexpr std::string_view OTHER_OPERATION = "另一项键盘操作尚未结束，请完成后重试键盘更新。";
constexpr std::string_view RECORDING_ACTIVE = "正在录音或处理语音，请结束后再更新键盘固件。";
constexpr std::string_view AUDIO_UNKNOWN = "暂时无法确认键盘音频状态，请重启 App 后重试。";
constexpr std::string_view AUDIO_BUSY = "键盘麦克风或音频任务正在进行，请结束后再更新固件。";
constexpr std::string_view USB_WORKER_ENDED = "键盘固件写入任务意外结束，请重新打开 App 后继续。";
}  // namespace text_of

std::unexpected<FirmwareUpdateCommandError> error_of(C code, std::string_view message) {
    return std::unexpected(FirmwareUpdateCommandError::make(code, message));
}

// These nine codes make a probe outcome unavailable rather than rejected, and through
// is_resumable_code they let a failure be marked resumable. Every other code counts as a
// rejection.
bool is_unavailable_code(C code) {
    switch (code) {
        case C::catalog_unavailable:
        case C::hardware_busy:
        case C::recording_active:
        case C::device_not_found:
        case C::device_ambiguous:
        case C::external_power_required:
        case C::update_channel_unavailable:
        case C::transport:
        case C::cancelled: return true;
        default: return false;
    }
}

// Firmware text that cannot be parsed counts as older, so the release is offered. Current "1.2.3"
// against release 1.2.3 gives false, and against 1.2.4 gives true.
bool release_is_newer(std::string_view current_firmware, const ReleaseVersion& release) {
    const auto current = current_firmware_version(current_firmware);
    return !current || *current < release;
}

}  // namespace

// Exposes the same set of codes; record_failure below uses it to decide whether a failed update
// may be resumed.
bool is_resumable_code(FirmwareUpdateErrorCode code) { return is_unavailable_code(code); }

// ---------------------------------------------------------------- the check

async::Task<FirmwareResult<FirmwareUpdateCheckResult>> check_firmware_update(
    state::AppState app, std::string current_firmware, std::string preferred_device_name,
    std::optional<bool> probe_device, std::optional<std::string> request_id, FirmwareCommandEnvironment env) {
    // probe_device defaults to true, so only an explicit false skips admission and the device
    // probe, giving a catalog-only check.
    std::optional<firmware_admission::FirmwareCheckLease> lease;
    if (probe_device.value_or(true)) {
        auto begun = firmware_admission::begin_check(app.firmware_admission, request_id.value_or(std::string()),
                                                     app.firmware_update, app.firmware_recovery);
        if (!begun) co_return std::unexpected(std::move(begun).error());
        lease.emplace(std::move(*begun));
    }

    FirmwareUpdateCheckResult result;
    result.current_firmware = current_firmware;
    // With a blank or whitespace-only key the check returns before any network access, with
    // neither configured nor a candidate set.
    if (text::trim(env.catalog.key).empty()) co_return result;

    auto client = catalog_client(CHECK_TIMEOUT);
    if (!client) co_return std::unexpected(std::move(client).error());
    auto fetching = fetch_verified_catalog(*client, env.catalog);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected(std::move(fetched).error());
    const VerifiedCatalog catalog = std::move(*fetched);
    // The release version is parsed so it can be compared numerically with the running firmware.
    // This release_available is a first estimate that a successful probe replaces.
    auto release_version = validate_version(catalog.manifest.version);
    if (!release_version) co_return std::unexpected(std::move(release_version).error());
    result.release_available = release_is_newer(current_firmware, *release_version);

    if (lease) {
        std::optional<FirmwareRepairAuthorization> kept;
        // The probe lease is tied to this check through the lease's generation, and any admission
        // error ends the check.
        auto probe_lease = firmware_admission::begin_probe(app.firmware_admission, lease->generation(),
                                                           app.firmware_update, app.firmware_recovery);
        if (!probe_lease) co_return std::unexpected(std::move(probe_lease).error());
        // Waits up to PROBE_READ_WAIT for shared device-I/O access. Without it the check fails as
        // hardware_busy and the device is never probed.
        auto read = app.device_io->lock->read_owned_for(*env.clock, PROBE_READ_WAIT);
        std::optional<state::DeviceIoGuard> guard = co_await std::move(read);
        if (!guard) co_return error_of(C::hardware_busy, text_of::PROBE_BUSY);
        // The first commit runs with an empty callback once the read guard is held. The second
        // commit, after the probe, is the one that stores the kept authorization.
        auto committed = firmware_admission::commit_check(app.firmware_admission, lease->generation(),
                                                          app.firmware_update, app.firmware_recovery, {});
        if (!committed) co_return std::unexpected(std::move(committed).error());

        // The read guard and the probe lease go back on the worker, right after
        // the probe (held through shared cells: the pool's job is copyable).
        auto held_guard = std::make_shared<std::optional<state::DeviceIoGuard>>(std::move(guard));
        auto held_probe = std::make_shared<std::optional<firmware_admission::FirmwareProbeLease>>(std::move(*probe_lease));
        // The job copies the device name and clock, and drops the read guard and probe lease
        // itself as soon as the preflight returns, not when the coroutine resumes.
        auto job = [name = preferred_device_name, clock = env.clock, held_guard, held_probe] {
            auto status = preflight_firmware_device(name, *clock);
            held_guard->reset();
            held_probe->reset();
            return status;
        };
        auto probing = async::run_blocking(std::move(job));
        auto worked = co_await std::move(probing);
        // worked holds an error only when the worker itself failed; that is logged and becomes
        // internal with PREFLIGHT_ENDED. A preflight error does not end the check: it is stored in
        // routine_probe, and the candidate is still returned.
        FirmwareResult<FirmwareDeviceStatus> status =
            worked ? std::move(*worked) : [&]() -> FirmwareResult<FirmwareDeviceStatus> {
                VK_LOG_TARGET(log::Level::error, LOG_TARGET, "Firmware preflight worker panicked: {}", worked.error());
                return error_of(C::internal, text_of::PREFLIGHT_ENDED);
            }();

        if (!status) {
            const FirmwareUpdateCommandError& e = status.error();
            VK_LOG_TARGET(log::Level::warn, LOG_TARGET, "Firmware preflight outcome code={}: {}",
                          code_debug_name(e.code), e.message);
            result.routine_probe.outcome = is_unavailable_code(e.code) ? O::unavailable : O::rejected;
            result.routine_probe.error = e;
        } else {
            // With a confirmed device, availability comes from the running sequence: catalog seq 7
            // against running 7 gives false, against running 6 gives true. A required install
            // always offers the release and keeps its repair authorization. Any other plan is a
            // rejection that carries the plan's error.
            const RoutinePlan plan = plan_routine_update(*status, catalog);
            if (const auto* confirmed = std::get_if<RoutineConfirmed>(&plan)) {
                result.routine_probe.outcome = O::confirmed;
                result.routine_probe.running_release_seq = confirmed->running_sequence;
                result.release_available = catalog.manifest.release_seq > confirmed->running_sequence;
            } else if (const auto* install = std::get_if<RoutineRequiresInstall>(&plan)) {
                result.routine_probe.outcome = O::requires_install;
                result.routine_probe.reason = install->authorization.reason;
                result.release_available = true;
                kept = install->authorization;
            } else {
                result.routine_probe.outcome = O::rejected;
                result.routine_probe.error = std::get<FirmwareUpdateCommandError>(plan);
            }
        }
        // The app's minimum version is enforced only when the device is confirmed and the release
        // is offered. An app that is too old then fails the whole check.
        if (result.routine_probe.outcome == O::confirmed && result.release_available) {
            auto app_ok = ensure_app_version(env.app_version, catalog.manifest.minimum_app_version);
            if (!app_ok) co_return std::unexpected(std::move(app_ok).error());
        }
        auto control = app.firmware_update;
        // The closing commit runs the callback that replaces the control's idle repair
        // authorization with kept. kept stays empty unless the plan required an install.
        auto closed = firmware_admission::commit_check(app.firmware_admission, lease->generation(), app.firmware_update,
                                                       app.firmware_recovery,
                                                       [&] { control->replace_idle_repair_authorization(kept); });
        if (!closed) co_return std::unexpected(std::move(closed).error());
    }

    // These are set only after the catalog was fetched and verified and every commit succeeded.
    result.configured = true;
    result.candidate = FirmwareReleaseCandidate::from_manifest(catalog.manifest);
    co_return result;
}

// ---------------------------------------------------------------- the start

async::Task<FirmwareResult<FirmwareUpdateSnapshot>> start_firmware_update(state::AppState app,
                                                                          FirmwareStartRequest request,
                                                                          FirmwareCommandEnvironment env) {
    // While recovery holds device I/O, a start is refused at once.
    if (app.firmware_recovery->device_io_state().holds_device_io)
        co_return error_of(C::hardware_busy, text_of::RECOVERY_RUNNING);
    // The selection is checked only for form here: strict version, nonzero sequence, canonical
    // digest. Whether it still matches the catalog is checked in verified_bundle.
    if (!validate_version(request.expected_version) || request.expected_release_seq == 0 ||
        !decode_sha256_hex(request.expected_image_sha256))
        co_return error_of(C::update_changed, text_of::INVALID_SELECTION);
    // try_read_owned does not wait, so a start fails at once while device I/O is held for writing.
    // The permit covers only admission and is released before the task is spawned, because the
    // task later needs exclusive access to the same lock.
    std::optional<state::DeviceIoGuard> permit = app.device_io->lock->try_read_owned();
    if (!permit) co_return error_of(C::hardware_busy, text_of::DEVICE_IO_HELD);
    auto control = app.firmware_update;
    // begin receives the expected version. The returned op number tags every later control call of
    // this update.
    auto op = firmware_admission::start(app.firmware_admission, app.firmware_update, app.firmware_recovery,
                                        [&] { return control->begin(request.expected_version); });
    permit.reset();
    if (!op) co_return std::unexpected(std::move(op).error());
    // The task runs detached and the command returns the current snapshot at once; later progress
    // is read through firmware_update_state.
    async::shared_runtime().spawn_detached(run_update_operation(*op, std::move(request), app, std::move(env)));
    co_return control->snapshot();
}

// Cancellation goes through the control; the running task notices it at its check_cancelled points
// and through the flag passed to the transfer.
FirmwareUpdateSnapshot cancel_firmware_update(state::AppState app) { return app.firmware_update->cancel(); }

void cancel_firmware_update_check(state::AppState app, std::string_view request_id) {
    firmware_admission::cancel_check(app.firmware_admission, request_id);
}

FirmwareUpdateSnapshot firmware_update_state(state::AppState app) { return app.firmware_update->snapshot(); }

// ---------------------------------------------------------------- the update task

namespace {

// One update operation: its steps, and what it holds while the keyboard is
// its own (let go after the outcome is recorded, the recording lifecycle first).
struct UpdateRun {
    // The operation number from admission, passed with every control call so the control can
    // attribute progress and results.
    std::uint64_t op;
    // These three refer to run_update_operation's parameters, which live in that coroutine's frame
    // for as long as this struct is used.
    const FirmwareStartRequest& request;
    state::AppState& app;
    const FirmwareCommandEnvironment& env;
    // Both guards are taken in run() and kept after it returns; run_update_operation resets them
    // once the result is recorded.
    std::optional<async::RwLock<>::WriteGuard> device_io;
    std::optional<async::Mutex<>::Guard> lifecycle;

    // Fetches and verifies the catalog with cancellation, requires it to match the selection and
    // the app's minimum version, and reports the verified catalog. It then takes the cached image
    // or downloads one, verifies it, persists the bundle and checks cancellation again before
    // returning.
    async::Task<FirmwareResult<VerifiedBundle>> verified_bundle(const FirmwareHttpClient& client) {
        auto control = app.firmware_update;
        const CancelFlag cancel = control->cancel_requested;
        auto fetching = fetch_verified_catalog(client, env.catalog, cancel);
        auto fetched = co_await std::move(fetching);
        if (!fetched) co_return std::unexpected(std::move(fetched).error());
        VerifiedCatalog catalog = std::move(*fetched);
        const FirmwareReleaseManifest& m = catalog.manifest;
        // Version, sequence and image digest must all still match what was selected. If the
        // catalog changed since the check, the update stops with update_changed.
        if (m.version != request.expected_version || m.release_seq != request.expected_release_seq ||
            m.image_sha256 != request.expected_image_sha256)
            co_return error_of(C::update_changed, text_of::RELEASE_CHANGED);
        auto app_ok = ensure_app_version(env.app_version, m.minimum_app_version);
        if (!app_ok) co_return std::unexpected(std::move(app_ok).error());
        control->catalog_verified(op, FirmwareReleaseCandidate::from_manifest(m));
        // Cancellation is checked after catalog verification and again after persisting, the two
        // points between longer steps.
        auto live = check_cancelled(cancel.get());
        if (!live) co_return std::unexpected(std::move(live).error());

        // A cached image is used only when it matches the catalog just verified.
        auto read_job = [root = env.cache_root] { return read_cached_image(root); };
        auto reading = async::run_blocking(std::move(read_job));
        auto cached = co_await std::move(reading);
        // A worker failure while reading the cache is treated as no cached image.
        std::optional<std::string> image = cached ? std::move(*cached) : std::nullopt;
        // A cached image that fails verification against this catalog is logged and dropped, and
        // the image is downloaded instead.
        if (image && !verify_image(catalog, *image)) {
            VK_LOG_TARGET(log::Level::warn, LOG_TARGET, "{}", log_lines::CACHE_DISCARD);
            image.reset();
        }
        if (!image) {
            // The download is capped at MAX_IMAGE_SIZE and receives the cancel flag, and it must
            // verify before it is used.
            auto downloading = fetch_bounded(client, m.image_url, MAX_IMAGE_SIZE, cancel);
            auto downloaded = co_await std::move(downloading);
            if (!downloaded) co_return std::unexpected(std::move(downloaded).error());
            auto verified = verify_image(catalog, *downloaded);
            if (!verified) co_return std::unexpected(std::move(verified).error());
            image = std::move(*downloaded);
        }
        VerifiedBundle bundle{std::move(catalog), std::move(*image)};
        auto persist_job = [root = env.cache_root, &bundle] { return persist_verified_bundle(root, bundle); };
        // A worker failure while persisting becomes internal with CACHE_SAVE_FAILED, and an error
        // from the persist itself is passed through unchanged.
        auto persisting = async::run_blocking(std::move(persist_job));
        auto persisted = co_await std::move(persisting);
        if (!persisted) co_return error_of(C::internal, messages::CACHE_SAVE_FAILED);
        if (!*persisted) co_return std::unexpected(std::move(*persisted).error());
        live = check_cancelled(cancel.get());
        if (!live) co_return std::unexpected(std::move(live).error());
        co_return bundle;
    }

    // The order is fixed: cancel check, catalog and image verification, bundle report, then
    // exclusive device I/O, the recording lifecycle lock, the idle and audio checks, and finally
    // the transfer.
    async::Task<FirmwareResult<TransferOutcome>> run() {
        auto control = app.firmware_update;
        auto live = check_cancelled(control->cancel_requested.get());
        if (!live) co_return std::unexpected(std::move(live).error());
        auto client = catalog_client(UPDATE_TIMEOUT);
        if (!client) co_return std::unexpected(std::move(client).error());
        auto verifying = verified_bundle(*client);
        auto bundle = co_await std::move(verifying);
        if (!bundle) co_return std::unexpected(std::move(bundle).error());
        // The control learns the bundle is ready before any device lock is requested.
        control->bundle_ready(op, *bundle);

        auto write = app.device_io->lock->write_owned_for(*env.clock, TRANSFER_WRITE_WAIT);
        std::optional<async::RwLock<>::WriteGuard> written = co_await std::move(write);
        if (!written) co_return error_of(C::hardware_busy, text_of::OTHER_OPERATION);
        // Kept in the struct, not as a local, so exclusive device I/O stays held until
        // run_update_operation has recorded the result.
        device_io = std::move(written);
        // The lifecycle lock is taken without waiting. It is held elsewhere, or recording is not
        // Idle, the update stops with recording_active; otherwise the lock stays held with the
        // write guard.
        lifecycle = app.recording->lifecycle_lock->try_lock_owned();
        const bool recording_idle =
            std::holds_alternative<recording::Idle>(*app.recording->state.lock_ignoring_poison());
        if (!lifecycle || !recording_idle) co_return error_of(C::recording_active, text_of::RECORDING_ACTIVE);
        // If the audio state cannot be read, the update stops with an internal error; if audio
        // activity blocks updates, it stops with hardware_busy.
        auto audio = app.keyboard_audio->blocks_app_update();
        if (!audio) {
            VK_LOG_TARGET(log::Level::error, LOG_TARGET, "Could not inspect keyboard audio before firmware update: {}",
                          audio.error().display_text());
            co_return error_of(C::internal, text_of::AUDIO_UNKNOWN);
        }
        if (*audio) co_return error_of(C::hardware_busy, text_of::AUDIO_BUSY);

        // The bundle moves into a shared_ptr so the job can be copied. Both callbacks carry op so
        // the control can match progress and repair authorizations to this operation.
        auto job = [control, op = op, name = request.preferred_device_name, clock = env.clock,
                    bundle = std::make_shared<VerifiedBundle>(std::move(*bundle))] {
            const TransferProgressSink progress = [control, op](FirmwareUpdatePhase phase, std::uint32_t bytes,
                                                                std::string_view message) {
                control->progress(op, phase, bytes, message);
            };
            const TransferAuthorizationSink authorize = [control, op](const FirmwareRepairAuthorization& a) {
                control->authorize_official_repair(op, a);
            };
            return transfer_firmware(name, *bundle, control->cancel_requested.get(), progress, authorize, *clock);
        };
        auto transferring = async::run_blocking(std::move(job));
        auto worked = co_await std::move(transferring);
        // worked holds an error only when the worker itself failed. A transfer error is returned
        // inside the value and reaches record_failure like any other.
        if (!worked) {
            VK_LOG_TARGET(log::Level::error, LOG_TARGET, "Firmware USB worker panicked: {}", worked.error());
            co_return error_of(C::internal, text_of::USB_WORKER_ENDED);
        }
        co_return std::move(*worked);
    }

    // Clears this operation's official repair authorization, logs the result and deletes the
    // cached bundle, then marks the operation installed or already current.
    void record_outcome(TransferOutcome outcome) {
        auto control = app.firmware_update;
        control->clear_official_repair_for_generation(op);
        VK_LOG_TARGET(log::Level::info, LOG_TARGET,
                      "Keyboard firmware update confirmed operation={} outcome={} target={} release_seq={}", op,
                      outcome == TransferOutcome::Installed ? "Installed" : "AlreadyCurrent", request.expected_version,
                      request.expected_release_seq);
        clear_cached_bundle(env.cache_root);
        if (outcome == TransferOutcome::Installed) control->installed(op);
        else control->already_current(op);
    }

    void record_failure(const FirmwareUpdateCommandError& error) {
        std::optional<FirmwareReleaseCandidate> candidate;
        bool resumable = false;
        // The resume record is read as untrusted. Its candidate is attached only when version,
        // sequence and digest all match the request, and the failure is resumable only if the code
        // is too. With a matching record, cancelled is resumable while update_changed attaches the
        // candidate without being resumable.
        if (auto record = load_resume_record_untrusted(env.cache_root)) {
            const FirmwareReleaseCandidate& c = record->candidate;
            if (c.version == request.expected_version && c.release_seq == request.expected_release_seq &&
                c.image_sha256 == request.expected_image_sha256) {
                candidate = c;
                resumable = is_resumable_code(error.code);
            }
        }
        VK_LOG_TARGET(log::Level::error, LOG_TARGET, "Keyboard firmware update failed operation={} code={}: {}", op,
                      code_debug_name(error.code), error.message);
        app.firmware_update->fail(op, error, candidate, resumable);
    }
};

}  // namespace

async::Task<void> run_update_operation(std::uint64_t op, FirmwareStartRequest request, state::AppState app,
                                       FirmwareCommandEnvironment env) {
    // UpdateRun holds references to request, app and env, which are this coroutine's own
    // parameters and live until it ends.
    UpdateRun run{op, request, app, env, std::nullopt, std::nullopt};
    auto steps = run.run();
    FirmwareResult<TransferOutcome> outcome = co_await std::move(steps);
    // The outcome is recorded before the keyboard and the recordings are let go.
    if (outcome) run.record_outcome(*outcome);
    else run.record_failure(outcome.error());
    run.lifecycle.reset();
    run.device_io.reset();
}

}  // namespace vk::firmware_update
