#pragma once
// SQLite, reached only through here: opened by soname when the first
// database is opened, not linked into the program, so that a process that
// keeps no history (the hook client, the helper modes) does not map it.

#include "base/dynlib/dynlib.hpp"
#include "base/result.hpp"

#include <sqlite3.h>

#include <string>

namespace vk::storage::sqlite {

inline constexpr const char* SQLITE_SONAME = "libsqlite3.so.0";

#define VK_SQLITE_FUNCTIONS(X)   \
    X(sqlite3_bind_int64)        \
    X(sqlite3_bind_text64)       \
    X(sqlite3_busy_timeout)      \
    X(sqlite3_changes64)         \
    X(sqlite3_clear_bindings)    \
    X(sqlite3_close_v2)          \
    X(sqlite3_column_bytes)      \
    X(sqlite3_column_int64)      \
    X(sqlite3_column_text)       \
    X(sqlite3_column_type)       \
    X(sqlite3_errmsg)            \
    X(sqlite3_errstr)            \
    X(sqlite3_exec)              \
    X(sqlite3_finalize)          \
    X(sqlite3_get_autocommit)    \
    X(sqlite3_last_insert_rowid) \
    X(sqlite3_open_v2)           \
    X(sqlite3_prepare_v2)        \
    X(sqlite3_reset)             \
    X(sqlite3_step)

struct Sqlite {
    VK_SQLITE_FUNCTIONS(VK_DYNLIB_MEMBER)
};

// The table, opened and bound on the first call and kept for the process.
// The error is the loader's text for the library or the first symbol missing
// (a later call tries again).
[[nodiscard]] Result<const Sqlite*, std::string> open_sqlite();

}  // namespace vk::storage::sqlite
