#pragma once
// The page's keyboard firmware update: the check (with or without a probe of
// the keyboard), the start with the release the page was shown, the cancel
// of the update or of the page's own check, the state the page polls, and the
// update task the start spawns on the shared runtime.

#include "base/async/task_fwd.hpp"
#include "base/fs/fs.hpp"
#include "base/json/json.hpp"
#include "base/time/clock.hpp"
#include "firmware_update/cache.hpp"
#include "firmware_update/catalog.hpp"
#include "firmware_update/control.hpp"
#include "firmware_update/repair.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vk::state {
class AppState;
}

namespace vk::firmware_update {

// Where the commands look: the build's catalog, the user's cache folder, the
// clock of their waits and the application's version. Tests set their own.
struct FirmwareCommandEnvironment {
    FirmwareCatalogConfig catalog = build_catalog_config();
    fs::Path cache_root = firmware_update::cache_root();
    time::Clock* clock = &time::system_clock();
    std::string app_version;
};

enum class FirmwareRoutineOutcome : std::uint8_t { not_checked, confirmed, requires_install, unavailable, rejected };

inline auto describe(json::tag<FirmwareRoutineOutcome>) {
    using O = FirmwareRoutineOutcome;
    return json::enumeration<O>({
        {"not_checked", O::not_checked},
        {"confirmed", O::confirmed},
        {"requires_install", O::requires_install},
        {"unavailable", O::unavailable},
        {"rejected", O::rejected},
    });
}

// The outcome and the data of its variant only.
struct FirmwareRoutineProbe {
    FirmwareRoutineOutcome outcome = FirmwareRoutineOutcome::not_checked;
    std::optional<std::uint32_t> running_release_seq;
    std::optional<FirmwareRepairReason> reason;
    std::optional<FirmwareUpdateCommandError> error;

    [[nodiscard]] bool operator==(const FirmwareRoutineProbe&) const = default;
};

inline auto describe(json::tag<FirmwareRoutineProbe>) {
    using P = FirmwareRoutineProbe;
    using json::field;
    return json::record<P>("FirmwareRoutineProbe", field("outcome", &P::outcome),
                           field("running_release_seq", &P::running_release_seq).omit_if_absent(),
                           field("reason", &P::reason).omit_if_absent(), field("error", &P::error).omit_if_absent())
        .object_only();
}

struct FirmwareUpdateCheckResult {
    bool configured = false;
    std::string catalog_profile = "production";
    std::string catalog_channel = "stable";
    std::string current_firmware;
    bool release_available = false;
    FirmwareRoutineProbe routine_probe;
    std::optional<FirmwareReleaseCandidate> candidate;
};

inline auto describe(json::tag<FirmwareUpdateCheckResult>) {
    using R = FirmwareUpdateCheckResult;
    using json::field;
    return json::record<R>("FirmwareUpdateCheckResult", field("configured", &R::configured),
                           field("catalog_profile", &R::catalog_profile), field("catalog_channel", &R::catalog_channel),
                           field("current_firmware", &R::current_firmware),
                           field("release_available", &R::release_available),
                           field("routine_probe", &R::routine_probe), field("candidate", &R::candidate))
        .object_only();
}

struct FirmwareStartRequest {
    std::string expected_version;
    std::uint32_t expected_release_seq = 0;
    std::string expected_image_sha256;
    std::string preferred_device_name;
    std::string current_firmware;
};

// The error codes after which a cached bundle and the keyboard's checkpoint
// still serve a new start.
[[nodiscard]] bool is_resumable_code(FirmwareUpdateErrorCode code);

[[nodiscard]] async::Task<FirmwareResult<FirmwareUpdateCheckResult>> check_firmware_update(
    state::AppState app, std::string current_firmware, std::string preferred_device_name,
    std::optional<bool> probe_device, std::optional<std::string> request_id, FirmwareCommandEnvironment env);

[[nodiscard]] async::Task<FirmwareResult<FirmwareUpdateSnapshot>> start_firmware_update(
    state::AppState app, FirmwareStartRequest request, FirmwareCommandEnvironment env);

[[nodiscard]] FirmwareUpdateSnapshot cancel_firmware_update(state::AppState app);
void cancel_firmware_update_check(state::AppState app, std::string_view request_id);
[[nodiscard]] FirmwareUpdateSnapshot firmware_update_state(state::AppState app);

// The update task of operation `op` (spawned by the start).
[[nodiscard]] async::Task<void> run_update_operation(std::uint64_t op, FirmwareStartRequest request,
                                                     state::AppState app, FirmwareCommandEnvironment env);

}  // namespace vk::firmware_update
