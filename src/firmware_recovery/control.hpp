#pragma once
// The firmware recovery's part of the shared application state: the snapshot
// the page polls (phase, progress, message, the inspected keyboard, the error
// that ended the operation), the I/O generation that names the current
// operation, and the inspected session awaiting confirmation. Reached through
// sync::Shared<FirmwareRecoveryControl>; nothing of it is stored on disk.
//
// An operation is current while its id equals both the I/O generation and the
// snapshot's operation_id; every change made on behalf of an operation checks
// that under the state lock. Lock order: state, then session. Neither is held
// across I/O. A lock a failed holder left poisoned is logged and used as it is.

#include "base/json/json.hpp"
#include "base/sync/mutex.hpp"
#include "esp_flasher/loader.hpp"
#include "firmware_recovery/session.hpp"
#include "firmware_update/error.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vk::firmware_recovery {

enum class FirmwareRecoveryPhase : std::uint8_t {
    idle,
    downloading,
    verifying,
    waiting_for_boot,
    inspecting,
    awaiting_confirmation,
    revalidating,
    erasing,
    writing,
    verifying_preserved_data,
    succeeded,
    reboot_confirmed,
    failed,
    blocked,
};

inline auto describe(json::tag<FirmwareRecoveryPhase>) {
    using P = FirmwareRecoveryPhase;
    return json::enumeration<P>({
        {"idle", P::idle},
        {"downloading", P::downloading},
        {"verifying", P::verifying},
        {"waiting_for_boot", P::waiting_for_boot},
        {"inspecting", P::inspecting},
        {"awaiting_confirmation", P::awaiting_confirmation},
        {"revalidating", P::revalidating},
        {"erasing", P::erasing},
        {"writing", P::writing},
        {"verifying_preserved_data", P::verifying_preserved_data},
        {"succeeded", P::succeeded},
        {"reboot_confirmed", P::reboot_confirmed},
        {"failed", P::failed},
        {"blocked", P::blocked},
    });
}

// "Idle", "WaitingForBoot", …, for logs.
[[nodiscard]] std::string_view phase_debug_name(FirmwareRecoveryPhase phase);

// The phases in which the recovery holds the keyboard's device I/O, one bit
// per ordinal: downloading through succeeded, and blocked.
inline constexpr std::uint32_t DEVICE_IO_PHASE_MASK = 0x27FE;

[[nodiscard]] constexpr bool holds_device_io(FirmwareRecoveryPhase phase) {
    return ((DEVICE_IO_PHASE_MASK >> static_cast<unsigned>(phase)) & 1u) != 0;
}

// The inspected keyboard as the page shows it for confirmation.
struct FirmwareRecoveryDeviceSummary {
    std::uint64_t operation_id = 0;
    std::string chip;
    std::string mac;
    std::string flash_size = "16MB";
    std::optional<std::string> current_version;
    std::optional<std::string> current_program;
    std::optional<RecoveryFirmwareKind> firmware_kind;
    std::optional<RecoveryPartitionKind> partition_kind;
    RecoveryInstallMode install_mode = RecoveryInstallMode::preserve_existing;
    bool content_import_required = false;
    std::string target_version;
    std::uint32_t target_release_seq = 0;
    [[nodiscard]] bool operator==(const FirmwareRecoveryDeviceSummary&) const = default;
};

inline auto describe(json::tag<FirmwareRecoveryDeviceSummary>) {
    using D = FirmwareRecoveryDeviceSummary;
    using json::field;
    return json::record<D>("FirmwareRecoveryDeviceSummary", field("operation_id", &D::operation_id),
                           field("chip", &D::chip), field("mac", &D::mac), field("flash_size", &D::flash_size),
                           field("current_version", &D::current_version),
                           field("current_program", &D::current_program), field("firmware_kind", &D::firmware_kind),
                           field("partition_kind", &D::partition_kind), field("install_mode", &D::install_mode),
                           field("content_import_required", &D::content_import_required),
                           field("target_version", &D::target_version),
                           field("target_release_seq", &D::target_release_seq))
        .object_only();
}

struct FirmwareRecoverySnapshot {
    std::uint64_t revision = 0;
    bool configured = false;
    std::uint64_t operation_id = 0;
    FirmwareRecoveryPhase phase = FirmwareRecoveryPhase::idle;
    std::optional<std::string> target_version;
    std::uint64_t completed_bytes = 0;
    std::uint64_t total_bytes = 0;
    std::optional<FirmwareRecoveryDeviceSummary> device;
    bool write_started = false;
    std::string message;
    std::optional<firmware_update::FirmwareUpdateCommandError> error;
    [[nodiscard]] bool operator==(const FirmwareRecoverySnapshot&) const = default;
};

inline auto describe(json::tag<FirmwareRecoverySnapshot>) {
    using S = FirmwareRecoverySnapshot;
    using json::field;
    return json::record<S>("FirmwareRecoverySnapshot", field("revision", &S::revision),
                           field("configured", &S::configured), field("operation_id", &S::operation_id),
                           field("phase", &S::phase), field("target_version", &S::target_version),
                           field("completed_bytes", &S::completed_bytes), field("total_bytes", &S::total_bytes),
                           field("device", &S::device), field("write_started", &S::write_started),
                           field("message", &S::message), field("error", &S::error))
        .object_only();
}

struct FirmwareRecoveryState {
    FirmwareRecoverySnapshot snapshot;
};

struct RecoveryDeviceIo {
    std::uint64_t generation = 0;
    bool holds_device_io = false;
};

struct FirmwareRecoveryControl {
    // `configured` from the build's catalog key.
    FirmwareRecoveryControl();

    sync::Mutex<FirmwareRecoveryState> state;
    std::atomic<std::uint64_t> io_generation{0};
    sync::Mutex<std::optional<FirmwareRecoverySession>> session;
    // The RAM loader the flasher starts on the keyboard: the build's; tests set their own.
    std::optional<esp_flasher::Loader> loader = esp_flasher::built_in_loader();

    // `configured` from this catalog key instead (before any operation).
    void load_initial(const firmware_update::FirmwareCatalogConfig& config);

    [[nodiscard]] FirmwareRecoverySnapshot snapshot();
    // The I/O generation and whether the phase holds the keyboard's device I/O.
    [[nodiscard]] RecoveryDeviceIo device_io_state();
    // Applies `change` and raises the revision if `op` is current; answers whether it did.
    bool update(std::uint64_t op, const std::function<void(FirmwareRecoverySnapshot&)>& change);
    // Whether `op` is current now (a hint: changes test it again under the lock).
    [[nodiscard]] bool is_current(std::uint64_t op);

    // ---- one recovery operation (each takes the state lock, then the session lock)

    // A new operation (its id), unless one runs, recovery is blocked or
    // `catalog_key` is blank. Drops a session left over.
    [[nodiscard]] FirmwareResult<std::uint64_t> begin(std::string_view catalog_key);
    // Stores the inspected session and shows its keyboard, if its operation is
    // still current; otherwise the session is dropped.
    void install_session(FirmwareRecoverySession session);
    [[nodiscard]] FirmwareResult<void> validate_confirmation(std::uint64_t op, std::string_view expected_mac,
                                                             std::string_view expected_target_version,
                                                             bool confirm_erase_all);
    // The same tests and the I/O generation; the session leaves the slot, the phase becomes revalidating.
    [[nodiscard]] FirmwareResult<FirmwareRecoverySession> take_confirmed_session_for_write(
        std::uint64_t op, std::string_view expected_mac, std::string_view expected_target_version,
        bool confirm_erase_all);
    // Ends the operation: failed, or blocked once writing may have started.
    void fail(std::uint64_t op, const FirmwareUpdateCommandError& error, bool write_started);
    [[nodiscard]] FirmwareResult<FirmwareRecoverySnapshot> confirm_rebooted_firmware(std::uint64_t op,
                                                                                     std::string_view observed_mac,
                                                                                     std::uint32_t running_release_seq,
                                                                                     bool content_import_confirmed);
    // Back to idle, the session dropped and every running operation made stale;
    // refused once writing has started.
    [[nodiscard]] FirmwareResult<FirmwareRecoverySnapshot> disconnect();

    // The state lock (poison logged, the record used as it is).
    [[nodiscard]] sync::Mutex<FirmwareRecoveryState>::Guard lock_state();
    [[nodiscard]] sync::Mutex<std::optional<FirmwareRecoverySession>>::Guard lock_session();
};

// The revision raised by one, saturating.
void raise_revision(FirmwareRecoverySnapshot& snapshot);

// confirmation_required: the inspected keyboard, phase or operation changed.
[[nodiscard]] FirmwareUpdateCommandError stale_confirmation_error();
[[nodiscard]] FirmwareResult<void> validate_erase_confirmation(bool erase_required, bool confirm_erase_all);
// The keyboard as the page shows it, from an inspected session.
[[nodiscard]] FirmwareRecoveryDeviceSummary device_summary(const FirmwareRecoverySession& session);

}  // namespace vk::firmware_recovery
