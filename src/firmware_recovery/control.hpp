#pragma once
// The firmware recovery's part of the shared application state: its session,
// its snapshot (revision and phase), whether writing has started, and the
// device-I/O generation. Reached through
// sync::Shared<FirmwareRecoveryControl>.

#include "base/sync/mutex.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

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
    blocked,
    reboot_confirmed,
    failed,
};

// True in the phases in which the recovery holds the keyboard's device I/O.
[[nodiscard]] constexpr bool holds_device_io(FirmwareRecoveryPhase phase) {
    switch (phase) {
        case FirmwareRecoveryPhase::idle:
        case FirmwareRecoveryPhase::reboot_confirmed:
        case FirmwareRecoveryPhase::failed: return false;
        default: return true;
    }
}

struct FirmwareRecoverySnapshot {
    std::uint64_t revision = 0;
    FirmwareRecoveryPhase phase = FirmwareRecoveryPhase::idle;
};

// The open recovery session; its contents belong to the recovery.
struct FirmwareRecoverySession {};

struct FirmwareRecoveryState {
    std::optional<FirmwareRecoverySession> session;
    FirmwareRecoverySnapshot snapshot;
    bool write_started = false;
};

struct RecoveryDeviceIo {
    std::uint64_t generation = 0;
    bool holds_device_io = false;
};

struct FirmwareRecoveryControl {
    sync::Mutex<FirmwareRecoveryState> state;
    std::atomic<std::uint64_t> io_generation{0};

    // The I/O generation and whether the recovery holds the keyboard's device
    // I/O. A poisoned state lock is logged and the state read as it is.
    [[nodiscard]] RecoveryDeviceIo device_io_state();
};

}  // namespace vk::firmware_recovery
