#include "core/store/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/error/error.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::store {
namespace {

namespace fs = std::filesystem;

class SqliteTest : public ::testing::Test {
protected:
    Connection open_db() {
        return Connection::open(dir_ / "t.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    }

    int64_t count(Connection& db, const std::string& table) {
        Statement s = db.prepare("SELECT count(*) FROM " + table);
        EXPECT_TRUE(s.step());
        return s.column_int64(0);
    }

    testing::TempDir dir_{"pb-sqlite"};
};

TEST_F(SqliteTest, BindAndColumnRoundTrips) {
    Connection db = open_db();
    db.execute("CREATE TABLE v (i INTEGER, r REAL, t TEXT, b BLOB)");
    const std::string binary("\x00\x01\xFF\x00z", 5);
    const std::string text_with_nul("a\0b", 3);
    {
        Statement insert = db.prepare("INSERT INTO v VALUES (?1, ?2, ?3, ?4)");
        insert.bind(1, int64_t{-9007199254740993}).bind(2, 0.25).bind(3, text_with_nul).bind(4, Blob{binary});
        insert.run();
        insert.reset();
        // Empty values must not turn into NULL.
        insert.bind(1, 0).bind(2, -1.5).bind(3, std::string_view()).bind(4, Blob{});
        insert.run();
        insert.reset();
        insert.bind(1, nullptr).bind(2, std::optional<double>()).bind(3, std::optional<std::string>())
            .bind(4, std::optional<Blob>());
        insert.run();
    }
    EXPECT_EQ(db.changes(), 1);
    EXPECT_EQ(db.last_insert_rowid(), 3);

    Statement select = db.prepare("SELECT i, r, t, b, typeof(t), typeof(b) FROM v ORDER BY rowid");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.column_count(), 6);
    EXPECT_EQ(select.column_int64(0), -9007199254740993);
    EXPECT_EQ(select.column_double(1), 0.25);
    EXPECT_EQ(select.column_text(2), text_with_nul);
    EXPECT_EQ(select.column_blob(3), binary);
    EXPECT_EQ(select.column_text(4), "text");
    EXPECT_EQ(select.column_text(5), "blob");

    ASSERT_TRUE(select.step());
    EXPECT_FALSE(select.column_is_null(2));
    EXPECT_FALSE(select.column_is_null(3));
    EXPECT_EQ(select.column_optional_text(2), std::optional<std::string>(""));
    EXPECT_EQ(select.column_optional_blob(3), std::optional<std::string>(""));
    EXPECT_EQ(select.column_text(5), "blob");

    ASSERT_TRUE(select.step());
    for (int c = 0; c < 4; ++c) EXPECT_TRUE(select.column_is_null(c));
    EXPECT_EQ(select.column_optional_int64(0), std::nullopt);
    EXPECT_EQ(select.column_optional_double(1), std::nullopt);
    EXPECT_EQ(select.column_optional_text(2), std::nullopt);
    EXPECT_EQ(select.column_optional_blob(3), std::nullopt);
    EXPECT_EQ(select.column_text(2), "");
    EXPECT_FALSE(select.step());
}

TEST_F(SqliteTest, NamedParametersAndOptionals) {
    Connection db = open_db();
    db.execute("CREATE TABLE kv (k TEXT PRIMARY KEY, v INTEGER)");
    Statement insert = db.prepare("INSERT INTO kv VALUES (:key, :value)");
    insert.bind(":key", "a").bind(":value", std::optional<int>(7)).run();
    insert.reset();
    insert.bind(":key", std::string("b")).bind(":value", std::optional<int>()).run();

    Statement select = db.prepare("SELECT v FROM kv WHERE k = @k");
    select.bind("@k", "a");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.column_optional_int64(0), 7);
    select.reset();
    select.bind("@k", "b");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.column_optional_int64(0), std::nullopt);

    EXPECT_THROW(select.column_int64(1), Bug);
    EXPECT_THROW(select.bind(1, "a"), Bug);  // still running: reset first
    select.reset();
    EXPECT_THROW(select.bind(":missing", 1), Bug);
    EXPECT_THROW(select.bind(2, 1), Bug);
    EXPECT_THROW(select.column_int64(0), Bug);  // no row
    EXPECT_THROW(select.bind(1, uint64_t{1} << 63), Error);
}

TEST_F(SqliteTest, ParametersAreNeverSql) {
    Connection db = open_db();
    db.execute("CREATE TABLE t (x TEXT)");
    const std::string hostile = "'); DROP TABLE t; --";
    db.prepare("INSERT INTO t VALUES (?)").bind(1, hostile).run();
    Statement s = db.prepare("SELECT x FROM t");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.column_text(0), hostile);
}

TEST_F(SqliteTest, EngineErrorsCarryTheEngineMessage) {
    Connection db = open_db();
    try {
        db.prepare("SELECT * FROM nowhere");
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "no such table: nowhere");
    }
    db.execute("CREATE TABLE u (x INTEGER NOT NULL UNIQUE)");
    Statement insert = db.prepare("INSERT INTO u VALUES (?)");
    insert.bind(1, 1).run();
    insert.reset();
    try {
        insert.run();
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "UNIQUE constraint failed: u.x");
    }
    EXPECT_THROW(db.execute("NOT SQL"), Error);
    EXPECT_THROW(db.prepare("SELECT 1; SELECT 2"), Bug);
    EXPECT_THROW(db.prepare("  "), Bug);
    EXPECT_NO_THROW(db.prepare("SELECT 1;  \n"));
}

TEST_F(SqliteTest, TransactionCommitsOnlyWhenAsked) {
    Connection db = open_db();
    db.execute("CREATE TABLE t (x INTEGER)");
    {
        Transaction tx(db);
        EXPECT_TRUE(db.in_transaction());
        db.prepare("INSERT INTO t VALUES (1)").run();
        tx.commit();
        EXPECT_FALSE(db.in_transaction());
    }
    EXPECT_EQ(count(db, "t"), 1);
    {
        Transaction tx(db);
        db.prepare("INSERT INTO t VALUES (2)").run();
    }
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(count(db, "t"), 1);
}

TEST_F(SqliteTest, TransactionRollsBackWhenAStepThrows) {
    Connection db = open_db();
    db.execute("CREATE TABLE t (x INTEGER UNIQUE)");
    auto operation = [&](bool fail_in_engine) {
        Transaction tx(db);
        db.prepare("INSERT INTO t VALUES (10)").run();
        db.prepare("INSERT INTO t VALUES (11)").run();
        if (fail_in_engine) db.prepare("INSERT INTO t VALUES (10)").run();
        throw std::runtime_error("later step failed");
    };
    EXPECT_THROW(operation(true), Error);
    EXPECT_THROW(operation(false), std::runtime_error);
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(count(db, "t"), 0);
    // The connection stays usable after a rollback.
    Transaction tx(db);
    db.prepare("INSERT INTO t VALUES (10)").run();
    tx.commit();
    EXPECT_EQ(count(db, "t"), 1);
}

TEST_F(SqliteTest, BusyWriterFailsAndRollsBack) {
    Connection a = open_db();
    a.execute("PRAGMA journal_mode = WAL; CREATE TABLE t (x INTEGER)");
    Connection b = open_db();
    b.set_busy_timeout(std::chrono::milliseconds(0));

    Transaction hold(a);
    a.prepare("INSERT INTO t VALUES (1)").run();
    {
        Transaction tx(b);
        Statement read = b.prepare("SELECT count(*) FROM t");
        ASSERT_TRUE(read.step());
        EXPECT_EQ(read.column_int64(0), 0);  // readers go on while a writer writes
        read.reset();
        try {
            b.prepare("INSERT INTO t VALUES (2)").run();
            FAIL();
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "database is locked");
        }
    }
    EXPECT_FALSE(b.in_transaction());
    hold.commit();
    EXPECT_EQ(count(b, "t"), 1);
}

TEST_F(SqliteTest, DeferredReadThenWriteFailsWhereImmediateWaits) {
    Connection a = open_db();
    a.execute("PRAGMA journal_mode = WAL; CREATE TABLE t (x INTEGER)");
    Connection b = open_db();
    b.set_busy_timeout(std::chrono::seconds(5));
    {
        // b reads, a commits a write, b's snapshot is stale: its write fails at once.
        Transaction tx(b);
        EXPECT_EQ(count(b, "t"), 0);
        a.prepare("INSERT INTO t VALUES (1)").run();
        EXPECT_THROW(b.prepare("INSERT INTO t VALUES (2)").run(), Error);
    }
    {
        Transaction tx(b, Begin::immediate);
        EXPECT_EQ(count(b, "t"), 1);
        Connection c = open_db();
        c.set_busy_timeout(std::chrono::milliseconds(0));
        EXPECT_THROW(c.prepare("INSERT INTO t VALUES (3)").run(), Error);  // the write lock is b's
        b.prepare("INSERT INTO t VALUES (2)").run();
        tx.commit();
    }
    EXPECT_EQ(count(a, "t"), 2);
}

TEST_F(SqliteTest, TextViewsReadInPlace) {
    Connection db = open_db();
    Statement s = db.prepare("SELECT ?1, NULL");
    s.bind(1, std::string_view("a\0b", 3));
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.column_text_view(0), std::string_view("a\0b", 3));
    EXPECT_EQ(s.column_text_view(1), "");
}

TEST_F(SqliteTest, OpenFailures) {
    EXPECT_THROW(Connection::open(dir_ / "missing" / "t.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), Error);
    EXPECT_THROW(Connection::open(dir_ / "absent.db", SQLITE_OPEN_READWRITE), Error);
    EXPECT_THROW(Connection::open(fs::path(std::string("a\0b", 3)), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE),
                 Error);
}

TEST_F(SqliteTest, MovedConnectionKeepsWorking) {
    Connection a = open_db();
    Connection b = std::move(a);
    b.execute("CREATE TABLE t (x)");
    Connection c = open_db();
    c = std::move(b);
    EXPECT_EQ(count(c, "t"), 0);
}

// A pool keeps what it lends: the same connection comes back, clean, up to the number it keeps.
TEST_F(SqliteTest, PoolLendsKeptConnectionsAndClosesTheRest) {
    auto pool = std::make_shared<ConnectionPool>(2);
    EXPECT_FALSE(ConnectionPool::borrow(pool));
    {
        Connection a = open_db(), b = open_db(), c = open_db();
        a.execute("CREATE TABLE t (x INTEGER)");
        for (Connection* each : {&a, &b, &c}) each->return_to(pool);
    }
    EXPECT_EQ(pool->idle(), 2u);
    std::optional<Connection> first = ConnectionPool::borrow(pool);
    ASSERT_TRUE(first);
    sqlite3* const handle = first->handle();
    first->execute("INSERT INTO t VALUES (1)");
    EXPECT_EQ(pool->idle(), 1u);
    first.reset();
    EXPECT_EQ(pool->idle(), 2u);
    // Lent again (last in, first out), still working.
    std::optional<Connection> again = ConnectionPool::borrow(pool);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->handle(), handle);
    EXPECT_EQ(count(*again, "t"), 1);
    // Moving a lent connection keeps it lent: it comes back once.
    Connection moved = *std::move(again);
    again.reset();
    EXPECT_EQ(pool->idle(), 1u);
    moved = open_db();  // the one it held goes back
    EXPECT_EQ(pool->idle(), 2u);
}

// Whatever a borrower left behind, the next one gets a connection outside any transaction, and
// the work of the failed borrower is gone.
TEST_F(SqliteTest, PoolTakesBackOnlyCleanConnections) {
    auto pool = std::make_shared<ConnectionPool>(4);
    {
        Connection setup = open_db();
        setup.execute("CREATE TABLE t (x INTEGER)");
    }
    try {
        Connection c = open_db();
        c.return_to(pool);
        c.execute("BEGIN IMMEDIATE");  // no guard: nothing would roll this back but the pool
        c.execute("INSERT INTO t VALUES (1)");
        throw std::runtime_error("failed halfway");
    } catch (const std::runtime_error&) {
    }
    ASSERT_EQ(pool->idle(), 1u);
    {
        std::optional<Connection> next = ConnectionPool::borrow(pool);
        ASSERT_TRUE(next);
        EXPECT_FALSE(next->in_transaction());
        EXPECT_EQ(count(*next, "t"), 0);
        // Another connection can write: no lock was left behind.
        Connection other = open_db();
        other.execute("INSERT INTO t VALUES (2)");
    }
    // A statement still alive would hold a read snapshot: that connection is closed, not kept.
    std::optional<Statement> alive;
    {
        Connection c = open_db();
        c.return_to(pool);
        alive = c.prepare("SELECT x FROM t");
        ASSERT_TRUE(alive->step());
    }
    EXPECT_EQ(pool->idle(), 1u);
    alive.reset();
}

}  // namespace
}  // namespace pellumbrax::store
