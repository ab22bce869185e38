#pragma once
// The page's one-time recovery install: inspect the keyboard in download mode
// (after the verified bootstrap download), start the write once the user
// confirmed that keyboard, confirm the rebooted keyboard over USB HID,
// disconnect, and the state the page polls every 750 ms. Each command answers
// the recovery snapshot or a FirmwareUpdateCommandError.

#include "base/async/mutex.hpp"
#include "base/async/task_fwd.hpp"
#include "base/fs/fs.hpp"
#include "base/time/clock.hpp"
#include "firmware_recovery/control.hpp"
#include "firmware_update/catalog.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vk::state {
class AppState;
}

namespace vk::firmware_recovery {

// The blocking jobs of the commands, named for the test seam.
enum class RecoveryJob : std::uint8_t { inspect, write, boot_query };

// Where the commands look: the build's catalog, the clock of their waits, the
// application's version, the update cache a completed repair empties. Tests
// set their own, and may make a job fault (`before_job` runs first in each).
struct RecoveryCommandEnvironment {
    FirmwareCatalogConfig catalog = firmware_update::build_catalog_config();
    time::Clock* clock = &time::system_clock();
    std::string app_version;
    fs::Path cache_root;
    std::function<void(RecoveryJob)> before_job;
};

// The keyboard's device-I/O write guard and the recording lifecycle guard;
// released lifecycle first.
struct RecoveryExclusivity {
    std::optional<async::RwLock<>::WriteGuard> device_io;
    std::optional<async::Mutex<>::Guard> lifecycle;

    RecoveryExclusivity() = default;
    RecoveryExclusivity(RecoveryExclusivity&&) noexcept = default;
    RecoveryExclusivity& operator=(RecoveryExclusivity&&) noexcept = default;
    ~RecoveryExclusivity() { release(); }
    void release() {
        lifecycle.reset();
        device_io.reset();
    }
};

// Never waits: the device-I/O lock for writing, the recording lifecycle, an
// idle recording, no keyboard audio in use.
[[nodiscard]] FirmwareResult<RecoveryExclusivity> acquire_recovery_exclusivity(state::AppState& app);

struct RecoveryStartRequest {
    std::uint64_t operation_id = 0;
    std::string expected_mac;
    std::string expected_target_version;
    bool confirm_replace_current = false;
    bool confirm_power_stable = false;
    bool confirm_erase_all = false;
};

[[nodiscard]] async::Task<FirmwareResult<FirmwareRecoverySnapshot>> inspect_firmware_recovery(
    state::AppState app, std::string current_firmware, std::optional<bool> preserve_existing,
    RecoveryCommandEnvironment env);
[[nodiscard]] async::Task<FirmwareResult<FirmwareRecoverySnapshot>> start_firmware_recovery(
    state::AppState app, RecoveryStartRequest request, RecoveryCommandEnvironment env);
[[nodiscard]] async::Task<FirmwareResult<FirmwareRecoverySnapshot>> confirm_firmware_recovery_boot(
    state::AppState app, std::string current_firmware, std::optional<std::string> preferred_device_name,
    RecoveryCommandEnvironment env);
[[nodiscard]] FirmwareResult<FirmwareRecoverySnapshot> disconnect_firmware_recovery(state::AppState app);
[[nodiscard]] FirmwareRecoverySnapshot firmware_recovery_state(state::AppState app);

// The write task of operation `op` (spawned by the start).
[[nodiscard]] async::Task<void> run_recovery_write_task(FirmwareRecoverySession session, std::string expected_version,
                                                       std::optional<firmware_update::FirmwareRepairAuthorization> authorization,
                                                       state::AppState app, RecoveryExclusivity exclusivity,
                                                       std::uint64_t op, RecoveryCommandEnvironment env);

}  // namespace vk::firmware_recovery
