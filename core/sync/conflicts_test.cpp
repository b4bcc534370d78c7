/*
 * Exercises the life of a conflict against a real store: it arrives in a service reply, is listed,
 * is resolved with either version, and goes out in requests until confirmed. Conflicts are put in
 * place through apply_sync rather than by direct inserts, so the tests also depend on the request
 * and reply code. Raw SQL is used to damage a row, clear history, or set up access and ownership
 * that a resolution must respect. Refusals are checked by their exact message, and in one test by
 * comparing a dump of the store before and after.
 */
#include "core/sync/conflicts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/sync/reply.hpp"
#include "core/sync/request.hpp"
#include "core/sync/sync_test_fixture.hpp"
#include "testing/failure.hpp"

namespace pellumbrax::sync {
namespace {

using testing::failure_message;
using testing_support::card;
using testing_support::project;

class ConflictsTest : public testing_support::SyncFixture {
protected:
    // Received the way the service sends them.
    void receive(std::vector<Conflict> conflicts, const std::string& in_scope = scope) {
        // The event takes the revision right after the last one applied in that scope, so
        // successive calls form an unbroken sequence. Its project is that of the first conflict,
        // hence the list must not be empty; the other conflicts may name other projects.
        const uint64_t revision = sync_revision(store(), in_scope) + 1;
        Event e = event(revision, conflicts.front().projectId);
        e.conflicts = std::move(conflicts);
        apply_sync(store(), in_scope, sync_request(store(), in_scope), {revision, {e}});
    }
    static Conflict conflict(std::string id, Delta alternative = {}, std::string project_id = "p") {
        // The label is built before id is moved from; inside the return statement it could read an
        // emptied string.
        std::string label = "label " + id;
        return {std::move(id), std::move(project_id), std::move(label), std::move(alternative)};
    }
};

TEST_F(ConflictsTest, OpenConflictsAreListedInIdOrderPerScope) {
    // "b" is sent before "a" so that the order of arrival differs from the order by id. "other"
    // travels in an event for "p" but must be listed under its own project "q".
    receive({conflict("b"), conflict("a"), conflict("other", {}, "q")});
    receive({conflict("c")}, "account:v");
    EXPECT_EQ(conflicts(store(), scope, "p"), (std::vector<Conflict>{conflict("a"), conflict("b")}));
    EXPECT_EQ(conflicts(store(), "account:v", "p"), std::vector<Conflict>{conflict("c")});
    EXPECT_EQ(json::to_text(conflicts(store(), scope, "q")),
              R"([{"id":"other","projectId":"q","label":"label other","alternative":{}}])");

    // Only "b" is damaged, yet listing fails as a whole even though "a" before it is readable.
    exec("UPDATE conflicts SET value='{\"id\":1}' WHERE id='b'");
    EXPECT_THAT(failure_message([&] { conflicts(store(), scope, "p"); }), ::testing::HasSubstr("invalid type: integer `1`"));
}

TEST_F(ConflictsTest, AResolvedConflictTravelsInTheNextPatchUntilTheServiceConfirmsIt) {
    store().import(project("p"));
    receive({conflict("k"), conflict("j")});
    EXPECT_EQ(resolve(store(), scope, "k", false), "p");
    EXPECT_EQ(failure_message([&] { resolve(store(), scope, "k", false); }), "Версия уже выбрана");
    // Asking for the other version after the local one was kept is refused too: the first choice
    // is final.
    EXPECT_EQ(failure_message([&] { resolve(store(), scope, "k", true); }), "Версия уже выбрана");
    // "j" is open, but in the default scope, so its id means nothing in this one.
    EXPECT_EQ(failure_message([&] { resolve(store(), "account:v", "j", false); }), "Версия уже выбрана");
    EXPECT_EQ(failure_message([&] { resolve(store(), scope, "never", false); }), "Версия уже выбрана");
    EXPECT_EQ(conflicts(store(), scope, "p"), std::vector<Conflict>{conflict("j")});

    const SyncRequest request = sync_request(store(), scope);
    ASSERT_EQ(request.patches.size(), 1u);
    // "j" is still open and so must not appear among the resolved ids.
    EXPECT_EQ(request.patches[0].resolves, std::vector<std::string>{"k"});
    // Reported again while resolved, it stays resolved.
    receive({conflict("k")});
    EXPECT_EQ(sync_request(store(), scope).patches.at(0).resolves, std::vector<std::string>{"k"});

    Event confirm = event(sync_revision(store(), scope) + 1, "p");
    confirm.resolved = {"k"};
    apply_sync(store(), scope, sync_request(store(), scope), {confirm.revision, {confirm}});
    // The loop accepts both outcomes, no patch at all or patches without resolved ids.
    for (const Patch& patch : sync_request(store(), scope).patches) EXPECT_TRUE(patch.resolves.empty());
    // Confirmation removes the row itself, whereas resolving had only set its flag.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM conflicts WHERE id='k'"), 0);
}

TEST_F(ConflictsTest, TakingTheAlternativeIsOneManualEntry) {
    const model::Project local_version = project("p", {card("root"), card("a")});
    store().import(local_version);
    // With the table emptied, the counts below cover just what resolve records.
    exec("DELETE FROM project_history");
    const model::Project other = project("p", {card("root", "theirs")});
    // The delta of "same" compares a project with itself and is therefore empty, so applying it
    // changes nothing.
    receive({conflict("k", Delta::between(local_version, other)), conflict("same", Delta::between(other, other))});

    // The guard has to stay alive across resolve: the recorded entry is expected to carry its id
    // and author.
    const auto guard = store().begin_change(history::ChangeKind::manual, history::Author{"u", "U"});
    EXPECT_EQ(resolve(store(), scope, "k", true), "p");
    EXPECT_EQ(local("p"), other);
    const std::vector<history::Operation> entries = operations("p");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, guard.id());
    EXPECT_EQ(entries[0].author, (history::Author{"u", "U"}));
    // The two cards are "root", whose content changed, and "a", which the other version lacks and
    // which is therefore removed.
    EXPECT_THAT(entries[0].cards, ::testing::SizeIs(2));

    // An alternative that leaves the project as stored records nothing.
    EXPECT_EQ(resolve(store(), scope, "same", true), "p");
    EXPECT_EQ(operations("p").size(), 1u);
    // Both conflicts count as resolved, including the one that left no entry.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM conflicts WHERE resolved=1"), 2);
}

TEST_F(ConflictsTest, RefusedResolutionsChangeNothing) {
    store().import(project("p"));
    store().import(project("q"));
    store().import(project("r"));
    exec("INSERT INTO project_access(id, value) VALUES('p', 'view')");
    receive({conflict("view", Delta::between(project("p"), project("p", {card("root", "x")})))});
    // The key "root" holds a card whose id is "other", so the failure comes from Delta::apply. "r"
    // is stored, which gives apply a base; without one the missing header would be reported first.
    receive({conflict("broken", Delta{{}, {{"root", card("other")}}}, "r")});
    receive({conflict("foreign", {}, "q")});
    // The owner changes after the conflict has arrived, so the conflict is still found in this
    // scope and the owner check is what refuses it.
    exec("UPDATE sync_project_owners SET scope='account:v' WHERE id='q'");
    const std::string before = dump();

    EXPECT_EQ(failure_message([&] { resolve(store(), scope, "view", true); }), "У вас есть доступ только для просмотра");
    EXPECT_EQ(failure_message([&] { resolve(store(), scope, "broken", true); }), "ID карточки не совпадает с ключом");
    EXPECT_EQ(failure_message([&] { resolve(store(), scope, "foreign", false); }), "Проект связан с другим аккаунтом");
    // The three refusals stop at different steps of resolve, and none may leave a trace in the
    // store.
    EXPECT_EQ(dump(), before);
    // Keeping the local version of a view-only project is allowed.
    EXPECT_EQ(resolve(store(), scope, "view", false), "p");
}

TEST_F(ConflictsTest, AnAlternativeForAProjectNoLongerStoredNeedsAWholeProject) {
    // "p" was never imported, so both alternatives are applied without a base. "headless" has a
    // card but no header, while "whole" is a difference from nothing and carries the header and
    // every card.
    receive({conflict("headless", Delta{{}, {{"root", card("root")}}}), conflict("whole", Delta::between(nullptr, project("p")))});
    EXPECT_EQ(failure_message([&] { resolve(store(), scope, "headless", true); }), "Нет заголовка проекта");
    EXPECT_EQ(resolve(store(), scope, "whole", true), "p");
    EXPECT_EQ(local("p"), project("p"));
    // The refused attempt adds no entry; the one counted here belongs to the project created from
    // "whole".
    EXPECT_EQ(operations("p").size(), 1u);
}

}  // namespace
}  // namespace pellumbrax::sync
