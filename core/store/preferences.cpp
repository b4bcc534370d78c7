// Reading and writing the preferences and the tool access, defaults when no row exists. A change of
// some preferences reads and writes in one transaction; the tool access is one statement.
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
    update_preferences([id](Preferences& preferences) { preferences.lastProject = std::string(id); });
}

Preferences Store::update_preferences(const std::function<void(Preferences&)>& change) const {
    Connection connection = this->connection();
    // Immediate: the row read is the row changed, whoever else writes meanwhile.
    Transaction transaction(connection, Begin::immediate);
    const Preferences stored = read_preferences(connection);
    Preferences changed = stored;
    change(changed);
    if (changed == stored) return changed;
    write_preferences(connection, changed);
    transaction.commit();
    return changed;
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
