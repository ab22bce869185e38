#pragma once
// The gate that keeps firmware checks, probes, updates and recovery apart: one
// mutex around the current check owner. Copies share the gate.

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
    std::shared_ptr<sync::Mutex<CheckOwner>> owner = std::make_shared<sync::Mutex<CheckOwner>>();
};

}  // namespace vk::firmware_admission
