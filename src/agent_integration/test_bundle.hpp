#pragma once
// Test support: fixture application bundles laid out as the installed program
// is (<app>/Contents/MacOS/vellumkey beside Contents/Info.plist).

#include "macos_bundle/test_support.hpp"
#include "platform/user_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vk::agent_integration::testing {

struct BundleOptions {
    // The executable's content: a hard link to (or, across file systems, a
    // copy of) this program; absent: a small script.
    std::optional<std::filesystem::path> program = std::nullopt;
    macos_bundle::testing::PlistForm form = macos_bundle::testing::PlistForm::xml;
    bool bluetooth = true;
};

// Answers the bundle's executable.
inline std::filesystem::path make_app_bundle(const std::filesystem::path& app, const BundleOptions& options = {}) {
    namespace mb = macos_bundle::testing;
    mb::PlistEntries entries{{"CFBundleIdentifier", std::string(platform::APP_IDENTIFIER)},
                             {"CFBundleExecutable", std::string("vellumkey")}};
    if (options.bluetooth) entries.emplace_back("NSBluetoothAlwaysUsageDescription", std::string("Keyboard link"));
    mb::make_bundle(app, entries, options.form);
    const auto exe = app / "Contents" / "MacOS" / "vellumkey";
    std::filesystem::create_directories(exe.parent_path());
    if (options.program) {
        std::error_code ec;
        std::filesystem::create_hard_link(*options.program, exe, ec);
        if (ec) std::filesystem::copy_file(*options.program, exe, std::filesystem::copy_options::overwrite_existing);
    } else {
        std::ofstream(exe) << "#!/bin/sh\nexit 0\n";
    }
    ::chmod(exe.c_str(), 0755);
    return exe;
}

}  // namespace vk::agent_integration::testing
