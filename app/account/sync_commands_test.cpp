// Sync and conflicts through the command table against the account service's stand-in: two
// installations of one account in step, conflicting edits and their resolution, and the
// failures of an exchange.
#include "app/account/commands_test_fixture.hpp"
#include "core/sync/request.hpp"

namespace pellumbrax::app::account_testing {
namespace {

class Sync : public AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        first_token_ = service_.add_user({"u1", "Ann", "ann@example.com", std::nullopt});
        second_token_ = service_.add_user({"u1", "Ann", "ann@example.com", std::nullopt});
    }
    // The body of the project's card as a device stores it.
    static std::string body(Device& d, const std::string& id, const std::string& card) {
        const json stored = d.ok("get_project", {{"id", id}});
        for (const json& c : stored["project"]["cards"])
            if (c["id"] == card) return c["body"];
        return "(no card " + card + ")";
    }
    static void edit(Device& d, const std::string& id, const std::string& card, const std::string& text) {
        d.ok("edit_card", {{"id", id}, {"cardId", card}, {"title", "Корень"}, {"body", text}});
    }

    std::string first_token_;
    std::string second_token_;
};

// Two data directories signed in to one account: what one sends the other receives, a card
// edited on both becomes a conflict of the later one, and choosing its other version settles it
// on both.
TEST_F(Sync, TwoInstallationsOfOneAccountStayInStep) {
    auto a = device("a");
    auto b = device("b");
    a->sign_in(first_token_);
    b->sign_in(second_token_);

    const json created = a->ok("create_project", {{"title", "Общая карта"}});
    const std::string id = created["project"]["projectId"];
    const std::string root = created["project"]["rootCardId"];
    a->ok("sync_now");
    EXPECT_EQ(b->ok("account_sync_pending"), true);
    EXPECT_EQ(b->ok("sync_now"), 1);
    EXPECT_EQ(b->ok("account_sync_pending"), false);
    EXPECT_EQ(b->ok("get_project", {{"id", id}})["project"]["title"], "Общая карта");

    // An edit in the first appears in the second after its sync.
    edit(*a, id, root, "Текст с первого устройства");
    a->ok("sync_now");
    EXPECT_EQ(b->ok("sync_now"), 1);
    EXPECT_EQ(body(*b, id, root), "Текст с первого устройства");
    const json history = b->ok("project_history", {{"id", id}});
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history[0]["kind"], "manual") << "the edit's own entry, as the first recorded it";

    // The same card edited on both: the second, syncing later, holds the conflict.
    edit(*a, id, root, "Версия A");
    a->ok("sync_now");
    edit(*b, id, root, "Версия B");
    b->ok("sync_now");
    const json conflicts = b->ok("list_conflicts", {{"id", id}});
    ASSERT_EQ(conflicts.size(), 1u) << conflicts;
    EXPECT_EQ(conflicts[0]["projectId"], id);
    EXPECT_EQ(conflicts[0]["alternative"]["cards"][root]["body"], "Версия B");
    EXPECT_EQ(body(*b, id, root), "Версия A") << "the service's version stands until a version is chosen";
    EXPECT_EQ(a->ok("list_conflicts", {{"id", id}}), json::array());

    // Choosing the other version: one entry of the signed-in user, then on both after syncing.
    const json resolved = b->ok("resolve_conflict", {{"id", conflicts[0]["id"]}, {"alternative", true}});
    EXPECT_EQ(resolved["project"]["projectId"], id);
    EXPECT_EQ(body(*b, id, root), "Версия B");
    const json after = b->ok("project_history", {{"id", id}});
    EXPECT_EQ(after[0]["kind"], "manual");
    EXPECT_EQ(after[0]["author"], json({{"id", "u1"}, {"name", "Ann"}}));
    EXPECT_EQ(b->call("resolve_conflict", {{"id", conflicts[0]["id"]}, {"alternative", true}}),
              failure("Версия уже выбрана"));
    b->ok("sync_now");
    a->ok("sync_now");
    EXPECT_EQ(body(*a, id, root), "Версия B");
    EXPECT_EQ(body(*b, id, root), "Версия B");
    EXPECT_EQ(a->ok("list_conflicts", {{"id", id}}), json::array());
    EXPECT_EQ(b->ok("list_conflicts", {{"id", id}}), json::array());
    EXPECT_EQ(service_.card("u1", id, root)["body"], "Версия B");

    // Every exchange carried the session's token, to the API base's own paths.
    for (const testing::AccountService::Seen& seen : service_.requests()) {
        if (!seen.path.starts_with("/api/v1/sync")) continue;
        EXPECT_TRUE(seen.authorization == "Bearer " + first_token_ || seen.authorization == "Bearer " + second_token_);
    }
}

TEST_F(Sync, KeepingTheLocalVersionChangesNoCard) {
    auto a = device("a");
    auto b = device("b");
    a->sign_in(first_token_);
    b->sign_in(second_token_);
    const json created = a->ok("create_project", {{"title", "Карта"}});
    const std::string id = created["project"]["projectId"];
    const std::string root = created["project"]["rootCardId"];
    a->ok("sync_now");
    b->ok("sync_now");
    edit(*a, id, root, "A");
    a->ok("sync_now");
    edit(*b, id, root, "B");
    b->ok("sync_now");
    const json conflicts = b->ok("list_conflicts", {{"id", id}});
    ASSERT_EQ(conflicts.size(), 1u);
    const json before = b->ok("get_project", {{"id", id}});
    const json kept = b->ok("resolve_conflict", {{"id", conflicts[0]["id"]}, {"alternative", false}});
    EXPECT_EQ(kept, before);
    EXPECT_EQ(b->ok("list_conflicts", {{"id", id}}), json::array());
}

TEST_F(Sync, SignedOutOrOnlyATokenIsNotSignedIn) {
    auto a = device("a");
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(a->call("sync_now"), failure("Войдите в Pellumbrax"));
        EXPECT_EQ(a->call("account_sync_pending"), failure("Войдите в Pellumbrax"));
        EXPECT_EQ(a->call("resolve_conflict", {{"id", "c"}, {"alternative", true}}), failure("Войдите в Pellumbrax"));
        EXPECT_EQ(a->call("list_conflicts", {{"id", "p"}}), (Outcome{true, "[]", false}));
        // A token read at start, before the profile was fetched, counts as signed out.
        account::write_private_file(a->state().account.token_path(), first_token_);
        a->restart();
    }
    EXPECT_TRUE(service_.requests().empty());
}

TEST_F(Sync, FailedExchangesStoreNothing) {
    auto a = device("a");
    a->sign_in(first_token_);
    a->ok("create_project", {{"title", "Карта"}});
    const std::string scope = a->state().account.sync_access().scope;
    const struct {
        int status;
        const char* body;
        const char* message;
    } cases[] = {
        {500, "<html>Internal error</html>", "Синхронизация вернула HTTP 500 Internal Server Error: проверьте подключение"},
        {502, R"({"error":"DOWN"})", "Синхронизация вернула HTTP 502 Bad Gateway: DOWN"},
        {409, R"({"error":7})", "Синхронизация вернула HTTP 409 Conflict: проверьте подключение"},
        {599, "", "Синхронизация вернула HTTP 599 <unknown status code>: проверьте подключение"},
        {200, "not json", nullptr},
        {200, R"({"cursor":1})", nullptr},
        {200, R"({"cursor":3,"events":[]})", "Сервер вернул неполную историю изменений"},
    };
    for (const auto& c : cases) {
        service_.fail("/api/v1/sync", c.status, c.body, 1);
        const Outcome o = a->call("sync_now");
        EXPECT_FALSE(o.ok) << c.body;
        if (c.message) {
            EXPECT_EQ(o.body, c.message);
        } else {
            EXPECT_EQ(o.body.rfind("Некорректный ответ сервера синхронизации: ", 0), 0u) << o.body;
        }
        EXPECT_EQ(sync::sync_revision(a->state().store, scope), 0u);
    }
    // And then the exchange goes through.
    EXPECT_EQ(a->call("sync_now").ok, true);
    EXPECT_EQ(sync::sync_revision(a->state().store, scope), 1u);
}

TEST_F(Sync, PendingComparesTheRevisions) {
    auto a = device("a");
    a->sign_in(first_token_);
    EXPECT_EQ(a->ok("account_sync_pending"), false);  // both at 0
    service_.fail("/api/v1/sync/revision", 200, R"({"cursor":1,"other":true})", 1);
    EXPECT_EQ(a->ok("account_sync_pending"), true);
    a->ok("create_project", {{"title", "Карта"}});
    a->ok("sync_now");
    EXPECT_EQ(a->ok("account_sync_pending"), false);
    service_.fail("/api/v1/sync/revision", 200, R"({"cursor":0})", 1);
    EXPECT_EQ(a->ok("account_sync_pending"), true) << "a service that went back has news too";
    for (const int refused : {401, 403}) {
        service_.fail("/api/v1/sync/revision", refused, R"({"error":"UNAUTHENTICATED"})", 1);
        EXPECT_EQ(a->ok("account_sync_pending"), false);
    }
    service_.fail("/api/v1/sync/revision", 500, R"({"error":"BUSY"})", 1);
    EXPECT_EQ(a->call("account_sync_pending"), failure("BUSY"));
    service_.fail("/api/v1/sync/revision", 500, "<html/>", 1);
    EXPECT_EQ(a->call("account_sync_pending"), failure("ACCOUNT_UNAVAILABLE"));
    service_.fail("/api/v1/sync/revision", 200, "{}", 1);
    EXPECT_EQ(a->call("account_sync_pending").body.rfind("error decoding response body", 0), 0u);
}

TEST_F(Sync, AnUnreachableServiceIsNamed) {
    auto gone = std::make_unique<testing::AccountService>();
    const std::string token = gone->add_user({"u9", "Vera", "vera@example.com", std::nullopt});
    setenv("PELLUMBRAX_API_URL", gone->api_base().c_str(), 1);
    auto a = device("a");
    a->sign_in(token);
    gone.reset();  // the service goes away while signed in
    const Outcome o = a->call("sync_now");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.body.rfind("Сервер синхронизации недоступен: ", 0), 0u) << o.body;
}

// A sync waits for a writing command to finish.
TEST_F(Sync, ASyncWaitsForTheWriteLock) {
    auto a = device("a");
    a->sign_in(first_token_);
    auto held = a->state().write_lock.lock();
    auto pending = dispatch(a->app(), "sync_now", json::object(), "main");
    EXPECT_THROW(pending.wait({}, runtime::Deadline::after(std::chrono::milliseconds(200))), runtime::TimedOut);
    EXPECT_TRUE(service_.requests().size() == 1u) << "only the profile was asked for";
    held.release();
    EXPECT_TRUE(settle(pending, "sync_now").ok);
}

}  // namespace
}  // namespace pellumbrax::app::account_testing
