#pragma once
// The start-up configuration gate: whether configuration-driven work may start
// on "config.json", or the user must recover it first, and why. The status is
// computed once when the application state is created; the read-only probe
// answers the recovery commands' re-checks.

#include "base/fs/fs.hpp"
#include "base/json/json.hpp"
#include "config/app_config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace vk::config {

enum class ConfigStartupState : std::uint8_t { Ready, RecoveryRequired };

enum class ConfigRecoveryReason : std::uint8_t {
    FutureSchema,        // written by a newer version (schema above 1)
    InvalidConfig,       // not JSON, a malformed schema version, or not a valid record
    StorageUnavailable,  // cannot be read, loaded and written back, or the folder takes no new file
};

enum class RuntimeProfile : std::uint8_t { Development, Production };

// Invariants: ready has no reason and found version 1; future_schema carries
// the found version (above 1); the other reasons have no found version.
struct ConfigStartupStatus {
    ConfigStartupState state = ConfigStartupState::Ready;
    std::optional<ConfigRecoveryReason> reason;
    std::uint32_t supported_schema_version = CONFIG_SCHEMA_VERSION;
    std::optional<std::uint32_t> found_schema_version = CONFIG_SCHEMA_VERSION;
    RuntimeProfile runtime_profile = RuntimeProfile::Production;

    [[nodiscard]] static ConfigStartupStatus ready() { return {}; }
    [[nodiscard]] static ConfigStartupStatus recovery_required(ConfigRecoveryReason reason,
                                                               std::optional<std::uint32_t> found = std::nullopt) {
        return {ConfigStartupState::RecoveryRequired, reason, CONFIG_SCHEMA_VERSION, found, RuntimeProfile::Production};
    }
    [[nodiscard]] bool is_ready() const { return state == ConfigStartupState::Ready; }
    [[nodiscard]] bool operator==(const ConfigStartupStatus&) const = default;
};

// Prefix of the empty file of the write-capability check, followed by six
// random letters and digits; created and removed at once.
inline constexpr std::string_view STARTUP_PROBE_PREFIX = ".config.startup-probe.";

// Reads "config.json" once for start-up (migrations, write-back and the
// credential reconciliation included). The record is present exactly when the
// status is ready. Never fails: every problem is logged and classified.
[[nodiscard]] std::pair<std::optional<AppConfig>, ConfigStartupStatus> load_startup_config();
[[nodiscard]] std::pair<std::optional<AppConfig>, ConfigStartupStatus> load_startup_config_from_path(
    const fs::Path& path);

// remove_stale_temp_files() of the data folder and of the shared credential's
// folder, against the system's wall clock. Run at start, before the first load.
void remove_stale_config_temp_files();

// Classifies a file's bytes; pure.
[[nodiscard]] ConfigStartupStatus config_startup_status_from_bytes(std::string_view bytes);

// Re-examines "config.json" without writing any configuration: classifies the
// file (a missing one counts as ready) and checks that its folder takes a new
// file. Leaves nothing behind.
[[nodiscard]] ConfigStartupStatus probe_config_startup_status();
[[nodiscard]] ConfigStartupStatus probe_config_startup_status_at(const fs::Path& path);

// JSON form: {"state", "reason", "supported_schema_version",
// "found_schema_version", "runtime_profile"}, absent values as null.
[[nodiscard]] std::string write_config_startup_status(const ConfigStartupStatus& status);

inline auto describe(json::tag<ConfigStartupState>) {
    return json::enumeration<ConfigStartupState>(
        {{"ready", ConfigStartupState::Ready}, {"recovery_required", ConfigStartupState::RecoveryRequired}});
}
inline auto describe(json::tag<ConfigRecoveryReason>) {
    return json::enumeration<ConfigRecoveryReason>({{"future_schema", ConfigRecoveryReason::FutureSchema},
                                                    {"invalid_config", ConfigRecoveryReason::InvalidConfig},
                                                    {"storage_unavailable", ConfigRecoveryReason::StorageUnavailable}});
}
inline auto describe(json::tag<RuntimeProfile>) {
    return json::enumeration<RuntimeProfile>(
        {{"development", RuntimeProfile::Development}, {"production", RuntimeProfile::Production}});
}
inline auto describe(json::tag<ConfigStartupStatus>) {
    using S = ConfigStartupStatus;
    return json::record<S>("ConfigStartupStatus", json::field("state", &S::state), json::field("reason", &S::reason),
                           json::field("supported_schema_version", &S::supported_schema_version),
                           json::field("found_schema_version", &S::found_schema_version),
                           json::field("runtime_profile", &S::runtime_profile));
}

}  // namespace vk::config
