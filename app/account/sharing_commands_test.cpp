// Project links, link projects and shared-project chats through the command table against the
// account service's stand-in.
#include "app/account/commands_test_fixture.hpp"

namespace pellumbrax::app::account_testing {
namespace {

class Sharing : public AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        owner_token_ = service_.add_user({"u1", "Ann", "ann@example.com", std::nullopt});
        member_token_ = service_.add_user({"u2", "Boris", "boris@example.com", std::nullopt});
    }
    size_t sent() { return service_.requests().size(); }
    static json link(const char* action, json values = json::object()) {
        values["action"] = action;
        return {{"request", values}};
    }
    // The stand-in's record of the last request.
    testing::AccountService::Seen last() { return service_.requests().back(); }

    std::string owner_token_;
    std::string member_token_;
};

// A project shared by link is joined by a second account, stored as a link project and opens
// view-only there; the owner's next version reaches it too.
TEST_F(Sharing, AProjectSharedByLinkOpensViewOnlyForTheOneWhoJoined) {
    auto owner = device("owner");
    auto member = device("member");
    owner->sign_in(owner_token_);
    member->sign_in(member_token_);
    const json created = owner->ok("create_project", {{"title", "Карта для всех"}});
    const std::string id = created["project"]["projectId"];
    const json scheme = created["project"];

    const json made = owner->ok("project_link_request",
                                link("create", {{"projectId", id}, {"scheme", scheme}, {"canEdit", false}}));
    EXPECT_EQ(last().method + " " + last().path, "POST /api/v1/project-links");
    EXPECT_EQ(last().body, R"({"canEdit":false,"projectId":")" + id + R"(","scheme":)" + scheme.dump() + "}");
    EXPECT_EQ(last().authorization, "Bearer " + owner_token_);
    const std::string code = made["code"];
    EXPECT_EQ(made["url"], service_.web_base() + "p/" + code);

    const json joined = member->ok("project_link_request", link("join", {{"code", code}}));
    EXPECT_EQ(last().path, "/api/v1/project-links/" + code + "/join");
    EXPECT_EQ(last().body, "{}");
    EXPECT_EQ(joined["access"], "view");
    const std::string shared_id = joined["id"];
    json project = joined["scheme"];
    project["projectId"] = "link-" + shared_id;

    const json stored = member->ok("apply_link_project", {{"project", project}, {"access", "view"}});
    EXPECT_EQ(stored["access"], "view");
    const std::string link_id = project["projectId"];
    const json opened = member->ok("get_project", {{"id", link_id}});
    EXPECT_EQ(opened["access"], "view");
    EXPECT_EQ(opened["project"]["title"], "Карта для всех");
    const std::string root = opened["project"]["rootCardId"];
    EXPECT_EQ(member->call("edit_card", {{"id", link_id}, {"cardId", root}, {"title", "x"}, {"body", "y"}}),
              failure("У вас есть доступ только для просмотра"));
    EXPECT_EQ(member->call("project_link_request", link("create", {{"projectId", link_id}, {"scheme", project},
                                                                    {"canEdit", true}})),
              failure("SHARE_READ_ONLY"));
    // A link project is never sent by sync, and it is the joiner's only.
    member->ok("sync_now");
    EXPECT_EQ(service_.card("u2", link_id, root), nullptr);
    EXPECT_EQ(owner->call("get_project", {{"id", link_id}}), failure("Проект не найден"));

    // The owner's next version: the member reads it and replaces the copy it has.
    json next = scheme;
    next["title"] = "Новое название";
    const json updated = owner->ok("project_link_request", link("update", {{"id", shared_id}, {"version", made["version"]},
                                                                            {"scheme", next}}));
    EXPECT_EQ(last().method, "PUT");
    EXPECT_EQ(last().body, R"({"scheme":)" + next.dump() + R"(,"version":)" + made["version"].dump() + "}");
    std::string braced = "{" + shared_id + "}";
    for (char& c : braced) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const json fetched = member->ok("project_link_request", link("get", {{"id", braced}}));
    EXPECT_EQ(last().path, "/api/v1/shared-projects/" + shared_id);
    EXPECT_EQ(fetched["version"], updated["version"]);
    json newer = fetched["scheme"];
    newer["projectId"] = link_id;
    EXPECT_EQ(member->call("apply_link_project", {{"project", newer}, {"access", "view"}}),
              failure("SHARE_VERSION_CONFLICT"));
    const json replaced =
        member->ok("apply_link_project", {{"project", newer}, {"access", "view"}, {"expected", opened["project"]}});
    EXPECT_EQ(replaced["project"]["title"], "Новое название");

    // The member's list shows both accounts' projects apart; leaving answers null.
    EXPECT_EQ(member->ok("project_link_request", link("list", {{"id", "ignored"}})).size(), 1u);
    std::string bare = shared_id;
    std::erase(bare, '-');
    EXPECT_EQ(member->ok("project_link_request", link("get", {{"id", bare}}))["version"], updated["version"]);
    EXPECT_EQ(last().path, "/api/v1/shared-projects/" + shared_id);
    EXPECT_EQ(member->ok("project_link_request", link("leave", {{"id", "URN:UUID:" + braced.substr(1, 36)}})), nullptr);
    EXPECT_EQ(last().method + " " + last().path, "DELETE /api/v1/shared-projects/" + shared_id);
    EXPECT_EQ(member->ok("project_link_request", json{{"request", json::array({"list"})}}), json::array());
}

TEST_F(Sharing, RequestsAreCheckedBeforeAnythingIsSent) {
    auto d = device("d");
    // Signed out: refused whatever the request holds.
    for (const json& request : {link("join", {{"code", "short"}}), link("get", {{"id", "not-a-uuid"}}), link("list")})
        EXPECT_EQ(d->call("project_link_request", request), failure("UNAUTHENTICATED"));
    d->sign_in(owner_token_);
    const size_t before = sent();
    const std::string ok_code = "abcdefghijklmnopqrstu_";
    for (const std::string& code : {ok_code.substr(1), ok_code + "x", std::string("abcdefghijklmnopqrst+_"),
                                   std::string("abcdefghijklmnopqrst/_"), std::string("abcdefghijklmnopqrst._")})
        EXPECT_EQ(d->call("project_link_request", link("join", {{"code", code}})), failure("INVALID_FORM")) << code;
    for (const char* action : {"get", "leave"})
        EXPECT_FALSE(d->call("project_link_request", link(action, {{"id", "not-a-uuid"}})).ok);
    EXPECT_FALSE(d->call("project_link_request", link("update", {{"id", "x"}, {"version", 1}, {"scheme", nullptr}})).ok);
    EXPECT_EQ(d->call("project_link_request", link("create", {{"projectId", "nope"}, {"scheme", 1}, {"canEdit", true}})),
              failure("Проект не найден"));
    EXPECT_EQ(sent(), before);

    // What does not read as a request is refused before the command runs.
    const struct {
        json request;
        const char* reason;
    } unreadable[] = {
        {json::object(), "missing field `action`"},
        {{{"action", "drop"}}, "unknown variant `drop`, expected one of `list`, `create`, `join`, `get`, `update`, `leave`"},
        {{{"action", "join"}}, "missing field `code`"},
        {{{"action", "join"}, {"code", 5}}, "invalid type: integer `5`, expected a string"},
        {{{"action", 3}}, "invalid type: integer `3`, expected variant identifier"},
        {"join", "invalid type: string \"join\", expected internally tagged enum ProjectLinkRequest"},
    };
    for (const auto& c : unreadable) {
        const Outcome o = d->call("project_link_request", {{"request", c.request}});
        EXPECT_EQ(o.body, std::string("invalid args `request` for command `project_link_request`: ") + c.reason)
            << c.request;
    }
    EXPECT_EQ(sent(), before);
}

// The share address is made here from the service's code: any text, unless it would lead the
// address off its own path segment.
TEST_F(Sharing, TheShareAddressComesFromTheCode) {
    auto d = device("d");
    d->sign_in(owner_token_);
    const json created = d->ok("create_project", {{"title", "Карта"}});
    const json request = link("create", {{"projectId", created["project"]["projectId"]}, {"scheme", 1}, {"canEdit", true}});
    const std::string code = "ABCdef0123456789-_wxyz";
    service_.fail("/api/v1/project-links", 200, R"({"code":")" + code + R"(","url":"https://elsewhere.example/"})", 1);
    EXPECT_EQ(d->ok("project_link_request", request)["url"], service_.web_base() + "p/" + code);
    service_.fail("/api/v1/project-links", 200, R"({"code":"short.code~1"})", 1);
    EXPECT_EQ(d->ok("project_link_request", request)["url"], service_.web_base() + "p/short.code~1");
    for (const char* body : {R"({"code":5})", R"({"id":"x"})", R"([])", "null", R"({"code":"../../account/sign-out"})",
                             R"({"code":"abcdefghijklmnopqrstu?"})", R"({"code":"a#b"})", R"({"code":"a\\b"})",
                             R"({"code":".."})", R"({"code":"%2E%2e"})", R"({"code":"."})"}) {
        service_.fail("/api/v1/project-links", 200, body, 1);
        EXPECT_EQ(d->call("project_link_request", request), failure("INVALID_FORM")) << body;
    }
    service_.fail("/api/v1/project-links", 204, "", 1);
    EXPECT_EQ(d->ok("project_link_request", request), nullptr);
    service_.fail("/api/v1/project-links", 404, R"({"error":"SHARE_PROJECT_NOT_FOUND"})", 1);
    EXPECT_EQ(d->call("project_link_request", request), failure("SHARE_PROJECT_NOT_FOUND"));
    service_.fail("/api/v1/project-links", 500, "<html/>", 1);
    EXPECT_EQ(d->call("project_link_request", request), failure("ACCOUNT_UNAVAILABLE"));
}

TEST_F(Sharing, ApplyingALinkProjectFollowsTheAccessRules) {
    auto d = device("d");
    auto project = [](const std::string& id, const char* title = "Карта") {
        return json{{"schemaVersion", 1},
                    {"projectId", id},
                    {"title", title},
                    {"rootCardId", "root"},
                    {"cards", json::array({{{"id", "root"}, {"title", "Корень"}, {"body", "Текст"}}})}};
    };
    const std::string link_id = "link-0b7f7c1e-2a3d-4e5f-8a9b-0c1d2e3f4a5b";
    EXPECT_EQ(d->call("apply_link_project", {{"project", project(link_id)}, {"access", "view"}}),
              failure("UNAUTHENTICATED"));
    d->sign_in(owner_token_);
    EXPECT_EQ(d->call("apply_link_project", {{"project", project(link_id)}, {"access", "revoked"}}),
              failure("SHARE_READ_ONLY"));
    EXPECT_EQ(d->call("apply_link_project", {{"project", project("plain")}, {"access", "edit"}}),
              failure("SHARE_READ_ONLY"));
    EXPECT_EQ(d->call("get_project", {{"id", "plain"}}), failure("Проект не найден")) << "nothing stored";
    const json stored = d->ok("apply_link_project", {{"project", project(link_id)}, {"access", "edit"}});
    EXPECT_EQ(stored["access"], "edit");
    // Without `expected` there must be no copy; with it, the copy must be exactly that.
    EXPECT_EQ(d->call("apply_link_project", {{"project", project(link_id, "B")}, {"access", "edit"}}),
              failure("SHARE_VERSION_CONFLICT"));
    EXPECT_EQ(d->call("apply_link_project", {{"project", project(link_id, "B")}, {"access", "edit"},
                                             {"expected", project(link_id, "other")}}),
              failure("SHARE_VERSION_CONFLICT"));
    EXPECT_EQ(d->call("apply_link_project",
                      {{"project", project(link_id, "B")}, {"access", "owner"}, {"expected", stored["project"]}}),
              failure("SHARE_READ_ONLY"));
    EXPECT_EQ(d->ok("apply_link_project", {{"project", project(link_id, "B")}, {"access", "view"},
                                           {"expected", stored["project"]}})["access"],
              "view");
    // The owner's own project, stored with owner access.
    EXPECT_EQ(d->ok("apply_link_project", {{"project", project("mine")}, {"access", "owner"}, {"expected", nullptr}})["access"],
              "owner");
    // Bound to this account: another account may not apply it, before any version check.
    d->ok("account_logout");
    d->sign_in(member_token_);
    EXPECT_EQ(d->call("apply_link_project", {{"project", project(link_id)}, {"access", "view"}}),
              failure("SHARE_READ_ONLY"));
}

TEST_F(Sharing, ChatRequestsSpeakForTheSignedInAccount) {
    auto d = device("d");
    EXPECT_EQ(d->call("project_chat_request", {{"request", json::object()}}), failure("UNAUTHENTICATED"));
    EXPECT_EQ(d->call("project_chat_request", {{"request", nullptr}}), failure("UNAUTHENTICATED"));
    d->sign_in(owner_token_);
    const size_t before = sent();
    for (const json& request : {json(nullptr), json::array({"u1"}), json("u1"), json{{"accountId", 1}},
                                json{{"accountId", "U1"}}, json{{"accountId", "u2"}}, json{{"action", "list"}}})
        EXPECT_EQ(d->call("project_chat_request", {{"request", request}}), failure("FORBIDDEN")) << request;
    EXPECT_EQ(sent(), before);

    const json save = {{"action", "save"}, {"accountId", "u1"}, {"projectId", "p"}, {"id", "chat-1"},
                       {"title", "Вопросы"}, {"icon", nullptr}, {"version", 0}, {"closedAt", nullptr},
                       {"messages", json::array({{{"role", "user"}, {"text", "Привет"}}})}, {"extra", true}};
    EXPECT_EQ(d->ok("project_chat_request", {{"request", save}}),
              json::parse(R"({"icon":null,"version":1,"closedAt":null})"));
    EXPECT_EQ(last().method + " " + last().path, "POST /api/v1/project-chats");
    EXPECT_EQ(json::parse(last().body), save) << "forwarded as it is";
    EXPECT_EQ(last().authorization, "Bearer " + owner_token_);
    EXPECT_EQ(d->call("project_chat_request", {{"request", save}}), failure("CHAT_VERSION_CONFLICT"));
    // Sent in the caller's own key order, compact.
    EXPECT_EQ(d->call_text("project_chat_request",
                           R"({"request": {"action": "read", "accountId": "u1", "projectId": "p", "id": "chat-1"}})")
                  .ok,
              true);
    EXPECT_EQ(last().body, R"({"action":"read","accountId":"u1","projectId":"p","id":"chat-1"})");
    const json read = d->ok("project_chat_request",
                            {{"request", {{"action", "read"}, {"accountId", "u1"}, {"projectId", "p"}, {"id", "chat-1"}}}});
    EXPECT_EQ(read["messages"][0]["text"], "Привет");
    EXPECT_EQ(d->ok("project_chat_request",
                    {{"request", {{"action", "removeProject"}, {"accountId", "u1"}, {"projectId", "p"}}}}),
              nullptr);
    service_.fail("/api/v1/project-chats", 502, "<html/>", 1);
    EXPECT_EQ(d->call("project_chat_request", {{"request", save}}), failure("ACCOUNT_UNAVAILABLE"));
}

}  // namespace
}  // namespace pellumbrax::app::account_testing
