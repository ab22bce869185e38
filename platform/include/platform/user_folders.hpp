#pragma once
// The per-user folders, laid out as on the target system under the home folder.

#include <filesystem>
#include <string_view>

namespace vk::platform {

inline constexpr std::string_view APP_IDENTIFIER = "com.marrowfen.vellum-key";
inline constexpr std::string_view APP_SUPPORT_FOLDER_NAME = "Vellumkey";

class UserFolders {
public:
    virtual ~UserFolders() = default;
    [[nodiscard]] virtual std::filesystem::path home() = 0;

    // HOME/Library/Application Support
    [[nodiscard]] std::filesystem::path application_support();
    // HOME/Library/Application Support/Vellumkey
    [[nodiscard]] std::filesystem::path app_data_dir();
    // The shell's per-application folder: Application Support/<identifier>.
    [[nodiscard]] std::filesystem::path app_config_dir(std::string_view identifier = APP_IDENTIFIER);
    // HOME/Library/Caches
    [[nodiscard]] std::filesystem::path caches();
    // HOME/Library/LaunchAgents
    [[nodiscard]] std::filesystem::path launch_agents();
};

}  // namespace vk::platform
