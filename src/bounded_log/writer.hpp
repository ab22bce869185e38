#pragma once
// The bounded log writer: appends whole records to one live file of the log
// folder, rotating it into numbered archives before it would overflow, cutting
// oversized archives back to their newest lines and deleting archives past the
// retention age.
//
// Every operation on the folder runs under two locks, in this order: the
// process-wide in-process log mutex, then an exclusive advisory lock on
// ".vellumkey-log.lock" in the folder. All writers of all processes of the
// application take both, so rotations, preparations and appends never overlap.
// Each wait polls every 2 ms for at most 2 s, so a blocked call gives up with a
// would_block error after about 4 s plus the file work.
//
// Errors are vk::fs::Error values; the texts of this module's own failures are
// the constants below.

#include "base/fs/error.hpp"
#include "base/fs/fs.hpp"
#include "base/fs/lock.hpp"
#include "base/time/clock.hpp"
#include "bounded_log/policy.hpp"

#include <cstddef>
#include <span>
#include <string_view>

namespace vk::platform {
class UserFolders;
}

namespace vk::bounded_log {

inline constexpr std::string_view LOCK_FILE_NAME = ".vellumkey-log.lock";
inline constexpr std::string_view LOG_FOLDER_NAME = "logs";
// Ends a record that was cut to its policy's cap: a line feed, the text, a line feed.
inline constexpr std::string_view TRUNCATION_MARKER = "\n[Vellumkey: log entry truncated]\n";

inline constexpr std::string_view INVALID_POLICY_TEXT = "invalid bounded log policy";
inline constexpr std::string_view NO_DATA_FOLDER_TEXT = "local application data directory is unavailable";
inline constexpr std::string_view IN_PROCESS_LOCK_TIMEOUT_TEXT =
    "timed out waiting for the Vellumkey in-process log lock";
inline constexpr std::string_view FOLDER_LOCK_TIMEOUT_TEXT = "timed out waiting for the Vellumkey log directory lock";
inline constexpr std::string_view NO_PARENT_TEXT = "managed log destination has no parent directory";
inline constexpr std::string_view TEMP_NAME_EXHAUSTED_TEXT = "could not allocate a bounded log rotation file";

inline constexpr time::Duration LOCK_POLL_INTERVAL = std::chrono::milliseconds(2);
inline constexpr time::Duration LOCK_WAIT = std::chrono::seconds(2);
inline constexpr time::Duration MAINTENANCE_INTERVAL = std::chrono::seconds(3600);

// The per-user log folder: application data / "Vellumkey" / "logs", created
// with all missing parents. not_found NO_DATA_FOLDER_TEXT when the platform
// has no per-user data folder.
[[nodiscard]] fs::Result<fs::Path> log_directory_path(platform::UserFolders& folders);
// The same through the installed platform back end (not_found when none is installed).
[[nodiscard]] fs::Result<fs::Path> log_directory_path();

// Creates the folder, removes leftover rotation temp files and brings all
// three managed files within their policies (app.log, diagnostic.log,
// installer.log in this order), under both locks; stops at the first error.
fs::Result<void> prepare_log_directory(const fs::Path& folder, time::Clock& clock = time::system_clock());

class BoundedLogWriter {
public:
    // Rejects an invalid policy (invalid_input INVALID_POLICY_TEXT), creates the
    // folder, opens the lock file and prepares this policy's files under both locks.
    [[nodiscard]] static fs::Result<BoundedLogWriter> create(fs::Path folder, const BoundedLogPolicy& policy,
                                                             time::Clock& clock = time::system_clock());

    BoundedLogWriter(BoundedLogWriter&&) noexcept = default;
    BoundedLogWriter& operator=(BoundedLogWriter&&) noexcept = default;

    // Appends one record (cut to the policy's record cap first). An empty
    // record touches nothing. Rotates first when the record would push a
    // non-empty live file past its cap; runs archive maintenance at most hourly.
    // On error the record is lost.
    fs::Result<void> write_record(std::string_view bytes);

    // The byte-sink forms. Each call is one record; a record that was cut still
    // counts as fully written.
    [[nodiscard]] fs::Result<std::size_t> write(std::string_view bytes);
    fs::Result<void> write_all(std::string_view bytes);  // empty input: nothing
    // The first non-empty buffer as one record (an empty record when none).
    [[nodiscard]] fs::Result<std::size_t> write_vectored(std::span<const std::string_view> buffers);
    // One record per non-empty buffer, in order.
    fs::Result<void> write_all_vectored(std::span<const std::string_view> buffers);
    // Nothing is buffered.
    fs::Result<void> flush() { return {}; }

    [[nodiscard]] const fs::Path& folder() const { return m_folder; }
    [[nodiscard]] const BoundedLogPolicy& policy() const { return m_policy; }
    [[nodiscard]] fs::Path live_path() const;

private:
    BoundedLogWriter(fs::Path folder, time::Instant last_maintenance, const BoundedLogPolicy& policy,
                     fs::LockFile lock_file, time::Clock& clock)
        : m_folder(std::move(folder)),
          m_last_maintenance(last_maintenance),
          m_policy(policy),
          m_lock_file(std::move(lock_file)),
          m_clock(&clock) {}

    fs::Path m_folder;
    time::Instant m_last_maintenance;
    BoundedLogPolicy m_policy;
    fs::LockFile m_lock_file;  // open for the writer's whole life
    time::Clock* m_clock;
};

}  // namespace vk::bounded_log
