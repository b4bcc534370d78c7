// The account: which deep links complete a browser sign-in, the service addresses, the token
// file, the replies of the service, and the session operations against the service's stand-in.
#include "app/account/account.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "app/account/chat_background.hpp"
#include "app/account/reply.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/os/files.hpp"
#include "testing/account_service/account_service.hpp"
#include "testing/closed_port.hpp"
#include "testing/deep_json.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::app::account {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Service = pellumbrax::testing::AccountService;

const char* const address_variables[] = {"PELLUMBRAX_API_URL", "VOSTREL_API_URL", "ZEMBROOK_API_URL",
                                         "PELLUMBRAX_WEB_URL", "VOSTREL_WEB_URL", "ZEMBROOK_WEB_URL"};

std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return error_chain(e);
    }
    return "(no error)";
}

std::string read(const fs::path& path) { return os::read_file(path.string(), 1 << 20); }

void write(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

const std::string hex64 = std::string(32, 'a') + std::string(32, '7');

// A completion is exactly one code and one state of 64 hexadecimal digits on
// "<scheme>://account/complete", and nothing else: any other key, a repeated one, another length
// or character, a user name, password or fragment makes the link none of the sign-in's.
TEST(BrowserSignIn, OnlyExactCompletionLinksOfOurSchemes) {
    const std::vector<std::string> schemes{"pellumbrax", "vostrel", "zembrook"};
    const std::string code = std::string(64, 'c');
    const std::string state = "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0123";
    const std::string q = "?code=" + code + "&state=" + state;
    struct Case {
        std::string link;
        std::optional<SignInCallback> expected;
    };
    const std::optional<SignInCallback> ok = SignInCallback{code, state};
    const Case cases[] = {
        {"pellumbrax://account/complete" + q, ok},
        {"zembrook://account/complete?state=" + state + "&code=" + code, ok},
        {"VOSTREL://account/complete" + q, ok},
        {"pellumbrax://account/complete" + q + "&extra=1", std::nullopt},
        {"pellumbrax://account/complete" + q + "&code=" + code, std::nullopt},
        {"pellumbrax://account/complete" + q + "&state=" + state, std::nullopt},
        {"pellumbrax://account/complete?code=" + code.substr(1) + "&state=" + state, std::nullopt},
        {"pellumbrax://account/complete?code=" + code + "c&state=" + state, std::nullopt},
        {"pellumbrax://account/complete?code=" + code.substr(1) + "g&state=" + state, std::nullopt},
        {"pellumbrax://account/complete?code=" + code, std::nullopt},
        {"pellumbrax://account/complete?code=&state=" + state, std::nullopt},
        {"pellumbrax://account/complete", std::nullopt},
        {"pellumbrax://account/complete" + q + "#frag", std::nullopt},
        {"pellumbrax://account/complete" + q + "#", std::nullopt},
        {"pellumbrax://user@account/complete" + q, std::nullopt},
        {"pellumbrax://user:pw@account/complete" + q, std::nullopt},
        {"pellumbrax://account/complete/" + q, std::nullopt},
        {"pellumbrax://account/other" + q, std::nullopt},
        {"pellumbrax://profile/complete" + q, std::nullopt},
        {"https://account/complete" + q, std::nullopt},
        {"not a link", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(browser_sign_in_of(c.link, schemes), c.expected) << c.link;
}

class AccountOpen : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : address_variables) unsetenv(name);
    }
    void TearDown() override {
        for (const char* name : address_variables) unsetenv(name);
    }
    pellumbrax::testing::TempDir dir_{"pb-account"};
};

TEST_F(AccountOpen, ChoosesTheAddressesFromTheEnvironment) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        const char* api;  // or the refusal
        const char* web;
    };
    const Case cases[] = {
        {{}, "https://account.pellumbrax.app/api/", "https://account.pellumbrax.app/"},
        {{{"PELLUMBRAX_API_URL", ""}, {"VOSTREL_API_URL", "https://ok.example/"}},
         "Укажите адрес сервера синхронизации",
         nullptr},
        {{{"VOSTREL_WEB_URL", "http://localhost:8080/web"}},
         "https://account.pellumbrax.app/api/",
         "http://localhost:8080/web/"},
        {{{"ZEMBROOK_API_URL", " https://a.example/x/// "}, {"PELLUMBRAX_WEB_URL", "https://w.example"}},
         "https://a.example/x/",
         "https://w.example/"},
        {{{"VOSTREL_WEB_URL", "http://example.com:8080/web"}},
         "Для удалённого сервера нужен адрес HTTPS. HTTP доступен на этом компьютере",
         nullptr},
        {{{"PELLUMBRAX_WEB_URL", "https://w.example/?q=1"}},
         "Адрес сервера должен содержать только протокол, хост и путь",
         nullptr},
        // Not UTF-8: counts as not set, so the next variable decides.
        {{{"PELLUMBRAX_API_URL", "https://\xff/"}, {"VOSTREL_API_URL", "https://b.example/"}},
         "https://b.example/",
         "https://account.pellumbrax.app/"},
    };
    for (const Case& c : cases) {
        for (const char* name : address_variables) unsetenv(name);
        for (const auto& [name, value] : c.env) setenv(name, value, 1);
        if (c.web == nullptr) {
            EXPECT_EQ(message_of([&] { Account::open(dir_); }).rfind(c.api, 0), 0u) << c.api;
            continue;
        }
        const Account account = Account::open(dir_);
        EXPECT_EQ(account.api_base(), c.api);
        EXPECT_EQ(account.web_base(), c.web);
    }
}

TEST_F(AccountOpen, TheTokenFileIsNamedAfterTheServiceAndTheDirectory) {
    const Account a = Account::open(dir_, "https://a.example/api/");
    // fingerprint of ["<API base>", "<data directory>"]: SHA-256 of the compact JSON text.
    const std::string key = crypto::sha256_hex(Json::array({"https://a.example/api/", dir_.string()}).dump());
    EXPECT_EQ(a.token_path(), dir_ / (".account-" + key + ".secret"));
    EXPECT_EQ(a.sign_in_path(), dir_ / (".browser-sign-in-" + key + ".json"));

    write(a.token_path(), hex64);
    EXPECT_EQ(Account::open(dir_, "https://a.example/api/").token(), hex64);
    // Another service has its own file; switching back finds the first session again.
    EXPECT_EQ(Account::open(dir_, "https://b.example/api/").token(), std::nullopt);
    EXPECT_EQ(Account::open(dir_, " https://a.example/api ").token(), hex64);
}

TEST_F(AccountOpen, OnlyExactlySixtyFourHexDigitsAreAToken) {
    const fs::path path = Account::open(dir_).token_path();
    const std::string upper(64, 'F');
    const struct {
        std::string bytes;
        bool token;
    } cases[] = {
        {hex64, true},
        {upper, true},
        {hex64 + "\n", false},
        {hex64.substr(1), false},
        {" " + hex64.substr(1), false},
        {std::string(63, 'a') + "g", false},
        {std::string(64, '\xff'), false},
        {"", false},
    };
    for (const auto& c : cases) {
        write(path, c.bytes);
        const std::optional<std::string> token = Account::open(dir_).token();
        EXPECT_EQ(token, c.token ? std::optional(c.bytes) : std::nullopt) << c.bytes;
    }
    fs::remove(path);
    EXPECT_EQ(Account::open(dir_).token(), std::nullopt);
    fs::create_directory(path);  // unreadable as a file: no token, no error
    EXPECT_EQ(Account::open(dir_).token(), std::nullopt);
}

TEST_F(AccountOpen, AccountEndpointsInBothLayouts) {
    const struct {
        const char* base;
        const char* path;
        const char* url;
    } cases[] = {
        {"https://s.example/api/", "browser/exchange", "https://s.example/api/account/browser/exchange"},
        {"https://s.example/", "browser/exchange", "https://s.example/api/account/browser/exchange"},
        {"https://s.example/svc/", "browser/exchange", "https://s.example/svc/account/browser/exchange"},
        {"https://s.example/", "sign-out", "https://s.example/api/account/sign-out"},
        {"https://s.example/api/", "sign-out", "https://s.example/api/account/sign-out"},
    };
    for (const auto& c : cases) EXPECT_EQ(Account::open(dir_, c.base).account_url(c.path), c.url) << c.base;
    EXPECT_EQ(Account::open(dir_, "https://s.example/").api_url("session"), "https://s.example/session");
    EXPECT_EQ(Account::open(dir_).api_url("session"), "https://account.pellumbrax.app/api/session");
    EXPECT_EQ(Account::open(dir_, std::nullopt, "https://w.example/").profile_page(true),
              "https://w.example/en/profile/");
    EXPECT_EQ(Account::open(dir_).profile_page(false), "https://account.pellumbrax.app/ru/profile/");
}

TEST_F(AccountOpen, SavingASessionWritesTheTokenFileOwnerOnly) {
    Account account = Account::open(dir_, "https://a.example/api/");
    EXPECT_EQ(account.history_author(), std::nullopt);
    EXPECT_EQ(message_of([&] { account.sync_access(); }), "Войдите в Pellumbrax");

    const Profile user{"u1", "Ann", "ann@example.com", std::nullopt, std::nullopt};
    EXPECT_EQ(message_of([&] { account.save_session({"abc", user}); }), "ACCOUNT_UNAVAILABLE");
    EXPECT_FALSE(fs::exists(account.token_path()));
    EXPECT_EQ(account.profile(), std::nullopt);

    // A stale temporary file of an earlier crash is left alone.
    write(dir_ / ".tmpAAAAAA", "stale");
    const mode_t old_mask = umask(0);
    EXPECT_EQ(account.save_session({hex64, user}), user);
    umask(old_mask);
    struct stat st {};
    ASSERT_EQ(stat(account.token_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read(account.token_path()), hex64);
    EXPECT_EQ(read(dir_ / ".tmpAAAAAA"), "stale");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 2u);

    EXPECT_EQ(account.token(), hex64);
    EXPECT_EQ(account.account_id(), "u1");
    EXPECT_EQ(account.history_author(), (history::Author{"u1", "Ann"}));
    const SyncAccess access = account.sync_access();
    EXPECT_EQ(access.api_base, "https://a.example/api/");
    EXPECT_EQ(access.token, hex64);
    EXPECT_EQ(access.scope, "account:" + crypto::sha256_hex(R"(["https://a.example/api/","u1"])"));

    // A failed write leaves the session as it was, in memory and on disk.
    fs::remove(account.token_path());
    fs::create_directory(account.token_path());
    write(account.token_path() / "x", "");
    const std::string other(64, '1');
    EXPECT_NE(message_of([&] { account.save_session({other, {"u2", "Bo", "b@x", {}, {}}}); }), "(no error)");
    EXPECT_EQ(account.token(), hex64);
    EXPECT_EQ(account.account_id(), "u1");
}

TEST(PrivateFiles, NeedADirectoryAndRemoveQuietly) {
    EXPECT_EQ(message_of([] { write_private_file("token", "x"); }), "Account directory missing");
    pellumbrax::testing::TempDir dir("pb-private");
    EXPECT_NO_THROW(remove_private_file(dir / "absent"));
    write_private_file(dir / "f", "bytes");
    EXPECT_EQ(read(dir / "f"), "bytes");
    remove_private_file(dir / "f");
    EXPECT_FALSE(fs::exists(dir / "f"));
    fs::create_directories(dir / "full" / "x");
    EXPECT_NE(message_of([&] { remove_private_file(dir / "full"); }), "(no error)");
}

http::Response response(std::uint16_t status, std::string body) {
    http::Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

TEST(Decode, SuccessIsTheRecordAndFailureTheServiceCode) {
    EXPECT_EQ(decode<ChatBackground>(response(200, R"({"preset":"grid","revision":4,"extra":[1]})")),
              (ChatBackground{"grid", std::nullopt, 4}));
    EXPECT_EQ(decode<Json>(response(201, " [1] ")), Json::array({1}));
    const struct {
        std::uint16_t status;
        const char* body;
        const char* message;
    } cases[] = {
        {403, R"({"error":"FORBIDDEN"})", "FORBIDDEN"},
        {400, R"({"error":7})", "ACCOUNT_UNAVAILABLE"},
        {502, "<html><body>Bad Gateway</body></html>", "ACCOUNT_UNAVAILABLE"},
        {500, "", "ACCOUNT_UNAVAILABLE"},
        {404, R"(["error"])", "ACCOUNT_UNAVAILABLE"},
        {200, "", "error decoding response body: "},
        {200, R"({"preset":"grid"})", "error decoding response body: missing field `revision`"},
        {200, R"({"preset":"a","preset":"b","revision":1})", "error decoding response body: duplicate field `preset`"},
        {299, R"({"preset":"a","revision":1} x)", "error decoding response body: trailing characters"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(message_of([&] { decode<ChatBackground>(response(c.status, c.body)); }).rfind(c.message, 0), 0u)
            << c.body;
    // Nested past the reader's limit, in a reply and in an error reply.
    for (std::size_t levels : testing::too_deep_levels) {
        const std::string deep = testing::with_nested(R"({"preset":"grid","revision":4,"extra":)", levels, "}");
        EXPECT_EQ(message_of([&] { decode<ChatBackground>(response(200, deep)); }),
                  "error decoding response body: recursion limit exceeded at line 1 column 165")
            << levels;
        EXPECT_EQ(message_of([&] { decode<ChatBackground>(response(500, deep)); }), "ACCOUNT_UNAVAILABLE") << levels;
    }
}

TEST(Decode, NoTokenReachesAnErrorText) {
    const std::string text = message_of([] { decode<SessionReply>(response(200, R"({"token":5,"user":"x"})")); });
    EXPECT_NE(text.find("invalid type"), std::string::npos) << text;
    const std::string quoted = message_of(
        [] { decode<SessionReply>(response(200, R"({"token":")" + hex64 + R"(","user":")" + hex64 + "\"}")); });
    EXPECT_EQ(quoted.find(hex64), std::string::npos) << quoted;
    EXPECT_NE(quoted.find("<sensitive>"), std::string::npos) << quoted;
    EXPECT_EQ(hide_tokens("a " + hex64 + "0 b 0123"), "a <sensitive> b 0123");
}

TEST(Records, ProfileAndBackgroundJsonForms) {
    const Profile bare = json::from_text<Profile>(R"({"id":"u","name":"N","email":"e@x"})");
    EXPECT_EQ(json::to_text(bare), R"({"id":"u","name":"N","email":"e@x","chatBackground":null})");
    const Profile full = json::from_text<Profile>(
        R"({"id":"u","name":"N","email":"e","avatarUrl":"https://a/p.png","chatBackground":{"preset":"custom","imageId":"i","revision":2}})");
    EXPECT_EQ(
        json::to_text(full),
        R"({"id":"u","name":"N","email":"e","avatarUrl":"https://a/p.png","chatBackground":{"preset":"custom","imageId":"i","revision":2}})");
    EXPECT_EQ(json::to_text(ChatBackground{"grid", std::nullopt, 4}),
              R"({"preset":"grid","imageId":null,"revision":4})");
    EXPECT_THROW(json::from_text<Profile>(R"({"id":"u","name":"N"})"), Error);
}

// The session operations against the service's stand-in.
class AccountService : public ::testing::Test {
protected:
    Account open(Service::Layout layout = Service::Layout::api) {
        return Account::open(dir_, service_.api_base(layout), service_.web_base());
    }
    // Signed in as the program would leave it: the token file of this service and directory.
    Account signed_in(Service::Layout layout = Service::Layout::api) {
        write_private_file(open(layout).token_path(), token_);
        return open(layout);
    }
    std::vector<Service::Seen> requests() { return service_.requests(); }

    Service service_;
    const std::string token_ = service_.add_user({"u1", "Ann", "ann@example.com", std::nullopt});
    pellumbrax::testing::TempDir dir_{"pb-account"};
    http::Client client_;
};

TEST_F(AccountService, RefreshCachesTheProfile) {
    Account none = open();
    EXPECT_EQ(none.refresh(client_), std::nullopt);
    EXPECT_TRUE(requests().empty());

    for (const auto layout : {Service::Layout::api, Service::Layout::root}) {
        Account account = signed_in(layout);
        EXPECT_EQ(account.history_author(), std::nullopt);  // token only, until the profile is known
        const std::optional<Profile> profile = account.refresh(client_);
        ASSERT_TRUE(profile);
        EXPECT_EQ(json::to_text(*profile),
                  R"({"id":"u1","name":"Ann","email":"ann@example.com","chatBackground":null})");
        EXPECT_EQ(account.history_author(), (history::Author{"u1", "Ann"}));
        const Service::Seen seen = requests().back();
        EXPECT_EQ(seen.method, "GET");
        EXPECT_EQ(seen.path, layout == Service::Layout::api ? "/api/session" : "/session");
        EXPECT_EQ(seen.authorization, "Bearer " + token_);
    }
}

TEST_F(AccountService, ARefreshWithoutUserSignsOut) {
    for (const char* body : {R"({"user":null})", "{}"}) {
        Account account = signed_in();
        service_.fail("/api/session", 200, body, 1);
        EXPECT_EQ(account.refresh(client_), std::nullopt);
        EXPECT_FALSE(fs::exists(account.token_path()));
        EXPECT_EQ(account.token(), std::nullopt);
        const size_t sent = requests().size();
        EXPECT_EQ(account.refresh(client_), std::nullopt);
        EXPECT_EQ(requests().size(), sent);
    }
}

TEST_F(AccountService, RefreshFailuresChangeNothing) {
    const struct {
        int status;
        const char* body;
        const char* message;
    } cases[] = {
        {401, R"({"error":"UNAUTHENTICATED"})", "UNAUTHENTICATED"},
        {502, "<html><head><title>502 Bad Gateway</title></head><body>nginx</body></html>", "ACCOUNT_UNAVAILABLE"},
        {200, R"({"user":{"id":"u1","name":"Ann"}})", "error decoding response body: missing field `email`"},
    };
    Account account = signed_in();
    ASSERT_TRUE(account.refresh(client_));
    for (const auto& c : cases) {
        service_.fail("/api/session", c.status, c.body, 1);
        EXPECT_EQ(message_of([&] { account.refresh(client_); }).rfind(c.message, 0), 0u) << c.body;
        EXPECT_EQ(account.token(), token_);
        EXPECT_EQ(account.account_id(), "u1");
        EXPECT_EQ(read(account.token_path()), token_);
    }
    // Unreachable: the client's message, nothing changed.
    const std::string closed = "http://127.0.0.1:" + std::to_string(pellumbrax::testing::closed_port()) + "/";
    write_private_file(Account::open(dir_, closed).token_path(), token_);
    Account away = Account::open(dir_, closed);
    EXPECT_NE(message_of([&] { away.refresh(client_); }), "(no error)");
    EXPECT_EQ(away.token(), token_);
}

TEST_F(AccountService, SignOutTellsTheServiceAndForgetsTheSession) {
    Account account = signed_in();
    ASSERT_TRUE(account.refresh(client_));
    write_private_file(account.sign_in_path(), "{}");
    account.logout(client_);
    EXPECT_FALSE(fs::exists(account.token_path()));
    EXPECT_FALSE(fs::exists(account.sign_in_path()));
    EXPECT_EQ(account.token(), std::nullopt);
    EXPECT_EQ(account.profile(), std::nullopt);
    const Service::Seen seen = requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/api/account/sign-out");
    EXPECT_EQ(seen.authorization, "Bearer " + token_);
    EXPECT_EQ(seen.body, "{}");
    EXPECT_EQ(seen.content_type, "application/json");
    // The token stopped working at the service.
    write_private_file(account.token_path(), token_);
    EXPECT_EQ(open().refresh(client_), std::nullopt);
    EXPECT_EQ(requests().back().path, "/api/session");

    // Signed out: no request.
    const size_t sent = requests().size();
    account.logout(client_);
    EXPECT_EQ(requests().size(), sent);
}

TEST_F(AccountService, SignOutCompletesWhateverTheServiceSays) {
    service_.fail("/api/account/sign-out", 500, "oops");
    Account refused = signed_in();
    refused.logout(client_);
    EXPECT_FALSE(fs::exists(refused.token_path()));

    const std::string closed = "http://127.0.0.1:" + std::to_string(pellumbrax::testing::closed_port()) + "/";
    write_private_file(Account::open(dir_, closed).token_path(), token_);
    Account away = Account::open(dir_, closed);
    away.logout(client_);
    EXPECT_FALSE(fs::exists(away.token_path()));
    EXPECT_EQ(away.token(), std::nullopt);
}

TEST_F(AccountService, AStuckPendingSignInStopsTheSignOut) {
    Account account = signed_in();
    fs::create_directories(account.sign_in_path() / "x");
    EXPECT_NE(message_of([&] { account.logout(client_); }), "(no error)");
    EXPECT_EQ(account.token(), token_);
    EXPECT_TRUE(fs::exists(account.token_path()));
    EXPECT_TRUE(requests().empty());
}

TEST_F(AccountService, ChoosingAPreset) {
    Account out = open();
    EXPECT_EQ(message_of([&] { set_chat_background(out, client_, "grid"); }), "UNAUTHENTICATED");
    EXPECT_TRUE(requests().empty());

    Account account = signed_in(Service::Layout::root);
    EXPECT_EQ(set_chat_background(account, client_, "grid"), (ChatBackground{"grid", std::nullopt, 1}));
    Service::Seen seen = requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/api/account/chat-background");
    EXPECT_EQ(seen.body, R"({"preset":"grid"})");
    EXPECT_EQ(seen.authorization, "Bearer " + token_);

    service_.fail("/api/account/chat-background", 200, R"({"preset":"grid","revision":4})", 1);
    EXPECT_EQ(json::to_text(set_chat_background(account, client_, "grid")),
              R"({"preset":"grid","imageId":null,"revision":4})");
    service_.fail("/api/account/chat-background", 200, R"({"preset":"grid"})", 1);
    EXPECT_EQ(message_of([&] { set_chat_background(account, client_, "grid"); }),
              "error decoding response body: missing field `revision` at line 1 column 17");
    service_.fail("/api/account/chat-background", 409, R"({"error":"STALE"})", 1);
    EXPECT_EQ(message_of([&] { set_chat_background(account, client_, "grid"); }), "STALE");
    service_.fail("/api/account/chat-background", 503, "down", 1);
    EXPECT_EQ(message_of([&] { set_chat_background(account, client_, "grid"); }), "ACCOUNT_UNAVAILABLE");
}

TEST_F(AccountService, UploadingAnImage) {
    const std::string png_head = "\x89PNG\r\n\x1A\n";
    std::string largest = png_head;
    largest.resize(background_limit, 'p');
    const std::string over = largest + "p";

    Account out = open();
    EXPECT_EQ(message_of([&] { upload_chat_background(out, client_, over); }), "BACKGROUND_TOO_LARGE");
    EXPECT_EQ(message_of([&] { upload_chat_background(out, client_, std::nullopt); }), "BACKGROUND_INVALID_IMAGE");
    EXPECT_EQ(message_of([&] { upload_chat_background(out, client_, png_head); }), "UNAUTHENTICATED");
    Account account = signed_in();
    EXPECT_EQ(message_of([&] { upload_chat_background(account, client_, over); }), "BACKGROUND_TOO_LARGE");
    EXPECT_TRUE(requests().empty());

    const ChatBackground uploaded = upload_chat_background(account, client_, largest);
    EXPECT_EQ(uploaded.preset, "custom");
    ASSERT_TRUE(uploaded.imageId);
    const Service::Seen seen = requests().back();
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.path, "/api/account/chat-background/image");
    EXPECT_EQ(seen.body.size(), background_limit);
    EXPECT_EQ(seen.content_type, "");
    // The service's own refusal comes back as its code.
    EXPECT_EQ(message_of([&] { upload_chat_background(account, client_, "GIF89a"); }), "BACKGROUND_INVALID_IMAGE");

    EXPECT_EQ(load_chat_background(account, client_, *uploaded.imageId), largest);
}

TEST_F(AccountService, LoadingAnImageById) {
    Account account = signed_in();
    const ChatBackground uploaded = upload_chat_background(account, client_, "\xFF\xD8\xFFjpeg");
    const std::string id = *uploaded.imageId;
    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string bare = id;
    std::erase(bare, '-');
    for (const std::string& form : {upper, "{" + id + "}", "URN:UUID:" + upper, bare}) {
        EXPECT_EQ(load_chat_background(account, client_, form), "\xFF\xD8\xFFjpeg") << form;
        EXPECT_EQ(requests().back().path, "/api/account/chat-background/image/" + id);
    }

    const size_t sent = requests().size();
    for (const char* bad : {"not-a-uuid", "", "{00000000-0000-0000-0000-000000000000",
                            "0000000g-0000-0000-0000-000000000000", "00000000000000000000000000000000000"}) {
        const std::string text = message_of([&] { load_chat_background(account, client_, bad); });
        EXPECT_EQ(text.rfind("BACKGROUND_INVALID_IMAGE: ", 0), 0u) << text;
        EXPECT_GT(text.size(), std::string("BACKGROUND_INVALID_IMAGE: ").size());
    }
    EXPECT_EQ(requests().size(), sent);

    const std::string missing = "00000000-0000-4000-8000-000000000000";
    service_.fail("/api/account/chat-background/image/" + missing, 404, R"({"error":"BACKGROUND_NOT_FOUND"})");
    EXPECT_EQ(message_of([&] { load_chat_background(account, client_, missing); }), "ACCOUNT_UNAVAILABLE");
}

}  // namespace
}  // namespace pellumbrax::app::account
