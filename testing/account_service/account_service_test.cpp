// The account service's stand-in driven the way the account, sync and sharing tests will drive it:
// two devices syncing through it with the store's own request builder and reply application.
#include "testing/account_service/account_service.hpp"

#include <gtest/gtest.h>

#include "core/model/fingerprint.hpp"
#include "core/store/store_test_fixture.hpp"
#include "core/sync/conflicts.hpp"
#include "core/sync/reply.hpp"
#include "core/sync/request.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/client.hpp"
#include "platform/json/json.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using store::testing_support::card;
using store::testing_support::project;

const AccountService::User ann{"u1", "Ann", "ann@example.com", std::nullopt};
const AccountService::User bob{"u2", "Bob", "bob@example.com", "https://example.com/bob.png"};

// One call to the service with the shared client.
http::Response call(const std::string& url, http::Method method = http::Method::get, const std::string& token = "",
                    std::optional<json> body = std::nullopt) {
    http::Request request(method, url);
    if (!token.empty()) request.bearer(token);
    if (body) request.json(*body);
    request.timeout(5s);
    return http::Client().send(request);
}

// One device: its own store, synchronising through the service as the account commands do.
struct Device {
    TempDir dir{"pb-device"};
    store::Store store = store::Store::open(dir / store::database_file_name);
    std::string token;

    uint64_t sync(AccountService& service, std::string_view scope) {
        const sync::SyncRequest request = sync::sync_request(store, scope);
        http::Request post(http::Method::post, service.api_base() + "v1/sync");
        post.bearer(token).body(pellumbrax::json::to_text(request), "application/json").timeout(5s);
        const http::Response response = http::Client().send(post);
        EXPECT_EQ(response.status, 200) << response.body;
        return sync::apply_sync(store, scope, request, sync::read_reply(response.body));
    }
    std::string body_of(const std::string& card_id) {
        for (const model::Card& c : store.get("p").project.cards)
            if (c.id == card_id) return c.body;
        return "<none>";
    }
    void edit(const std::string& card_id, const std::string& body) {
        store::StoredProject stored = store.get("p");
        for (model::Card& c : stored.project.cards)
            if (c.id == card_id) c.body = body;
        store.save(stored);
    }
};

TEST(AccountService, TwoDevicesSyncWithOneConflict) {
    AccountService service;
    Device a, b;
    a.token = service.add_user(ann);
    b.token = a.token;
    const std::string scope = "account:u1";

    store::StoredProject first;
    first.project = project("p", {card("root", "r"), card("c1", "one")});
    a.store.save(first);
    a.sync(service, scope);
    EXPECT_EQ(service.revision("u1"), 1u);
    b.sync(service, scope);
    EXPECT_EQ(b.body_of("c1"), "one");

    // Both edit the same card; A is first, so B's edit comes back as a conflict.
    a.edit("c1", "A's");
    a.sync(service, scope);
    b.edit("c1", "B's");
    b.sync(service, scope);
    EXPECT_EQ(b.body_of("c1"), "A's");
    const std::vector<sync::Conflict> open = sync::conflicts(b.store, scope, "p");
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].label, "t");
    EXPECT_TRUE(sync::conflicts(a.store, scope, "p").empty());

    // B takes its own version back; the next sync sends it with the resolved id and wins.
    sync::resolve(b.store, scope, open[0].id, true);
    EXPECT_EQ(b.body_of("c1"), "B's");
    b.sync(service, scope);
    EXPECT_TRUE(sync::conflicts(b.store, scope, "p").empty());
    EXPECT_EQ(service.card("u1", "p", "c1")["body"], "B's");
    a.sync(service, scope);
    EXPECT_EQ(a.body_of("c1"), "B's");
    EXPECT_EQ(sync::sync_revision(a.store, scope), service.revision("u1"));

    // Each sync was one POST to the sync path with the device's bearer token.
    for (const AccountService::Seen& seen : service.requests()) {
        EXPECT_EQ(seen.path, "/api/v1/sync");
        EXPECT_EQ(seen.authorization, "Bearer " + a.token);
    }
}

TEST(AccountService, CardFingerprintIsTheProjectsOwn) {
    model::Card c = card("c1", "Тело с «кавычками», \"escapes\" \\ и \t табуляцией");
    c.title = "Заголовок ✓";
    const nlohmann::ordered_json sent = nlohmann::ordered_json::parse(pellumbrax::json::to_text(c));
    EXPECT_EQ(AccountService::card_fingerprint(sent), model::fingerprint(c));
}

TEST(AccountService, BrowserSignInRedirectsAndExchangesOnce) {
    AccountService service;
    service.add_user(ann);
    service.add_user(bob);
    service.sign_in_as("u2");
    const std::string state = std::string(64, 'a');
    const std::string verifier = std::string(64, 'b');
    const std::string challenge = crypto::sha256_hex(verifier);
    const http::Response page = call(service.web_base() + "en/sign-in/?client=app&scheme=pellumbrax&state=" + state +
                                     "&challenge=" + challenge);
    ASSERT_EQ(page.status, 302);
    const std::string location(page.headers.get("Location").value_or(""));
    const std::string prefix = "pellumbrax://account/complete?code=";
    ASSERT_EQ(location.rfind(prefix, 0), 0u) << location;
    const std::string code = location.substr(prefix.size(), 64);
    EXPECT_EQ(location.substr(prefix.size() + 64), "&state=" + state);

    const auto exchange = [&](const std::string& with_verifier) {
        return call(service.api_base(AccountService::Layout::root) + "api/account/browser/exchange", http::Method::post, "",
                    json{{"code", code}, {"platform", "linux"}, {"state", state}, {"verifier", with_verifier}});
    };
    const http::Response ok = exchange(verifier);
    ASSERT_EQ(ok.status, 200) << ok.body;
    const json session = json::parse(ok.body);
    EXPECT_EQ(session["user"]["id"], "u2");
    EXPECT_EQ(session["user"]["avatarUrl"], "https://example.com/bob.png");
    EXPECT_EQ(exchange(verifier).body, R"({"error":"INVALID_LOGIN_CODE"})");  // once only

    // The new token is a session under both layouts.
    const std::string token = session["token"];
    for (const auto layout : {AccountService::Layout::api, AccountService::Layout::root})
        EXPECT_EQ(json::parse(call(service.api_base(layout) + "session", http::Method::get, token).body)["user"]["id"], "u2");
    EXPECT_EQ(json::parse(call(service.api_base() + "session", http::Method::get, "f00").body)["user"], nullptr);

    // A wrong verifier spends the code too.
    const http::Response again = call(service.web_base() + "ru/sign-in/?client=app&scheme=vostrel&state=" + state +
                                      "&challenge=" + challenge);
    const std::string second = std::string(again.headers.get("Location").value_or("")).substr(32, 64);
    const auto spend = [&](const std::string& with_verifier) {
        return call(service.api_base() + "account/browser/exchange", http::Method::post, "",
                    json{{"code", second}, {"platform", "linux"}, {"state", state}, {"verifier", with_verifier}})
            .body;
    };
    EXPECT_EQ(spend(std::string(64, 'c')), R"({"error":"INVALID_LOGIN_CODE"})");
    EXPECT_EQ(spend(verifier), R"({"error":"INVALID_LOGIN_CODE"})");
}

TEST(AccountService, BearerTokenFaultsAndSignOut) {
    AccountService service;
    const std::string token = service.add_user(ann);
    EXPECT_EQ(call(service.api_base() + "v1/sync/revision").body, R"({"error":"UNAUTHENTICATED"})");
    EXPECT_EQ(call(service.api_base(AccountService::Layout::root) + "v1/sync/revision", http::Method::get, token).body,
              R"({"cursor":0})");
    service.fail("/api/v1/sync/revision", 503, R"({"error":"DOWN"})", 1);
    EXPECT_EQ(call(service.api_base() + "v1/sync/revision", http::Method::get, token).status, 503);
    EXPECT_EQ(call(service.api_base() + "v1/sync/revision", http::Method::get, token).status, 200);
    EXPECT_EQ(call(service.api_base() + "account/sign-out", http::Method::post, token, json::object()).status, 200);
    EXPECT_EQ(call(service.api_base() + "v1/sync/revision", http::Method::get, token).status, 401);
    EXPECT_EQ(service.requests().size(), 6u);
}

// One session cut off while another of the same account goes on; the program's switches set the
// same faults over HTTP and choose who the web page signs in.
TEST(AccountService, SessionFaultsAndSwitches) {
    AccountService service;
    const std::string first = service.add_user(ann);
    const std::string second = service.add_user(ann);
    const std::string revision = service.api_base() + "v1/sync/revision";
    const auto status = [&](const std::string& token) { return call(revision, http::Method::get, token).status; };
    service.fail("/api/v1/sync/revision", 503, "{}", -1, second);
    EXPECT_EQ(status(first), 200);
    EXPECT_EQ(status(second), 503);
    service.fail("/api/v1/sync/revision", 500, "{}", 1);
    EXPECT_EQ(status(second), 503) << "the session's fault comes first";
    EXPECT_EQ(status(first), 500);
    EXPECT_EQ(status(first), 200);

    const auto post = [&](const std::string& path, const json& body) {
        return call(service.url(path), http::Method::post, "", body).status;
    };
    EXPECT_EQ(post("/__fake/fail", {{"path", "/api/v1/sync/revision"}, {"status", 0}, {"token", second}}), 200);
    EXPECT_EQ(status(second), 200);
    EXPECT_EQ(post("/__fake/fail", {{"path", "/api/v1/sync/revision"}, {"status", 502}, {"body", "{}"}, {"times", 1}}), 200);
    EXPECT_EQ(status(second), 502);
    EXPECT_EQ(status(second), 200);
    EXPECT_EQ(post("/__fake/fail", {{"status", 502}}), 400);

    service.add_user(bob);
    EXPECT_EQ(service.browser_user(), "u1");
    EXPECT_EQ(post("/__fake/sign-in-as", {{"user", "nobody"}}), 400);
    EXPECT_EQ(post("/__fake/sign-in-as", {{"user", "u2"}}), 200);
    EXPECT_EQ(service.browser_user(), "u2");
    EXPECT_EQ(service.requests().size(), 8u) << "the switches are not logged";
}

TEST(AccountService, SharedProjectsLinksAndVersions) {
    AccountService service;
    const std::string owner = service.add_user(ann);
    const std::string member = service.add_user(bob);
    const std::string api = service.api_base();
    const json created = json::parse(call(api + "v1/project-links", http::Method::post, owner,
                                          json{{"canEdit", false}, {"projectId", "p"}, {"scheme", {{"title", "S"}}}})
                                         .body);
    ASSERT_EQ(created["code"].get<std::string>().size(), 22u);
    const std::string id = created["id"];
    const http::Response joined =
        call(api + "v1/project-links/" + created["code"].get<std::string>() + "/join", http::Method::post, member, json::object());
    ASSERT_EQ(joined.status, 200);
    EXPECT_EQ(json::parse(joined.body)["access"], "view");
    EXPECT_EQ(json::parse(joined.body)["projectId"], "link-" + id) << "the member's own link project";
    EXPECT_EQ(json::parse(joined.body)["scheme"]["title"], "S");
    EXPECT_EQ(call(api + "v1/project-links/" + std::string(22, 'x') + "/join", http::Method::post, member, json::object()).body,
              R"({"error":"SHARE_PROJECT_NOT_FOUND"})");

    const auto update = [&](const std::string& token, std::uint64_t version) {
        return call(api + "v1/shared-projects/" + id, http::Method::put, token, json{{"scheme", {{"title", "S2"}}}, {"version", version}});
    };
    EXPECT_EQ(update(member, 1).body, R"({"error":"SHARE_READ_ONLY"})");
    EXPECT_EQ(update(owner, 7).body, R"({"error":"SHARE_VERSION_CONFLICT"})");
    EXPECT_EQ(json::parse(update(owner, 1).body)["version"], 2);
    const json listed = json::parse(call(api + "v1/shared-projects", http::Method::get, member).body);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(json::parse(call(api + "v1/shared-projects", http::Method::get, owner).body)[0]["projectId"], "p");
    EXPECT_EQ(listed[0]["members"], (json{{{"id", "u2"}, {"name", "Bob"}, {"access", "view"}}}));
    EXPECT_EQ(call(api + "v1/shared-projects/" + id, http::Method::delete_, member).status, 204);
    EXPECT_EQ(json::parse(call(api + "v1/shared-projects", http::Method::get, member).body), json::array());
}

TEST(AccountService, ProjectChatsAndChatBackground) {
    AccountService service;
    const std::string token = service.add_user(ann);
    const std::string api = service.api_base();
    const auto chat = [&](json request) { return call(api + "v1/project-chats", http::Method::post, token, request); };
    json save = {{"action", "save"}, {"accountId", "u1"}, {"projectId", "p"}, {"id", "c"}, {"title", "T"},
                 {"icon", "book"},  {"version", 0},       {"closedAt", nullptr}, {"messages", {{{"role", "user"}, {"text", "hi"}}}}};
    EXPECT_EQ(json::parse(chat(save).body), (json{{"icon", "book"}, {"version", 1}, {"closedAt", nullptr}}));
    EXPECT_EQ(chat(save).body, R"({"error":"CHAT_VERSION_CONFLICT"})");
    EXPECT_EQ(json::parse(chat({{"action", "read"}, {"accountId", "u1"}, {"projectId", "p"}, {"id", "c"}}).body)["messages"][0]["text"], "hi");
    EXPECT_EQ(chat({{"action", "read"}, {"accountId", "u1"}, {"projectId", "p"}, {"id", "x"}}).body, R"({"error":"CHAT_NOT_FOUND"})");
    EXPECT_EQ(chat({{"action", "list"}, {"accountId", "u2"}, {"projectId", "p"}}).body, R"({"error":"FORBIDDEN"})");
    EXPECT_EQ(chat({{"action", "removeProject"}, {"accountId", "u1"}, {"projectId", "p"}}).status, 204);
    EXPECT_EQ(chat({{"action", "list"}, {"accountId", "u1"}, {"projectId", "p"}}).body, "[]");

    EXPECT_EQ(json::parse(call(api + "account/chat-background", http::Method::post, token, json{{"preset", "aurora"}}).body),
              (json{{"preset", "aurora"}, {"imageId", nullptr}, {"revision", 1}}));
    const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "pixels";
    http::Request upload(http::Method::put, api + "account/chat-background/image");
    upload.bearer(token).body(png, "").timeout(5s);
    const json uploaded = json::parse(http::Client().send(upload).body);
    EXPECT_EQ(uploaded["preset"], "custom");
    EXPECT_EQ(uploaded["revision"], 2);
    EXPECT_EQ(call(api + "account/chat-background/image/" + uploaded["imageId"].get<std::string>(), http::Method::get, token).body, png);
    http::Request bad(http::Method::put, api + "account/chat-background/image");
    bad.bearer(token).body("not an image", "").timeout(5s);
    EXPECT_EQ(http::Client().send(bad).body, R"({"error":"BACKGROUND_INVALID_IMAGE"})");
    EXPECT_EQ(json::parse(call(api + "session", http::Method::get, token).body)["user"]["chatBackground"], uploaded);
}

}  // namespace
}  // namespace pellumbrax::testing
