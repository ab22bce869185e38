// The running executable as the kernel sees it (the link /proc/self/exe).

#include "platform/process_info.hpp"

#include <system_error>

namespace vk::platform {

Result<std::filesystem::path> current_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("io", ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return path;
}

}  // namespace vk::platform
