/*
 * Runs apply_sync on a store and reads the tables back to see what a reply changed. A test fills
 * the tables, builds a request (often an empty one, with cursor 0 and no patches), applies a reply
 * and then checks the returned count, the server copies, local projects, history, conflicts and
 * access words. The syncing scope is "account:u"; rows of "account:v" are there to show what must
 * stay untouched. Revisions in a reply have to rise from the request's cursor and end at the
 * reply's own cursor, so the numbers in each test are part of its setup.
 */
#include "core/sync/reply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "core/sync/request.hpp"
#include "core/sync/server_copies.hpp"
#include "core/sync/sync_test_fixture.hpp"
#include "platform/crypto/crypto.hpp"
#include "testing/failure.hpp"

namespace pellumbrax::sync {
namespace {

using testing::failure_message;
using testing_support::card;
using testing_support::project;

class ApplySyncTest : public testing_support::SyncFixture {
protected:
    std::optional<model::Project> remote(const std::string& id, const std::string& in_scope = scope) {
        store::Connection c = store().connection();
        return remote_project(c, in_scope, id);
    }
    std::string access_word(const std::string& id) {
        const auto words = texts("SELECT value FROM project_access WHERE id=?1", id);
        // "none" stands for a missing row. It cannot be mistaken for a stored word, which is one
        // of owner, edit, view and revoked.
        return words.empty() ? "none" : words[0];
    }
    static Conflict conflict(std::string id, std::string project_id = "p") {
        // The values fill the fields by position: id, projectId, label, alternative. The label and
        // the empty alternative reappear in the stored JSON that the conflict test compares.
        return {std::move(id), std::move(project_id), "label", {}};
    }
};

TEST_F(ApplySyncTest, ARejectedReplyLeavesEveryTableByteForByte) {
    // A little of everything, so a rolled-back reply has something to leave alone.
    store().import(project("p", {card("root"), card("a")}));
    put_remote(project("p"));
    exec("INSERT INTO sync_cursor(scope, revision) VALUES('account:u', 4)");
    exec("INSERT INTO conflicts(scope, id, project_id, value) VALUES('account:u', 'old', 'p', '{}')");
    // The request takes its cursor, 4, from the row inserted above, and the cases below count from
    // there.
    const SyncRequest request = sync_request(store(), scope);
    const std::string before = dump();

    // This event changes the server copy, a conflict, a resolved id and an access word. When it
    // comes first in a reply, real work has been done by the time a later check fails.
    Event changes = event(5, "p", Delta::between(project("p"), project("p", {card("root", "server")})));
    changes.conflicts = {conflict("k")};
    changes.resolved = {"old"};
    changes.access = ProjectAccess::edit;
    Event revoke = event(6, "q");
    revoke.access = ProjectAccess::revoked;

    struct Case {
        SyncReply reply;
        std::string error;
    };
    // From cursor 4: revision 4 is not above it; a second 5 does not rise; events end at 6 but the
    // reply claims 7; no events, yet the reply claims 5. The last case has correct numbers, but
    // its delta has no header and the scope holds no copy of "new" to take one from.
    const Case cases[] = {
        {{4, {event(4, "p")}}, "Сервер вернул неверный порядок изменений"},
        {{6, {changes, event(5, "p")}}, "Сервер вернул неверный порядок изменений"},
        {{7, {changes, revoke}}, "Сервер вернул неполную историю изменений"},
        {{5, {}}, "Сервер вернул неполную историю изменений"},
        {{5, {event(5, "new", Delta{{}, {{"root", card("root")}}})}}, "Нет заголовка проекта"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure_message([&] { apply_sync(store(), scope, request, c.reply); }), c.error);
        // An equal dump after the cases that start with `changes` shows that finished writes were
        // rolled back, not merely that the reply was refused early.
        EXPECT_EQ(dump(), before);
    }
}

TEST_F(ApplySyncTest, RevisionsBeyondWhatTheDatabaseHoldsAreRefused) {
    // 2^63 is one more than the largest signed 64-bit integer, so it is the smallest revision that
    // must be refused. One less still fits and is stored below.
    const uint64_t too_big = uint64_t{1} << 63;
    const std::string before = dump();
    const SyncReply replies[] = {{too_big, {event(too_big, "p")}}, {too_big, {}}};
    for (const SyncReply& reply : replies) {
        EXPECT_EQ(failure_message([&] { apply_sync(store(), scope, {}, reply); }), "Сервер вернул недопустимый номер изменения");
        EXPECT_EQ(dump(), before);
    }
    const uint64_t largest = too_big - 1;
    // Gaps between revisions are allowed: one event may jump from 0 to the largest. The count is 0
    // because the empty delta leaves no server copy to put in place of a local project.
    EXPECT_EQ(apply_sync(store(), scope, {}, {largest, {event(largest, "p")}}), 0u);
    EXPECT_EQ(sync_revision(store(), scope), largest);
}

TEST_F(ApplySyncTest, AnEventWithoutHistoryMakesASyncEntryNamedAfterScopeRevisionAndProject) {
    // Without a base the cards come in id order.
    model::Project server = project("p", {card("a"), card("root")});
    server.rootCardId = "root";
    const uint64_t count = apply_sync(store(), scope, {}, {5, {event(5, "p", Delta::between(nullptr, server))}});
    EXPECT_EQ(count, 1u);  // the local project was created from the server copy
    EXPECT_EQ(remote("p"), server);
    EXPECT_EQ(local("p"), server);
    // Nobody owned "p", so the scope claims it before the copy is saved as the local project.
    EXPECT_EQ(texts("SELECT scope FROM sync_project_owners WHERE id=?1", "p"), std::vector<std::string>{"account:u"});
    EXPECT_EQ(sync_revision(store(), scope), 5u);

    const std::vector<history::Operation> entries = operations("p");
    ASSERT_EQ(entries.size(), 1u);
    // The entry's id is the SHA-256 of the compact JSON array of the three values, with the
    // revision as a bare number. Any change in that form would give the same event a different id.
    EXPECT_EQ(entries[0].id, crypto::sha256_hex(R"(["account:u",5,"p"])"));
    EXPECT_EQ(entries[0].kind, history::ChangeKind::sync);
    EXPECT_FALSE(entries[0].author.has_value());
    EXPECT_THAT(entries[0].cards, ::testing::SizeIs(2));
    EXPECT_FALSE(entries[0].cards.at("a").before.has_value());
    // An entry that came from the service must not be pending, or it would count as a local edit
    // still to be sent.
    EXPECT_EQ(integer("SELECT pending FROM project_history"), 0);
}

TEST_F(ApplySyncTest, HistoryGivenOrEmptyAndEmptyDeltas) {
    put_remote(project("p"));
    history::Operation received = history::Stamp::create(history::ChangeKind::manual, history::Author{"x", "X"})
                                      .operation(nullptr, project("p", {card("root", "edited")}));
    // Comparing a project with itself gives an operation without changes. It is sent along to show
    // that such an operation leaves no row.
    history::Operation nothing = history::Stamp::create(history::ChangeKind::manual).operation(project("p"), project("p"));

    Event with_history = event(1, "p", Delta::between(project("p"), project("p", {card("root", "edited")})));
    with_history.history = std::vector{received, nothing};
    Event empty_history = event(2, "q", Delta::between(nullptr, project("q")));
    // An empty list means the service gave a history with nothing in it, so no sync entry is made
    // either. "q" ends up with a project but no entries.
    empty_history.history = std::vector<history::Operation>{};
    Event no_change = event(3, "r");

    // "p" and "q" count once each as replaced local projects. "r" has neither a delta nor a server
    // copy, so it adds nothing.
    EXPECT_EQ(apply_sync(store(), scope, {}, {3, {with_history, empty_history, no_change}}), 2u);
    EXPECT_EQ(operations("p"), std::vector{received});
    EXPECT_TRUE(operations("q").empty());
    EXPECT_EQ(remote("q"), project("q"));
    EXPECT_FALSE(remote("r").has_value());
    EXPECT_EQ(integer("SELECT COUNT(*) FROM projects"), 2);
}

TEST_F(ApplySyncTest, TwoEventsForOneProjectBuildOnEachOther) {
    model::Project v1 = project("p", {card("a"), card("root")});
    v1.rootCardId = "root";
    model::Project v2 = v1;
    v2.cards[0].body = "second";
    // The second delta holds just card "a" and no header, since v1 and v2 share theirs. It can be
    // applied only because the first event has already written v1 as the server copy in the same
    // transaction.
    apply_sync(store(), scope, {}, {8, {event(7, "p", Delta::between(nullptr, v1)), event(8, "p", Delta::between(v1, v2))}});
    EXPECT_EQ(remote("p"), v2);
    const std::vector<history::Operation> entries = operations("p");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].id, crypto::sha256_hex(R"(["account:u",7,"p"])"));
    EXPECT_EQ(entries[1].id, crypto::sha256_hex(R"(["account:u",8,"p"])"));
    EXPECT_THAT(entries[1].cards, ::testing::SizeIs(1));
}

TEST_F(ApplySyncTest, TheDesktopsOwnEditsComingBackMakeNoEntry) {
    const model::Project base = project("p", {card("root"), card("a")});
    put_remote(base);
    store().import(base);
    // The import left an entry of its own. With it gone, the save below makes the one entry that
    // the patch carries.
    exec("DELETE FROM project_history");
    save(project("p", {card("root", "mine"), card("a")}));
    const SyncRequest request = sync_request(store(), scope);
    ASSERT_EQ(request.patches.size(), 1u);

    // The service took the edit and also changed "a" on its side.
    const model::Project server = project("p", {card("root", "mine"), card("a", "theirs")});
    // The delta holds both cards. "root" matches the patch in content, in base fingerprint and in
    // pending history, so it is dropped from the new entry; "a" was never sent and stays.
    EXPECT_EQ(apply_sync(store(), scope, request, {9, {event(9, "p", Delta::between(base, server))}}), 1u);
    const std::vector<history::Operation> entries = operations("p");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_THAT(entries[1].cards, ::testing::SizeIs(1));
    EXPECT_TRUE(entries[1].cards.contains("a"));
    // The event names "p", and that is what acknowledges the patch's entries.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM project_history WHERE pending=1"), 0);
    EXPECT_EQ(local("p"), server);

    // Only the echo: no entry at all.
    save(project("p", {card("root", "again"), card("a", "theirs")}));
    const SyncRequest echo_request = sync_request(store(), scope);
    const model::Project echoed = project("p", {card("root", "again"), card("a", "theirs")});
    apply_sync(store(), scope, echo_request, {10, {event(10, "p", Delta::between(server, echoed))}});
    // The three are the first edit, the sync entry for "a" and the second edit. Dropping the
    // echoed "root" leaves the new entry without changes, so it is not stored.
    EXPECT_EQ(operations("p").size(), 3u);
}

TEST_F(ApplySyncTest, AReplyWithoutAnEventForASentPatchKeepsTheLocalEditPending) {
    const model::Project old_copy = project("p", {card("root", "server")});
    put_remote(old_copy);
    put_remote(project("q"));
    store().import(project("p", {card("root", "local")}));
    store().import(project("q", {card("root", "local")}));
    const SyncRequest request = sync_request(store(), scope);
    ASSERT_EQ(request.patches.size(), 2u);

    // The service answered for q only.
    const model::Project q_server = project("q", {card("root", "local")});
    // The local "q" already equals the new server copy and the event brings no history, so saving
    // it changes nothing and the count stays 0.
    EXPECT_EQ(apply_sync(store(), scope, request, {3, {event(3, "q", Delta::between(project("q"), q_server))}}), 0u);
    // Without an event for "p" its older server copy must not be put over the local edit, which
    // would then be lost.
    EXPECT_EQ(local("p").cards[0].body, "local");
    EXPECT_EQ(count("SELECT COUNT(*) FROM project_history WHERE project_id=?1 AND pending=1", "p"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM project_history WHERE project_id=?1 AND pending=1", "q"), 0);
    // The same edit goes out again.
    const SyncRequest again = sync_request(store(), scope);
    ASSERT_EQ(again.patches.size(), 1u);
    EXPECT_EQ(again.patches[0].projectId, "p");
    // The entries go out unchanged, ids included, because they were left pending.
    EXPECT_EQ(again.patches[0].history, request.patches[0].history);
}

TEST_F(ApplySyncTest, RevokedAccessRemovesTheProjectsRows) {
    // Saving with a prompt puts a row in card_prompts, so the revocation has one to remove.
    store().save_with_prompt(stored(project("p")), store::PromptToSave{"root", store::PromptKind::question, "why"});
    put_remote(project("p"));
    put_remote(project("p"), "account:v");
    exec("INSERT INTO conflicts(scope, id, project_id, value) VALUES('account:u', 'k', 'p', '{}'), "
         "('account:v', 'k', 'p', '{}')");
    // The event also brings a delta and a conflict. A revocation ends the handling of its event,
    // so neither may be written; otherwise the project would come back from the new server copy.
    Event revoked = event(1, "p", Delta::between(nullptr, project("p")));
    revoked.access = ProjectAccess::revoked;
    revoked.conflicts = {conflict("new")};

    // The 1 is the access row. Deleted rows are not counted.
    EXPECT_EQ(apply_sync(store(), scope, {}, {1, {revoked}}), 1u);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM projects"), 0);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM project_history"), 0);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM card_prompts"), 0);
    EXPECT_EQ(texts("SELECT scope FROM remote_maps"), std::vector<std::string>{"account:v"});
    EXPECT_EQ(texts("SELECT scope || ' ' || id FROM conflicts"), std::vector<std::string>{"account:v k"});
    EXPECT_EQ(access_word("p"), "revoked");

    // The same access again counts nothing.
    Event again = event(2, "p");
    again.access = ProjectAccess::revoked;
    // The access row is updated only when its word differs, so "revoked" over "revoked" changes no
    // row.
    EXPECT_EQ(apply_sync(store(), scope, {}, {2, {again}}), 0u);
}

TEST_F(ApplySyncTest, AccessChangesReachOnlyProjectsOfThisScopeOrSharedToIt) {
    for (const char* id : {"theirs", "shared", "mine", "nobodys"}) store().import(project(id));
    // "shared" belongs to the other scope too, but the link row below ties it to account "u".
    // "nobodys" gets no owner row at all.
    exec("INSERT INTO sync_project_owners(id, scope) VALUES('theirs', 'account:v'), ('shared', 'account:v'), "
         "('mine', 'account:u')");
    exec("INSERT INTO project_link_accounts(id, account) VALUES('shared', 'u')");
    put_remote(project("theirs"));
    exec("INSERT INTO conflicts(scope, id, project_id, value) VALUES('account:u', 'k', 'theirs', '{}')");

    SyncReply reply{4, {}};
    for (const char* id : {"theirs", "shared", "mine", "nobodys"}) {
        // The size is read before the push, which gives revisions 1 to 4 and matches the reply's
        // cursor.
        reply.events.push_back(event(reply.events.size() + 1, id));
        reply.events.back().access = ProjectAccess::view;
    }
    // Three access rows are new: shared, mine and nobodys. No local project is replaced: those
    // three have no server copy, and "theirs" has one but another owner.
    EXPECT_EQ(apply_sync(store(), scope, {}, reply), 3u);
    EXPECT_EQ(access_word("theirs"), "none");
    EXPECT_EQ(access_word("shared"), "view");
    EXPECT_EQ(access_word("mine"), "view");
    EXPECT_EQ(access_word("nobodys"), "view");

    // A revocation of another scope's project takes only this scope's copy and conflicts.
    Event revoked = event(5, "theirs");
    revoked.access = ProjectAccess::revoked;
    // Removing this scope's copy and conflict does not add to the count, as no access row is
    // written for a project it may not touch.
    EXPECT_EQ(apply_sync(store(), scope, {}, {5, {revoked}}), 0u);
    EXPECT_EQ(local("theirs"), project("theirs"));
    EXPECT_EQ(operations("theirs").size(), 1u);
    EXPECT_EQ(access_word("theirs"), "none");
    EXPECT_FALSE(remote("theirs").has_value());
    EXPECT_EQ(integer("SELECT COUNT(*) FROM conflicts"), 0);
}

TEST_F(ApplySyncTest, ServerCopiesReplaceOnlyLocalProjectsThatMayTakeThem) {
    // removed: tombstoned here. foreign: owned by another scope.
    exec("INSERT INTO removed_projects(id) VALUES('removed')");
    store().import(project("foreign"));
    exec("INSERT INTO sync_project_owners(id, scope) VALUES('foreign', 'account:v')");
    const model::Project foreign_server = project("foreign", {card("root", "server")});
    Event foreign = event(2, "foreign", Delta::between(nullptr, foreign_server));
    // With a history in the event, the foreign project would count as changed by history if the
    // owner check did not come before the counting.
    foreign.history = std::vector{history::Stamp::create(history::ChangeKind::manual).operation(nullptr, foreign_server)};

    EXPECT_EQ(apply_sync(store(), scope, {}, {2, {event(1, "removed", Delta::between(nullptr, project("removed"))), foreign}}),
              0u);
    // The server copy is kept even for a project removed here. Later deltas build on it, whether
    // or not a local project exists.
    EXPECT_EQ(remote("removed"), project("removed"));
    EXPECT_EQ(integer("SELECT COUNT(*) FROM projects WHERE id='removed'"), 0);
    EXPECT_EQ(remote("foreign"), foreign_server);
    EXPECT_EQ(local("foreign"), project("foreign"));
    // One entry is from the import and one from the event: received history is stored even where
    // the local project may not be replaced.
    EXPECT_EQ(operations("foreign").size(), 2u);
    EXPECT_EQ(texts("SELECT scope FROM sync_project_owners WHERE id=?1", "foreign"), std::vector<std::string>{"account:v"});
}

// The project list shows what the server copies wrote, from the entries written beside them,
// and no longer lists a project whose rows a revoked access removed.
TEST_F(ApplySyncTest, TheProjectListFollowsTheServerCopies) {
    store().import(project("p"));
    store().import(project("q"));
    model::Project renamed = project("p", {card("root"), card("a")});
    renamed.title = "From the server";
    // "q" has no owner row, so the scope's revocation applies to it and removes the local project.
    Event revoked = event(2, "q");
    revoked.access = ProjectAccess::revoked;
    apply_sync(store(), scope, {}, {2, {event(1, "p", Delta::between(nullptr, renamed)), revoked}});
    EXPECT_EQ(texts("SELECT title || ' ' || card_count FROM project_summaries"),
              std::vector<std::string>{"From the server 2"});
    const std::vector<store::ProjectSummary> listed = store().list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].title, "From the server");
    EXPECT_EQ(listed[0].cardCount, 2u);
}

TEST_F(ApplySyncTest, ConflictsAreKeptOnceAndResolvedIdsDeleted) {
    exec("INSERT INTO conflicts(scope, id, project_id, value, resolved) VALUES('account:u', 'kept', 'p', 'old', 1), "
         "('account:u', 'done', 'p', '{}', 0), ('account:v', 'done', 'p', '{}', 0)");
    Event e = event(1, "p");
    // "kept" already exists with resolved=1, and the insert ignores existing ids, so neither its
    // value nor its resolved mark is overwritten. "new" names another project than the event does,
    // and the conflict's own project id is the one stored.
    e.conflicts = {conflict("kept"), conflict("new", "other"), conflict("both")};
    // Resolved ids are deleted after the conflicts are inserted, so "both" is gone at the end.
    // "done" disappears for this scope and stays for "account:v".
    e.resolved = {"done", "both"};
    apply_sync(store(), scope, {}, {1, {e}});
    EXPECT_EQ(texts("SELECT scope || ' ' || id || ' ' || project_id || ' ' || value || ' ' || resolved FROM conflicts "
                    "ORDER BY scope, id"),
              (std::vector<std::string>{
                  "account:u kept p old 1",
                  R"(account:u new other {"id":"new","projectId":"other","label":"label","alternative":{}} 0)",
                  "account:v done p {} 0"}));
}

TEST_F(ApplySyncTest, AnEmptyReplyAcknowledgesNothingItDidNotAnswer) {
    store().import(project("p"));
    exec("INSERT INTO sync_cursor(scope, revision) VALUES('account:u', 3)");
    const SyncRequest request = sync_request(store(), scope);
    // A reply without events is complete when its cursor equals the request's, here 3. It is
    // accepted, but as it names no project the sent entry stays pending.
    EXPECT_EQ(apply_sync(store(), scope, request, {3, {}}), 0u);
    EXPECT_EQ(integer("SELECT pending FROM project_history"), 1);
    EXPECT_EQ(sync_revision(store(), scope), 3u);
}

}  // namespace
}  // namespace pellumbrax::sync
