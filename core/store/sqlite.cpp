// The SQLite layer. Every engine failure becomes an Error carrying the engine's own message;
// misuse by the caller (a bad column, a missing parameter name, two statements in one prepare)
// is a Bug.
#include "core/store/sqlite.hpp"

#include <sqlite3.h>

#include <limits>
#include <utility>

#include "platform/error/error.hpp"

namespace pellumbrax::store {
namespace {

[[noreturn]] void fail(sqlite3* db) { throw Error(sqlite3_errmsg(db)); }

// SQLite takes a null pointer as NULL; an empty value must stay an empty value.
const char* non_null(std::string_view bytes) { return bytes.data() ? bytes.data() : ""; }

bool only_space_left(const char* tail, const char* end) {
    for (; tail < end; ++tail)
        if (*tail != ' ' && *tail != '\t' && *tail != '\n' && *tail != '\r' && *tail != ';') return false;
    return true;
}

}  // namespace

// ---- Connection --------------------------------------------------------------------------------

Connection Connection::open(const std::filesystem::path& path, int flags) {
    const std::string& name = path.native();
    if (name.find('\0') != std::string::npos) throw Error("database path contains a NUL character");
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        throw Error(message);
    }
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), pool_(std::move(other.pool_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        release();
        db_ = std::exchange(other.db_, nullptr);
        pool_ = std::move(other.pool_);
    }
    return *this;
}

Connection::~Connection() { release(); }

void Connection::release() noexcept {
    sqlite3* db = std::exchange(db_, nullptr);
    if (!db) return;
    if (std::shared_ptr<ConnectionPool> pool = std::move(pool_)) pool->give_back(db);
    else sqlite3_close_v2(db);
}

void Connection::execute(std::string_view sql) {
    // sqlite3_exec wants a terminated string; a copy keeps the caller's view untouched.
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string error = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        throw Error(error);
    }
}

Statement Connection::prepare(std::string_view sql) {
    if (sql.size() > static_cast<size_t>(std::numeric_limits<int>::max())) throw Bug("SQL text too long");
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, non_null(sql), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) fail(db_);
    Statement statement(stmt);
    if (!stmt) throw Bug("prepare of an empty SQL text");
    if (!only_space_left(tail, sql.data() + sql.size()))
        throw Bug("prepare of more than one SQL statement: " + std::string(sql));
    return statement;
}

void Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
    auto ms = timeout.count();
    if (ms < 0 || ms > std::numeric_limits<int>::max()) throw Bug("busy timeout out of range");
    if (sqlite3_busy_timeout(db_, static_cast<int>(ms)) != SQLITE_OK) fail(db_);
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

// ---- ConnectionPool ----------------------------------------------------------------------------

ConnectionPool::~ConnectionPool() {
    for (sqlite3* db : idle_) sqlite3_close_v2(db);
}

std::optional<Connection> ConnectionPool::borrow(const std::shared_ptr<ConnectionPool>& pool) {
    sqlite3* db = nullptr;
    {
        std::lock_guard lock(pool->mutex_);
        if (pool->idle_.empty()) return std::nullopt;
        db = pool->idle_.back();
        pool->idle_.pop_back();
    }
    Connection connection(db);
    connection.pool_ = pool;
    return connection;
}

size_t ConnectionPool::idle() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

void ConnectionPool::give_back(sqlite3* db) noexcept {
    // A transaction the borrower left open is rolled back; one that cannot be ends with the
    // connection. A statement still alive would keep a read snapshot: such a connection is closed
    // too (the close completes when the statement is finalized).
    if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    bool keep = sqlite3_get_autocommit(db) != 0 && sqlite3_next_stmt(db, nullptr) == nullptr;
    if (keep) {
        std::lock_guard lock(mutex_);
        keep = idle_.size() < kept_;
        if (keep) idle_.push_back(db);
    }
    if (!keep) sqlite3_close_v2(db);
}

// ---- Statement ---------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::check_bind(int rc) const {
    if (rc == SQLITE_OK) return;
    if (rc == SQLITE_RANGE) throw Bug("SQL parameter index out of range");
    if (rc == SQLITE_MISUSE) throw Bug("SQL parameter bound while the statement runs");
    fail(sqlite3_db_handle(stmt_));
}

void Statement::check_fits(uint64_t value) {
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        throw Error("integer too large to store: " + std::to_string(value));
}

int Statement::parameter_index(std::string_view name) const {
    std::string terminated(name);
    int index = sqlite3_bind_parameter_index(stmt_, terminated.c_str());
    if (index == 0) throw Bug("no SQL parameter named " + terminated);
    return index;
}

Statement& Statement::bind_int64(int index, int64_t value) {
    check_bind(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, double value) {
    check_bind(sqlite3_bind_double(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    check_bind(sqlite3_bind_text64(stmt_, index, non_null(text), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, BorrowedText text) {
    check_bind(sqlite3_bind_text64(stmt_, index, non_null(text.text), text.text.size(), SQLITE_STATIC, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, Blob blob) {
    check_bind(sqlite3_bind_blob64(stmt_, index, non_null(blob.bytes), blob.bytes.size(), SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
    check_bind(sqlite3_bind_null(stmt_, index));
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    std::string message = sqlite3_errmsg(sqlite3_db_handle(stmt_));
    // Resetting releases the statement's locks at once instead of at its destruction.
    sqlite3_reset(stmt_);
    throw Error(message);
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() { sqlite3_reset(stmt_); }

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

void Statement::check_column(int column) const {
    if (column < 0 || column >= sqlite3_data_count(stmt_)) throw Bug("SQL column out of range or no row");
}

bool Statement::column_is_null(int column) const {
    check_column(column);
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int64_t Statement::column_int64(int column) const {
    check_column(column);
    return sqlite3_column_int64(stmt_, column);
}

double Statement::column_double(int column) const {
    check_column(column);
    return sqlite3_column_double(stmt_, column);
}

std::string Statement::column_text(int column) const {
    check_column(column);
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return {};
    auto data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!data) throw Error("out of memory");
    return std::string(data, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string_view Statement::column_text_view(int column) const {
    check_column(column);
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return {};
    auto data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!data) throw Error("out of memory");
    return std::string_view(data, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string Statement::column_blob(int column) const {
    check_column(column);
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return {};
    auto data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
    auto size = static_cast<size_t>(sqlite3_column_bytes(stmt_, column));
    if (size == 0) return {};
    if (!data) throw Error("out of memory");
    return std::string(data, size);
}

std::optional<int64_t> Statement::column_optional_int64(int column) const {
    if (column_is_null(column)) return std::nullopt;
    return column_int64(column);
}

std::optional<double> Statement::column_optional_double(int column) const {
    if (column_is_null(column)) return std::nullopt;
    return column_double(column);
}

std::optional<std::string> Statement::column_optional_text(int column) const {
    if (column_is_null(column)) return std::nullopt;
    return column_text(column);
}

std::optional<std::string> Statement::column_optional_blob(int column) const {
    if (column_is_null(column)) return std::nullopt;
    return column_blob(column);
}

// ---- Transaction -------------------------------------------------------------------------------

Transaction::Transaction(Connection& connection, Begin begin) : connection_(connection) {
    connection_.execute(begin == Begin::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

Transaction::~Transaction() {
    // The engine may already have rolled back on its own (a full disk, an I/O error); a second
    // ROLLBACK would only fail, so it is sent only while a transaction is still open.
    if (connection_.in_transaction()) sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() { connection_.execute("COMMIT"); }

}  // namespace pellumbrax::store
