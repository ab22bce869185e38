#pragma once
// Files at paths the user chose: an export written whole or not at all, and a
// word list read with a bound. Their failures say what the user can change
// (room on the disk, the folder, the name, the file), not only the system's
// text.

#include "base/fs/fs.hpp"
#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vk::storage {

enum class UserFileProblem : std::uint8_t {
    no_space,        // the disk (or the user's quota) is full
    no_permission,   // the folder or the file may not be written or read
    read_only,       // the file system is mounted read-only
    name_too_long,   // the name or the path is longer than the file system takes
    folder_missing,  // the folder does not exist, or a file stands where it should be
    not_a_file,      // a folder, FIFO, socket or device under the name
    not_found,       // the file to read is gone
    too_large,       // the file to read is over the bound
    not_utf8,        // the file to read is not UTF-8 text
    program_file,    // the export would land in the program's own data folder
    library_missing, // the history cannot be read: SQLite cannot be opened
    other,           // nothing the user can act on (a database error, an I/O error)
};

struct UserFileError {
    UserFileProblem problem = UserFileProblem::other;
    std::string technical;   // for logs: the system's or the database's text
    std::uint64_t size = 0;  // too_large: the file's size, when it could be read
    std::uint64_t limit = 0; // too_large: the bound
};

// The problem behind a file error, from the system's error number.
[[nodiscard]] UserFileProblem problem_of(const fs::Error& error);
[[nodiscard]] UserFileError user_file_error(const fs::Error& error);

enum class MissingFolder : std::uint8_t { create, refuse };

// The name of an export's temporary file before its random part: the
// target's name between "." and ".vellumkey-export-" (for a name too long to
// take both, ".vellumkey-export-" and a hash of the name), so that what a
// killed export left is known for that target's.
[[nodiscard]] std::string export_temp_prefix(const fs::Path& target);
inline constexpr std::size_t EXPORT_TEMP_RANDOM_CHARS = 6;

// Writes an export to `path` through fs::atomic_write: into a temporary file
// beside the file it replaces, renamed over it once every byte is on the disk,
// so a failure leaves the old file as it was. A symbolic link at `path` stays
// and its target is replaced; an existing folder, FIFO, socket or device is
// refused without being opened. A target in `program_folder` (the program's
// data folder) or below it is refused (program_file), whatever the spelling
// or links that lead there: folders are compared by device and inode. The
// temporary files an earlier, killed export to the same target left are
// removed first. A replaced file keeps its permission bits, a new one gets
// 0666 less the umask, as any file the user saves.
[[nodiscard]] Result<void, UserFileError> write_user_file(const fs::Path& path, const fs::WriteContent& content,
                                                          MissingFolder missing_folder, const fs::Path& program_folder);

// The UTF-8 text of a file the user chose: opened without blocking, a regular
// file only (a link is followed), at most `max_bytes`.
[[nodiscard]] Result<std::string, UserFileError> read_user_text_file(const fs::Path& path, std::size_t max_bytes);

}  // namespace vk::storage
