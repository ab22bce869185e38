/*
 * Wraps POSIX file calls in `Result` with `Error`, retrying EINTR where a call may be interrupted.
 * `File` owns one descriptor and closes it on destruction or reassignment. Bounded readers check
 * the type and size of the descriptor they opened. `atomic_write` builds on these: it creates a
 * temporary file next to the target, writes it, sets its mode and syncs it, renames it over the
 * target, and then optionally syncs the file and the folder. It calls a fault checkpoint after
 * each step. Locked temporary files and `remove_abandoned_temp_files` use an exclusive flock to
 * keep a cleaner away from a write in progress.
 */
#include "base/fs/fs.hpp"

#include "base/fs/fault.hpp"
#include "base/text/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>

namespace vk::fs {

// ---- Error ----------------------------------------------------------------------

std::string_view kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::not_found: return "not_found";
        case ErrorKind::already_exists: return "already_exists";
        case ErrorKind::permission_denied: return "permission_denied";
        case ErrorKind::would_block: return "would_block";
        case ErrorKind::timed_out: return "timed_out";
        case ErrorKind::invalid_input: return "invalid_input";
        case ErrorKind::crashed: return "crashed";
        case ErrorKind::other: return "other";
    }
    // Reached only for a value outside the listed enumerators.
    return "other";
}

Error Error::from_errno(int err, std::string_view step) {
    ErrorKind kind = ErrorKind::other;
    switch (err) {
        case ENOENT: kind = ErrorKind::not_found; break;
        case EEXIST: kind = ErrorKind::already_exists; break;
        case EACCES:
        // Both "access denied" numbers map to one kind; an unlisted number keeps kind `other` but
        // still keeps its number and message.
        case EPERM: kind = ErrorKind::permission_denied; break;
        case EWOULDBLOCK: kind = ErrorKind::would_block; break;
        case ETIMEDOUT: kind = ErrorKind::timed_out; break;
        case EINVAL: kind = ErrorKind::invalid_input; break;
        default: break;
    }
    char buffer[256];
    // GNU strerror_r returns the message (possibly not in buffer).
    const char* message = strerror_r(err, buffer, sizeof(buffer));
    Error e;
    e.kind = kind;
    e.os_error = err;
    e.text = message;
    e.step = step;
    return e;
}

Error Error::make(ErrorKind kind, std::string text, std::string_view step) {
    Error e;
    e.kind = kind;
    e.text = std::move(text);
    e.step = step;
    return e;
}

namespace {

// Reads errno when called, so it must come right after the failing call, before anything else can
// change errno.
std::unexpected<Error> errno_error(std::string_view step = {}) { return std::unexpected(Error::from_errno(errno, step)); }

// Keeps the step of a failure that an inner call did not name.
Error at_step(Error e, std::string_view step) {
    if (e.step.empty()) e.step = step;
    return e;
}

FileType type_of(mode_t mode) {
    if (S_ISREG(mode)) return FileType::regular;
    if (S_ISDIR(mode)) return FileType::directory;
    if (S_ISLNK(mode)) return FileType::symlink;
    return FileType::other;
}

Metadata from_stat(const struct stat& st) {
    Metadata m;
    m.type = type_of(st.st_mode);
    m.size = static_cast<std::uint64_t>(st.st_size);
    // Whole nanoseconds since the epoch: 2 s and 5 ns give 2'000'000'005.
    m.modified_unix_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    m.mode = st.st_mode & 07777;
    return m;
}

}  // namespace

// ---- File -----------------------------------------------------------------------

File::~File() {
    if (m_fd >= 0) ::close(m_fd);
}

File& File::operator=(File&& other) noexcept {
    // Self-move is skipped, since closing first would close the descriptor that is about to be
    // taken.
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = other.release();
    }
    return *this;
}

Result<File> File::open(const Path& path, int flags, mode_t mode) {
    int fd;
    do {
        // O_CLOEXEC is always added, so a descriptor never stays open in a program started by
        // exec.
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno_error();
    return File(fd);
}

Result<File> File::open_read(const Path& path) { return open(path, O_RDONLY); }

Result<File> File::create_exclusive(const Path& path, mode_t mode) {
    return open(path, O_WRONLY | O_CREAT | O_EXCL, mode);
}

Result<File> File::open_append(const Path& path, mode_t mode) {
    return open(path, O_WRONLY | O_CREAT | O_APPEND, mode);
}

Result<void> File::write_all(std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(m_fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error();
        }
        // A write of zero bytes for a non-empty buffer would loop forever, so it is treated as a
        // failure.
        if (n == 0) return std::unexpected(Error::make(ErrorKind::other, "failed to write whole buffer"));
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::string> File::read_to_end() {
    std::string out;
    // Reads from the current offset to end of file in 64 KiB chunks.
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error();
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

Result<void> File::sync() {
    // fsync is the full flush on Linux (data, metadata and the device cache).
    int rc;
    do {
        rc = ::fsync(m_fd);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return errno_error();
    return {};
}

Result<std::uint64_t> File::size() const {
    struct stat st {};
    if (::fstat(m_fd, &st) < 0) return errno_error();
    return static_cast<std::uint64_t>(st.st_size);
}

Result<void> File::close() {
    // Releasing first leaves the File empty even if close fails, so the destructor never closes
    // the number again; a second close() returns success.
    const int fd = release();
    if (fd < 0) return {};
    // No retry on EINTR: the descriptor is gone either way on Linux.
    if (::close(fd) < 0 && errno != EINTR) return errno_error();
    return {};
}

// ---- Paths and whole files ---------------------------------------------------------

std::optional<Path> parent_directory(const Path& path) {
    // "a/" and "/" have no file name, so they give no parent; "notes" gives "." and "a/b" gives
    // "a".
    if (path.empty() || !path.has_filename()) return std::nullopt;
    Path parent = path.parent_path();
    if (parent.empty()) return Path(".");
    return parent;
}

Result<std::string> read_file(const Path& path) {
    Result<File> file = File::open_read(path);
    if (!file) return std::unexpected(file.error());
    return file->read_to_end();
}

namespace {

std::string_view file_kind_text(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a plain file";
}

std::unexpected<Error> too_large(std::size_t max_bytes) {
    return std::unexpected(Error::make(ErrorKind::invalid_input,
                                       "file larger than the limit of " + std::to_string(max_bytes) + " bytes", "size"));
}

Error not_regular(mode_t mode) {
    return Error::make(ErrorKind::invalid_input, "not a regular file: " + std::string(file_kind_text(mode)), "type");
}

struct RegularFile {
    File file;
    std::uint64_t size = 0;
};

// O_NONBLOCK keeps a FIFO or device from holding the open; O_NOCTTY keeps a
// terminal from becoming ours. Regular files ignore O_NONBLOCK.
Result<RegularFile> open_regular(const Path& path) {
    Result<File> file = File::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!file) return std::unexpected(file.error());
    struct stat st {};
    // The type and size come from the opened descriptor, not from the name, which could lead
    // elsewhere by now.
    if (::fstat(file->fd(), &st) < 0) return errno_error();
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(st.st_mode));
    return RegularFile{std::move(*file), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

Result<std::string> read_regular_file(const Path& path, std::size_t max_bytes) {
    Result<RegularFile> file = open_regular(path);
    if (!file) return std::unexpected(file.error());
    // The size at open is checked first; the loop below still catches a file that grows
    // afterwards.
    if (file->size > max_bytes) return too_large(max_bytes);
    std::string out;
    out.reserve(static_cast<std::size_t>(file->size));
    char buffer[65536];
    for (;;) {
        // One byte past the limit tells a file that grew beyond it.
        const std::size_t left = max_bytes - out.size();
        // With max_bytes 10 and nothing read, room is 11, and reading 11 bytes proves the file
        // exceeds the limit. SIZE_MAX is left as is, since adding 1 would wrap to 0.
        const std::size_t room = left == SIZE_MAX ? left : left + 1;
        const ssize_t n = ::read(file->file.fd(), buffer, std::min(sizeof(buffer), room));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error();
        }
        if (n == 0) break;
        if (static_cast<std::size_t>(n) >= room) return too_large(max_bytes);
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

Result<Tail> read_tail(const Path& path, std::uint64_t max_bytes) {
    Result<RegularFile> regular = open_regular(path);
    if (!regular) return std::unexpected(regular.error());
    File& file = regular->file;
    const std::uint64_t size = regular->size;
    // A 100-byte file with max_bytes 30 starts at 70; a 20-byte file starts at 0 and is read
    // whole.
    const std::uint64_t start = size > max_bytes ? size - max_bytes : 0;
    if (::lseek(file.fd(), static_cast<off_t>(start), SEEK_SET) < 0) return errno_error();
    // The reported size is the one seen at open; the bytes may fall short of max_bytes if the file
    // shrank.
    Tail tail{{}, size};
    tail.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, size)));
    char buffer[65536];
    // At most max_bytes are read even if the file has grown since the fstat.
    while (tail.bytes.size() < max_bytes) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(sizeof(buffer), max_bytes - tail.bytes.size()));
        const ssize_t n = ::read(file.fd(), buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error();
        }
        if (n == 0) break;
        tail.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return tail;
}

Result<void> create_directories(const Path& path, mode_t mode) {
    // An empty path needs nothing created and counts as success.
    if (path.empty()) return {};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        // An existing entry that is not a folder is reported as already_exists.
        return std::unexpected(Error::from_errno(EEXIST));
    }
    // Other stat errors, such as permission denied, stop the walk with that error.
    if (errno != ENOENT) return errno_error();
    const Path parent = path.parent_path();
    // The parents are created first; the comparison stops the recursion where parent_path() gives
    // back the path itself, as for "/".
    if (!parent.empty() && parent != path) {
        Result<void> up = fs::create_directories(parent, mode);
        if (!up) return up;
    }
    if (::mkdir(path.c_str(), mode) < 0) {
        // Another creator may have won the race; that is success if it is a folder.
        if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return errno_error();
    }
    return {};
}

Result<void> sync_path(const Path& path) {
    // Read-only is enough for fsync, and it also opens a folder, which sync_parent and
    // atomic_write rely on.
    Result<File> file = File::open(path, O_RDONLY);
    if (!file) return std::unexpected(file.error());
    return file->sync();
}

Result<void> sync_parent(const Path& path) {
    const std::optional<Path> parent = parent_directory(path);
    if (!parent) return std::unexpected(Error::make(ErrorKind::invalid_input, "path has no parent directory"));
    return sync_path(*parent);
}

// ---- Names: rename, link, remove ----------------------------------------------------

Result<void> rename_replace(const Path& from, const Path& to) {
    if (::rename(from.c_str(), to.c_str()) < 0) return errno_error();
    return {};
}

Result<void> rename_noreplace(const Path& from, const Path& to) {
    // RENAME_NOREPLACE fails with EEXIST when `to` exists, leaving both names untouched.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // EINVAL / ENOSYS: the file system (or kernel) has no exclusive rename.
    if (errno == EINVAL || errno == ENOSYS) return rename_noreplace_by_link(from, to);
    return errno_error();
}

Result<void> rename_noreplace_by_link(const Path& from, const Path& to) {
    // link fails with EEXIST when `to` exists; if the unlink then fails, the file keeps both names
    // and the error is returned.
    if (::link(from.c_str(), to.c_str()) < 0) return errno_error();
    if (::unlink(from.c_str()) < 0) return errno_error();
    return {};
}

Result<void> hard_link(const Path& existing, const Path& link) {
    // linkat without AT_SYMLINK_FOLLOW links the entry itself and, like link(2),
    // refuses an existing target.
    if (::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, link.c_str(), 0) < 0) return errno_error();
    return {};
}

Result<void> remove_file(const Path& path) {
    if (::unlink(path.c_str()) < 0) return errno_error();
    return {};
}

Result<bool> remove_file_if_present(const Path& path) {
    if (::unlink(path.c_str()) < 0) {
        // A name that is already gone gives false rather than an error.
        if (errno == ENOENT) return false;
        return errno_error();
    }
    return true;
}

Result<void> set_permissions(const Path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) < 0) return errno_error();
    return {};
}

Result<Metadata> metadata(const Path& path) {
    struct stat st {};
    // stat follows symbolic links and describes the target; symlink_metadata below uses lstat to
    // describe the link itself.
    if (::stat(path.c_str(), &st) < 0) return errno_error();
    return from_stat(st);
}

Result<Metadata> symlink_metadata(const Path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) < 0) return errno_error();
    return from_stat(st);
}

// ---- Listing ------------------------------------------------------------------------

bool DirEntry::name_is_utf8() const { return text::is_valid_utf8(name); }
std::string DirEntry::name_lossy() const { return text::decode_utf8_lossy(name); }

Result<std::vector<DirEntry>> list_directory(const Path& path) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return errno_error();
    std::vector<DirEntry> entries;
    for (;;) {
        // readdir returns null both at the end and on error; only a cleared errno tells the two
        // apart.
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (d == nullptr) {
            // errno is saved before closedir, which may change it.
            const int err = errno;
            ::closedir(dir);
            if (err != 0) return std::unexpected(Error::from_errno(err));
            break;
        }
        const std::string_view name(d->d_name);
        if (name == "." || name == "..") continue;
        DirEntry entry;
        entry.name = std::string(name);
        entry.path = path / entry.name;
        switch (d->d_type) {
            case DT_REG: entry.type = FileType::regular; break;
            case DT_DIR: entry.type = FileType::directory; break;
            case DT_LNK: entry.type = FileType::symlink; break;
            case DT_UNKNOWN: {
                // Some file systems do not fill d_type.
                struct stat st {};
                // Looked up relative to the open folder without following links, so a link is
                // typed as a symlink, as DT_LNK would be.
                if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
                    const int err = errno;
                    ::closedir(dir);
                    return std::unexpected(Error::from_errno(err));
                }
                entry.type = type_of(st.st_mode);
                break;
            }
            default: entry.type = FileType::other; break;
        }
        entries.push_back(std::move(entry));
    }
    // Sorted by the names' bytes, so the order does not depend on the file system.
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
}

// ---- Temporary files and atomic replacement ------------------------------------------

std::string random_name_part(std::size_t length) {
    static constexpr std::string_view CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    out.reserve(length);
    unsigned char buffer[64];
    while (out.size() < length) {
        const ssize_t n = ::getrandom(buffer, sizeof(buffer), 0);
        // A failed or empty read is simply retried.
        if (n <= 0) continue;  // EINTR; getrandom does not fail otherwise once the pool is ready
        for (ssize_t i = 0; i < n && out.size() < length; ++i) {
            // 248 = 4 * 62: rejecting the rest keeps the choice uniform.
            if (buffer[i] < 248) out.push_back(CHARS[buffer[i] % CHARS.size()]);
        }
    }
    return out;
}

Result<TempFile> create_temp_file(const Path& folder, std::string_view prefix, std::size_t random_chars, mode_t mode) {
    // Only a name clash is retried, with a fresh random name each time; any other error, or the
    // 64th clash, is returned.
    constexpr int ATTEMPTS = 64;
    for (int attempt = 0;; ++attempt) {
        Path path = folder / (std::string(prefix) + random_name_part(random_chars));
        Result<File> file = File::create_exclusive(path, mode);
        if (file) return TempFile{std::move(path), std::move(*file)};
        if (!file.error().is(ErrorKind::already_exists) || attempt + 1 >= ATTEMPTS) {
            return std::unexpected(file.error());
        }
    }
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A temporary file held under an exclusive flock. Between the creation and the
// lock a cleaner may take the file for a killed write's and remove it: then
// the lock is not ours or the name no longer leads to the file, and a new
// name is tried.
Result<TempFile> create_locked_temp_file(const Path& folder, std::string_view prefix, std::size_t random_chars,
                                         mode_t mode) {
    // Each failed attempt drops its file and lock, and a new temporary file with a new name is
    // made; after the eighth failure the error is returned with step "lock".
    constexpr int ATTEMPTS = 8;
    for (int attempt = 1;; ++attempt) {
        Result<TempFile> temp = create_temp_file(folder, prefix, random_chars, mode);
        if (!temp) return temp;
        struct stat held {};
        struct stat named {};
        // LOCK_NB makes the attempt fail at once when a cleaner already holds the lock, instead of
        // waiting for it.
        const bool locked = ::flock(temp->file.fd(), LOCK_EX | LOCK_NB) == 0;
        // The same device and inode for the descriptor and the name prove that the name still
        // leads to the locked file.
        if (locked && ::fstat(temp->file.fd(), &held) == 0 && ::lstat(temp->path.c_str(), &named) == 0 &&
            same_file(held, named)) {
            return temp;
        }
        // The cleaner that holds it, or took it, removes it.
        const int err = locked ? ENOENT : errno;
        if (attempt >= ATTEMPTS) return std::unexpected(Error::from_errno(err, "lock"));
    }
}

bool is_random_part(std::string_view text, std::size_t length) {
    // Accepts exactly `length` ASCII letters and digits, the alphabet random_name_part draws from.
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
           });
}

}  // namespace

Result<std::size_t> remove_abandoned_temp_files(const Path& folder, std::string_view prefix, std::size_t random_chars) {
    auto entries = list_directory(folder);
    if (!entries) return std::unexpected(entries.error());
    std::size_t removed = 0;
    for (const DirEntry& entry : *entries) {
        const std::string_view name = entry.name;
        // Only regular entries named the prefix plus a full random part are candidates; anything
        // else in the folder is left alone.
        if (entry.type != FileType::regular || !name.starts_with(prefix) ||
            !is_random_part(name.substr(prefix.size()), random_chars)) {
            continue;
        }
        // Opened without following a link or blocking, and removed only while
        // its lock is ours and the name still leads to it.
        const int fd = ::open(entry.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        // An entry that cannot be opened is skipped, not reported; `file` closes the descriptor on
        // every later skip.
        if (fd < 0) continue;
        File file(fd);
        struct stat held {};
        struct stat named {};
        // Only regular files owned by the effective user are candidates.
        if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) continue;
        // The flock is not ours while a writer holds it, so an ongoing write is left alone.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;  // a write under way
        if (::lstat(entry.path.c_str(), &named) != 0 || !same_file(held, named)) continue;
        // A failed unlink is skipped; only removed files are counted.
        if (::unlink(entry.path.c_str()) == 0) ++removed;
    }
    return removed;
}

Result<void> atomic_write(const Path& target, std::string_view bytes, const AtomicWriteOptions& options) {
    // The view is used only during this call, so capturing it by value is enough.
    return atomic_write(target, WriteContent([bytes](File& file) { return file.write_all(bytes); }), options);
}

Result<void> atomic_write(const Path& target, const WriteContent& content, const AtomicWriteOptions& options) {
    constexpr std::string_view PROCEDURE = "atomic_write";
    const std::optional<Path> folder = parent_directory(target);
    if (!folder) {
        return std::unexpected(Error::make(ErrorKind::invalid_input, "path has no parent directory", "parent"));
    }

    if (options.create_parent) {
        if (Result<void> r = fs::create_directories(*folder); !r) return std::unexpected(at_step(r.error(), "create_parent"));
        // No temporary file exists yet, so a checkpoint error is returned as is.
        if (Result<void> r = fault::checkpoint(PROCEDURE, "create_parent"); !r) return r;
    }

    Result<TempFile> temp = options.lock_temp
                                ? create_locked_temp_file(*folder, options.temp_prefix, options.random_chars, options.mode)
                                : create_temp_file(*folder, options.temp_prefix, options.random_chars, options.mode);
    if (!temp) return std::unexpected(at_step(temp.error(), "create_temp"));
    // Until the rename, every failure removes the temporary file; a crash
    // leaves it, as a killed process would.
    auto abandon = [&](Error e) -> Result<void> {
        if (!fault::is_crash(e)) {
            // Assigning an empty File closes the descriptor, and with it any flock, before the
            // name is removed; a failed remove is ignored.
            temp->file = File();
            (void)remove_file(temp->path);
        }
        return std::unexpected(std::move(e));
    };
    // Each checkpoint is named after the step just completed, so a plan counting k steps fails
    // after the k-th one.
    if (Result<void> r = fault::checkpoint(PROCEDURE, "create_temp"); !r) return abandon(r.error());

    if (Result<void> r = content(temp->file); !r) return abandon(at_step(r.error(), "write"));
    if (Result<void> r = fault::checkpoint(PROCEDURE, "write"); !r) return abandon(r.error());

    if (options.final_mode) {
        // The final mode is set before the rename, so the target never appears with the creation
        // mode.
        if (::fchmod(temp->file.fd(), *options.final_mode) < 0) return abandon(Error::from_errno(errno, "mode"));
        if (Result<void> r = fault::checkpoint(PROCEDURE, "mode"); !r) return abandon(r.error());
    }

    // Synced before the rename, so the target name only ever leads to data that has been flushed.
    if (Result<void> r = temp->file.sync(); !r) return abandon(at_step(r.error(), "sync"));
    if (Result<void> r = fault::checkpoint(PROCEDURE, "sync"); !r) return abandon(r.error());

    // rename replaces an existing target in one step; a failure still leaves the old target and
    // removes the temporary file.
    if (Result<void> r = rename_replace(temp->path, target); !r) return abandon(at_step(r.error(), "rename"));
    // From here on the temporary name is gone and the target holds the new content, so failures no
    // longer abandon anything.
    if (Result<void> r = fault::checkpoint(PROCEDURE, "rename"); !r) return r;

    if (!options.sync_after_rename) {
        if (Result<void> r = temp->file.close(); !r) return std::unexpected(at_step(r.error(), "close"));
        return {};
    }

    // The descriptor still refers to the renamed file.
    if (Result<void> r = temp->file.sync(); !r) return std::unexpected(at_step(r.error(), "sync_renamed"));
    if (Result<void> r = temp->file.close(); !r) return std::unexpected(at_step(r.error(), "sync_renamed"));
    if (Result<void> r = fault::checkpoint(PROCEDURE, "sync_renamed"); !r) return r;

    // Syncing the folder makes the rename itself durable.
    if (Result<void> r = sync_path(*folder); !r) return std::unexpected(at_step(r.error(), "sync_folder"));
    return fault::checkpoint(PROCEDURE, "sync_folder");
}

Result<WriteTarget> resolve_write_target(const Path& path) {
    constexpr int MAX_LINKS = 40;  // as the kernel's own limit for a lookup
    Path at = path;
    for (int links = 0;; ++links) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) < 0) {
            // A missing path is the place to create: no mode is returned.
            if (errno == ENOENT) return WriteTarget{std::move(at), std::nullopt};
            return errno_error();
        }
        // Only the permission bits are kept, for the replacement to reuse.
        if (S_ISREG(st.st_mode)) return WriteTarget{std::move(at), st.st_mode & 0777};
        if (!S_ISLNK(st.st_mode)) return std::unexpected(not_regular(st.st_mode));
        // `links` counts the links followed so far, so the 41st link met gives ELOOP.
        if (links == MAX_LINKS) return std::unexpected(Error::from_errno(ELOOP));
        // A link to "abc" has st_size 3, so the buffer is 4 bytes. When lstat reports 0, 256 bytes
        // are tried.
        std::string to(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        for (;;) {
            const ssize_t n = ::readlink(at.c_str(), to.data(), to.size());
            if (n < 0) return errno_error();
            // A result that fills the buffer may be cut short, so the buffer is doubled and the
            // link read again.
            if (static_cast<std::size_t>(n) < to.size()) {
                to.resize(static_cast<std::size_t>(n));
                break;
            }
            to.resize(to.size() * 2);  // the link changed under us
        }
        // A relative link is read from the folder that holds it.
        Path next(to);
        // For example, "/a/link" pointing to "b" continues at "/a/b"; an absolute target replaces
        // the path.
        at = next.is_absolute() ? std::move(next) : at.parent_path() / next;
    }
}

}  // namespace vk::fs
