#pragma once
// How the recovery tests print a firmware command error when an expectation fails.

#include "firmware_update/error.hpp"

#include <ostream>

namespace vk::firmware_update {
inline void PrintTo(const FirmwareUpdateCommandError& e, std::ostream* os) { *os << debug_text(e); }
}  // namespace vk::firmware_update
