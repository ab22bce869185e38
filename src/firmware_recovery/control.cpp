#include "firmware_recovery/control.hpp"

#include "base/log/log.hpp"

namespace vk::firmware_recovery {

RecoveryDeviceIo FirmwareRecoveryControl::device_io_state() {
    if (state.is_poisoned()) VK_LOG_ERROR("firmware recovery state lock poisoned; reading the state as it is");
    auto guard = state.lock_ignoring_poison();
    return RecoveryDeviceIo{io_generation.load(std::memory_order_acquire), holds_device_io(guard->snapshot.phase)};
}

}  // namespace vk::firmware_recovery
