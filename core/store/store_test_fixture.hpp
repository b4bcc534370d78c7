// A fresh store in a temporary directory, with small helpers to build projects and peek at rows.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/store/store.hpp"
#include "testing/cards.hpp"
#include "testing/failure.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::store::testing_support {

namespace fs = std::filesystem;
using pellumbrax::testing::failure_message;

inline model::Card card(std::string id, std::string body = "b") {
    return pellumbrax::testing::card(std::move(id), "t", std::move(body));
}

inline model::Project project(std::string id, std::vector<model::Card> cards = {card("root")}) {
    model::Project p = pellumbrax::testing::map_of(std::move(cards), "P");
    p.projectId = std::move(id);
    return p;
}

class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override {
        store_.emplace(Store::open(dir_ / database_file_name, rules_));
    }

    Store& store() { return *store_; }

    // Reopens the store with the given rules (same file).
    void use_rules(DocumentRules rules) { store_.emplace(Store::open(dir_ / database_file_name, std::move(rules))); }

    void exec(const std::string& sql) { store().connection().execute(sql); }
    int64_t integer(const std::string& sql) {
        Connection c = store().connection();
        Statement s = c.prepare(sql);
        EXPECT_TRUE(s.step()) << sql;
        return s.column_int64(0);
    }
    // The first column of every row, with ?1 bound to `parameter` when given.
    std::vector<std::string> texts(const std::string& sql, std::optional<std::string> parameter = std::nullopt) {
        Connection c = store().connection();
        Statement s = c.prepare(sql);
        if (parameter) s.bind(1, *parameter);
        std::vector<std::string> out;
        while (s.step()) out.push_back(s.column_text(0));
        return out;
    }
    // The stored history entries of a project, oldest row first.
    std::vector<history::Operation> operations(const std::string& project_id) {
        std::vector<history::Operation> out;
        for (const std::string& v : texts("SELECT value FROM project_history WHERE project_id=?1 ORDER BY seq", project_id))
            out.push_back(json::from_text<history::Operation>(v));
        return out;
    }

    testing::TempDir dir_{"pb-store"};
    DocumentRules rules_;
    std::optional<Store> store_;
};

}  // namespace pellumbrax::store::testing_support
