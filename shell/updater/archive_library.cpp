/*
 * Loads and binds the libarchive function table on the first call to open_archive, keeping one
 * process-wide loader for every later call.
 */
#include "shell/updater/archive_library.hpp"

#include <memory>

namespace vk::shell::updater {
namespace {

Result<std::unique_ptr<Archive>, std::string> load() {
    return dynlib::load_table<Archive>(ARCHIVE_SONAME, VK_DYNLIB_BIND_ALL(VK_ARCHIVE_FUNCTIONS));
}

}  // namespace

Result<const Archive*, std::string> open_archive() {
    static dynlib::Loaded<Archive> archive(&load);
    return archive.get();
}

}  // namespace vk::shell::updater
