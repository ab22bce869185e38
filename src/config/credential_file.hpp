#pragma once
// The keyboard link key shared by every installation of the program for one
// user (release and development builds): "keyboard-device-credential.v1.json"
// in the per-user application-data folder, reconciled with the configuration on
// every load under an advisory lock on "keyboard-device-credential.v1.lock".
// A valid file wins and the configuration adopts its key and epoch; a missing
// or damaged file is written from the configuration. The key is a secret: it
// is never logged.

#include "base/fs/fs.hpp"
#include "base/json/value.hpp"
#include "base/result.hpp"
#include "config/save.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::config {

inline constexpr std::string_view CREDENTIAL_FILE_NAME = "keyboard-device-credential.v1.json";
inline constexpr std::string_view CREDENTIAL_LOCK_FILE_NAME = "keyboard-device-credential.v1.lock";
inline constexpr std::uint32_t CREDENTIAL_SCHEMA_VERSION = 1;
// The record is a few hundred bytes; a larger file is refused unread.
inline constexpr std::size_t CREDENTIAL_FILE_MAX_BYTES = 64u * 1024u;

struct SharedDeviceCredential {
    std::uint32_t schema_version = CREDENTIAL_SCHEMA_VERSION;
    std::string speaker_sync_key;  // a secret: never log it
    std::uint16_t speaker_sync_key_epoch = 0;

    [[nodiscard]] bool operator==(const SharedDeviceCredential&) const = default;
};

// Exactly 64 characters of 0-9 and a-f (upper case is not accepted).
[[nodiscard]] bool is_valid_speaker_sync_key(std::string_view key);
// Schema 1, a valid key and an epoch other than 0.
[[nodiscard]] bool is_valid_credential(const SharedDeviceCredential& credential);

// All three fields required, unknown ones ignored, also an array of the three
// values; another JSON type is refused as expecting "struct SharedDeviceCredential".
[[nodiscard]] Result<SharedDeviceCredential> read_shared_device_credential(const json::Value& value);
// Two-space indent, one field per line, no line feed after the closing brace.
[[nodiscard]] std::string write_shared_device_credential(const SharedDeviceCredential& credential);

// "Vellumkey"/CREDENTIAL_FILE_NAME in the per-user application-data folder;
// none when the platform knows no home folder.
[[nodiscard]] std::optional<fs::Path> shared_device_credential_path();

// Reconciles the loaded configuration with the shared credential file: adopts
// a valid file's key and epoch (and then writes the configuration back to
// `config_path`, released from the credential lock first), or seeds a
// missing or invalid file from the configuration. A file of a newer schema is
// refused and left alone. On error the configuration is unchanged.
Result<void> reconcile_shared_device_credential(const fs::Path& config_path, LoadedConfig& loaded);
// The same on an explicit credential path.
Result<void> reconcile_shared_device_credential_at(const fs::Path& credential_path, const fs::Path& config_path,
                                                   LoadedConfig& loaded);

}  // namespace vk::config
