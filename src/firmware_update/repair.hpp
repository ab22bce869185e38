#pragma once
// The official-repair authorization: the permission, earned by a refused or
// failed routine update on one particular keyboard, to reinstall the current
// official release on that keyboard through the recovery install. The
// transfer makes it; the update control holds it.

#include "base/json/json.hpp"

#include <cstdint>
#include <string>

namespace vk::firmware_update {

enum class FirmwareRepairReason : std::uint8_t {
    release_history_conflict = 0,
    security_unavailable = 1,
    legacy_transport_unavailable = 2,
};

inline auto describe(json::tag<FirmwareRepairReason>) {
    using R = FirmwareRepairReason;
    return json::enumeration<R>({
        {"release_history_conflict", R::release_history_conflict},
        {"security_unavailable", R::security_unavailable},
        {"legacy_transport_unavailable", R::legacy_transport_unavailable},
    });
}

struct FirmwareRepairAuthorization {
    std::string target_version;
    std::string target_image_sha256;  // hexadecimal, as the release writes it
    std::uint32_t target_release_seq = 0;
    std::uint32_t running_sequence = 0;
    std::uint32_t minimum_sequence = 0;
    std::uint64_t device_id = 0;  // 48 bits
    FirmwareRepairReason reason = FirmwareRepairReason::release_history_conflict;

    // Every field equal, the texts byte for byte.
    [[nodiscard]] bool operator==(const FirmwareRepairAuthorization&) const = default;
};

}  // namespace vk::firmware_update
