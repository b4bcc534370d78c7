// A thin RAII layer over SQLite: a connection, a prepared statement with typed binds and column
// reads, and a transaction guard that rolls back unless committed. Values go in only as parameters.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace pellumbrax::store {

class Statement;
class ConnectionPool;

// Bytes to be bound as a BLOB rather than as TEXT. Views the caller's bytes for the bind only.
struct Blob {
    std::string_view bytes;
};

// Text bound without a copy, for large values: the caller keeps the bytes alive and unchanged
// until the statement is reset or destroyed.
struct BorrowedText {
    std::string_view text;
};

// One SQLite connection, used by one thread at a time. Closed when destroyed, or, when it was lent
// by a pool, handed back to it.
class Connection {
public:
    // Opens `path` with the given SQLITE_OPEN_* flags. Throws Error with the engine's message.
    static Connection open(const std::filesystem::path& path, int flags);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs one or more statements that take no parameters (schema, pragmas).
    void execute(std::string_view sql);
    // Compiles exactly one statement; the statement must not outlive the connection.
    Statement prepare(std::string_view sql);

    void set_busy_timeout(std::chrono::milliseconds timeout);
    // Rows changed by the last INSERT, UPDATE or DELETE.
    int64_t changes() const;
    int64_t last_insert_rowid() const;
    // True while a transaction is open on this connection.
    bool in_transaction() const;

    sqlite3* handle() const { return db_; }

    // From now on the connection goes back to `pool` when released instead of closing.
    void return_to(std::shared_ptr<ConnectionPool> pool) { pool_ = std::move(pool); }

private:
    friend class ConnectionPool;
    explicit Connection(sqlite3* db) : db_(db) {}
    void release() noexcept;
    sqlite3* db_ = nullptr;
    std::shared_ptr<ConnectionPool> pool_;
};

// Open connections kept between operations, lent to one operation at a time: opening a database
// reads its schema, and closing the last connection checkpoints the write-ahead log, both of which
// would otherwise be paid by every operation. A connection comes back only when it is clean (no
// transaction open, no statement alive); any other is closed. When every kept connection is out,
// the caller opens a new one, so a borrower never waits for another.
class ConnectionPool {
public:
    explicit ConnectionPool(size_t kept) : kept_(kept) { idle_.reserve(kept); }
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;
    ~ConnectionPool();

    // A kept connection, lent until it is released; none when no kept connection is free.
    static std::optional<Connection> borrow(const std::shared_ptr<ConnectionPool>& pool);
    // How many connections wait to be lent (for tests).
    size_t idle() const;

private:
    friend class Connection;
    void give_back(sqlite3* db) noexcept;

    const size_t kept_;
    mutable std::mutex mutex_;
    std::vector<sqlite3*> idle_;
};

// One prepared statement. Parameters are numbered from 1 or named with their prefix (":id");
// columns are numbered from 0.
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    template <std::integral T>
    Statement& bind(int index, T value) {
        if constexpr (std::unsigned_integral<T> && sizeof(T) >= sizeof(int64_t)) check_fits(value);
        return bind_int64(index, static_cast<int64_t>(value));
    }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, Blob blob);
    Statement& bind(int index, BorrowedText text);
    Statement& bind(int index, std::nullptr_t);
    template <typename T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, nullptr);
    }

    template <typename T>
    Statement& bind(std::string_view name, const T& value) {
        return bind(parameter_index(name), value);
    }
    Statement& bind(std::string_view name, const char* text) { return bind(parameter_index(name), text); }

    // Advances to the next row: true when a row is ready, false when the statement is done.
    bool step();
    // Steps until the statement is done, discarding any rows.
    void run();
    // Makes the statement ready to run again; bindings stay unless cleared.
    void reset();
    void clear_bindings();

    int column_count() const;
    bool column_is_null(int column) const;
    int64_t column_int64(int column) const;
    double column_double(int column) const;
    // TEXT as stored (NULL reads as ""); embedded NUL bytes are kept.
    std::string column_text(int column) const;
    // The same bytes in place: valid until the next step, reset or destruction of the statement.
    std::string_view column_text_view(int column) const;
    std::string column_blob(int column) const;
    std::optional<int64_t> column_optional_int64(int column) const;
    std::optional<double> column_optional_double(int column) const;
    std::optional<std::string> column_optional_text(int column) const;
    std::optional<std::string> column_optional_blob(int column) const;

private:
    friend class Connection;
    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
    Statement& bind_int64(int index, int64_t value);
    int parameter_index(std::string_view name) const;
    void check_bind(int rc) const;
    void check_column(int column) const;
    static void check_fits(uint64_t value);

    sqlite3_stmt* stmt_ = nullptr;
};

// How a transaction takes its locks. Deferred takes none until the first read and the write lock
// at the first write. Immediate takes the write lock at once, waiting out the busy timeout: a
// transaction that reads and then writes needs it, because a deferred one whose snapshot another
// writer has overtaken fails at its first write instead of waiting.
enum class Begin { deferred, immediate };

// A transaction begun with "BEGIN DEFERRED" (or "BEGIN IMMEDIATE"). Commit explicitly; releasing
// the guard while the connection is still inside a transaction sends "ROLLBACK", so a failed
// operation leaves nothing.
class Transaction {
public:
    explicit Transaction(Connection& connection, Begin begin = Begin::deferred);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    void commit();
    Connection& connection() { return connection_; }

private:
    Connection& connection_;
};

}  // namespace pellumbrax::store
