#pragma once
// Facts about the running process that only the operating system knows.

#include "base/result.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace vk::platform {

// The path of the running executable; the error text is the system's message.
[[nodiscard]] Result<std::filesystem::path> current_executable();

// The arguments the process was started with, argument 0 included; none when
// the system cannot tell.
[[nodiscard]] std::vector<std::string> process_arguments();

}  // namespace vk::platform
