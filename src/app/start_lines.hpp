#pragma once
// The start lines of a run: two diagnostic lines and one Info record.

#include "base/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace vk::app {

struct BuildIdentity {
    std::string_view name;
    std::string_view version;
    bool debug = false;
    std::string_view profile;
};

[[nodiscard]] BuildIdentity this_build();

// "App start: vellumkey v0.1.42 debug=false profile=release"
[[nodiscard]] std::string app_start_diagnostic(const BuildIdentity& build);
// "🚀 App start: vellumkey v0.1.42 (debug=false, profile=release)"
[[nodiscard]] std::string app_start_log(const BuildIdentity& build);

// "App paths: exe='…' cwd='…' data_dir='…'"; a path that cannot be read is
// written as "unavailable: " + the error.
[[nodiscard]] std::string app_paths_diagnostic(const Result<std::filesystem::path>& exe,
                                               const Result<std::filesystem::path>& cwd,
                                               const std::filesystem::path& data_dir);

// Writes the two diagnostic lines and the Info record for this process.
void write_start_lines();

}  // namespace vk::app
