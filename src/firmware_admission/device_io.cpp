/*
 * Samples the firmware update's I/O generation and activity and the recovery's device-I/O report
 * while holding the admission lock. It folds them into one blocked flag plus a colon-joined key,
 * and renders that pair as a small JSON object.
 */
#include "firmware_admission/device_io.hpp"

#include "base/json/write.hpp"
#include "base/log/log.hpp"

#include <fmt/format.h>

namespace vk::firmware_admission {

FirmwareDeviceIoState device_io_state(FirmwareOperationAdmission& admission,
                                      firmware_update::FirmwareUpdateControl& update,
                                      firmware_recovery::FirmwareRecoveryControl& recovery) {
    if (admission.owner.is_poisoned()) VK_LOG_ERROR("Firmware admission lock was poisoned; retaining ownership");
    // The guard is kept until the function returns, so all three reads below happen under one hold
    // of the admission lock.
    auto held = admission.owner.lock_ignoring_poison();
    const std::uint64_t update_generation = update.io_generation.load(std::memory_order_acquire);
    const bool update_active = update.is_active();
    const firmware_recovery::RecoveryDeviceIo recovery_io = recovery.device_io_state();
    // blocked is true when either side holds I/O. Example: generation 12 active, recovery 0 idle
    // gives true with key 12:1:0:0.
    return FirmwareDeviceIoState{
        update_active || recovery_io.holds_device_io,
        fmt::format("{}:{}:{}:{}", update_generation, update_active ? 1 : 0, recovery_io.generation,
                    recovery_io.holds_device_io ? 1 : 0)};
}

std::string write_device_io_state(const FirmwareDeviceIoState& state) {
    json::Writer w;
    w.begin_object();
    w.key("blocked");
    w.boolean(state.blocked);
    w.key("generation");
    w.string(state.generation);
    w.end_object();
    return w.take();
}

}  // namespace vk::firmware_admission
