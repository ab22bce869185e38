#pragma once
// Host applications: the installed application bundles the main page offers
// for the keyboard's host actions, the description of one bundle picked by
// hand, and carrying out a host action the keyboard sends (opening the
// application bound to its id).

#include "base/async/task_fwd.hpp"
#include "base/result.hpp"
#include "config/ai_keyboard.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::shell {
class App;
}

namespace vk::host_actions {

struct LaunchableHostApplication {
    std::string id;  // "macos:" + the bundle identifier
    std::string display_name;
    config::AiKeyboardHostApplicationTarget target;  // always a macOS application
    [[nodiscard]] bool operator==(const LaunchableHostApplication&) const = default;
};

// 1 to 255 bytes of ASCII letters, digits, "." and "-".
[[nodiscard]] bool is_valid_bundle_identifier(std::string_view id);
// The lower-case textual form of a UUID (36 characters).
[[nodiscard]] bool is_valid_action_id(std::string_view id);

// Folders are scanned down to this depth below a root (the root is depth 0).
inline constexpr std::size_t MAX_SCAN_DEPTH = 3;

// The roots of the listing as they lie on this machine, in order.
[[nodiscard]] std::vector<std::filesystem::path> application_roots();

// Blocking; fails with the first failing step's text.
[[nodiscard]] Result<LaunchableHostApplication, std::string> describe_macos_application(const std::filesystem::path& bundle);
// Appends the bundles found in `folder` and below it (symbolic links to folders
// are not followed; a bundle's contents are not scanned).
void collect_macos_applications(const std::filesystem::path& folder, std::size_t depth,
                                std::vector<LaunchableHostApplication>& out);
// One entry per bundle identifier (the smaller path wins), sorted by
// lower-cased name, then id. Blocking; never fails.
[[nodiscard]] std::vector<LaunchableHostApplication> list_host_applications_impl(
    const std::vector<std::filesystem::path>& roots);
[[nodiscard]] std::vector<LaunchableHostApplication> list_host_applications_impl();

// Starts opening the target and returns; the completion only logs. Main thread.
[[nodiscard]] Result<void, std::string> launch_host_application_impl(const config::AiKeyboardHostApplicationTarget& target,
                                                                     std::string_view display_name);
[[nodiscard]] Result<void, std::string> classify_macos_workspace_open_completion(bool application_returned,
                                                                                 const std::optional<std::string>& error);

// The keyboard's command-delivery thread hands a host action here; every
// outcome is one log line.
void execute_host_action(shell::App& app, std::string_view action_id);

// The commands: the work runs on the blocking pool.
[[nodiscard]] async::Task<Result<std::vector<LaunchableHostApplication>, std::string>> list_host_applications();
[[nodiscard]] async::Task<Result<LaunchableHostApplication, std::string>> describe_host_application(std::string path);

}  // namespace vk::host_actions
