#include "core/store/history_rows.hpp"

#include <gtest/gtest.h>

#include "core/store/store_test_fixture.hpp"

namespace pellumbrax::store {
namespace {

using namespace testing_support;
using history::ChangeKind;

class HistoryTest : public StoreFixture {
protected:
    // Records `after` over `before` in its own committed transaction.
    void record(const model::Project* before, const model::Project& after, ChangeKind kind = ChangeKind::manual) {
        Connection db = store().connection();
        Transaction t(db, Begin::immediate);
        store().record_edit(db, before, nullptr, after, kind);
        t.commit();
    }
    int64_t edits() { return integer("SELECT count(*) FROM local_project_edits"); }
    int64_t rows() { return integer("SELECT count(*) FROM project_history"); }
};

TEST_F(HistoryTest, RecordEditRules) {
    const model::Project base = project("p", {card("root"), card("a")});
    model::Project renamed = base;
    renamed.title = "Other";
    model::Project reordered = base;
    std::swap(reordered.cards[0], reordered.cards[1]);
    model::Project edited = base;
    edited.cards[1].body = "new";
    struct Case {
        const char* name;
        const model::Project* before;
        model::Project after;
        ChangeKind kind;
        bool stamped;
        bool row;
    };
    const Case cases[] = {
        {"title only", &base, renamed, ChangeKind::manual, true, false},
        {"unchanged", &base, base, ChangeKind::manual, false, false},
        {"unchanged import", &base, base, ChangeKind::import, true, false},
        {"reordered", &base, reordered, ChangeKind::manual, true, false},
        {"card edited", &base, edited, ChangeKind::manual, true, true},
        {"first version", nullptr, base, ChangeKind::manual, true, true},
    };
    for (const auto& c : cases) {
        exec("DELETE FROM local_project_edits; DELETE FROM project_history;");
        record(c.before, c.after, c.kind);
        EXPECT_EQ(edits(), c.stamped ? 1 : 0) << c.name;
        EXPECT_EQ(rows(), c.row ? 1 : 0) << c.name;
    }
}

TEST_F(HistoryTest, TheBaselineStandsInOnlyWhenThereIsNoPreviousVersion) {
    const model::Project baseline = project("p", {card("root", "base")});
    const model::Project previous = project("p", {card("root", "prev")});
    const model::Project now = project("p", {card("root", "now")});
    for (const model::Project* prev : {&previous, static_cast<const model::Project*>(nullptr)}) {
        exec("DELETE FROM project_history");
        Connection db = store().connection();
        Transaction t(db);
        store().record_edit(db, prev, &baseline, now, ChangeKind::manual);
        t.commit();
        EXPECT_EQ(operations("p").at(0).cards.at("root").before, prev ? prev->cards[0] : baseline.cards[0]);
    }
}

TEST_F(HistoryTest, ARolledBackWriteLeavesNoEntry) {
    {
        Connection db = store().connection();
        Transaction t(db);
        store().record_edit(db, nullptr, nullptr, project("p"), ChangeKind::import);
    }
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(edits(), 0);
}

TEST_F(HistoryTest, ListingIsNewestFirstAndFiltersByCard) {
    EXPECT_EQ(failure_message([&] { store().history("p"); }), "Проект не найден");
    store().import(project("p", {card("root"), card("a")}));
    StoredProject s = store().get("p");
    s.project.cards[1].body = "2";
    {
        history::ChangeGuard g = store().begin_change(ChangeKind::manual, history::Author{"u", "U"});
        store().save(s);
    }
    store().import(project("q"));

    std::vector<history::HistoryItem> all = store().history("p");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].cardIds, (std::vector<std::string>{"a"}));
    EXPECT_EQ(all[0].author, (history::Author{"u", "U"}));
    EXPECT_EQ(all[1].kind, ChangeKind::import);
    EXPECT_EQ(all[1].cardIds, (std::vector<std::string>{"a", "root"}));
    EXPECT_EQ(json::to_text(all[1]).find(R"("author":null)") != std::string::npos, true);

    std::vector<history::HistoryItem> root = store().history("p", "root");
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root[0].cardIds, (std::vector<std::string>{"a", "root"}));  // all ids, also when filtered
    EXPECT_TRUE(store().history("p", "never").empty());
    exec("DELETE FROM project_history WHERE project_id='q'");
    EXPECT_TRUE(store().history("q").empty());

    // An unreadable row fails the whole list.
    exec("UPDATE project_history SET value='{\"id\":1}' WHERE seq=1");
    EXPECT_NE(failure_message([&] { store().history("p"); }), "no error");
}

TEST_F(HistoryTest, SingleOperations) {
    store().import(project("p"));
    store().import(project("q"));
    const std::string id = operations("p").at(0).id;
    EXPECT_EQ(store().history_operation("p", id), operations("p").at(0));
    EXPECT_EQ(failure_message([&] { store().history_operation("q", id); }), "Изменение не найдено");
    EXPECT_EQ(failure_message([&] { store().history_operation("none", id); }), "Изменение не найдено");
    Connection db = store().connection();
    EXPECT_FALSE(load_operation(db, "p", "other"));
}

TEST_F(HistoryTest, AnEntryWrittenAgainAfterDeletionIsANewRowOnTop) {
    store().import(project("p", {card("root"), card("a")}));
    history::ChangeGuard g = store().begin_change(ChangeKind::manual);
    StoredProject s = store().get("p");
    s.project.cards[1].body = "2";
    store().save(s);
    s.project.cards[1].body = "b";
    store().save(s);
    s.project.cards[1].body = "3";
    store().save(s);
    EXPECT_EQ(integer("SELECT max(seq) FROM project_history"), 3);
    EXPECT_EQ(store().history("p").at(0).id, g.id());
}

}  // namespace
}  // namespace pellumbrax::store
