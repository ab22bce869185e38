#pragma once
// The computer's identifier: the hardware UUID that "system_profiler
// SPHardwareDataType" prints on its "Hardware UUID:" line.

#include "base/time/clock.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vk::websocket {

// The tool gets this long; a machine whose tool hangs must not hold up start-up.
inline constexpr std::chrono::seconds DEVICE_ID_TOOL_DEADLINE{3};
// The tool prints a few kilobytes; anything far beyond that is not its report.
inline constexpr std::size_t DEVICE_ID_TOOL_OUTPUT_CAP = 1024 * 1024;

// What the caller keeps when there is no identifier.
inline constexpr std::string_view UNKNOWN_DEVICE_ID = "UNKNOWN-DEVICE";

// The value of the first line that contains "Hardware UUID:" (everything after
// the first ':' of that line, colons kept, white space trimmed at both ends);
// none without such a line. `output` may hold invalid UTF-8, which is replaced.
[[nodiscard]] std::optional<std::string> parse_hardware_uuid(std::string_view output);

// Runs the system tool from the platform's tool table with a deadline and an
// output cap, and reads the identifier from its output (logged at Info when
// found, a warning when the output has no such line). None when the tool cannot
// be started, does not finish in time or prints too much.
[[nodiscard]] std::optional<std::string> get_device_id(time::Clock& clock = time::system_clock());

}  // namespace vk::websocket
