#pragma once
// Checks on the application bundle the running executable belongs to:
// X.app/Contents/MacOS/<executable> with the expected identifier, installed
// where it survives a restart, declaring its Bluetooth use. Each check answers
// an error text its caller logs, wraps or shows; nothing is resolved (callers
// canonicalise the path when they need to) and nothing is logged here.

#include "base/result.hpp"
#include "macos_bundle/property_list.hpp"
#include "platform/user_folders.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace vk::macos_bundle {

inline constexpr std::string_view EXPECTED_BUNDLE_IDENTIFIER = platform::APP_IDENTIFIER;

struct MacosAppBundle {
    // The bundle's "Contents" folder; its parent is the ".app" folder.
    std::filesystem::path contents_dir;
    // CFBundleIdentifier, trimmed.
    std::string bundle_identifier;
};

// The trimmed text of a string value that is not blank, else
// "{plist path} 缺少非空的 {key}".
[[nodiscard]] Result<std::string, std::string> required_non_empty_string(const PropertyList& dictionary,
                                                                          std::string_view key,
                                                                          const std::filesystem::path& plist_path);

[[nodiscard]] Result<MacosAppBundle, std::string> inspect_app_bundle_executable(const std::filesystem::path& executable);

// Whether a bundle folder lies, at any depth, below /Applications or
// <home>/Applications (compared component by component).
[[nodiscard]] bool is_persistent_install_location(const std::filesystem::path& bundle,
                                                  const std::filesystem::path& home);

// The bundle lies below /Applications or the user's own Applications folder.
[[nodiscard]] Result<void, std::string> ensure_persistent_install_location(const std::filesystem::path& executable);

// The bundle's Info.plist declares NSBluetoothAlwaysUsageDescription.
[[nodiscard]] Result<void, std::string> ensure_bluetooth_capable_app_bundle(const std::filesystem::path& executable);

}  // namespace vk::macos_bundle
