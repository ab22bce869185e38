#include "shell/updater/archive_library.hpp"

#include "base/dynlib/dynlib.hpp"

#include <memory>

namespace vk::shell::updater {
namespace {

Result<std::unique_ptr<Archive>, std::string> load() {
    return dynlib::load_table<Archive>(ARCHIVE_SONAME, [](dynlib::Binder& bind, Archive& a) {
        bind(a.archive_read_new, "archive_read_new");
        bind(a.archive_read_support_format_tar, "archive_read_support_format_tar");
        bind(a.archive_read_support_format_gnutar, "archive_read_support_format_gnutar");
        bind(a.archive_read_support_filter_none, "archive_read_support_filter_none");
        bind(a.archive_read_support_filter_gzip, "archive_read_support_filter_gzip");
        bind(a.archive_read_open_memory, "archive_read_open_memory");
        bind(a.archive_read_next_header, "archive_read_next_header");
        bind(a.archive_read_data_block, "archive_read_data_block");
        bind(a.archive_error_string, "archive_error_string");
        bind(a.archive_read_free, "archive_read_free");
        bind(a.archive_entry_pathname, "archive_entry_pathname");
        bind(a.archive_entry_hardlink, "archive_entry_hardlink");
        bind(a.archive_entry_symlink, "archive_entry_symlink");
        bind(a.archive_entry_filetype, "archive_entry_filetype");
        bind(a.archive_entry_perm, "archive_entry_perm");
    });
}

}  // namespace

Result<const Archive*, std::string> open_archive() {
    static dynlib::Loaded<Archive> archive(&load);
    return archive.get();
}

}  // namespace vk::shell::updater
