#pragma once
// Facts about the running process that only the operating system knows.

#include "base/result.hpp"

#include <filesystem>

namespace vk::platform {

// The path of the running executable; the error text is the system's message.
[[nodiscard]] Result<std::filesystem::path> current_executable();

}  // namespace vk::platform
