// Reading and writing the preferences and the tool access: one statement each (the last project:
// a read and a write in one transaction), defaults when no row exists.
#include "core/store/preferences.hpp"

#include "core/store/store.hpp"

namespace pellumbrax::store {

namespace {

Preferences read_preferences(Connection& connection) {
    Statement row = connection.prepare("SELECT value FROM settings WHERE id = 1");
    if (!row.step()) return Preferences{};
    Preferences preferences = json::from_text<Preferences>(row.column_text(0));
    // The provider once called "codex" is now the default one; the row is rewritten only by a save.
    if (preferences.provider == "codex") {
        const Preferences defaults;
        preferences.provider = defaults.provider;
        preferences.model = defaults.model;
    }
    return preferences;
}

void write_preferences(Connection& connection, const Preferences& preferences) {
    Statement upsert = connection.prepare(
        "INSERT INTO settings(id, value) VALUES(1, ?1) ON CONFLICT(id) DO UPDATE SET value = excluded.value");
    upsert.bind(1, json::to_text(preferences)).run();
}

}  // namespace

Preferences Store::preferences() const {
    Connection connection = this->connection();
    return read_preferences(connection);
}

void Store::save_preferences(const Preferences& preferences) const {
    Connection connection = this->connection();
    write_preferences(connection, preferences);
}

void Store::remember_last_project(std::string_view id) const {
    Connection connection = this->connection();
    Transaction transaction(connection, Begin::immediate);
    Preferences preferences = read_preferences(connection);
    if (preferences.lastProject && *preferences.lastProject == id) return;
    preferences.lastProject = std::string(id);
    write_preferences(connection, preferences);
    transaction.commit();
}

ToolAccess Store::tool_access() const {
    Connection connection = this->connection();
    Statement row = connection.prepare("SELECT value FROM device_tool_access WHERE id = 1");
    if (!row.step()) return ToolAccess::ask;
    try {
        return json::from_text<ToolAccess>(row.column_text(0));
    } catch (const json::ReadError&) {
        return ToolAccess::ask;
    }
}

void Store::set_tool_access(ToolAccess access) const {
    Connection connection = this->connection();
    Statement upsert = connection.prepare(
        "INSERT INTO device_tool_access(id, value) VALUES(1, ?1) ON CONFLICT(id) DO UPDATE SET value = excluded.value");
    upsert.bind(1, json::to_text(access)).run();
}

}  // namespace pellumbrax::store
