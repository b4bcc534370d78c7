/*
 * Checks the store against real SQLite files: opening and creating the database, its schema,
 * connection settings, constraints, transactions, and the paths it must refuse. The usual path is
 * `Store::open`, then `connection()`, then raw SQL, so results are read from the database itself
 * instead of from a higher-level operation. The schema tests pin table, column, index, trigger and
 * foreign key definitions literally, which means a schema change has to be made here as well. The
 * last tests work on the file system and alter process-wide state, the working directory and the
 * umask, which they put back even when opening throws.
 */
#include "core/store/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::store {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for every test, so each has its own `dir_` and rows
// written by one test do not reach another. The helpers take the connection as an argument,
// letting a test inspect the same connection it configured or wrote through.
class StoreTest : public ::testing::Test {
protected:
    // Collects the first column of each row in the order the query yields them. The comparisons
    // are order-sensitive, so a query that can return several rows needs an ORDER BY for a stable
    // result.
    static std::vector<std::string> strings(Connection& db, const std::string& sql) {
        std::vector<std::string> out;
        Statement s = db.prepare(sql);
        while (s.step()) out.push_back(s.column_text(0));
        return out;
    }
    static int64_t integer(Connection& db, const std::string& sql) {
        Statement s = db.prepare(sql);
        // The statement must be stepped onto a row before a column is read. EXPECT is used because
        // GoogleTest's ASSERT macros return without a value and do not compile in a function that
        // returns one.
        EXPECT_TRUE(s.step());
        return s.column_int64(0);
    }
    // name, declared type, not null, default, primary-key position of each column.
    using Column = std::tuple<std::string, std::string, bool, std::optional<std::string>, int>;
    static std::vector<Column> columns(Connection& db, const std::string& table) {
        std::vector<Column> out;
        Statement s = db.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)");
        s.bind(1, table);
        // The default is read as optional because SQLite reports NULL for a column without one,
        // which differs from a default that is an empty text.
        while (s.step())
            out.emplace_back(s.column_text(0), s.column_text(1), s.column_int64(2) != 0, s.column_optional_text(3),
                             static_cast<int>(s.column_int64(4)));
        return out;
    }

    // Two directory levels that do not exist yet lie above the file, so a test opening this path
    // also depends on the store creating its parent directories.
    fs::path db_path() const { return dir_ / "data" / "nested" / database_file_name; }

    testing::TempDir dir_{"pb-store"};
};

TEST_F(StoreTest, CreatesTheDataDirectoryAndTheWholeSchema) {
    Store store = Store::open(db_path());
    EXPECT_EQ(store.path(), db_path());
    EXPECT_TRUE(fs::is_regular_file(db_path()));

    Connection db = store.connection();
    // Rows of sqlite_master come back in creation order, so this pins the order of the CREATE
    // TABLE statements as well as the names. The NOT LIKE filter drops SQLite's own tables, such
    // as the sqlite_sequence that AUTOINCREMENT brings in.
    EXPECT_EQ(strings(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                          "ORDER BY rowid"),
              (std::vector<std::string>{"projects", "project_folders", "local_project_edits", "settings",
                                        "device_tool_access", "removed_projects", "sync_cursor",
                                        "sync_project_owners", "project_access", "project_link_accounts",
                                        "project_history", "remote_maps", "conflicts", "card_prompts",
                                        "undone_card_prompts", "project_summaries"}));
    // Indexes that SQLite makes by itself for PRIMARY KEY and UNIQUE constraints have a NULL sql
    // column, so only the explicitly created ones remain.
    EXPECT_EQ(strings(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY rowid"),
              (std::vector<std::string>{"history_by_project", "card_prompts_by_card"}));
    // Column order within an index matters: with project_id first and seq second, one project's
    // history can be found and read in sequence order without a separate sort.
    EXPECT_EQ(strings(db, "SELECT name FROM pragma_index_info('history_by_project') ORDER BY seqno"),
              (std::vector<std::string>{"project_id", "seq"}));
    EXPECT_EQ(strings(db, "SELECT name FROM pragma_index_info('card_prompts_by_card') ORDER BY seqno"),
              (std::vector<std::string>{"project_id", "card_id", "id"}));

    const std::optional<std::string> none;
    // Defaults are reported as SQL source text, hence the quotes inside "'[]'". The id column
    // shows not-null as false because SQLite does not infer NOT NULL from a TEXT primary key.
    EXPECT_EQ(columns(db, "projects"),
              (std::vector<Column>{{"id", "TEXT", false, none, 1},
                                   {"value", "TEXT", true, none, 0},
                                   {"import_path", "TEXT", false, none, 0},
                                   {"repository", "TEXT", false, none, 0},
                                   {"route", "TEXT", true, "'[]'", 0},
                                   {"stale", "TEXT", true, "'[]'", 0}}));
    // The last number is the position in the primary key, so 1 and 2 describe the composite key
    // (project_id, id), and 0 marks a column outside it.
    EXPECT_EQ(columns(db, "project_folders"), (std::vector<Column>{{"project_id", "TEXT", true, none, 1},
                                                                   {"id", "TEXT", true, none, 2},
                                                                   {"path", "TEXT", true, none, 0}}));
    EXPECT_EQ(columns(db, "project_history"), (std::vector<Column>{{"seq", "INTEGER", false, none, 1},
                                                                   {"project_id", "TEXT", true, none, 0},
                                                                   {"op_id", "TEXT", true, none, 0},
                                                                   {"value", "TEXT", true, none, 0},
                                                                   {"pending", "INTEGER", true, none, 0}}));
    EXPECT_EQ(columns(db, "conflicts"), (std::vector<Column>{{"scope", "TEXT", true, none, 1},
                                                             {"id", "TEXT", true, none, 2},
                                                             {"project_id", "TEXT", true, none, 0},
                                                             {"value", "TEXT", true, none, 0},
                                                             {"resolved", "INTEGER", true, "0", 0}}));
    EXPECT_EQ(columns(db, "undone_card_prompts"), (std::vector<Column>{{"prompt_id", "INTEGER", false, none, 1}}));
    EXPECT_EQ(columns(db, "project_summaries"), (std::vector<Column>{{"id", "TEXT", false, none, 1},
                                                                     {"project_id", "TEXT", true, none, 0},
                                                                     {"title", "TEXT", true, none, 0},
                                                                     {"icon", "TEXT", false, none, 0},
                                                                     {"card_count", "INTEGER", true, none, 0}}));
    EXPECT_EQ(strings(db, "SELECT name || ' ' || tbl_name FROM sqlite_master WHERE type = 'trigger' ORDER BY rowid"),
              (std::vector<std::string>{"project_summaries_on_insert projects", "project_summaries_on_update projects",
                                        "project_summaries_on_delete projects"}));
    // The column listing does not reveal AUTOINCREMENT, so the stored CREATE text is searched for
    // it. The keyword keeps SQLite from reusing the seq of a deleted row, so later entries keep
    // getting higher numbers.
    EXPECT_EQ(integer(db, "SELECT count(*) FROM sqlite_master WHERE name = 'project_history' "
                          "AND sql LIKE '%AUTOINCREMENT%'"),
              1);
    // Each key is flattened to "parent table.child column->parent column action", so the expected
    // text says that project_folders.project_id refers to projects.id and that deleting the
    // project deletes its folders.
    EXPECT_EQ(strings(db, "SELECT \"table\" || '.' || \"from\" || '->' || \"to\" || ' ' || on_delete "
                          "FROM pragma_foreign_key_list('project_folders')"),
              (std::vector<std::string>{"projects.project_id->id CASCADE"}));
    EXPECT_EQ(strings(db, "SELECT \"table\" || '.' || \"from\" || '->' || \"to\" || ' ' || on_delete "
                          "FROM pragma_foreign_key_list('undone_card_prompts')"),
              (std::vector<std::string>{"card_prompts.prompt_id->id CASCADE"}));
}

// The busy timeout (in milliseconds) and foreign key enforcement belong to a connection and are
// not saved in the file, so they have to be set for each one opened. WAL mode, by contrast,
// persists in the database.
TEST_F(StoreTest, ConnectionsAreConfigured) {
    Store store = Store::open(db_path());
    Connection db = store.connection();
    EXPECT_EQ(integer(db, "PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(integer(db, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(strings(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

TEST_F(StoreTest, ReopeningKeepsRowsAndChangesNothing) {
    Store first = Store::open(db_path());
    {
        Connection db = first.connection();
        // Leaves out route and stale on purpose, so the final check also sees their defaults.
        db.prepare("INSERT INTO projects (id, value) VALUES (?, ?)").bind(1, "p1").bind(2, "{}").run();
    }
    std::vector<std::string> before;
    {
        Connection db = first.connection();
        before = strings(db, "SELECT sql FROM sqlite_master ORDER BY rowid");
    }
    Store second = Store::open(db_path());
    // Opens a third time and drops the result at once, while `first` and `second` still exist, to
    // show that repeated opening is harmless to the schema and the row.
    Store::open(db_path());
    Connection db = second.connection();
    EXPECT_EQ(strings(db, "SELECT sql FROM sqlite_master ORDER BY rowid"), before);
    EXPECT_EQ(strings(db, "SELECT id || ' ' || value || ' ' || route || ' ' || stale FROM projects"),
              std::vector<std::string>{"p1 {} [] []"});
}

TEST_F(StoreTest, ExistingTableWithOtherColumnsIsLeftAlone) {
    // SQLite can create a missing database file but not its directory, and this setup bypasses
    // `Store::open`, so the directory is made by hand.
    fs::create_directories(db_path().parent_path());
    {
        Connection db = Connection::open(db_path(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        db.execute("CREATE TABLE settings (id INTEGER PRIMARY KEY, other TEXT)");
    }
    Store store = Store::open(db_path());
    Connection db = store.connection();
    EXPECT_EQ(strings(db, "SELECT name FROM pragma_table_info('settings')"),
              (std::vector<std::string>{"id", "other"}));
    // The missing column is detected when the statement is compiled, so `prepare` throws and no
    // `run` is needed.
    EXPECT_THROW(db.prepare("INSERT INTO settings (id, value) VALUES (1, '{}')"), Error);
    // The 16 tables of the schema test plus sqlite_sequence make 17. The old settings table takes
    // the place of the store's own, so the others were still created around it.
    EXPECT_EQ(integer(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), 17);  // + sqlite_sequence
}

TEST_F(StoreTest, ForeignKeysCascadeAndAreEnforced) {
    Store store = Store::open(db_path());
    Connection db = store.connection();
    db.prepare("INSERT INTO projects (id, value) VALUES (?, '{}')").bind(1, "p").run();
    db.prepare("INSERT INTO project_folders VALUES (?, ?, ?)").bind(1, "p").bind(2, "primary").bind(3, "/r").run();
    // No project "ghost" exists, so this insert can only succeed if foreign keys are not enforced.
    EXPECT_THROW(
        db.prepare("INSERT INTO project_folders VALUES (?, ?, ?)").bind(1, "ghost").bind(2, "x").bind(3, "/x").run(),
        Error);
    // The id "f" is new while the path repeats, so the primary key is not what refuses this row; a
    // separate uniqueness rule on project and path is.
    EXPECT_THROW(db.prepare("INSERT INTO project_folders VALUES (?, ?, ?)").bind(1, "p").bind(2, "f").bind(3, "/r").run(),
                 Error);  // one path once per project
    db.prepare("DELETE FROM projects WHERE id = ?").bind(1, "p").run();
    EXPECT_EQ(integer(db, "SELECT count(*) FROM project_folders"), 0);

    // Project "p" was deleted above, yet this insert must succeed: a remembered prompt does not
    // need a row in projects.
    db.prepare("INSERT INTO card_prompts (project_id, card_id, kind, text) VALUES (?, ?, ?, ?)")
        .bind(1, "p").bind(2, "c").bind(3, "question").bind(4, "why?").run();
    // Read straight after the insert, since the next successful insert on this connection into a
    // rowid table would replace the value.
    int64_t prompt = db.last_insert_rowid();
    db.prepare("INSERT INTO undone_card_prompts VALUES (?)").bind(1, prompt).run();
    EXPECT_THROW(db.prepare("INSERT INTO undone_card_prompts VALUES (?)").bind(1, prompt + 100).run(), Error);
    db.prepare("DELETE FROM card_prompts WHERE id = ?").bind(1, prompt).run();
    EXPECT_EQ(integer(db, "SELECT count(*) FROM undone_card_prompts"), 0);
}

TEST_F(StoreTest, SingleRowTablesRefuseOtherIds) {
    Store store = Store::open(db_path());
    Connection db = store.connection();
    // Each table must reject id 2, accept id 1 once, and then reject a second row with id 1, so it
    // can hold at most one row. The trace names the table in a failure message.
    for (const char* table : {"settings", "device_tool_access"}) {
        SCOPED_TRACE(table);
        std::string insert = std::string("INSERT INTO ") + table + " (id, value) VALUES (?, ?)";
        EXPECT_THROW(db.prepare(insert).bind(1, 2).bind(2, "{}").run(), Error);
        db.prepare(insert).bind(1, 1).bind(2, "{}").run();
        EXPECT_THROW(db.prepare(insert).bind(1, 1).bind(2, "{}").run(), Error);
    }
}

TEST_F(StoreTest, FailedTransactionLeavesNoTrace) {
    Store store = Store::open(db_path());
    // The work sits in a lambda so that the exception unwinds it completely before the check. `tx`
    // is declared after `db` and is therefore destroyed first, while its connection is still open.
    auto operation = [&] {
        Connection db = store.connection();
        Transaction tx(db);
        db.prepare("INSERT INTO projects (id, value) VALUES (?, '{}')").bind(1, "p").run();
        db.prepare("INSERT INTO removed_projects VALUES (?)").bind(1, "p").run();
        db.prepare("INSERT INTO settings VALUES (2, '{}')").run();  // the CHECK fails
        tx.commit();
    };
    EXPECT_THROW(operation(), Error);
    Connection db = store.connection();
    // Counts cannot be negative, so a sum of 0 proves that both tables are empty. Both inserts had
    // succeeded before the third failed.
    EXPECT_EQ(integer(db, "SELECT (SELECT count(*) FROM projects) + (SELECT count(*) FROM removed_projects)"), 0);
}

TEST_F(StoreTest, CommittedWorkIsSeenByTheNextConnection) {
    Store store = Store::open(db_path());
    // The row is written through `store` and read through `copy`, after the writing connection has
    // gone out of scope, so a copied store has to lead to the same file.
    Store copy = store;
    {
        Connection db = store.connection();
        Transaction tx(db);
        db.prepare("INSERT INTO sync_cursor VALUES (?, ?)").bind(1, "account:a").bind(2, 42).run();
        tx.commit();
    }
    Connection db = copy.connection();
    EXPECT_EQ(integer(db, "SELECT revision FROM sync_cursor WHERE scope = 'account:a'"), 42);
}

TEST_F(StoreTest, BareFileNameOpensInTheWorkingDirectory) {
    fs::path previous = fs::current_path();
    // The working directory belongs to the whole process, so it is restored on the normal path and
    // in the catch block; otherwise later tests would run inside this test's directory.
    fs::current_path(dir_);
    try {
        Store store = Store::open(fs::path(database_file_name));
        // The path is kept as given, relative and with no parent directory, and is not made
        // absolute.
        EXPECT_EQ(store.path(), fs::path("quorvane.db"));
        EXPECT_TRUE(fs::is_regular_file(dir_ / "quorvane.db"));
    } catch (...) {
        fs::current_path(previous);
        throw;
    }
    fs::current_path(previous);
}

TEST_F(StoreTest, UnusableDataDirectoryGivesAClearError) {
    // A regular file where the data directory should be: even root cannot create beneath it.
    std::ofstream(dir_ / "occupied") << "x";
    try {
        Store::open(dir_ / "occupied" / "data" / database_file_name);
        FAIL();
    } catch (const Error& e) {
        std::string message = e.what();
        // The message has to name the failed step, the directory concerned and the system's
        // reason, which here is that a path component is a file.
        EXPECT_NE(message.find("cannot create directory"), std::string::npos) << message;
        EXPECT_NE(message.find((dir_ / "occupied" / "data").string()), std::string::npos) << message;
        EXPECT_NE(message.find("Not a directory"), std::string::npos) << message;
    }
    // The database path itself is a directory.
    fs::create_directories(dir_ / "data" / database_file_name);
    // The parent directory exists this time, so creating directories succeeds and the error has to
    // come from opening the database.
    EXPECT_THROW(Store::open(dir_ / "data" / database_file_name), Error);

    // Root bypasses permission bits, so these checks would fail under it. Without write
    // permission, the first open cannot create "sub" and the second cannot create the database
    // file in the existing directory.
    if (geteuid() != 0) {
        fs::create_directories(dir_ / "locked");
        fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_THROW(Store::open(dir_ / "locked" / "sub" / database_file_name), Error);
        EXPECT_THROW(Store::open(dir_ / "locked" / database_file_name), Error);
        fs::permissions(dir_ / "locked", fs::perms::owner_all);
    }
}

TEST_F(StoreTest, TheLevelsOfTheDataDirectoryItCreatesAreOwnerOnly) {
    // Masking with 07777 drops the file type from st_mode but keeps the set-id and sticky bits, so
    // an unexpected special bit would also fail the comparison.
    const auto mode = [](const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    fs::create_directories(dir_ / "shared");
    ::chmod((dir_ / "shared").c_str(), 0755);
    // The result must be 0700 whatever the umask: 0 would let wider bits through, and 077 already
    // removes them. The names use decimal, so the masks give "u0", "u18" and "u63".
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        const fs::path top = dir_ / "shared" / ("u" + std::to_string(mask));
        const mode_t previous = ::umask(mask);
        try {
            Store::open(top / "a" / "data" / database_file_name);
        } catch (...) {
            ::umask(previous);
            throw;
        }
        ::umask(previous);
        // Checks every newly created level, not just the innermost, because a wider mode on an
        // upper one would expose the names beneath it.
        for (const fs::path& level : {top, top / "a", top / "a" / "data"}) EXPECT_EQ(mode(level), 0700u) << level;
    }
    EXPECT_EQ(mode(dir_ / "shared"), 0755u);
    // An existing data directory keeps its mode.
    Store::open(dir_ / "shared" / database_file_name);
    EXPECT_EQ(mode(dir_ / "shared"), 0755u);
}

TEST_F(StoreTest, PathWithNulIsRefused) {
    Store store = Store::open(db_path());
    // The explicit length 3 keeps the NUL inside the string; built from the literal alone it would
    // end at "a". Passed on as a C string, such a path would name a different file, so it must be
    // refused.
    EXPECT_THROW(Store::open(dir_ / std::string("a\0b", 3)), Error);
}

}  // namespace
}  // namespace pellumbrax::store
