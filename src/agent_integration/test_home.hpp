/*
 * Test helpers. TestHome makes a unique temporary folder with mkdtemp and removes it when
 * destroyed. The free functions write, read and inspect files with standard streams and lstat, so
 * tests check results without going through the code under test.
 */
#pragma once
// Test support: a temporary home folder standing in for the user's, and plain
// file helpers that do not go through the code under test.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vk::agent_integration::testing {

class TestHome {
public:
    TestHome() {
        // mkdtemp replaces the XXXXXX in the buffer in place, and the path is taken from it
        // afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "vk-agent-home-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        m_path = pattern;
    }
    ~TestHome() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing.
        std::filesystem::remove_all(m_path, ec);
    }
    // Copying is deleted so that exactly one object removes the folder.
    TestHome(const TestHome&) = delete;
    TestHome& operator=(const TestHome&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Missing folders are created and the file is truncated. chmod then sets the exact mode, whatever
// the umask.
inline void put(const std::filesystem::path& path, const std::string& bytes, mode_t mode = 0644) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), mode);
}

// Gives nullopt when the file cannot be opened, for example when it is missing.
inline std::optional<std::string> get(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// lstat gives a link's own mode, not its target's. A missing entry gives 0, and the mask keeps the
// permission and special bits.
inline mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

inline bool is_link(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Names in `folder` of temporary files of our writes.
inline std::vector<std::string> temp_files(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".vellumkey.tmp-") != std::string::npos) out.push_back(name);
    }
    return out;
}

}  // namespace vk::agent_integration::testing
