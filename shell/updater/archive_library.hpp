#pragma once
// libarchive, reached only through here: opened by soname when a bundle is
// unpacked, not linked into the program, so that a start maps neither it nor
// the compression and XML libraries it brings. Every function the unpacking
// calls is a typed pointer of this table, bound once.

#include "base/dynlib/dynlib.hpp"
#include "base/result.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <string>

namespace vk::shell::updater {

inline constexpr const char* ARCHIVE_SONAME = "libarchive.so.13";

#define VK_ARCHIVE_FUNCTIONS(X)           \
    X(archive_read_new)                   \
    X(archive_read_support_format_tar)    \
    X(archive_read_support_format_gnutar) \
    X(archive_read_support_filter_none)   \
    X(archive_read_support_filter_gzip)   \
    X(archive_read_open_memory)           \
    X(archive_read_next_header)           \
    X(archive_read_data_block)            \
    X(archive_error_string)               \
    X(archive_read_free)                  \
    X(archive_entry_pathname)             \
    X(archive_entry_hardlink)             \
    X(archive_entry_symlink)              \
    X(archive_entry_filetype)             \
    X(archive_entry_perm)

struct Archive {
    VK_ARCHIVE_FUNCTIONS(VK_DYNLIB_MEMBER)
};

// The table, opened and bound on the first call and kept for the process.
// The error is the loader's text for the library or the first symbol missing
// (a later call tries again).
[[nodiscard]] Result<const Archive*, std::string> open_archive();

}  // namespace vk::shell::updater
