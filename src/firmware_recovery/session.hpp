#pragma once
// What an inspection found on the keyboard, and the inspected session that a
// confirmation must match and the write consumes: the verified release, the
// keyboard's identity and kept contents, the open flasher connection (the
// serial port stays open exactly as long as the session lives), an
// official-repair authorization and the operation id.

#include "base/crypto/crypto.hpp"
#include "base/json/json.hpp"
#include "firmware_recovery/bootstrap.hpp"
#include "firmware_update/repair.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vk::esp_flasher {
class Connection;
}

namespace vk::firmware_recovery {

enum class RecoveryPartitionKind : std::uint8_t { legacy, ota };
enum class RecoveryFirmwareKind : std::uint8_t { official_legacy, other_recognized };
enum class RecoveryInstallMode : std::uint8_t { replace_all, preserve_existing };

inline auto describe(json::tag<RecoveryPartitionKind>) {
    using K = RecoveryPartitionKind;
    return json::enumeration<K>({{"legacy", K::legacy}, {"ota", K::ota}});
}
inline auto describe(json::tag<RecoveryFirmwareKind>) {
    using K = RecoveryFirmwareKind;
    return json::enumeration<K>({{"official_legacy", K::official_legacy}, {"other_recognized", K::other_recognized}});
}
inline auto describe(json::tag<RecoveryInstallMode>) {
    using M = RecoveryInstallMode;
    return json::enumeration<M>({{"replace_all", M::replace_all}, {"preserve_existing", M::preserve_existing}});
}

struct InstalledFirmwareIdentity {
    std::string current_version;
    std::string current_program;
    std::uint64_t region_length = 0;
    crypto::Sha256Digest region_sha256{};
    RecoveryFirmwareKind kind = RecoveryFirmwareKind::other_recognized;
    [[nodiscard]] bool operator==(const InstalledFirmwareIdentity&) const = default;
};

using PreserveDigests = std::map<std::string, crypto::Sha256Digest, std::less<>>;

struct PreservedRecoveryContents {
    InstalledFirmwareIdentity installed;
    crypto::Sha256Digest partition_table_sha256{};
    PreserveDigests preserve_digests;
    RecoveryPartitionKind partition_kind = RecoveryPartitionKind::legacy;
};

struct InspectedRecoveryIdentity {
    // Six lower-case two-digit groups joined by ":".
    std::string mac;
    // "ESP32-S3 (revision v0.2)" or "ESP32-S3".
    std::string chip;
    std::optional<PreservedRecoveryContents> preserved;
};

struct FirmwareRecoverySession {
    FirmwareRecoverySession();
    FirmwareRecoverySession(VerifiedBootstrapBundle bundle, InspectedRecoveryIdentity identity,
                            std::unique_ptr<esp_flasher::Connection> flasher,
                            std::optional<firmware_update::FirmwareRepairAuthorization> authorization,
                            std::uint64_t operation_id);
    ~FirmwareRecoverySession();
    FirmwareRecoverySession(FirmwareRecoverySession&&) noexcept;
    FirmwareRecoverySession& operator=(FirmwareRecoverySession&&) noexcept;

    VerifiedBootstrapBundle bundle;
    InspectedRecoveryIdentity identity;
    std::unique_ptr<esp_flasher::Connection> flasher;
    std::optional<firmware_update::FirmwareRepairAuthorization> authorization;
    std::uint64_t operation_id = 0;
};

}  // namespace vk::firmware_recovery
