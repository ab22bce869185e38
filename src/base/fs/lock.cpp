/*
 * Takes and drops exclusive flock locks on a lock file. LockFile opens the file once, each
 * successful lock call returns a FileLockGuard carrying the same descriptor, and the guard's
 * unlock, move assignment or destructor drops the lock once.
 */
#include "base/fs/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace vk::fs {

namespace {

// One flock attempt; EINTR is retried, EWOULDBLOCK reported as would_block.
Result<void> flock_once(int fd, int operation) {
    for (;;) {
        if (::flock(fd, operation) == 0) return {};
        if (errno != EINTR) return std::unexpected(Error::from_errno(errno));
    }
}

}  // namespace

Result<LockFile> LockFile::open(const Path& path, mode_t mode) {
    Result<File> file = File::open(path, O_RDWR | O_CREAT, mode);
    if (!file) return std::unexpected(file.error());
    return LockFile(std::move(*file), path);
}

Result<FileLockGuard> LockFile::try_lock() {
    if (Result<void> r = flock_once(m_file.fd(), LOCK_EX | LOCK_NB); !r) return std::unexpected(r.error());
    return FileLockGuard(m_file.fd());
}

Result<FileLockGuard> LockFile::lock() {
    if (Result<void> r = flock_once(m_file.fd(), LOCK_EX); !r) return std::unexpected(r.error());
    return FileLockGuard(m_file.fd());
}

Result<FileLockGuard> LockFile::lock_polled(time::Clock& clock, time::Duration interval, time::Duration timeout) {
    const time::Instant start = clock.now();
    for (;;) {
        Result<FileLockGuard> guard = try_lock();
        // A held lock, or any error other than would_block, ends the loop at once; only contention
        // is retried.
        if (guard || !guard.error().is(ErrorKind::would_block)) return guard;
        // Checked after each failed try, so a zero timeout gives exactly one try; with interval
        // 100 ms and timeout 250 ms, tries run at 0, 100, 200 and 300 ms, then timed_out.
        if (clock.now() - start >= timeout) {
            return std::unexpected(Error::make(ErrorKind::timed_out, "timed out waiting for the file lock"));
        }
        clock.sleep_for(interval);
    }
}

FileLockGuard& FileLockGuard::operator=(FileLockGuard&& other) noexcept {
    if (this != &other) {
        (void)unlock();
        // The current lock is released before taking over the other descriptor, so the lock this
        // guard held is not kept past the assignment.
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

FileLockGuard::~FileLockGuard() { (void)unlock(); }

Result<void> FileLockGuard::unlock() {
    // Clearing m_fd first makes a second unlock, or the destructor after unlock(), return success
    // without calling flock.
    const int fd = std::exchange(m_fd, -1);
    if (fd < 0) return {};
    return flock_once(fd, LOCK_UN);
}

}  // namespace vk::fs
