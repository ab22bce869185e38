/*
 * Move-only owners for SQLite's C handles, with every call going through the function table that
 * open_sqlite loads at run time. lib() dereferences that table without checking it. That holds
 * because Connection::open loads the table before any handle exists, and every Statement and
 * Transaction comes from a Connection. A failure becomes a ContextError holding sqlite3_errmsg of
 * the same connection, read right after the failing call. A Statement keeps its connection's
 * handle only to read that message. A Transaction keeps a raw pointer to its Connection, so the
 * Connection must outlive it.
 */
#include "storage/sqlite.hpp"

#include "storage/sqlite_library.hpp"

#include <limits>

namespace vk::storage::sqlite {

namespace {
// The loaded library; only called once `open_sqlite` succeeded (a handle that
// exists was opened through it).
const Sqlite& lib() { return **open_sqlite(); }

// SQLite leaves the handle null only when it could not allocate one, so with no connection to ask,
// the generic out-of-memory text is used.
ContextError error_of(sqlite3* db) {
    return ContextError(db != nullptr ? lib().sqlite3_errmsg(db) : lib().sqlite3_errstr(SQLITE_NOMEM));
}
}  // namespace

Connection::~Connection() {
    if (m_db != nullptr) lib().sqlite3_close_v2(m_db);
}

// The current handle is closed before the other's is taken, so each handle has one owner. The self
// check stops a self-move from closing the handle it would keep.
Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (m_db != nullptr) lib().sqlite3_close_v2(m_db);
        m_db = std::exchange(other.m_db, nullptr);
    }
    return *this;
}

ContextResult<Connection> Connection::open(const fs::Path& path) {
    const std::string& name = path.native();
    // SQLite takes a C string: a name with a NUL in it cannot be passed.
    if (name.find('\0') != std::string::npos) return fail(ContextError("path contains an interior NUL byte"));
    if (auto loaded = open_sqlite(); !loaded) {
        return fail(ContextError::library_missing("SQLite is unavailable: " + loaded.error()));
    }
    sqlite3* db = nullptr;
    // NOMUTEX drops SQLite's own per-connection locking, which relies on each connection and its
    // statements staying on one thread.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = lib().sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    // Because the handle is wrapped before rc is checked, the error below is read while the handle
    // is still open. It is closed only after the return value has been built.
    Connection connection(db);  // closes a half-opened handle on failure too
    if (rc != SQLITE_OK) return fail(error_of(db));
    return connection;
}

ContextResult<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
    // sqlite3_busy_timeout takes an int, so a longer timeout is clamped instead of wrapping:
    // 3'000'000'000 ms becomes 2'147'483'647.
    const auto ms = std::min<std::int64_t>(timeout.count(), std::numeric_limits<int>::max());
    if (lib().sqlite3_busy_timeout(m_db, static_cast<int>(ms)) != SQLITE_OK) return fail(last_error());
    return {};
}

ContextResult<void> Connection::execute_batch(const std::string& sql) {
    if (lib().sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return fail(last_error());
    return {};
}

ContextResult<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // Passing the byte length lets a string_view that is not NUL-terminated be compiled without
    // copying it.
    if (lib().sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        // On failure SQLite sets stmt to null, and finalizing a null statement does nothing.
        lib().sqlite3_finalize(stmt);
        return fail(last_error());
    }
    // The statement carries the connection handle so that its own failures can report
    // sqlite3_errmsg.
    return Statement(stmt, m_db);
}

std::int64_t Connection::last_insert_rowid() const { return lib().sqlite3_last_insert_rowid(m_db); }
bool Connection::autocommit() const { return lib().sqlite3_get_autocommit(m_db) != 0; }
ContextError Connection::last_error() const { return error_of(m_db); }

Statement::~Statement() {
    if (m_stmt != nullptr) lib().sqlite3_finalize(m_stmt);
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (m_stmt != nullptr) lib().sqlite3_finalize(m_stmt);
        m_stmt = std::exchange(other.m_stmt, nullptr);
        m_db = std::exchange(other.m_db, nullptr);
    }
    return *this;
}

ContextResult<void> Statement::bind(int index, std::int64_t value) {
    if (lib().sqlite3_bind_int64(m_stmt, index, value) != SQLITE_OK) return fail(error_of(m_db));
    return {};
}

ContextResult<void> Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes now, so the caller's view may go away as soon
    // as bind returns.
    if (lib().sqlite3_bind_text64(m_stmt, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        return fail(error_of(m_db));
    return {};
}

ContextResult<bool> Statement::step() {
    switch (lib().sqlite3_step(m_stmt)) {
        case SQLITE_ROW: return true;
        case SQLITE_DONE: return false;
        // SQLITE_BUSY, constraint failures and every other code become the connection's message,
        // which is_locked_error can inspect later.
        default: return fail(error_of(m_db));
    }
}

// Rows produced along the way are discarded. An error on any step ends the loop and is returned.
ContextResult<std::int64_t> Statement::execute() {
    for (;;) {
        auto more = step();
        if (!more) return fail(std::move(more).error());
        if (!*more) break;
    }
    return lib().sqlite3_changes64(m_db);
}

void Statement::reset() {
    // The reset rewinds the statement to its start. Clearing the bindings sets every parameter
    // back to NULL, so a value from the previous run cannot carry into the next.
    lib().sqlite3_reset(m_stmt);
    lib().sqlite3_clear_bindings(m_stmt);
}

ColumnType Statement::column_type(int index) const {
    switch (lib().sqlite3_column_type(m_stmt, index)) {
        case SQLITE_INTEGER: return ColumnType::integer;
        case SQLITE_FLOAT: return ColumnType::real;
        case SQLITE_TEXT: return ColumnType::text;
        case SQLITE_BLOB: return ColumnType::blob;
        default: return ColumnType::null;
    }
}

std::int64_t Statement::column_int64(int index) const { return lib().sqlite3_column_int64(m_stmt, index); }

std::string Statement::column_text(int index) const {
    // The text is fetched before its length because sqlite3_column_text may convert the value, and
    // sqlite3_column_bytes then counts the converted form.
    const auto* bytes = reinterpret_cast<const char*>(lib().sqlite3_column_text(m_stmt, index));
    const int size = lib().sqlite3_column_bytes(m_stmt, index);
    // A NULL column gives a null pointer and therefore an empty string. Using the byte count keeps
    // any NUL bytes inside the text.
    return bytes == nullptr ? std::string() : std::string(bytes, static_cast<std::size_t>(size));
}

ContextResult<Transaction> Transaction::begin(Connection& connection) {
    // DEFERRED takes no lock until the first read or write inside the transaction.
    VK_TRY(connection.execute_batch("BEGIN DEFERRED"));
    return Transaction(connection);
}

Transaction::~Transaction() {
    // A moved-from or committed transaction has no connection. If autocommit is back on, SQLite
    // has already ended the transaction, for example after an error that rolled it back, so no
    // ROLLBACK is sent.
    if (m_connection != nullptr && !m_connection->autocommit()) (void)m_connection->execute_batch("ROLLBACK");
}

ContextResult<void> Transaction::commit() {
    VK_TRY(m_connection->execute_batch("COMMIT"));
    // The pointer is cleared only after COMMIT succeeds. A failed commit keeps it, so the
    // destructor can still roll back.
    m_connection = nullptr;
    return {};
}

bool is_locked_error(const ContextError& error) {
    // Errors carry SQLite's message as their root, the last layer of the chain.
    if (!open_sqlite()) return false;
    const std::string chain = error.chain_text();
    for (const int code : {SQLITE_BUSY, SQLITE_LOCKED}) {
        const std::string_view text = lib().sqlite3_errstr(code);
        // The chain must end with SQLite's own text for BUSY or LOCKED, either as its only layer
        // or after ": ". For example, "saving entry: database is locked" matches, but a layer
        // whose last words merely run into that text does not.
        if (chain.ends_with(text) && (chain.size() == text.size() || chain.ends_with(": " + std::string(text))))
            return true;
    }
    return false;
}

ContextResult<std::int64_t> execute(Connection& connection, std::string_view sql) {
    // The statement is finalized when it leaves scope, after execute has stepped it to the end.
    auto statement = VK_TRY(connection.prepare(sql));
    return statement.execute();
}

}  // namespace vk::storage::sqlite
