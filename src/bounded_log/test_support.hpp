/*
 * Gives each test its own folder under the system temp path, removed with everything in it when
 * the TempDir goes out of scope. It also offers byte-exact helpers that seed log files, read them
 * back and back-date them.
 */
#pragma once
// Small fixtures of the bounded log tests: a temporary folder, whole-file
// reads and writes, and setting a file's modification time.

#include "base/fs/fs.hpp"
#include "base/time/clock.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vk::bounded_log::testing {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vk-blog-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in the buffer itself, so pattern already names the
        // created folder when it is stored.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        m_path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void put(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline bool file_exists(const std::filesystem::path& p) { return std::filesystem::exists(p); }

inline void set_mtime(const std::filesystem::path& p, time::WallInstant at) {
    const std::int64_t ns = time::to_unix_ns(at);
    timespec times[2];
    // The nanosecond count is split into whole seconds and the remainder. The same value goes into
    // both slots, so access and modification times are set alike.
    times[0].tv_sec = ns / 1'000'000'000;
    times[0].tv_nsec = ns % 1'000'000'000;
    times[1] = times[0];
    if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) throw std::runtime_error("utimensat");
}

}  // namespace vk::bounded_log::testing
