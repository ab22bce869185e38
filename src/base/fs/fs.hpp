#pragma once
// File primitives with exact, durable behaviour: an owned file descriptor,
// atomic replacement of a file, moves and links that never overwrite,
// exclusive creation, full flushes, tail reads and folder listings that keep
// names which are not UTF-8. All calls block; run them off the main thread.
//
// Every persistent write of the product goes through atomic_write().

#include "base/fs/error.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::fs {

using Path = std::filesystem::path;

// An owned file descriptor (opened with O_CLOEXEC, so no child inherits it).
class File {
public:
    File() = default;
    explicit File(int fd) : m_fd(fd) {}
    ~File();
    File(File&& other) noexcept : m_fd(other.release()) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // open(2) with the given flags (O_CLOEXEC is added); `mode` applies when
    // the flags create the file and is reduced by the process's umask.
    [[nodiscard]] static Result<File> open(const Path& path, int flags, mode_t mode = 0666);
    [[nodiscard]] static Result<File> open_read(const Path& path);
    // Creates the file, failing with already_exists when the name is taken.
    [[nodiscard]] static Result<File> create_exclusive(const Path& path, mode_t mode);
    // Opens for appending, creating the file if missing.
    [[nodiscard]] static Result<File> open_append(const Path& path, mode_t mode = 0666);

    [[nodiscard]] bool is_open() const { return m_fd >= 0; }
    [[nodiscard]] int fd() const { return m_fd; }
    int release() noexcept {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

    Result<void> write_all(std::string_view bytes);
    // Reads from the current position to the end.
    [[nodiscard]] Result<std::string> read_to_end();
    // Flushes data and metadata to stable storage (fsync).
    Result<void> sync();
    [[nodiscard]] Result<std::uint64_t> size() const;
    // Closes and reports the close error (the destructor ignores it).
    Result<void> close();

private:
    int m_fd = -1;
};

// The folder a path's entry lives in: the parent path, "." for a bare name,
// none for an empty path or a root.
[[nodiscard]] std::optional<Path> parent_directory(const Path& path);

[[nodiscard]] Result<std::string> read_file(const Path& path);

// Reads a whole file the program keeps its own records in, holding against
// an odd file in its place: the open follows symbolic links but never blocks
// (a FIFO without a writer, a device), anything but a regular file is refused
// (invalid_input, "not a regular file: a FIFO" and the like, step "type"), and
// so is a file larger than `max_bytes` ("file larger than the limit of N
// bytes", step "size"), also when it grows while being read.
[[nodiscard]] Result<std::string> read_regular_file(const Path& path, std::size_t max_bytes);

struct Tail {
    std::string bytes;       // the last bytes, at most the limit
    std::uint64_t file_size; // the size when the read began
};
// The last `max_bytes` bytes of a file (all of it when it is not larger).
// Refuses what is not a regular file as read_regular_file() does.
[[nodiscard]] Result<Tail> read_tail(const Path& path, std::uint64_t max_bytes);

// mkdir -p; `mode` (reduced by the umask) for each folder created.
Result<void> create_directories(const Path& path, mode_t mode = 0777);

// Opens the file or folder read-only and flushes it to stable storage.
Result<void> sync_path(const Path& path);
// sync_path() of the folder holding `path`.
Result<void> sync_parent(const Path& path);

// rename(2): replaces an existing target.
Result<void> rename_replace(const Path& from, const Path& to);
// Moves `from` to `to` only when `to` does not exist (already_exists
// otherwise): renameat2 with RENAME_NOREPLACE, or where the file system lacks
// it, rename_noreplace_by_link().
Result<void> rename_noreplace(const Path& from, const Path& to);
// The fallback: a hard link at `to` (which fails when it exists), then the
// `from` name removed. If the removal fails both names remain and its error is
// returned.
Result<void> rename_noreplace_by_link(const Path& from, const Path& to);
// A second name for `existing`; fails with already_exists when `link` exists.
// Never follows or replaces anything at `link`.
Result<void> hard_link(const Path& existing, const Path& link);

Result<void> remove_file(const Path& path);
// Removes the file; a missing file counts as success. True when one was removed.
Result<bool> remove_file_if_present(const Path& path);

Result<void> set_permissions(const Path& path, mode_t mode);

enum class FileType { regular, directory, symlink, other };

struct Metadata {
    FileType type = FileType::other;
    std::uint64_t size = 0;
    std::int64_t modified_unix_ns = 0;  // may be negative (before 1970) or in the future
    mode_t mode = 0;                    // permission bits only
};
// Follows symbolic links.
[[nodiscard]] Result<Metadata> metadata(const Path& path);
// Describes the entry itself (a link is a symlink).
[[nodiscard]] Result<Metadata> symlink_metadata(const Path& path);

struct DirEntry {
    std::string name;  // the raw bytes of the name; not necessarily UTF-8
    FileType type = FileType::other;
    Path path;         // folder / name

    [[nodiscard]] bool name_is_utf8() const;
    // The name with invalid sequences replaced by U+FFFD.
    [[nodiscard]] std::string name_lossy() const;
};
// Every entry except "." and "..", sorted by name bytes.
[[nodiscard]] Result<std::vector<DirEntry>> list_directory(const Path& path);

// `length` random characters from A-Z, a-z and 0-9.
[[nodiscard]] std::string random_name_part(std::size_t length);

struct TempFile {
    Path path;
    File file;
};
// Creates prefix + random characters in `folder`, exclusively, trying new
// names while a name is taken (up to 64 tries).
[[nodiscard]] Result<TempFile> create_temp_file(const Path& folder, std::string_view prefix, std::size_t random_chars,
                                                mode_t mode);

struct AtomicWriteOptions {
    // The temporary file is prefix + `random_chars` random letters and digits,
    // in the target's folder.
    std::string temp_prefix = ".tmp";
    std::size_t random_chars = 6;
    // Permission bits of the temporary file and so of the target (reduced by
    // the umask); 0600 keeps user data private.
    mode_t mode = 0600;
    // Bits the file gets once written, before the rename (not reduced by the
    // umask): a replaced file keeps the mode it had.
    std::optional<mode_t> final_mode = std::nullopt;
    // Create the target's folder and missing ancestors first.
    bool create_parent = true;
    // After the rename, flush the file under its new name and then its folder,
    // so the new directory entry is durable. A failure there is reported
    // although the new file is in place.
    bool sync_after_rename = true;
    // Hold an exclusive flock(2) on the temporary file from its creation until
    // it is renamed or removed, so that remove_abandoned_temp_files() can tell
    // a write under way from what a killed process left.
    bool lock_temp = false;
};

// Replaces `target` with `bytes` so that a reader, or a crash at any point,
// sees the complete old file or the complete new one. Steps (each a fault
// checkpoint of procedure "atomic_write", and the error's step):
// "create_parent", "create_temp", "write", with final_mode "mode", "sync",
// "rename", then with
// sync_after_rename "sync_renamed" and "sync_folder". A path without a parent
// folder fails in step "parent" with invalid_input. On failure before the
// rename the temporary file is removed and the target untouched.
Result<void> atomic_write(const Path& target, std::string_view bytes, const AtomicWriteOptions& options = {});

// Fills the temporary file; called once, in step "write".
using WriteContent = std::function<Result<void>(File&)>;
// atomic_write() of what `content` writes, for content too large to hold at
// once. A failure of `content` is returned as it is (its step "write" unless it
// names one), the target untouched.
Result<void> atomic_write(const Path& target, const WriteContent& content, const AtomicWriteOptions& options = {});

// Removes from `folder` the temporary files that writes with `lock_temp` and
// this prefix left when their process was killed: regular files of this user
// named `prefix` and `random_chars` letters or digits that no one holds
// locked (a write under way holds its lock). Returns how many were removed;
// one that cannot be opened or removed is left and not counted.
Result<std::size_t> remove_abandoned_temp_files(const Path& folder, std::string_view prefix, std::size_t random_chars);

struct WriteTarget {
    Path path;                          // the entry to replace
    std::optional<mode_t> existing_mode;  // permission bits (0777) of the file there; none when there is none
};
// Where a write to `path` that the user named should land: the entry itself,
// or, for a symbolic link, the end of its chain (at most 40 links, ELOOP
// beyond), so the link stays and what it leads to is replaced, or created when
// it is missing. An existing entry that is not a regular file is refused
// without being opened (invalid_input, "not a regular file: a FIFO" and the
// like, step "type"). Blocks only on the lookups.
[[nodiscard]] Result<WriteTarget> resolve_write_target(const Path& path);

}  // namespace vk::fs
