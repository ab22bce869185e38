#pragma once
// Loading "config.json": a fresh record from disk on every call (no cache),
// with the schema check, the Wi-Fi password from the keychain, the migrations
// of older files and their write-back, the host normalisation of the keyboard
// record and the reconciliation with the shared keyboard credential file.
//
// Two modes. load_config never fails: every problem is logged and answered with
// a usable record (the default one, in memory only, when the file cannot be
// used). load_config_strict reports every problem; the settings write protocol
// and every command that must not act on a substitute record use it.
//
// The account's tokens are only taken from older files that still hold them
// ("jwt_token", "refresh_token"), for the account subsystem to move into its
// own keychain items; the loader never reads those items.

#include "base/fs/fs.hpp"
#include "base/result.hpp"
#include "config/app_config.hpp"
#include "config/save.hpp"

#include <cstdint>

namespace vk::config {

// Whether a failed write-back (of a new default file or of migrations) fails
// the load or is logged and the record used from memory.
enum class WriteBackFailure : std::uint8_t { fail, tolerate };
// Whether a keychain read that fails for a reason other than "not found" fails
// the load, or leaves the value unknown (so that no save deletes its item).
enum class KeychainFailure : std::uint8_t { fail, leave_unknown };

// The loader for one path: steps 1 to 9 without the credential reconciliation.
// A missing file is created with AppConfig::default_record().
[[nodiscard]] Result<LoadedConfig> load_config_from_path_with_migration_writer(const fs::Path& path,
                                                                              WriteBackFailure write_back,
                                                                              KeychainFailure keychain);

// "config.json" in the data folder. Never fails. A keychain failure leaves
// the Wi-Fi password empty (unknown) in this record, so it is for reading:
// save only records from load_config_strict.
[[nodiscard]] AppConfig load_config();
[[nodiscard]] Result<AppConfig> load_config_strict();
// The same on an explicit path.
[[nodiscard]] AppConfig load_config_from_path(const fs::Path& path);
[[nodiscard]] Result<AppConfig> load_config_strict_from_path(const fs::Path& path);

// The file's declared schema version: 0 when the key is missing; an error
// "配置 schema 版本必须是非负整数" when it is not an integer from 0 to 2^32-1.
// The caller compares it with CONFIG_SCHEMA_VERSION.
[[nodiscard]] Result<std::uint32_t> declared_schema_version(const json::Value& raw);

}  // namespace vk::config
