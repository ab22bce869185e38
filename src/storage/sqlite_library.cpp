/*
 * Loads SQLite's function table by soname on first demand and keeps it in a function-local static
 * for the rest of the process.
 */
#include "storage/sqlite_library.hpp"

#include <memory>

namespace vk::storage::sqlite {
namespace {

Result<std::unique_ptr<Sqlite>, std::string> load() {
    return dynlib::load_table<Sqlite>(SQLITE_SONAME, VK_DYNLIB_BIND_ALL(VK_SQLITE_FUNCTIONS));
}

}  // namespace

Result<const Sqlite*, std::string> open_sqlite() {
    static dynlib::Loaded<Sqlite> sqlite(&load);
    return sqlite.get();
}

}  // namespace vk::storage::sqlite
