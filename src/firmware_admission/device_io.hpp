#pragma once
// Whether firmware work holds the keyboard's device I/O right now, with a key
// that changes whenever either I/O generation moves or either blocked flag
// flips, so a caller keeping the previous key sees firmware I/O that began
// and ended between two of its looks.

#include "firmware_admission/admission.hpp"
#include "firmware_recovery/control.hpp"
#include "firmware_update/control.hpp"

#include <string>

namespace vk::firmware_admission {

struct FirmwareDeviceIoState {
    bool blocked = false;
    // "<update I/O generation>:<update active 1|0>:<recovery I/O generation>:<recovery blocked 1|0>".
    std::string generation;

    [[nodiscard]] bool operator==(const FirmwareDeviceIoState&) const = default;
};

// Under the admission lock (a poisoned one is logged and used as it is): the
// update's generation and activity, then the recovery's. Never fails.
[[nodiscard]] FirmwareDeviceIoState device_io_state(FirmwareOperationAdmission& admission,
                                                    firmware_update::FirmwareUpdateControl& update,
                                                    firmware_recovery::FirmwareRecoveryControl& recovery);

// {"blocked":…,"generation":"…"}, compact, in this order.
[[nodiscard]] std::string write_device_io_state(const FirmwareDeviceIoState& state);

}  // namespace vk::firmware_admission
