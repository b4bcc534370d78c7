// A fresh store for the sync tests, with helpers to seed server copies and to dump every row.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/store/store_test_fixture.hpp"
#include "core/sync/records.hpp"

namespace pellumbrax::sync::testing_support {

using store::testing_support::card;
using store::testing_support::project;

class SyncFixture : public store::testing_support::StoreFixture {
protected:
    static constexpr const char* scope = "account:u";

    // Every row of every table (sqlite_sequence included), each value as text or NULL.
    std::string dump() {
        store::Connection c = store().connection();
        std::vector<std::string> tables;
        {
            store::Statement names =
                c.prepare("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
            while (names.step()) tables.push_back(names.column_text(0));
        }
        std::string out;
        for (const std::string& table : tables) {
            out += "[" + table + "]\n";
            store::Statement rows = c.prepare("SELECT * FROM \"" + table + "\" ORDER BY rowid");
            while (rows.step()) {
                for (int i = 0; i < rows.column_count(); ++i) {
                    out += rows.column_is_null(i) ? std::string("NULL") : "'" + rows.column_text(i) + "'";
                    out += i + 1 < rows.column_count() ? "|" : "\n";
                }
            }
        }
        return out;
    }

    void put_remote(const model::Project& p, const std::string& in_scope = scope) {
        store::Connection c = store().connection();
        store::Statement s = c.prepare("INSERT OR REPLACE INTO remote_maps(scope, id, value) VALUES(?1, ?2, ?3)");
        s.bind(1, in_scope).bind(2, p.projectId).bind(3, json::to_text(p)).run();
    }

    void run_sql(const std::string& sql, const std::vector<std::string>& parameters) {
        store::Connection c = store().connection();
        store::Statement s = c.prepare(sql);
        for (size_t i = 0; i < parameters.size(); ++i) s.bind(static_cast<int>(i + 1), parameters[i]);
        s.run();
    }

    int64_t count(const std::string& sql, const std::string& parameter) {
        store::Connection c = store().connection();
        store::Statement s = c.prepare(sql);
        s.bind(1, parameter);
        EXPECT_TRUE(s.step()) << sql;
        return s.column_int64(0);
    }

    model::Project local(const std::string& id) { return store().get(id).project; }

    static store::StoredProject stored(model::Project p) {
        store::StoredProject s;
        s.project = std::move(p);
        return s;
    }
    void save(model::Project p) { store().save(stored(std::move(p))); }

    static Event event(uint64_t revision, std::string project_id, Delta delta = {}) {
        Event e;
        e.revision = revision;
        e.projectId = std::move(project_id);
        e.delta = std::move(delta);
        return e;
    }
};

}  // namespace pellumbrax::sync::testing_support
