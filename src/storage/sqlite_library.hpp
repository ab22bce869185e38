#pragma once
// SQLite, reached only through here: opened by soname when the first
// database is opened, not linked into the program, so that a process that
// keeps no history (the hook client, the helper modes) does not map it.

#include "base/result.hpp"

#include <sqlite3.h>

#include <string>

namespace vk::storage::sqlite {

inline constexpr const char* SQLITE_SONAME = "libsqlite3.so.0";

struct Sqlite {
    decltype(&::sqlite3_bind_int64) sqlite3_bind_int64 = nullptr;
    decltype(&::sqlite3_bind_text64) sqlite3_bind_text64 = nullptr;
    decltype(&::sqlite3_busy_timeout) sqlite3_busy_timeout = nullptr;
    decltype(&::sqlite3_changes64) sqlite3_changes64 = nullptr;
    decltype(&::sqlite3_clear_bindings) sqlite3_clear_bindings = nullptr;
    decltype(&::sqlite3_close_v2) sqlite3_close_v2 = nullptr;
    decltype(&::sqlite3_column_bytes) sqlite3_column_bytes = nullptr;
    decltype(&::sqlite3_column_int64) sqlite3_column_int64 = nullptr;
    decltype(&::sqlite3_column_text) sqlite3_column_text = nullptr;
    decltype(&::sqlite3_column_type) sqlite3_column_type = nullptr;
    decltype(&::sqlite3_errmsg) sqlite3_errmsg = nullptr;
    decltype(&::sqlite3_errstr) sqlite3_errstr = nullptr;
    decltype(&::sqlite3_exec) sqlite3_exec = nullptr;
    decltype(&::sqlite3_finalize) sqlite3_finalize = nullptr;
    decltype(&::sqlite3_get_autocommit) sqlite3_get_autocommit = nullptr;
    decltype(&::sqlite3_last_insert_rowid) sqlite3_last_insert_rowid = nullptr;
    decltype(&::sqlite3_open_v2) sqlite3_open_v2 = nullptr;
    decltype(&::sqlite3_prepare_v2) sqlite3_prepare_v2 = nullptr;
    decltype(&::sqlite3_reset) sqlite3_reset = nullptr;
    decltype(&::sqlite3_step) sqlite3_step = nullptr;
};

// The table, opened and bound on the first call and kept for the process.
// The error is the loader's text for the library or the first symbol missing
// (a later call tries again).
[[nodiscard]] Result<const Sqlite*, std::string> open_sqlite();

}  // namespace vk::storage::sqlite
