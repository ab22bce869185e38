#pragma once
// Stand-ins for the programs the permission requests start: shell scripts in
// the test's folder that record their command lines.

#include "base/fs/fs.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace vk::permissions::testing {

inline std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
}

// Appends its arguments, one a line, to `record` and exits.
inline std::filesystem::path recorder(const std::filesystem::path& path, const std::filesystem::path& record) {
    return write_script(path, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + record.string() + "'\n");
}

// Writes its arguments, one a line, to `record` (then "pid <pid>") and waits until killed.
inline std::filesystem::path assistant_stub(const std::filesystem::path& path, const std::filesystem::path& record) {
    return write_script(path, "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo \"pid $$\"; } >> '" +
                                  record.string() + "'\nexec sleep 300\n");
}

// The file's contents once `done` holds for them, or what it held at the deadline.
template <class Done>
std::string wait_for_file(const std::filesystem::path& path, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string bytes;
    while (std::chrono::steady_clock::now() < deadline) {
        auto read = fs::read_file(path);
        bytes = read ? *read : std::string();
        if (done(bytes)) return bytes;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return bytes;
}

}  // namespace vk::permissions::testing
