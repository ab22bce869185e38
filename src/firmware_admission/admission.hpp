#pragma once
// The gate that keeps firmware checks, probes, updates and recovery apart: one
// mutex around the current check owner. Reached through
// sync::Shared<FirmwareOperationAdmission>.

#include "base/sync/mutex.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vk::firmware_admission {

struct CheckOwner {
    // The update check that owns the check slot; none when no check owns it.
    std::optional<std::string> owning_request_id;
    std::uint64_t check_generation = 0;
    std::uint64_t active_probe_count = 0;
};

struct FirmwareOperationAdmission {
    sync::Mutex<CheckOwner> owner;
};

}  // namespace vk::firmware_admission
