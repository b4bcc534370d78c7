// Opening the store: the data directory, the write-ahead log, the fifteen tables and the derived
// table of list entries with the triggers that keep it honest.
#include "core/store/store.hpp"

#include <sqlite3.h>

#include <chrono>
#include <system_error>

#include "platform/error/error.hpp"
#include "platform/os/files.hpp"

namespace pellumbrax::store {
namespace {

// Only creates what is missing: there is no schema version and no migration.
//
// project_summaries holds each project's list entry as its text gives it (the id the text names,
// title, root icon, listed card count), keyed by the projects row, so that the list never reads
// the documents. It is derived data: the triggers drop a row's entry in the same transaction as
// any write of its text, whoever writes it (an older build, a plain SQL statement), so an entry
// that exists is never stale; writers of the store put the new entry back at once, and the list
// fills in the ones that are missing.
constexpr const char* schema = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  import_path TEXT,
  repository TEXT,
  route TEXT NOT NULL DEFAULT '[]',
  stale TEXT NOT NULL DEFAULT '[]'
);
CREATE TABLE IF NOT EXISTS project_folders (
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  id TEXT NOT NULL,
  path TEXT NOT NULL,
  PRIMARY KEY(project_id, id),
  UNIQUE(project_id, path)
);
CREATE TABLE IF NOT EXISTS local_project_edits (
  project_id TEXT PRIMARY KEY,
  edited_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS settings (
  id INTEGER PRIMARY KEY CHECK(id = 1),
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS device_tool_access (
  id INTEGER PRIMARY KEY CHECK(id = 1),
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS removed_projects (
  id TEXT PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS sync_cursor (
  scope TEXT PRIMARY KEY,
  revision INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sync_project_owners (
  id TEXT PRIMARY KEY,
  scope TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS project_access (
  id TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS project_link_accounts (
  id TEXT PRIMARY KEY,
  account TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS project_history (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id TEXT NOT NULL,
  op_id TEXT NOT NULL,
  value TEXT NOT NULL,
  pending INTEGER NOT NULL,
  UNIQUE(project_id, op_id)
);
CREATE INDEX IF NOT EXISTS history_by_project ON project_history(project_id, seq);
CREATE TABLE IF NOT EXISTS remote_maps (
  scope TEXT NOT NULL,
  id TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY(scope, id)
);
CREATE TABLE IF NOT EXISTS conflicts (
  scope TEXT NOT NULL,
  id TEXT NOT NULL,
  project_id TEXT NOT NULL,
  value TEXT NOT NULL,
  resolved INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(scope, id)
);
CREATE TABLE IF NOT EXISTS card_prompts (
  id INTEGER PRIMARY KEY,
  project_id TEXT NOT NULL,
  card_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  text TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS undone_card_prompts (
  prompt_id INTEGER PRIMARY KEY REFERENCES card_prompts(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS card_prompts_by_card ON card_prompts(project_id, card_id, id);
CREATE TABLE IF NOT EXISTS project_summaries (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  title TEXT NOT NULL,
  icon TEXT,
  card_count INTEGER NOT NULL
);
CREATE TRIGGER IF NOT EXISTS project_summaries_on_insert AFTER INSERT ON projects
BEGIN DELETE FROM project_summaries WHERE id = NEW.id; END;
CREATE TRIGGER IF NOT EXISTS project_summaries_on_update AFTER UPDATE OF id, value ON projects
BEGIN DELETE FROM project_summaries WHERE id IN (OLD.id, NEW.id); END;
CREATE TRIGGER IF NOT EXISTS project_summaries_on_delete AFTER DELETE ON projects
BEGIN DELETE FROM project_summaries WHERE id = OLD.id; END;
)sql";

constexpr int open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

void create_parent_directory(const std::filesystem::path& path) {
    std::filesystem::path parent = path.parent_path();
    if (parent.empty()) return;
    // Maps, history and account tokens live here: whatever the program creates is the owner's only.
    try {
        os::create_directories(parent.string(), 0700);
    } catch (const os::FileError& e) {
        throw Error("cannot create directory " + parent.string() + ": " + e.what());
    }
}

}  // namespace

Store Store::open(const std::filesystem::path& path, DocumentRules rules) {
    create_parent_directory(path);
    Store store(path, std::move(rules));
    Connection connection = store.connection();
    connection.execute(schema);
    return store;
}

Connection Store::connection() const {
    if (std::optional<Connection> kept = ConnectionPool::borrow(pool_)) return *std::move(kept);
    Connection connection = Connection::open(path_, open_flags);
    connection.set_busy_timeout(busy_timeout);
    connection.execute("PRAGMA foreign_keys = ON");
    // The pragma is silently ignored where foreign keys are unsupported; the cascades need it.
    Statement check = connection.prepare("PRAGMA foreign_keys");
    if (!check.step() || check.column_int64(0) != 1) throw Error("foreign keys cannot be enabled");
    connection.return_to(pool_);
    return connection;
}

}  // namespace pellumbrax::store
