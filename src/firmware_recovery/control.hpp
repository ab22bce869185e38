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
    reboot_confirmed,
    failed,
    blocked,
};

// The phases in which the recovery holds the keyboard's device I/O, one bit
// per ordinal: downloading through succeeded, and blocked.
inline constexpr std::uint32_t DEVICE_IO_PHASE_MASK = 0x27FE;

[[nodiscard]] constexpr bool holds_device_io(FirmwareRecoveryPhase phase) {
    return ((DEVICE_IO_PHASE_MASK >> static_cast<unsigned>(phase)) & 1u) != 0;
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
