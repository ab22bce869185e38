#pragma once
// libarchive, reached only through here: opened by soname when a bundle is
// unpacked, not linked into the program, so that a start maps neither it nor
// the compression and XML libraries it brings. Every function the unpacking
// calls is a typed pointer of this table, bound once.

#include "base/result.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <string>

namespace vk::shell::updater {

inline constexpr const char* ARCHIVE_SONAME = "libarchive.so.13";

struct Archive {
    decltype(&::archive_read_new) archive_read_new = nullptr;
    decltype(&::archive_read_support_format_tar) archive_read_support_format_tar = nullptr;
    decltype(&::archive_read_support_format_gnutar) archive_read_support_format_gnutar = nullptr;
    decltype(&::archive_read_support_filter_none) archive_read_support_filter_none = nullptr;
    decltype(&::archive_read_support_filter_gzip) archive_read_support_filter_gzip = nullptr;
    decltype(&::archive_read_open_memory) archive_read_open_memory = nullptr;
    decltype(&::archive_read_next_header) archive_read_next_header = nullptr;
    decltype(&::archive_read_data_block) archive_read_data_block = nullptr;
    decltype(&::archive_error_string) archive_error_string = nullptr;
    decltype(&::archive_read_free) archive_read_free = nullptr;
    decltype(&::archive_entry_pathname) archive_entry_pathname = nullptr;
    decltype(&::archive_entry_hardlink) archive_entry_hardlink = nullptr;
    decltype(&::archive_entry_symlink) archive_entry_symlink = nullptr;
    decltype(&::archive_entry_filetype) archive_entry_filetype = nullptr;
    decltype(&::archive_entry_perm) archive_entry_perm = nullptr;
};

// The table, opened and bound on the first call and kept for the process.
// The error is the loader's text for the library or the first symbol missing
// (a later call tries again).
[[nodiscard]] Result<const Archive*, std::string> open_archive();

}  // namespace vk::shell::updater
