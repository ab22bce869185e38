#pragma once
// Advisory whole-file locks (flock) on a lock file, held through RAII guards.
// The lock belongs to the open file description: two LockFile objects on the
// same path exclude each other even within one process, and a child process
// never inherits one (the descriptor is close-on-exec).

#include "base/fs/fs.hpp"
#include "base/time/clock.hpp"

namespace vk::fs {

class FileLockGuard;

class LockFile {
public:
    // Opens the lock file for reading and writing, creating it (empty, `mode`
    // reduced by the umask) if missing. The file is never deleted.
    [[nodiscard]] static Result<LockFile> open(const Path& path, mode_t mode = 0666);

    LockFile(LockFile&&) noexcept = default;
    LockFile& operator=(LockFile&&) noexcept = default;

    // An exclusive lock if it is free now; would_block if another holder has it.
    [[nodiscard]] Result<FileLockGuard> try_lock();
    // Waits as long as another holder keeps the lock.
    [[nodiscard]] Result<FileLockGuard> lock();
    // Tries, and while the lock is held elsewhere sleeps `interval` on `clock`
    // and tries again; once `timeout` has passed since the first try it fails
    // with timed_out. Any other locking error is returned at once.
    [[nodiscard]] Result<FileLockGuard> lock_polled(time::Clock& clock, time::Duration interval,
                                                    time::Duration timeout);

    [[nodiscard]] const Path& path() const { return m_path; }
    [[nodiscard]] int fd() const { return m_file.fd(); }

private:
    LockFile(File file, Path path) : m_file(std::move(file)), m_path(std::move(path)) {}
    File m_file;
    Path m_path;
};

// Holds the exclusive lock of a LockFile, which must outlive the guard.
// Released when destroyed (a failed release is ignored) or by unlock().
class FileLockGuard {
public:
    FileLockGuard(FileLockGuard&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    FileLockGuard& operator=(FileLockGuard&& other) noexcept;
    FileLockGuard(const FileLockGuard&) = delete;
    FileLockGuard& operator=(const FileLockGuard&) = delete;
    ~FileLockGuard();

    [[nodiscard]] bool owns_lock() const { return m_fd >= 0; }
    // Releases now and reports the result.
    Result<void> unlock();

private:
    friend class LockFile;
    explicit FileLockGuard(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

}  // namespace vk::fs
