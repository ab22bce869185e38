// The running executable and its arguments as the kernel sees them (the link
// /proc/self/exe and the NUL-separated /proc/self/cmdline).

#include "platform/process_info.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace vk::platform {

Result<std::filesystem::path> current_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("io", ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return path;
}

std::vector<std::string> process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < all.size()) {
        const std::size_t end = all.find('\0', start);
        out.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

}  // namespace vk::platform
