#include "storage/sqlite_library.hpp"

#include "base/dynlib/dynlib.hpp"

#include <memory>

namespace vk::storage::sqlite {
namespace {

Result<std::unique_ptr<Sqlite>, std::string> load() {
    return dynlib::load_table<Sqlite>(SQLITE_SONAME, [](dynlib::Binder& bind, Sqlite& s) {
        bind(s.sqlite3_bind_int64, "sqlite3_bind_int64");
        bind(s.sqlite3_bind_text64, "sqlite3_bind_text64");
        bind(s.sqlite3_busy_timeout, "sqlite3_busy_timeout");
        bind(s.sqlite3_changes64, "sqlite3_changes64");
        bind(s.sqlite3_clear_bindings, "sqlite3_clear_bindings");
        bind(s.sqlite3_close_v2, "sqlite3_close_v2");
        bind(s.sqlite3_column_bytes, "sqlite3_column_bytes");
        bind(s.sqlite3_column_int64, "sqlite3_column_int64");
        bind(s.sqlite3_column_text, "sqlite3_column_text");
        bind(s.sqlite3_column_type, "sqlite3_column_type");
        bind(s.sqlite3_errmsg, "sqlite3_errmsg");
        bind(s.sqlite3_errstr, "sqlite3_errstr");
        bind(s.sqlite3_exec, "sqlite3_exec");
        bind(s.sqlite3_finalize, "sqlite3_finalize");
        bind(s.sqlite3_get_autocommit, "sqlite3_get_autocommit");
        bind(s.sqlite3_last_insert_rowid, "sqlite3_last_insert_rowid");
        bind(s.sqlite3_open_v2, "sqlite3_open_v2");
        bind(s.sqlite3_prepare_v2, "sqlite3_prepare_v2");
        bind(s.sqlite3_reset, "sqlite3_reset");
        bind(s.sqlite3_step, "sqlite3_step");
    });
}

}  // namespace

Result<const Sqlite*, std::string> open_sqlite() {
    static dynlib::Loaded<Sqlite> sqlite(&load);
    return sqlite.get();
}

}  // namespace vk::storage::sqlite
