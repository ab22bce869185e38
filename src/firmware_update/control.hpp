#pragma once
// The firmware update's part of the shared application state: its snapshot
// (revision and phase), the device-I/O generation and the cancel flag. Reached
// through sync::Shared<FirmwareUpdateControl>.

#include "base/sync/mutex.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace vk::firmware_update {

enum class FirmwareUpdatePhase : std::uint8_t {
    idle,
    downloading,
    verifying,
    waiting_for_device,
    transferring,
    finalizing,
    rebooting,
    cancelling,
    succeeded,
    failed,
    cancelled,
    bootstrap_required,
};

// True while an update is under way (it then owns, or is about to own, the
// keyboard's device I/O).
[[nodiscard]] constexpr bool is_active_phase(FirmwareUpdatePhase phase) {
    switch (phase) {
        case FirmwareUpdatePhase::downloading:
        case FirmwareUpdatePhase::verifying:
        case FirmwareUpdatePhase::waiting_for_device:
        case FirmwareUpdatePhase::transferring:
        case FirmwareUpdatePhase::finalizing:
        case FirmwareUpdatePhase::rebooting:
        case FirmwareUpdatePhase::cancelling: return true;
        case FirmwareUpdatePhase::idle:
        case FirmwareUpdatePhase::succeeded:
        case FirmwareUpdatePhase::failed:
        case FirmwareUpdatePhase::cancelled:
        case FirmwareUpdatePhase::bootstrap_required: return false;
    }
    return false;
}

struct FirmwareUpdateSnapshot {
    std::uint64_t revision = 0;
    FirmwareUpdatePhase phase = FirmwareUpdatePhase::idle;
};

struct FirmwareUpdateState {
    FirmwareUpdateSnapshot snapshot;
};

struct FirmwareUpdateControl {
    sync::Mutex<FirmwareUpdateState> state;
    std::atomic<std::uint64_t> io_generation{0};
    std::atomic<bool> cancel_requested{false};

    // Reads the phase even when a failed holder left the lock poisoned: a
    // refusal must not depend on the health of the update's own lock.
    [[nodiscard]] bool is_active() { return is_active_phase(state.lock_ignoring_poison()->snapshot.phase); }
};

}  // namespace vk::firmware_update
