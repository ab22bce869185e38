#pragma once
// Recovery of a configuration that blocks start-up: re-inspecting the file,
// or moving the unusable file aside to a unique backup and installing the
// default record. No step ever overwrites or deletes a file: a file of a newer
// program, or one another writer put down meanwhile, survives under its own
// name or under the backup name. The status stored at start-up is not changed
// here; the results only answer the page. All calls block.

#include "base/fs/fs.hpp"
#include "base/result.hpp"
#include "base/time/clock.hpp"
#include "config/startup_gate.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vk::config {

// "config.recovery-backup-" + milliseconds + "-" + 32 hex digits + ".json", 0600, never removed.
inline constexpr std::string_view RECOVERY_BACKUP_PREFIX = "config.recovery-backup-";
inline constexpr std::string_view RECOVERY_BACKUP_SUFFIX = ".json";
// The default record prepared before it is installed; + six random letters and digits.
inline constexpr std::string_view RECOVERY_PREPARED_PREFIX = ".config.recovery.";

using RecoveryRandom = std::array<std::uint8_t, 16>;

// The backup's file name for a reset at `unix_ms` (0 before the epoch).
[[nodiscard]] std::string recovery_backup_file_name(std::int64_t unix_ms, const RecoveryRandom& random);

// Classifies the file at `path`; any read error (not found included) is logged
// and gives storage_unavailable. Read-only.
[[nodiscard]] ConfigStartupStatus inspect_config_status_from_path(const fs::Path& path);
// Inspects, and once more when the first look found the storage unavailable.
[[nodiscard]] ConfigStartupStatus reprobe_config_status_after_ambiguous_install(const fs::Path& path);

// Restricts the backup to its owner, reads it and flushes it and its folder.
[[nodiscard]] Result<std::string> secure_and_read_recovery_backup(const fs::Path& backup);

struct ConfigRecoveryOutcome {
    fs::Path backup_path;
    // The active path re-inspected after the reset; always ready.
    ConfigStartupStatus status;
};

// Points between the reset's steps where tests let other writers act.
enum class RecoveryStep : std::uint8_t {
    prepared,  // the default record is written and flushed beside the active file
    moved,     // the active file is under the backup name
    secured,   // the backup is 0600, read once and flushed
    reread,    // the backup was read a second time and matched
};

struct RecoveryOptions {
    time::Clock* clock = nullptr;                  // the system clock when null
    std::function<RecoveryRandom()> random_bytes;  // the operating system's random source when empty
    std::function<void(RecoveryStep)> after_step;
};

// The reset of the active file (config_file_path() for the first form). Errors
// are configuration errors (code CONFIG_ERROR) with the product's texts.
[[nodiscard]] Result<ConfigRecoveryOutcome> backup_and_reset_incompatible_config();
[[nodiscard]] Result<ConfigRecoveryOutcome> backup_and_reset_incompatible_config_at(const fs::Path& active,
                                                                                  const RecoveryOptions& options = {});

}  // namespace vk::config
