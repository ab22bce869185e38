#pragma once
// The file work behind the bounded log writer. The *_locked functions expect
// the caller to hold both log locks (see writer.hpp); they are exposed for the
// writer's tests.
//
// Crash safety: files are only replaced by the rename of a fully written,
// synchronised temp file, and the live file is truncated only after archive 1
// is in place. The steps are fault checkpoints of procedure FAULT_PROCEDURE.

#include "base/fs/error.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/lock.hpp"
#include "base/sync/mutex.hpp"
#include "base/time/clock.hpp"
#include "bounded_log/policy.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace vk::bounded_log {

inline constexpr std::string_view FAULT_PROCEDURE = "bounded_log";

// The part of a record that is written: `kept` (a prefix ending on a UTF-8
// character boundary), followed by the truncation marker when `marked`.
struct CutRecord {
    std::string_view kept;
    bool marked = false;
    [[nodiscard]] std::uint64_t size() const;
};
[[nodiscard]] CutRecord cut_record(std::string_view record, std::uint64_t max_record_bytes);

// folder / file_name, and folder / file_name + "." + n.
[[nodiscard]] fs::Path live_file_path(const fs::Path& folder, const BoundedLogPolicy& policy);
[[nodiscard]] fs::Path archive_path(const fs::Path& folder, const BoundedLogPolicy& policy, std::uint64_t n);

// "." + base + ".rotate-" + pid + "-" + sequence + ".tmp".
[[nodiscard]] std::string rotation_temp_name(std::string_view base, std::uint64_t pid, std::uint64_t sequence);
// The next value of the process-wide temp-name sequence (first value 1).
[[nodiscard]] std::uint64_t next_rotation_temp_sequence();

// Both log locks; released file lock first, then the mutex.
class FolderLock {
public:
    FolderLock(FolderLock&&) noexcept = default;
    FolderLock& operator=(FolderLock&&) noexcept = default;
    ~FolderLock() { release(); }
    void release() {
        if (m_file.owns_lock()) (void)m_file.unlock();  // a failed unlock is ignored
        if (m_mutex.owns_lock()) m_mutex.unlock();
    }

private:
    friend fs::Result<FolderLock> lock_folder(fs::LockFile& lock_file, time::Clock& clock);
    FolderLock(sync::Mutex<>::Guard mutex, fs::FileLockGuard file)
        : m_mutex(std::move(mutex)), m_file(std::move(file)) {}
    sync::Mutex<>::Guard m_mutex;
    fs::FileLockGuard m_file;
};

// The process-wide in-process log mutex (its poisoned state is ignored).
[[nodiscard]] sync::Mutex<>& log_io_mutex();
// Takes the mutex, then the advisory lock of `lock_file`, each polled every
// 2 ms for at most 2 s on `clock`.
[[nodiscard]] fs::Result<FolderLock> lock_folder(fs::LockFile& lock_file, time::Clock& clock);

// Copies the newest whole lines (at most `max` bytes) of `source` to
// `destination` (which may be the source) through a temp file in the
// destination's folder.
fs::Result<void> replace_with_bounded_tail(const fs::Path& source, const fs::Path& destination, std::uint64_t max);
// Shifts the archives up by one (dropping the oldest), copies the live file's
// bounded tail into archive 1 and truncates the live file.
fs::Result<void> rotate_current_locked(const fs::Path& folder, const BoundedLogPolicy& policy);
// Cuts every archive larger than the cap back to its newest lines.
fs::Result<void> normalize_archives_locked(const fs::Path& folder, const BoundedLogPolicy& policy);
// Deletes archives modified at least `retention` before `now` (a modification
// time in the future is kept).
fs::Result<void> prune_expired_archives_locked(const fs::Path& folder, const BoundedLogPolicy& policy,
                                               time::WallInstant now);
// Deletes the rotation temp files of the managed policies that a crash left
// behind: regular files named "." + a managed file name (or one of its
// archive names) + ".rotate-" ... ".tmp".
fs::Result<void> cleanup_rotation_temps_locked(const fs::Path& folder);
// Prune, normalise, then rotate a live file that is over its cap.
fs::Result<void> prepare_policy_locked(const fs::Path& folder, const BoundedLogPolicy& policy,
                                       time::WallInstant now);

}  // namespace vk::bounded_log
