#include "core/sync/request.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/sync/sync_test_fixture.hpp"
#include "testing/failure.hpp"

namespace pellumbrax::sync {
namespace {

using testing::failure_message;
using testing_support::card;
using testing_support::project;

class SyncRequestTest : public testing_support::SyncFixture {};

TEST_F(SyncRequestTest, ANeverSyncedProjectIsSentWholeAndClaimed) {
    store().import(project("p", {card("root"), card("a")}));
    const std::vector<history::Operation> pending = operations("p");
    ASSERT_EQ(pending.size(), 1u);

    const SyncRequest request = sync_request(store(), scope);
    EXPECT_EQ(json::to_text(request),
              R"({"cursor":0,"patches":[{"projectId":"p","baseCursor":0,"beforeCards":{"a":null,"root":null},)"
              R"("delta":{"header":{"schemaVersion":1,"title":"P","rootCardId":"root"},)"
              R"("cards":{"a":{"id":"a","title":"t","body":"b"},"root":{"id":"root","title":"t","body":"b"}}},)"
              R"("history":[)" + json::to_text(pending[0]) + "]}]}");
    EXPECT_EQ(texts("SELECT id || ' ' || scope FROM sync_project_owners"), std::vector<std::string>{"p account:u"});
    // Building a request acknowledges nothing.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM project_history WHERE pending=1"), 1);
}

TEST_F(SyncRequestTest, CursorAndRevision) {
    EXPECT_EQ(sync_revision(store(), scope), 0u);
    exec("INSERT INTO sync_cursor(scope, revision) VALUES('account:u', 41), ('account:v', 9)");
    EXPECT_EQ(sync_revision(store(), scope), 41u);
    store().import(project("p"));
    const SyncRequest request = sync_request(store(), scope);
    EXPECT_EQ(request.cursor, 41u);
    ASSERT_EQ(request.patches.size(), 1u);
    EXPECT_EQ(request.patches[0].baseCursor, 41u);
}

TEST_F(SyncRequestTest, OnlyProjectsWithNewsAreSentInIdOrder) {
    // unchanged: same as its server copy, nothing pending, an open conflict (no news: it waits for
    // the user). resolved: only resolved conflicts (and one of another account).
    // changed: differs from its server copy. Everything else is filtered out by ownership or access.
    const model::Project unchanged = project("unchanged");
    const model::Project resolved = project("resolved");
    store().import(unchanged);
    store().import(resolved);
    store().import(project("changed", {card("root", "new")}));
    for (const char* id : {"other-owner", "link", "view", "revoked", "edit", "mine"}) store().import(project(id));
    exec("UPDATE project_history SET pending=0");
    put_remote(unchanged);
    put_remote(resolved);
    put_remote(project("changed"));
    put_remote(project("mine", {card("root", "old")}));
    exec("INSERT INTO conflicts(scope, id, project_id, value, resolved) VALUES"
         "('account:u', 'k2', 'resolved', '{}', 1), ('account:u', 'k1', 'resolved', '{}', 1),"
         "('account:u', 'k0', 'unchanged', '{}', 0), ('account:v', 'k3', 'resolved', '{}', 1)");
    exec("INSERT INTO sync_project_owners(id, scope) VALUES('other-owner', 'account:v'), ('mine', 'account:u')");
    exec("INSERT INTO project_link_accounts(id, account) VALUES('link', 'u')");
    exec("INSERT INTO project_access(id, value) VALUES('view', 'view'), ('revoked', 'revoked'), ('edit', 'edit')");

    const SyncRequest request = sync_request(store(), scope);
    std::vector<std::string> ids;
    for (const Patch& p : request.patches) ids.push_back(p.projectId);
    EXPECT_THAT(ids, ::testing::ElementsAre("changed", "edit", "mine", "resolved"));
    const Patch& only_resolved = request.patches[3];
    EXPECT_TRUE(only_resolved.delta.empty());
    EXPECT_THAT(only_resolved.resolves, ::testing::ElementsAre("k1", "k2"));
    EXPECT_THAT(request.patches[0].delta.cards, ::testing::SizeIs(1));

    EXPECT_EQ(texts("SELECT id || ' ' || scope FROM sync_project_owners ORDER BY id"),
              (std::vector<std::string>{"changed account:u", "edit account:u", "mine account:u",
                                        "other-owner account:v", "resolved account:u"}));
}

// A project whose text is its server copy's is still sent for its pending history alone; one of
// equal content whose text differs (cards in another order) is looked at and found unchanged.
TEST_F(SyncRequestTest, AProjectInStepIsSentOnlyForWhatIsPending) {
    const model::Project in_step = project("in-step", {card("root"), card("a")});
    store().import(in_step);
    put_remote(in_step);
    model::Project reordered = project("reordered", {card("root"), card("a")});
    store().import(reordered);
    std::swap(reordered.cards[0], reordered.cards[1]);
    put_remote(reordered);
    exec("UPDATE project_history SET pending=0 WHERE project_id='reordered'");
    const SyncRequest request = sync_request(store(), scope);
    ASSERT_EQ(request.patches.size(), 1u);
    EXPECT_EQ(request.patches[0].projectId, "in-step");
    EXPECT_TRUE(request.patches[0].delta.empty());
    EXPECT_EQ(request.patches[0].history.size(), 1u);
    exec("UPDATE project_history SET pending=0");
    EXPECT_TRUE(sync_request(store(), scope).patches.empty());
}

TEST_F(SyncRequestTest, PendingHistoryComesInCreationOrder) {
    store().import(project("p"));
    save(project("p", {card("root", "two")}));
    save(project("p", {card("root", "three")}));
    put_remote(project("p", {card("root", "three")}));
    const std::vector<history::Operation> stored = operations("p");
    ASSERT_EQ(stored.size(), 3u);
    exec("UPDATE project_history SET pending=0 WHERE seq=(SELECT MIN(seq) FROM project_history)");

    const SyncRequest request = sync_request(store(), scope);
    ASSERT_EQ(request.patches.size(), 1u);
    EXPECT_TRUE(request.patches[0].delta.empty());
    EXPECT_EQ(request.patches[0].history, (std::vector<history::Operation>{stored[1], stored[2]}));
}

TEST_F(SyncRequestTest, AScopeThatIsNoAccountClaimsNothing) {
    store().import(project("p"));
    EXPECT_EQ(sync_request(store(), "device").patches.size(), 1u);
    EXPECT_EQ(integer("SELECT COUNT(*) FROM sync_project_owners"), 0);
}

TEST_F(SyncRequestTest, AnUnreadableProjectFailsTheWholeRequestAndLeavesNoClaim) {
    store().import(project("a"));
    store().import(project("b"));
    exec("UPDATE projects SET value='{' WHERE id='b'");
    EXPECT_THAT(failure_message([&] { sync_request(store(), scope); }), ::testing::HasSubstr("EOF while parsing an object"));
    EXPECT_EQ(integer("SELECT COUNT(*) FROM sync_project_owners"), 0);

    exec("UPDATE projects SET value=(SELECT value FROM projects WHERE id='a') WHERE id='b'");
    put_remote(project("a"));
    exec("UPDATE remote_maps SET value='[]'");
    EXPECT_NE(failure_message([&] { sync_request(store(), scope); }), "no error");
    EXPECT_EQ(integer("SELECT COUNT(*) FROM sync_project_owners"), 0);
}

}  // namespace
}  // namespace pellumbrax::sync
