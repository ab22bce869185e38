#pragma once
// Whether the keyboard can take a routine update: the version rules of the
// firmware the page reports, the plan for one keyboard and one release, the
// device probe of an update check and the boot-identity query of a recovery.

#include "base/time/clock.hpp"
#include "firmware_update/catalog.hpp"
#include "firmware_update/frames.hpp"
#include "firmware_update/repair.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vk::firmware_update {

// "1.2.3" or "1.2.3-anything": the three numbers; none for anything else.
[[nodiscard]] std::optional<ReleaseVersion> current_firmware_version(std::string_view text);
// At least 0.5.0 and "-idf-v2-ota-v" followed by a number without a leading 0.
[[nodiscard]] bool routine_ota_supported(std::string_view text);
// A firmware reported but unable to take a routine update.
[[nodiscard]] bool rom_recovery_required(std::string_view text);

struct RoutineConfirmed {
    std::uint32_t running_sequence = 0;
};
struct RoutineRequiresInstall {
    FirmwareRepairAuthorization authorization;
};
using RoutinePlan = std::variant<RoutineConfirmed, RoutineRequiresInstall, FirmwareUpdateCommandError>;

[[nodiscard]] RoutinePlan plan_routine_update(const FirmwareDeviceStatus& status, const VerifiedCatalog& catalog);

// Opens the keyboard, asks for its status once (a session of its own) and
// checks the answering channel as a new transaction would. Blocking.
[[nodiscard]] FirmwareResult<FirmwareDeviceStatus> preflight_firmware_device(std::string_view preferred_name,
                                                                             time::Clock& clock = time::system_clock());

struct BootIdentity {
    std::string device_identity;
    std::uint32_t running_sequence = 0;
    bool content_ready = false;
};
// The preflight, then: the secured official firmware must run, and the content
// import is asked for on the same handle when one is expected. Blocking.
[[nodiscard]] FirmwareResult<BootIdentity> query_recovery_boot_identity(std::string_view preferred_name,
                                                                       bool content_expected,
                                                                       time::Clock& clock = time::system_clock());

}  // namespace vk::firmware_update
