/*
 * Formats one lifecycle line from the package version and the caller's stage fields, then writes
 * it to both the diagnostic log and the info log.
 */
#include "window/lifecycle.hpp"

#include "base/log/log.hpp"
#include "bounded_log/diagnostic.hpp"
#include "shell/shell.hpp"

#include <fmt/format.h>

namespace vk::window {

void overlay_lifecycle_diagnostic(std::string_view stage) {
    const std::string line = fmt::format("overlay lifecycle: app_version={} platform=macos {}", shell::package_version(), stage);
    bounded_log::write_diagnostic_line(line);
    VK_LOG_INFO("{}", line);
}

}  // namespace vk::window
