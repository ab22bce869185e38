#pragma once
// Owners of SQLite's C handles: a connection (closed with it), a prepared
// statement (finalised with it) and a transaction that is rolled back unless it
// was committed. Errors carry SQLite's own message ("database is locked").
// A connection and its statements are used by one thread only.

#include "base/fs/fs.hpp"
#include "error/context_error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace vk::storage::sqlite {

using error::ContextError;
using error::ContextResult;

enum class ColumnType { integer, real, text, blob, null };

class Statement;

class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(Connection&& other) noexcept : m_db(std::exchange(other.m_db, nullptr)) {}
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Read-write, created when missing, URI names accepted, no per-connection
    // mutex. The error is SQLite's message alone.
    [[nodiscard]] static ContextResult<Connection> open(const fs::Path& path);

    ContextResult<void> set_busy_timeout(std::chrono::milliseconds timeout);
    // Runs every statement of `sql` in turn.
    ContextResult<void> execute_batch(const std::string& sql);
    [[nodiscard]] ContextResult<Statement> prepare(std::string_view sql);

    [[nodiscard]] std::int64_t last_insert_rowid() const;
    [[nodiscard]] bool autocommit() const;
    [[nodiscard]] ContextError last_error() const;
    [[nodiscard]] sqlite3* handle() const { return m_db; }

private:
    explicit Connection(sqlite3* db) : m_db(db) {}
    sqlite3* m_db = nullptr;
};

class Statement {
public:
    Statement() = default;
    ~Statement();
    Statement(Statement&& other) noexcept
        : m_stmt(std::exchange(other.m_stmt, nullptr)), m_db(std::exchange(other.m_db, nullptr)) {}
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters count from 1. Texts are copied by SQLite.
    ContextResult<void> bind(int index, std::int64_t value);
    ContextResult<void> bind(int index, std::string_view value);

    // One step: true while a row is ready, false when the statement is done.
    [[nodiscard]] ContextResult<bool> step();
    // Steps to the end; the rows changed by the statement.
    ContextResult<std::int64_t> execute();
    // Ready to run again, with no parameters bound.
    void reset();

    [[nodiscard]] ColumnType column_type(int index) const;
    [[nodiscard]] std::int64_t column_int64(int index) const;
    [[nodiscard]] std::string column_text(int index) const;

private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : m_stmt(stmt), m_db(db) {}
    sqlite3_stmt* m_stmt = nullptr;
    sqlite3* m_db = nullptr;
};

// "BEGIN DEFERRED" on construction; the destructor sends "ROLLBACK" when the
// transaction was not committed and the connection is inside one (its error
// is of no use there and is dropped).
class Transaction {
public:
    [[nodiscard]] static ContextResult<Transaction> begin(Connection& connection);
    ~Transaction();
    Transaction(Transaction&& other) noexcept : m_connection(std::exchange(other.m_connection, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    ContextResult<void> commit();

private:
    explicit Transaction(Connection& connection) : m_connection(&connection) {}
    Connection* m_connection;
};

// Prepares and runs one statement without parameters; the rows it changed.
ContextResult<std::int64_t> execute(Connection& connection, std::string_view sql);

// Whether the error is SQLite's word that another connection holds the file
// (SQLITE_BUSY, SQLITE_LOCKED): a later try may succeed.
[[nodiscard]] bool is_locked_error(const ContextError& error);

// A count or time read back from a column; SQLite stores them signed.
inline std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace vk::storage::sqlite
