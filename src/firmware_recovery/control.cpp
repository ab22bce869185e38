/*
 * Keeps the recovery's shared state: a snapshot the page polls and the inspected session, each
 * under its own mutex, plus an atomic I/O generation that serves as the operation id. begin
 * advances the generation and enters downloading; install_session keeps an inspected session only
 * if its operation is still current; take_confirmed_session_for_write moves it out for the write
 * task. Progress then flows through update, and fail or confirm_rebooted_firmware end it.
 * disconnect advances the generation so that any in-flight work with the old id is ignored. Where
 * both are locked, the state is locked before the session, and dropped sessions are destroyed
 * after the locks are released.
 */
#include "firmware_recovery/control.hpp"

#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "firmware_recovery/inspection.hpp"
#include "firmware_recovery/texts.hpp"

#include <fmt/format.h>

#include <limits>

namespace vk::firmware_recovery {

// Names used in log lines. The fallback after the switch covers values outside the listed
// enumerators.
std::string_view phase_debug_name(FirmwareRecoveryPhase phase) {
    switch (phase) {
        case FirmwareRecoveryPhase::idle: return "Idle";
        case FirmwareRecoveryPhase::downloading: return "Downloading";
        case FirmwareRecoveryPhase::verifying: return "Verifying";
        case FirmwareRecoveryPhase::waiting_for_boot: return "WaitingForBoot";
        case FirmwareRecoveryPhase::inspecting: return "Inspecting";
        case FirmwareRecoveryPhase::awaiting_confirmation: return "AwaitingConfirmation";
        case FirmwareRecoveryPhase::revalidating: return "Revalidating";
        case FirmwareRecoveryPhase::erasing: return "Erasing";
        case FirmwareRecoveryPhase::writing: return "Writing";
        case FirmwareRecoveryPhase::verifying_preserved_data: return "VerifyingPreservedData";
        case FirmwareRecoveryPhase::succeeded: return "Succeeded";
        case FirmwareRecoveryPhase::reboot_confirmed: return "RebootConfirmed";
        case FirmwareRecoveryPhase::failed: return "Failed";
        case FirmwareRecoveryPhase::blocked: return "Blocked";
    }
    return "Idle";
}

// Saturates at the maximum instead of wrapping, so a poller never sees the revision go back to 0.
void raise_revision(FirmwareRecoverySnapshot& snapshot) {
    if (snapshot.revision != std::numeric_limits<std::uint64_t>::max()) ++snapshot.revision;
}

FirmwareRecoveryControl::FirmwareRecoveryControl() { load_initial(firmware_update::build_catalog_config()); }

void FirmwareRecoveryControl::load_initial(const firmware_update::FirmwareCatalogConfig& config) {
    // Configured means the catalog key is non-empty after trimming; a key of only spaces counts as
    // not configured.
    lock_state()->snapshot.configured = !text::trim(config.key).empty();
}

sync::Mutex<FirmwareRecoveryState>::Guard FirmwareRecoveryControl::lock_state() {
    if (state.is_poisoned()) VK_LOG_TARGET(log::Level::error, LOG_TARGET, log_lines::STATE_POISONED);
    return state.lock_ignoring_poison();
}

sync::Mutex<std::optional<FirmwareRecoverySession>>::Guard FirmwareRecoveryControl::lock_session() {
    if (session.is_poisoned()) VK_LOG_TARGET(log::Level::error, LOG_TARGET, log_lines::SESSION_POISONED);
    return session.lock_ignoring_poison();
}

FirmwareRecoverySnapshot FirmwareRecoveryControl::snapshot() { return lock_state()->snapshot; }

RecoveryDeviceIo FirmwareRecoveryControl::device_io_state() {
    auto guard = lock_state();
    // Pairs the current generation with whether the current phase counts as holding the keyboard.
    // Both are read under the state lock, so they come from the same moment.
    return RecoveryDeviceIo{io_generation.load(std::memory_order_acquire), holds_device_io(guard->snapshot.phase)};
}

// The unlocked load is a fast rejection. The check is repeated under the state lock because begin
// and disconnect change the generation while holding it, so only the locked comparison is
// consistent with the snapshot's operation id.
bool FirmwareRecoveryControl::is_current(std::uint64_t op) {
    if (io_generation.load(std::memory_order_acquire) != op) return false;
    auto guard = lock_state();
    return io_generation.load(std::memory_order_acquire) == op && guard->snapshot.operation_id == op;
}

// Applies `change` only for the current operation and then raises the revision, so every accepted
// progress step is visible to the page's polling.
bool FirmwareRecoveryControl::update(std::uint64_t op, const std::function<void(FirmwareRecoverySnapshot&)>& change) {
    // A superseded operation does not even take the lock.
    if (io_generation.load(std::memory_order_acquire) != op) return false;
    auto guard = lock_state();
    if (io_generation.load(std::memory_order_acquire) != op || guard->snapshot.operation_id != op) return false;
    change(guard->snapshot);
    raise_revision(guard->snapshot);
    return true;
}

namespace {

using C = FirmwareUpdateErrorCode;

std::unexpected<FirmwareUpdateCommandError> refused(C code, std::string_view message) {
    return std::unexpected(FirmwareUpdateCommandError::make(code, message));
}

// Upper-cases only a to z, so MACs shown to the page read "7C:DF:..." whatever case the identity
// stored.
std::string upper_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Phases in which a disconnect must be refused: from revalidation through the write, plus blocked.
bool in_write_phase(FirmwareRecoveryPhase phase) {
    switch (phase) {
        case FirmwareRecoveryPhase::revalidating:
        case FirmwareRecoveryPhase::erasing:
        case FirmwareRecoveryPhase::writing:
        case FirmwareRecoveryPhase::verifying_preserved_data:
        case FirmwareRecoveryPhase::blocked: return true;
        default: return false;
    }
}

}  // namespace

FirmwareUpdateCommandError stale_confirmation_error() {
    return FirmwareUpdateCommandError::make(C::confirmation_required, messages::STALE_CONFIRMATION);
}

// Only a release that needs an erase demands confirm_erase_all; any other release passes whatever
// the flag says.
FirmwareResult<void> validate_erase_confirmation(bool erase_required, bool confirm_erase_all) {
    if (erase_required && !confirm_erase_all) return refused(C::erase_confirmation_required, messages::ERASE_CONFIRMATION);
    return {};
}

FirmwareRecoveryDeviceSummary device_summary(const FirmwareRecoverySession& session) {
    const BootstrapManifest& m = session.bundle.manifest;
    FirmwareRecoveryDeviceSummary d;
    d.operation_id = session.operation_id;
    d.chip = session.identity.chip;
    d.mac = upper_ascii(session.identity.mac);
    // Without preserved data, the current version, program and kinds stay at their defaults.
    if (const auto& kept = session.identity.preserved) {
        d.current_version = kept->installed.current_version;
        d.current_program = kept->installed.current_program;
        d.firmware_kind = kept->installed.kind;
        d.partition_kind = kept->partition_kind;
    }
    // Schema 2 means replace_all and schema 3 requires content import; every other schema is
    // treated as preserve_existing.
    d.install_mode = m.schema_version == 2 ? RecoveryInstallMode::replace_all : RecoveryInstallMode::preserve_existing;
    d.content_import_required = m.schema_version == 3;
    d.target_version = m.version;
    d.target_release_seq = m.release_seq;
    return d;
}

FirmwareResult<std::uint64_t> FirmwareRecoveryControl::begin(std::string_view catalog_key) {
    // Declared before the guard, so a dropped session is destroyed after the state lock is
    // released.
    std::optional<FirmwareRecoverySession> dropped;
    auto guard = lock_state();
    FirmwareRecoverySnapshot& s = guard->snapshot;
    const auto ordinal = static_cast<unsigned>(s.phase);
    // A phase whose ordinal lies from 1 through 10 counts as a recovery already in progress.
    // blocked is checked next, with its own code.
    if (ordinal >= 1 && ordinal <= 10) return refused(C::hardware_busy, messages::ALREADY_RUNNING);
    if (s.phase == FirmwareRecoveryPhase::blocked) return refused(C::recovery_blocked, messages::BLOCKED);
    if (text::trim(catalog_key).empty()) return refused(C::not_configured, messages::NOT_CONFIGURED);
    dropped = std::exchange(*lock_session(), std::nullopt);
    // The new id is the incremented generation, so it differs from every earlier operation. Work
    // still holding an older id fails is_current and update from here on.
    const std::uint64_t op = io_generation.fetch_add(1, std::memory_order_seq_cst) + 1;
    s.configured = true;
    s.operation_id = op;
    s.phase = FirmwareRecoveryPhase::downloading;
    s.target_version.reset();
    s.completed_bytes = 0;
    s.total_bytes = 0;
    s.device.reset();
    s.write_started = false;
    s.message = std::string(messages::FETCHING);
    s.error.reset();
    raise_revision(s);
    return op;
}

void FirmwareRecoveryControl::install_session(FirmwareRecoverySession session) {
    std::optional<FirmwareRecoverySession> dropped;
    {
        auto guard = lock_state();
        FirmwareRecoverySnapshot& s = guard->snapshot;
        const std::uint64_t op = session.operation_id;
        // A session from a superseded inspection (after a disconnect or a newer begin) is dropped
        // instead of installed. This is how a stale download leaves the idle state untouched.
        if (op != io_generation.load(std::memory_order_acquire) || op != s.operation_id) {
            dropped = std::move(session);
        } else {
            FirmwareRecoveryDeviceSummary summary = device_summary(session);
            const std::string target = session.bundle.manifest.version;
            {
                auto slot = lock_session();
                dropped = std::exchange(*slot, std::move(session));
            }
            s.phase = FirmwareRecoveryPhase::awaiting_confirmation;
            s.target_version = target;
            s.device = std::move(summary);
            s.completed_bytes = 0;
            s.total_bytes = 0;
            s.message = std::string(messages::INSPECTED);
            s.error.reset();
            raise_revision(s);
        }
    }
    // Closing a serial port happens outside the locks.
    dropped.reset();
}

namespace {

// The tests of a confirmation, in their order; `with_generation` adds the I/O generation.
FirmwareResult<void> confirmation_holds(const FirmwareRecoverySnapshot& s, const std::optional<FirmwareRecoverySession>& session,
                                        std::uint64_t generation, bool with_generation, std::uint64_t op,
                                        std::string_view expected_mac, std::string_view expected_version,
                                        bool confirm_erase_all) {
    // Any mismatch of phase, session or operation id reads as stale: the page's confirmation no
    // longer matches what is held.
    if (!session || s.phase != FirmwareRecoveryPhase::awaiting_confirmation || op != s.operation_id ||
        op != session->operation_id || (with_generation && op != generation))
        return std::unexpected(stale_confirmation_error());
    // The page's MAC is normalized before comparison, so differently written forms of the same
    // address match. An unparseable one is stale.
    const auto mac = normalize_mac(expected_mac);
    if (!mac || *mac != session->identity.mac || expected_version != session->bundle.manifest.version)
        return std::unexpected(stale_confirmation_error());
    return validate_erase_confirmation(session->bundle.manifest.schema_version == 2, confirm_erase_all);
}

}  // namespace

FirmwareResult<void> FirmwareRecoveryControl::validate_confirmation(std::uint64_t op, std::string_view expected_mac,
                                                                    std::string_view expected_version,
                                                                    bool confirm_erase_all) {
    auto guard = lock_state();
    auto slot = lock_session();
    // Passes false for with_generation, so a confirmation check whose generation has moved on is
    // not by itself rejected here; the taking path below adds that test.
    return confirmation_holds(guard->snapshot, *slot, io_generation.load(std::memory_order_acquire), false, op,
                              expected_mac, expected_version, confirm_erase_all);
}

FirmwareResult<FirmwareRecoverySession> FirmwareRecoveryControl::take_confirmed_session_for_write(
    std::uint64_t op, std::string_view expected_mac, std::string_view expected_version, bool confirm_erase_all) {
    auto guard = lock_state();
    auto slot = lock_session();
    VK_TRY(confirmation_holds(guard->snapshot, *slot, io_generation.load(std::memory_order_acquire), true, op,
                              expected_mac, expected_version, confirm_erase_all));
    // Moves the session out and empties the slot, so the same confirmation cannot start a second
    // write.
    FirmwareRecoverySession session = std::move(**slot);
    slot->reset();
    FirmwareRecoverySnapshot& s = guard->snapshot;
    s.phase = FirmwareRecoveryPhase::revalidating;
    s.completed_bytes = 0;
    s.total_bytes = 0;
    s.message = std::string(messages::REVALIDATING);
    s.error.reset();
    raise_revision(s);
    return session;
}

void FirmwareRecoveryControl::fail(std::uint64_t op, const FirmwareUpdateCommandError& error, bool write_started) {
    std::optional<FirmwareRecoverySession> dropped;
    {
        auto guard = lock_state();
        FirmwareRecoverySnapshot& s = guard->snapshot;
        // A failure reported by a superseded operation changes nothing and logs nothing.
        if (op != io_generation.load(std::memory_order_acquire) || op != s.operation_id) return;
        VK_LOG_TARGET(log::Level::warn, LOG_TARGET, log_lines::REJECTED, op, phase_debug_name(s.phase),
                      write_started || s.write_started, firmware_update::code_debug_name(error.code), error.message);
        dropped = std::exchange(*lock_session(), std::nullopt);
        // Once any write has started, a failure ends in blocked, which begin and disconnect both
        // refuse from then on. Before the first write, failed still allows a new begin.
        if (write_started) {
            s.write_started = true;
            s.phase = FirmwareRecoveryPhase::blocked;
            s.message = std::string(messages::FAILED_AFTER_WRITE);
        } else {
            s.phase = FirmwareRecoveryPhase::failed;
            s.message = std::string(messages::FAILED_BEFORE_WRITE);
        }
        s.error = error;
        raise_revision(s);
    }
    dropped.reset();
}

FirmwareResult<FirmwareRecoverySnapshot> FirmwareRecoveryControl::confirm_rebooted_firmware(
    std::uint64_t op, std::string_view observed_mac, std::uint32_t running_release_seq, bool content_import_confirmed) {
    auto guard = lock_state();
    FirmwareRecoverySnapshot& s = guard->snapshot;
    // Only the exact operation id is checked, not the generation, so a repeated confirmation of
    // the same operation still reaches the early return below.
    if (op != s.operation_id) return std::unexpected(stale_confirmation_error());
    // Repeats return the stored snapshot unchanged.
    if (s.phase == FirmwareRecoveryPhase::reboot_confirmed) return s;
    if (s.phase != FirmwareRecoveryPhase::succeeded) return refused(C::confirmation_required, messages::NO_BOOT_PENDING);
    if (!s.target_version) return refused(C::internal, messages::NO_TARGET_VERSION);
    if (!s.device) return std::unexpected(stale_confirmation_error());
    const auto observed = normalize_mac(observed_mac);
    const auto inspected = normalize_mac(s.device->mac);
    // A rebooted keyboard is accepted when its MAC matches the inspected one and its running
    // sequence is at least the target. For example, target 5002 accepts 5002 or higher and refuses
    // 5001.
    if (!observed || !inspected || *observed != *inspected || running_release_seq < s.device->target_release_seq)
        return refused(C::recovery_boot_unconfirmed, messages::BOOT_UNCONFIRMED);
    if (s.device->content_import_required && !content_import_confirmed)
        return refused(C::recovery_boot_unconfirmed, messages::IMPORT_UNCONFIRMED);
    raise_revision(s);
    s.phase = FirmwareRecoveryPhase::reboot_confirmed;
    // The device summary is cleared, so a second confirmation takes the early return above instead
    // of reaching these checks.
    s.device.reset();
    s.message = fmt::format(fmt::runtime(messages::REBOOT_CONFIRMED), *s.target_version);
    s.error.reset();
    return s;
}

FirmwareResult<FirmwareRecoverySnapshot> FirmwareRecoveryControl::disconnect() {
    std::optional<FirmwareRecoverySession> dropped;
    FirmwareRecoverySnapshot out;
    {
        auto guard = lock_state();
        FirmwareRecoverySnapshot& s = guard->snapshot;
        // Refused while write_started is set, even after the phase has moved on to succeeded; only
        // a reboot confirmation or never writing permits a disconnect.
        if (s.write_started || in_write_phase(s.phase)) return refused(C::recovery_blocked, messages::CANNOT_CANCEL);
        dropped = std::exchange(*lock_session(), std::nullopt);
        // Advancing the generation invalidates every in-flight job of the old operation, which
        // then finds itself superseded when it reports.
        io_generation.fetch_add(1, std::memory_order_seq_cst);
        raise_revision(s);
        s.operation_id = 0;
        s.phase = FirmwareRecoveryPhase::idle;
        s.target_version.reset();
        s.completed_bytes = 0;
        s.total_bytes = 0;
        s.device.reset();
        s.write_started = false;
        s.message = std::string(messages::DISCONNECTED);
        s.error.reset();
        out = s;
    }
    dropped.reset();
    return out;
}

}  // namespace vk::firmware_recovery
