/*
 * Implements the bounded log. Records are cut to the policy's record cap and appended to the live
 * file. Before an append that would overflow it, older archives shift up one number and the live
 * file's bounded tail is copied into archive 1. Every change to the folder runs inside a
 * FolderLock from lock_folder, and each *_locked function relies on its caller holding one. Copies
 * are written to a uniquely named temp file in the destination's folder, synced, then renamed over
 * the destination, with fault checkpoints between the steps so a test can stop a rotation
 * anywhere. Preparation removes leftover temps, prunes expired archives, cuts oversized ones and
 * rotates an overfull live file; a writer repeats the pruning and cutting before each rotation and
 * at most once per MAINTENANCE_INTERVAL.
 */
#include "bounded_log/writer.hpp"

#include "base/fs/fault.hpp"
#include "base/text/text.hpp"
#include "bounded_log/maintenance.hpp"
#include "platform/platform.hpp"
#include "platform/user_folders.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>

namespace vk::bounded_log {
namespace {

// Owner-only: the logs can hold what the user said.
constexpr mode_t NEW_FILE_MODE = 0600;
constexpr mode_t NEW_FOLDER_MODE = 0777;
// A name clash moves on to the next sequence number; after this many clashes the copy gives up
// with already_exists.
constexpr int TEMP_NAME_ATTEMPTS = 16;

// Shared by all threads of the process and starting at 1. Together with the process id in the temp
// name, it keeps concurrent copies from picking the same file.
std::atomic<std::uint64_t> ROTATION_TEMP_SEQUENCE{1};

std::unexpected<fs::Error> error(fs::ErrorKind kind, std::string_view text) {
    return std::unexpected(fs::Error::make(kind, std::string(text)));
}

// Marks the end of a step; a crash plan makes the caller stop on the spot.
fs::Result<void> step_done(std::string_view step) { return fs::fault::checkpoint(FAULT_PROCEDURE, step); }

// UTF-8 continuation bytes have the bit pattern 10xxxxxx; every other byte is ASCII or starts a
// character.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view boundary_prefix(std::string_view bytes, std::uint64_t limit) {
    if (limit >= bytes.size()) return bytes;
    // Steps back while the byte at the cut continues a character, so the prefix stops before that
    // character's lead byte. For "aéz" (é is two bytes) and limit 2, byte 2 is a continuation, so
    // end falls to 1 and only "a" is kept.
    auto end = static_cast<std::size_t>(limit);
    while (end > 0 && is_continuation_byte(bytes[end])) --end;
    return bytes.substr(0, end);
}

// Opens the live file for writing with truncation (never creating it) and makes
// the emptied file durable.
fs::Result<void> truncate_live(const fs::Path& path) {
    fs::Result<fs::File> file = fs::File::open(path, O_WRONLY | O_TRUNC);
    if (!file) return std::unexpected(file.error());
    // The sync comes before close, so the emptied length is on disk before the caller reaches its
    // next checkpoint.
    if (auto r = file->sync(); !r) return r;
    return file->close();
}

bool archive_exists(const fs::Path& path) { return static_cast<bool>(fs::metadata(path)); }

fs::Result<void> remove_if_present(const fs::Path& path) {
    auto r = fs::remove_file_if_present(path);
    if (!r) return std::unexpected(r.error());
    return {};
}

std::string temp_base_of(const fs::Path& destination) {
    std::string name = destination.filename().string();
    // An empty or non-UTF-8 file name falls back to a fixed base, so the temp name is always built
    // from valid UTF-8.
    if (name.empty() || !text::is_valid_utf8(name)) return "vellumkey-log";
    return name;
}

// "." + file name + ".rotate-", or "." + file name + "." + n + ".rotate-":
// copies are named after their destination, which is an archive whenever
// rotation or normalisation makes them.
bool is_rotation_temp_of(std::string_view name, const BoundedLogPolicy& policy) {
    if (!name.starts_with('.')) return false;
    name.remove_prefix(1);
    if (!name.starts_with(policy.file_name)) return false;
    name.remove_prefix(policy.file_name.size());
    // An archive number is a dot followed by digits. In ".x.rotate-" the dot stays, the final test
    // fails, and the file is left alone.
    if (name.size() > 1 && name[0] == '.' && name[1] >= '0' && name[1] <= '9') {
        name.remove_prefix(1);
        while (!name.empty() && name[0] >= '0' && name[0] <= '9') name.remove_prefix(1);
    }
    // The ".tmp" ending is checked by the caller, not here.
    return name.starts_with(".rotate-");
}

fs::Result<void> prepare_all_locked(const fs::Path& folder, time::Clock& clock) {
    if (auto r = cleanup_rotation_temps_locked(folder); !r) return r;
    for (const BoundedLogPolicy& policy : MANAGED_LOG_POLICIES) {
        // Each policy reads the wall clock afresh, so archive ages are judged against the time
        // that policy's turn starts.
        if (auto r = prepare_policy_locked(folder, policy, clock.wall_now()); !r) return r;
    }
    return {};
}

fs::Result<fs::LockFile> open_folder(const fs::Path& folder) {
    if (auto r = fs::create_directories(folder, NEW_FOLDER_MODE); !r) return std::unexpected(r.error());
    // The folder must exist before the lock file inside it can be opened.
    return fs::LockFile::open(folder / LOCK_FILE_NAME, NEW_FILE_MODE);
}

}  // namespace

// ---------------------------------------------------------------- records

std::uint64_t CutRecord::size() const { return kept.size() + (marked ? TRUNCATION_MARKER.size() : 0); }

// There are three cases. A record within the cap is kept whole. A cap above the 34-byte marker
// keeps at most cap − 34 bytes plus the marker. A smaller cap keeps a plain boundary prefix. For a
// 65,537-byte record and cap 65,536, 65,502 bytes are kept and size() is 65,536; with cap 35, one
// byte plus the marker; with cap 34, a 34-byte prefix and no marker.
CutRecord cut_record(std::string_view record, std::uint64_t max_record_bytes) {
    if (record.size() <= max_record_bytes) return CutRecord{record, false};
    if (max_record_bytes > TRUNCATION_MARKER.size()) {
        return CutRecord{boundary_prefix(record, max_record_bytes - TRUNCATION_MARKER.size()), true};
    }
    return CutRecord{boundary_prefix(record, max_record_bytes), false};
}

fs::Path live_file_path(const fs::Path& folder, const BoundedLogPolicy& policy) {
    return folder / std::string(policy.file_name);
}

fs::Path archive_path(const fs::Path& folder, const BoundedLogPolicy& policy, std::uint64_t n) {
    // For "app.log" and n = 3 this gives "app.log.3".
    return folder / (std::string(policy.file_name) + "." + std::to_string(n));
}

std::string rotation_temp_name(std::string_view base, std::uint64_t pid, std::uint64_t sequence) {
    // For base "app.log", pid 812 and sequence 3 this gives ".app.log.rotate-812-3.tmp". An
    // archive destination gives ".app.log.1.rotate-…"; is_rotation_temp_of accepts both forms.
    return "." + std::string(base) + ".rotate-" + std::to_string(pid) + "-" + std::to_string(sequence) + ".tmp";
}

// fetch_add returns the value before the increment, so every call gets a distinct number, and
// successive calls from one thread differ by one.
std::uint64_t next_rotation_temp_sequence() { return ROTATION_TEMP_SEQUENCE.fetch_add(1, std::memory_order_seq_cst); }

// ---------------------------------------------------------------- locks

sync::Mutex<>& log_io_mutex() {
    // LOG_IO_MUTEX: the process's one in-process log-folder lock, taken before
    // the folder's lock file by every writer of the process. Never destroyed:
    // writers may log from other threads while the process exits.
    static auto* const LOG_IO_MUTEX = new sync::Mutex<>();
    return *LOG_IO_MUTEX;
}

fs::Result<FolderLock> lock_folder(fs::LockFile& lock_file, time::Clock& clock) {
    // The file lock is only tried while the in-process mutex is held, so threads of this process
    // queue on the mutex and only one at a time polls the file.
    auto mutex = log_io_mutex().lock_polled(clock, LOCK_POLL_INTERVAL, LOCK_WAIT, sync::Poison::ignore);
    if (!mutex) return error(fs::ErrorKind::would_block, IN_PROCESS_LOCK_TIMEOUT_TEXT);
    auto file = lock_file.lock_polled(clock, LOCK_POLL_INTERVAL, LOCK_WAIT);
    if (!file) {
        // The poll gives up with a time-out; the log reports it as would_block.
        if (file.error().is(fs::ErrorKind::timed_out) || file.error().is(fs::ErrorKind::would_block)) {
            return error(fs::ErrorKind::would_block, FOLDER_LOCK_TIMEOUT_TEXT);
        }
        // Any other lock error passes through unchanged; returning here releases the mutex guard
        // already taken.
        return std::unexpected(file.error());
    }
    // FolderLock keeps both guards, so the caller holds both locks until it destroys the
    // FolderLock.
    return FolderLock(std::move(*mutex), std::move(*file));
}

// ---------------------------------------------------------------- file work

fs::Result<void> replace_with_bounded_tail(const fs::Path& source, const fs::Path& destination, std::uint64_t max) {
    fs::Result<fs::Tail> tail = fs::read_tail(source, max);
    if (!tail) return std::unexpected(tail.error());
    std::string_view kept = tail->bytes;
    // When the source is larger than max, everything up to and including the first line feed is
    // dropped. Example: 100 'a', a line feed, then "keep-1\nkeep-2\n" is 115 bytes; with max 64
    // the tail starts among the a's and leaves "keep-1\nkeep-2\n". 200 bytes without any line feed
    // become an empty file.
    if (tail->file_size > max) {
        // Begin at a line start; a tail without any line feed keeps nothing.
        const std::size_t lf = kept.find('\n');
        kept = lf == std::string_view::npos ? std::string_view{} : kept.substr(lf + 1);
    }

    // The temp is created in the destination's folder, so the final rename stays within that
    // folder. A destination such as "/" has no parent and is refused before anything is created.
    const std::optional<fs::Path> folder = fs::parent_directory(destination);
    if (!folder) return error(fs::ErrorKind::invalid_input, NO_PARENT_TEXT);
    const std::string base = temp_base_of(destination);
    const auto pid = static_cast<std::uint64_t>(::getpid());

    fs::Path temp_path;
    fs::File temp;
    for (int attempt = 1;; ++attempt) {
        temp_path = *folder / rotation_temp_name(base, pid, next_rotation_temp_sequence());
        fs::Result<fs::File> created = fs::File::create_exclusive(temp_path, NEW_FILE_MODE);
        if (created) {
            temp = std::move(*created);
            break;
        }
        // Only a name clash retries; any other creation error is returned as it is.
        if (!created.error().is(fs::ErrorKind::already_exists)) return std::unexpected(created.error());
        if (attempt == TEMP_NAME_ATTEMPTS) return error(fs::ErrorKind::already_exists, TEMP_NAME_EXHAUSTED_TEXT);
    }

    // A failed step removes the temp file; a crash leaves it for the next
    // preparation to delete.
    auto abandon = [&](fs::Error e) -> fs::Result<void> {
        if (!fs::fault::is_crash(e)) {
            // Assigning an empty File closes the temp before it is removed.
            temp = fs::File();
            (void)fs::remove_file_if_present(temp_path);
        }
        return std::unexpected(std::move(e));
    };
    // Checkpoints follow the creation, the write, and the sync with close, so a plan can stop the
    // copy after each step.
    if (auto r = step_done("create_temp"); !r) return abandon(r.error());
    if (auto r = temp.write_all(kept); !r) return abandon(r.error());
    if (auto r = step_done("write_temp"); !r) return abandon(r.error());
    // Syncing before the rename means the destination name never points at bytes that are not yet
    // on disk.
    if (auto r = temp.sync(); !r) return abandon(r.error());
    if (auto r = temp.close(); !r) return abandon(r.error());
    if (auto r = step_done("sync_temp"); !r) return abandon(r.error());
    // One rename replaces the destination, so a crash can never leave it
    // missing (deleting it first would lose it with nothing in its place).
    if (auto r = fs::rename_replace(temp_path, destination); !r) return abandon(r.error());
    return step_done("rename");
}

fs::Result<void> rotate_current_locked(const fs::Path& folder, const BoundedLogPolicy& policy) {
    const fs::Path live = live_file_path(folder, policy);
    fs::Result<fs::Metadata> meta = fs::metadata(live);
    // A missing live file, or one that is not a regular file, is left alone and counts as success.
    if (!meta || meta->type != fs::FileType::regular) return {};

    // With one allowed file there are no archives, so the live file is only emptied.
    if (policy.max_files <= 1) {
        if (auto r = truncate_live(live); !r) return r;
        return step_done("truncate_live");
    }

    // Slot max_files − 1 holds the oldest archive and is removed first. With max_files 4 the steps
    // are: drop app.log.3, move 2 to 3, move 1 to 2, copy the live tail into 1, then empty the
    // live file.
    if (auto r = remove_if_present(archive_path(folder, policy, policy.max_files - 1)); !r) return r;
    if (auto r = step_done("drop_oldest"); !r) return r;
    // Counting down moves each archive into the slot freed by the step before. A missing archive
    // is skipped and its gap stays, so app.log.1 and app.log.3 end as app.log.2 once 3 is dropped.
    // For max_files 2 the body never runs.
    for (std::uint64_t n = policy.max_files - 1; n >= 2; --n) {
        const fs::Path older = archive_path(folder, policy, n - 1);
        if (!archive_exists(older)) continue;
        const fs::Path newer = archive_path(folder, policy, n);
        if (auto r = remove_if_present(newer); !r) return r;
        if (auto r = fs::rename_replace(older, newer); !r) return r;
        if (auto r = step_done("shift_archive"); !r) return r;
    }
    // The live file is copied, then emptied. A crash between the two leaves its lines both in
    // archive 1 and in the live file; a crash before the rename leaves them in the live file.
    if (auto r = replace_with_bounded_tail(live, archive_path(folder, policy, 1), policy.max_file_bytes); !r) return r;
    if (auto r = truncate_live(live); !r) return r;
    return step_done("truncate_live");
}

fs::Result<void> normalize_archives_locked(const fs::Path& folder, const BoundedLogPolicy& policy) {
    // Missing archives and those within the cap are skipped. Larger ones are cut in place to their
    // newest whole lines, with source and destination the same path.
    for (std::uint64_t n = 1; n < policy.max_files; ++n) {
        const fs::Path archive = archive_path(folder, policy, n);
        fs::Result<fs::Metadata> meta = fs::metadata(archive);
        if (!meta || meta->size <= policy.max_file_bytes) continue;
        if (auto r = replace_with_bounded_tail(archive, archive, policy.max_file_bytes); !r) return r;
    }
    return {};
}

fs::Result<void> prune_expired_archives_locked(const fs::Path& folder, const BoundedLogPolicy& policy,
                                               time::WallInstant now) {
    for (std::uint64_t n = 1; n < policy.max_files; ++n) {
        const fs::Path archive = archive_path(folder, policy, n);
        fs::Result<fs::Metadata> meta = fs::metadata(archive);
        if (!meta) continue;
        const time::WallInstant modified = time::from_unix_ns(meta->modified_unix_ns);
        if (modified > now) continue;  // a time in the future is no age
        // An age of at least retention removes the archive: exactly LOG_RETENTION old goes, 1 ms
        // younger stays.
        if (now - modified < policy.retention) continue;
        if (auto r = remove_if_present(archive); !r) return r;
    }
    return {};
}

fs::Result<void> cleanup_rotation_temps_locked(const fs::Path& folder) {
    fs::Result<std::vector<fs::DirEntry>> entries = fs::list_directory(folder);
    if (!entries) return std::unexpected(entries.error());
    // Only the folder's own entries are checked. A name qualifies when it ends in ".tmp", fits
    // some managed policy's rotation-temp pattern and is a regular file, so a directory with such
    // a name stays.
    for (const fs::DirEntry& entry : *entries) {
        const std::string name = entry.name_lossy();
        if (!name.ends_with(".tmp")) continue;
        const bool managed = std::any_of(std::begin(MANAGED_LOG_POLICIES), std::end(MANAGED_LOG_POLICIES),
                                         [&](const BoundedLogPolicy& p) { return is_rotation_temp_of(name, p); });
        if (!managed) continue;
        if (entry.type != fs::FileType::regular) continue;
        if (auto r = remove_if_present(entry.path); !r) return r;
    }
    return {};
}

fs::Result<void> prepare_policy_locked(const fs::Path& folder, const BoundedLogPolicy& policy,
                                       time::WallInstant now) {
    if (auto r = prune_expired_archives_locked(folder, policy, now); !r) return r;
    if (auto r = normalize_archives_locked(folder, policy); !r) return r;
    fs::Result<fs::Metadata> live = fs::metadata(live_file_path(folder, policy));
    // Expired archives are pruned and oversized ones cut before the live file is looked at. The
    // live file rotates only when strictly over its cap, so one exactly at the cap stays.
    if (live && live->size > policy.max_file_bytes) return rotate_current_locked(folder, policy);
    return {};
}

// ---------------------------------------------------------------- folder

fs::Result<fs::Path> log_directory_path(platform::UserFolders& folders) {
    // An empty home is taken to mean there is no per-user data folder.
    if (folders.home().empty()) return error(fs::ErrorKind::not_found, NO_DATA_FOLDER_TEXT);
    fs::Path folder = folders.app_data_dir() / std::string(LOG_FOLDER_NAME);
    if (auto r = fs::create_directories(folder, NEW_FOLDER_MODE); !r) return std::unexpected(r.error());
    return folder;
}

fs::Result<fs::Path> log_directory_path() {
    if (!platform::installed()) return error(fs::ErrorKind::not_found, NO_DATA_FOLDER_TEXT);
    return log_directory_path(platform::user_folders());
}

fs::Result<void> prepare_log_directory(const fs::Path& folder, time::Clock& clock) {
    // This covers every managed policy and keeps nothing: both the FolderLock and the LockFile are
    // released on return.
    fs::Result<fs::LockFile> lock_file = open_folder(folder);
    if (!lock_file) return std::unexpected(lock_file.error());
    fs::Result<FolderLock> locked = lock_folder(*lock_file, clock);
    if (!locked) return std::unexpected(locked.error());
    return prepare_all_locked(folder, clock);
}

// ---------------------------------------------------------------- writer

fs::Result<BoundedLogWriter> BoundedLogWriter::create(fs::Path folder, const BoundedLogPolicy& policy,
                                                      time::Clock& clock) {
    // The policy is checked before the folder or lock file is touched, so an invalid policy leaves
    // the folder as it was.
    if (!policy.is_valid()) return error(fs::ErrorKind::invalid_input, INVALID_POLICY_TEXT);
    fs::Result<fs::LockFile> lock_file = open_folder(folder);
    if (!lock_file) return std::unexpected(lock_file.error());
    {
        fs::Result<FolderLock> locked = lock_folder(*lock_file, clock);
        if (!locked) return std::unexpected(locked.error());
        if (auto r = cleanup_rotation_temps_locked(folder); !r) return std::unexpected(r.error());
        if (auto r = prepare_policy_locked(folder, policy, clock.wall_now()); !r) return std::unexpected(r.error());
    }
    // The maintenance clock starts at creation, because preparation has just run. Write-time
    // maintenance is therefore first due one MAINTENANCE_INTERVAL later.
    const time::Instant now = clock.now();
    return BoundedLogWriter(std::move(folder), now, policy, std::move(*lock_file), clock);
}

fs::Path BoundedLogWriter::live_path() const { return live_file_path(m_folder, m_policy); }

fs::Result<void> BoundedLogWriter::write_record(std::string_view bytes) {
    if (bytes.empty()) return {};
    const CutRecord cut = cut_record(bytes, m_policy.max_record_bytes);
    // Whether maintenance is due is decided before locking, from the writer clock's now(). At
    // exactly MAINTENANCE_INTERVAL since the last run it is due.
    const bool maintenance_due = m_clock->now() - m_last_maintenance >= MAINTENANCE_INTERVAL;

    {
        fs::Result<FolderLock> locked = lock_folder(m_lock_file, *m_clock);
        if (!locked) return std::unexpected(locked.error());

        if (maintenance_due) {
            if (auto r = prune_expired_archives_locked(m_folder, m_policy, m_clock->wall_now()); !r) return r;
            if (auto r = normalize_archives_locked(m_folder, m_policy); !r) return r;
        }

        const fs::Path live = live_path();
        fs::Result<fs::Metadata> meta = fs::metadata(live);
        // A missing live file counts as size 0.
        const std::uint64_t size = meta ? meta->size : 0;
        const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
        // Saturating add: if size plus the record would overflow 64 bits, total is clamped to the
        // maximum, which is still past the cap.
        const std::uint64_t total = size > limit - cut.size() ? limit : size + cut.size();
        // Example with a cap of 10,485,760 and a 10,485,000-byte live file: a 760-byte record
        // lands exactly on the cap and is appended, while a 761-byte one rotates first. An empty
        // or missing live file never rotates here.
        if (size != 0 && total > m_policy.max_file_bytes) {
            // Archives are pruned and cut before every rotation, whether or not maintenance is
            // due.
            if (auto r = prune_expired_archives_locked(m_folder, m_policy, m_clock->wall_now()); !r) return r;
            if (auto r = normalize_archives_locked(m_folder, m_policy); !r) return r;
            if (auto r = rotate_current_locked(m_folder, m_policy); !r) return r;
        }

        fs::Result<fs::File> file = fs::File::open_append(live, NEW_FILE_MODE);
        if (!file) return std::unexpected(file.error());
        // A cut record is joined into one buffer, so the kept bytes and the marker go out in a
        // single write_all.
        if (cut.marked) {
            std::string record;
            record.reserve(static_cast<std::size_t>(cut.size()));
            record.append(cut.kept);
            record.append(TRUNCATION_MARKER);
            if (auto r = file->write_all(record); !r) return r;
        } else {
            if (auto r = file->write_all(cut.kept); !r) return r;
        }
        if (auto r = file->close(); !r) return r;
    }

    // Reached only when every step succeeded; an error returns earlier, so maintenance stays due
    // and runs on the next write.
    if (maintenance_due) m_last_maintenance = m_clock->now();
    return {};
}

fs::Result<std::size_t> BoundedLogWriter::write(std::string_view bytes) {
    if (auto r = write_record(bytes); !r) return std::unexpected(r.error());
    // The whole input length is reported even when the record was cut, so a byte-sink caller never
    // sees a short write.
    return bytes.size();
}

fs::Result<void> BoundedLogWriter::write_all(std::string_view bytes) {
    if (bytes.empty()) return {};
    return write_record(bytes);
}

fs::Result<std::size_t> BoundedLogWriter::write_vectored(std::span<const std::string_view> buffers) {
    for (std::string_view b : buffers) {
        // Only the first non-empty buffer is written, and the count returned covers that buffer
        // alone.
        if (!b.empty()) return write(b);
    }
    // With no non-empty buffer this writes nothing and returns 0.
    return write(std::string_view{});
}

fs::Result<void> BoundedLogWriter::write_all_vectored(std::span<const std::string_view> buffers) {
    for (std::string_view b : buffers) {
        // write_all skips empty buffers. The first failure stops the loop, with the earlier
        // records already in the file.
        if (auto r = write_all(b); !r) return r;
    }
    return {};
}

}  // namespace vk::bounded_log
