/*
 * PersistEnv creates a fresh directory under the system temp folder, builds a simulated World
 * whose home is root/home, and installs that world for the object's lifetime through
 * ScopedInstall. The path accessors derive the data and credential locations beneath that home,
 * and the static helpers write, read and stat files. Members are initialized in declaration order,
 * so m_root exists before the world is given its home path. The destructor body deletes the tree
 * while m_install and m_world are still alive.
 */
#pragma once
// Test support for the configuration files: a temporary home folder inside a
// simulated world, so no test reaches the real home or keychain.

#include "base/fs/fs.hpp"
#include "config/save.hpp"
#include "platform/sim/world.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vk::config::testing {

class PersistEnv {
public:
    // The world receives the home path first, and the directory is created afterwards in the
    // constructor body.
    PersistEnv() : m_root(make_root()), m_world({m_root / "home"}), m_install(m_world) {
        std::filesystem::create_directories(m_root / "home");
    }
    ~PersistEnv() {
        // Errors are swallowed so that cleanup never throws from a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    // A copy would delete the same temp tree a second time.
    PersistEnv(const PersistEnv&) = delete;
    PersistEnv& operator=(const PersistEnv&) = delete;

    [[nodiscard]] const fs::Path& root() const { return m_root; }
    [[nodiscard]] fs::Path home() const { return m_root / "home"; }
    [[nodiscard]] fs::Path data_dir() const { return home() / ".vellum-key"; }
    [[nodiscard]] fs::Path config_path() const { return data_dir() / "config.json"; }
    [[nodiscard]] fs::Path credential_dir() const { return home() / "Library" / "Application Support" / "Vellumkey"; }
    [[nodiscard]] fs::Path credential_path() const { return credential_dir() / "keyboard-device-credential.v1.json"; }

    platform::sim::World& world() { return m_world; }
    platform::sim::KeychainSim& keychain() { return m_world.keychain_sim(); }
    platform::sim::Faults& faults() { return m_world.faults(); }

    // Creates any missing parent folders and throws if the atomic write fails. chmod then sets the
    // mode again, and its result is not checked.
    static void write(const fs::Path& path, const std::string& bytes, mode_t mode = 0644) {
        std::filesystem::create_directories(path.parent_path());
        auto written = fs::atomic_write(path, bytes, fs::AtomicWriteOptions{.mode = mode});
        if (!written) throw std::runtime_error("test write failed: " + written.error().text);
        ::chmod(path.c_str(), mode);
    }
    [[nodiscard]] static std::optional<std::string> read(const fs::Path& path) {
        auto bytes = fs::read_file(path);
        // Any read failure, a missing file included, becomes nullopt.
        if (!bytes) return std::nullopt;
        return *bytes;
    }
    [[nodiscard]] static mode_t mode_of(const fs::Path& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return 0;
        // Keeps the permission bits together with setuid, setgid and sticky, so a 0600 file yields
        // 0600. A failed stat yields 0, which cannot be told apart from a real mode of 0.
        return st.st_mode & 07777;
    }
    // Names in `folder` that start with `prefix`.
    [[nodiscard]] static std::vector<std::string> names_with_prefix(const fs::Path& folder, std::string_view prefix) {
        std::vector<std::string> out;
        std::error_code ec;
        // A missing or unreadable folder leaves ec set and produces an empty list. Names come back
        // in iteration order, unsorted.
        for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
            std::string name = entry.path().filename().string();
            if (name.starts_with(prefix)) out.push_back(name);
        }
        return out;
    }

private:
    static fs::Path make_root() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vk-config-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so pattern then holds the path of the created
        // directory.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        return pattern;
    }

    fs::Path m_root;
    platform::sim::World m_world;
    platform::ScopedInstall m_install;
};

// A link key of one repeated hex digit, easy to tell apart in a test.
[[nodiscard]] inline std::string key_of(char digit) { return std::string(64, digit); }

}  // namespace vk::config::testing
