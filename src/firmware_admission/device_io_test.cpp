/*
 * Checks that each part of the device-I/O key follows its input. Fresh controls give an unblocked
 * all-zero key. An update in transferring at generation 12 blocks with 12:1:0:0 and the matching
 * JSON.
 */
#include "firmware_admission/device_io.hpp"

#include <gtest/gtest.h>

namespace vk::firmware_admission {
namespace {

TEST(DeviceIoState, TheKeyFollowsBothGenerationsAndFlags) {
    FirmwareOperationAdmission admission;
    firmware_update::FirmwareUpdateControl update;
    firmware_recovery::FirmwareRecoveryControl recovery;
    EXPECT_EQ(device_io_state(admission, update, recovery), (FirmwareDeviceIoState{false, "0:0:0:0"}));

    update.io_generation = 12;
    update.state.lock_ignoring_poison()->snapshot.phase = firmware_update::FirmwareUpdatePhase::transferring;
    const auto transferring = device_io_state(admission, update, recovery);
    EXPECT_EQ(transferring, (FirmwareDeviceIoState{true, "12:1:0:0"}));
    EXPECT_EQ(write_device_io_state(transferring), R"({"blocked":true,"generation":"12:1:0:0"})");

    // Once the update stops being active its generation stays 12. Only its flag and the recovery
    // parts move, and the writing recovery still blocks.
    update.state.lock_ignoring_poison()->snapshot.phase = firmware_update::FirmwareUpdatePhase::succeeded;
    recovery.io_generation = 3;
    recovery.state.lock_ignoring_poison()->snapshot.phase = firmware_recovery::FirmwareRecoveryPhase::writing;
    EXPECT_EQ(device_io_state(admission, update, recovery), (FirmwareDeviceIoState{true, "12:0:3:1"}));
}

}  // namespace
}  // namespace vk::firmware_admission
