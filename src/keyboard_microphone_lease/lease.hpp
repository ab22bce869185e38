#pragma once
// The keyboard has one microphone and one user at a time may take it, across
// every running copy of the program: a set of held lease paths catches a
// second user in this process, an exclusive advisory lock on
// "keyboard-microphone.v1.lock" in the program's data folder one in another.
// Dropping the lease releases it; a process that ends loses its lock with it.

#include "base/fs/lock.hpp"
#include "base/result.hpp"
#include "error/app_error.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace vk::keyboard_microphone_lease {

inline constexpr std::string_view LEASE_FILE_NAME = "keyboard-microphone.v1.lock";

// The owner labels placed before the lease's messages.
inline constexpr std::string_view OWNER_WIFI_RECORDING = "Wi-Fi 键盘麦克风录音";
inline constexpr std::string_view OWNER_WIFI_TEST = "Wi-Fi 键盘麦克风测试";
inline constexpr std::string_view OWNER_BLUETOOTH_RECORDING = "蓝牙键盘麦克风录音";
inline constexpr std::string_view OWNER_BLUETOOTH_PROBE = "蓝牙键盘麦克风测试";

namespace text {
inline constexpr std::string_view NO_DATA_DIR = "user-local data directory is unavailable";
inline constexpr std::string_view HELD_IN_PROCESS = "keyboard microphone lease is already held in this process";
inline constexpr std::string_view HELD_ELSEWHERE = "keyboard microphone lease is held by another process";
inline constexpr std::string_view NO_PARENT = "lease path has no parent";
inline constexpr std::string_view LOCATE_FAILED = "{} 无法定位跨进程键盘麦克风租约: {}";
inline constexpr std::string_view IN_USE = "{} 无法开始：另一 Vellumkey 进程正在使用键盘麦克风";
inline constexpr std::string_view SETUP_FAILED = "{} 无法建立跨进程键盘麦克风租约: {}";
}  // namespace text

class KeyboardMicrophoneLease {
public:
    // The lease at the program's data folder; Audio errors as the texts say.
    [[nodiscard]] static Result<KeyboardMicrophoneLease, error::AppError> try_acquire(std::string_view owner);
    // The lease on `path` (an empty path stands for a missing data folder).
    [[nodiscard]] static Result<KeyboardMicrophoneLease, error::AppError> try_acquire_at(std::string_view owner,
                                                                                         std::filesystem::path path);

    KeyboardMicrophoneLease(KeyboardMicrophoneLease&& other) noexcept;
    KeyboardMicrophoneLease& operator=(KeyboardMicrophoneLease&& other) noexcept;
    KeyboardMicrophoneLease(const KeyboardMicrophoneLease&) = delete;
    KeyboardMicrophoneLease& operator=(const KeyboardMicrophoneLease&) = delete;
    ~KeyboardMicrophoneLease();

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

private:
    KeyboardMicrophoneLease(std::filesystem::path path, fs::LockFile file, fs::FileLockGuard guard)
        : m_path(std::move(path)), m_file(std::move(file)), m_guard(std::move(guard)) {}
    void release() noexcept;

    std::filesystem::path m_path;
    std::optional<fs::LockFile> m_file;
    std::optional<fs::FileLockGuard> m_guard;
};

// The lease's path at the program's data folder, or none without one.
[[nodiscard]] std::optional<std::filesystem::path> default_lease_path();
// Whether this process holds a lease on `path` now.
[[nodiscard]] bool held_in_process(const std::filesystem::path& path);

}  // namespace vk::keyboard_microphone_lease
