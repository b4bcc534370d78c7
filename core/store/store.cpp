// Opening the store: the data directory, the write-ahead log and the fifteen tables.
#include "core/store/store.hpp"

#include <sqlite3.h>

#include <chrono>
#include <system_error>

#include "platform/error/error.hpp"
#include "platform/os/files.hpp"

namespace pellumbrax::store {
namespace {

// Only creates what is missing: there is no schema version and no migration.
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
    connection.set_busy_timeout(std::chrono::seconds(5));
    connection.execute("PRAGMA foreign_keys = ON");
    // The pragma is silently ignored where foreign keys are unsupported; the cascades need it.
    Statement check = connection.prepare("PRAGMA foreign_keys");
    if (!check.step() || check.column_int64(0) != 1) throw Error("foreign keys cannot be enabled");
    connection.return_to(pool_);
    return connection;
}

}  // namespace pellumbrax::store
