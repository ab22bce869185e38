/*
 * Writes the lines that open a run. this_build copies the compile-time build_info constants into a
 * BuildIdentity, and the formatters turn that identity and three paths into text.
 * write_start_lines sends the start line and then the paths line through bounded_log, and then
 * logs the Info record through VK_LOG_INFO.
 */
#include "app/start_lines.hpp"

#include "base/log/log.hpp"
#include "bounded_log/diagnostic.hpp"
#include "config/save.hpp"
#include "app/build_info.hpp"
#include "platform/process_info.hpp"

#include <system_error>

namespace vk::app {

namespace {

// A failed lookup becomes "unavailable: " plus its error text, so one unreadable path still leaves
// the other two in the line.
std::string path_or_error(const Result<std::filesystem::path>& path) {
    if (path) return path->string();
    return "unavailable: " + path.error().text;
}

Result<std::filesystem::path> working_folder() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    // The error_code overload keeps current_path from throwing. A failure becomes an "io" error
    // whose text ends with the numeric OS code.
    if (ec) return fail("io", ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return cwd;
}

}  // namespace

BuildIdentity this_build() {
    return {build_info::APP_NAME, build_info::APP_VERSION, build_info::DEBUG, build_info::PROFILE};
}

std::string app_start_diagnostic(const BuildIdentity& b) {
    return fmt::format("App start: {} v{} debug={} profile={}", b.name, b.version, b.debug, b.profile);
}

std::string app_start_log(const BuildIdentity& b) {
    return fmt::format("🚀 App start: {} v{} (debug={}, profile={})", b.name, b.version, b.debug, b.profile);
}

std::string app_paths_diagnostic(const Result<std::filesystem::path>& exe, const Result<std::filesystem::path>& cwd,
                                 const std::filesystem::path& data_dir) {
    return fmt::format("App paths: exe='{}' cwd='{}' data_dir='{}'", path_or_error(exe), path_or_error(cwd),
                       data_dir.string());
}

void write_start_lines() {
    const BuildIdentity build = this_build();
    bounded_log::write_diagnostic_line(app_start_diagnostic(build));
    bounded_log::write_diagnostic_line(
        app_paths_diagnostic(platform::current_executable(), working_folder(), config::get_app_data_dir()));
    VK_LOG_INFO("{}", app_start_log(build));
}

}  // namespace vk::app
