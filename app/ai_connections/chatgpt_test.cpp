// The ChatGPT account store against the sign-in service's stand-in: the plan, token and
// account-id rules, the host id file, the browser sign-in, renewal of the bearer token, and
// choosing and signing out accounts.
#include "app/ai_connections/chatgpt.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <limits>
#include <regex>
#include <thread>

#include "platform/os/files.hpp"
#include "testing/chatgpt_auth/chatgpt_auth.hpp"
#include "testing/failure.hpp"
#include "testing/fake_server.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::app::chatgpt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using pellumbrax::testing::ChatGptAuth;
using pellumbrax::testing::failure;

constexpr std::uint64_t t0 = 1'900'000'000;
const std::string plan_scope = "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct";

Tokens tokens_with(std::string scope, bool access = true) {
    Tokens t;
    t.scope = std::move(scope);
    if (access) t.plan_access_token = "at";
    return t;
}

TEST(ChatGptRules, ThePlanNeedsBothWordsAndAnAccessToken) {
    const struct {
        std::string scope;
        bool access;
        bool enabled;
    } cases[] = {
        {"openid chatgpt.tokens.use.direct  resource.invoke", true, true},
        {"resource.invoke\u3000chatgpt.tokens.use.direct", true, true},  // an ideographic space separates too
        {"openid chatgpt.tokens.use.direct", true, false},
        {"OPENID CHATGPT.TOKENS.USE.DIRECT RESOURCE.INVOKE", true, false},
        {"openid chatgpt.tokens.use.direct resource.invoke", false, false},
        {"", true, false},
        {"chatgpt.tokens.use.directresource.invoke", true, false},
    };
    for (const auto& c : cases) EXPECT_EQ(tokens_with(c.scope, c.access).plan_enabled(), c.enabled) << c.scope;
}

TEST(ChatGptRules, ATokenReplyBecomesTokens) {
    TokenReply capitals{"at-1", "rt-1", 3600, "BEARER", "s", "id-1"};
    const Tokens t = capitals.into_tokens(std::nullopt, t0);
    EXPECT_EQ(t.plan_access_token, "at-1");
    EXPECT_EQ(t.refresh_token, "rt-1");
    EXPECT_EQ(t.expires_at, t0 + 3600);
    EXPECT_EQ(t.id_token, "id-1");
    EXPECT_EQ(t.scope, "s");

    EXPECT_EQ(failure([&] { TokenReply{"at", {}, {}, "mac", {}, "id"}.into_tokens(std::nullopt, t0); }),
              "OpenAI вернул неподдерживаемый тип токена");
    EXPECT_EQ(failure([&] { TokenReply{"at", {}, {}, {}, {}, "id"}.into_tokens(std::nullopt, t0); }),
              "OpenAI вернул неподдерживаемый тип токена");
    const Tokens no_access = TokenReply{"", {}, {}, {}, {}, "id"}.into_tokens(std::nullopt, t0);
    EXPECT_FALSE(no_access.plan_access_token);
    EXPECT_EQ(no_access.expires_at, t0);  // due for renewal at once

    // What the reply lacks comes from the previous tokens, never their access token.
    const Tokens renewed = TokenReply{{}, {}, {}, {}, {}, {}}.into_tokens(t, t0 + 5);
    EXPECT_EQ(renewed.refresh_token, "rt-1");
    EXPECT_EQ(renewed.id_token, "id-1");
    EXPECT_EQ(renewed.scope, "s");
    EXPECT_FALSE(renewed.plan_access_token);
    EXPECT_EQ(failure([&] { TokenReply{"at", {}, {}, "bearer", {}, {}}.into_tokens(std::nullopt, t0); }),
              "Отсутствует ID-токен ChatGPT");
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ((TokenReply{{}, {}, most, {}, {}, "id"}.into_tokens(std::nullopt, t0).expires_at), most);

    EXPECT_EQ(pellumbrax::json::from_text<TokenReply>(R"({"access_token":null,"other":1,"expires_in":5})").expires_in,
              5u);
    EXPECT_NE(failure([] { pellumbrax::json::from_text<TokenReply>(R"({"expires_in":1.5})"); }), "no error");
    EXPECT_NE(failure([] { pellumbrax::json::from_text<TokenReply>(R"({} x)"); }), "no error");
}

TEST(ChatGptRules, TheAccountIdIsTheIssuedClient) {
    using O = std::optional<std::string>;
    EXPECT_EQ(issued_client(std::nullopt, O("abc")), "abc");
    EXPECT_EQ(issued_client(O("abc"), std::nullopt), "abc");
    EXPECT_EQ(issued_client(std::nullopt, O(std::string(256, 'a'))), std::string(256, 'a'));
    EXPECT_EQ(failure([] { issued_client(O("abc"), O("abd")); }), "Регистрация ChatGPT изменилась во время входа");
    EXPECT_EQ(failure([] { issued_client(std::nullopt, std::nullopt); }),
              "OpenAI не вернул идентификатор регистрации Pellumbrax");
    for (const std::string& bad :
         {std::string("dynamic_agent_client"), std::string(), std::string(257, 'a'), std::string("a b")})
        EXPECT_EQ(failure([&] { issued_client(std::nullopt, bad); }), "Некорректный идентификатор регистрации ChatGPT")
            << bad;
}

TEST(ChatGptRules, LabelsAndTheStatusInAccountOrder) {
    EXPECT_EQ((Identity{"s", 0, {}, "  ", "Reader", {}, {}}.label()), "Reader");
    EXPECT_EQ((Identity{"s", 0, {}, " reader ", "Reader", {}, {}}.label()), " reader ");
    EXPECT_EQ((Identity{"s", 0, {}, {}, {}, {}, {}}.label()), "Учётная запись ChatGPT");

    EXPECT_EQ(pellumbrax::json::to_text(Vault{}.status()), R"({"active":null,"accounts":[]})");
    Vault vault;
    vault.active = "a";
    vault.profiles["b"] = Profile{"s1", "Bee", std::nullopt};
    vault.profiles["B"] = Profile{"s2", "Big", tokens_with("openid")};
    vault.profiles["a"] = Profile{"s3", "Ann", tokens_with(plan_scope)};
    EXPECT_EQ(pellumbrax::json::to_text(vault.status()),
              R"({"active":"a","accounts":[{"id":"B","label":"Big","signedIn":true,"planEnabled":false},)"
              R"({"id":"a","label":"Ann","signedIn":true,"planEnabled":true},)"
              R"({"id":"b","label":"Bee","signedIn":false,"planEnabled":false}]})");
}

// ---- The host id file ----

TEST(ChatGptHostId, WrittenOnceOwnerOnlyAndCheckedWhenRead) {
    pellumbrax::testing::TempDir dir;
    const fs::path path = dir.path() / "chatgpt-host-id";
    const std::string made = host_id(path);
    EXPECT_EQ(made.size(), 45u);
    EXPECT_TRUE(std::regex_match(
        made, std::regex("urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << made;
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(os::read_file(path.string(), 100), made);  // no line end
    EXPECT_EQ(host_id(path), made);

    const struct {
        std::string content;
        bool valid;
    } files[] = {
        {made + "\n", false},
        {"urn:uuid:", false},
        {"uuid:" + made.substr(9), false},
        {"urn:uuid:urn:uuid:" + made.substr(9), false},
        {"urn:uuid:6FA459EA-EE8A-4CA4-894E-DB77E160355E", true},
        {"urn:uuid:6fa459eaee8a4ca4894edb77e160355e", true},
    };
    for (const auto& f : files) {
        std::ofstream(path, std::ios::trunc | std::ios::binary) << f.content;
        if (f.valid) EXPECT_EQ(host_id(path), f.content);
        else
            EXPECT_EQ(failure([&] { host_id(path); }).rfind("Некорректный идентификатор Pellumbrax", 0), 0u)
                << f.content;
        EXPECT_EQ(os::read_file(path.string(), 100), f.content);  // an invalid file is left as it is
    }
    EXPECT_EQ(failure([] { host_id("chatgpt-host-id"); }), "Папка Pellumbrax недоступна");
}

// Two programs on one data directory ask for the id at the same moment: one writes, both agree.
TEST(ChatGptHostId, TwoProgramsAtTheSameMomentAgree) {
    for (int round = 0; round < 8; ++round) {
        pellumbrax::testing::TempDir dir;
        const fs::path path = dir.path() / "chatgpt-host-id";
        int go[2], answers[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(answers), 0);
        pid_t children[2];
        for (pid_t& child : children) {
            child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                char start = 0;
                if (read(go[0], &start, 1) != 1) _exit(3);
                std::string id;
                try {
                    id = host_id(path);
                } catch (...) {
                    id = "failed";
                }
                id.resize(45, ' ');
                _exit(write(answers[1], id.data(), id.size()) == 45 ? 0 : 4);
            }
        }
        ASSERT_EQ(write(go[1], "go", 2), 2);  // both start at once
        std::string first(45, '\0'), second(45, '\0');
        ASSERT_EQ(read(answers[0], first.data(), 45), 45);
        ASSERT_EQ(read(answers[0], second.data(), 45), 45);
        for (pid_t child : children) {
            int status = 0;
            waitpid(child, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        for (int fd : {go[0], go[1], answers[0], answers[1]}) close(fd);
        EXPECT_EQ(first, second);
        EXPECT_EQ(os::read_file(path.string(), 100), first);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);  // no temporary left
    }
}

// ---- The token endpoint and the ID token ----

TEST(ChatGptExchange, RefusalsOfTheTokenEndpoint) {
    pellumbrax::testing::FakeServer fake;
    http::Client web;
    const Addresses at{fake.url(), "http://127.0.0.1:1/v1", "http://127.0.0.1:1/"};
    const std::string path = "/api/accounts/oauth/token";
    const auto answer = [](int status, std::string body) {
        pellumbrax::testing::FakeServer::Reply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    };
    fake.reply(path, answer(400, R"({"error":"invalid_grant"})"));
    bool expired = false;
    try {
        exchange(web, at, {{"grant_type", "refresh_token"}});
    } catch (const Expired& e) {
        expired = std::string(e.what()) == "Сессия ChatGPT истекла. Выполните вход заново.";
    }
    EXPECT_TRUE(expired);
    fake.reply(path, answer(400, R"({"error":"invalid_request"})"));
    EXPECT_EQ(failure([&] { exchange(web, at, {}); }), "OpenAI отклонил авторизацию Pellumbrax (HTTP 400)");
    fake.reply(path, answer(400, "<html>no</html>"));
    EXPECT_EQ(failure([&] { exchange(web, at, {}); }), "OpenAI отклонил авторизацию Pellumbrax (HTTP 400)");
    fake.reply(path, answer(200, "not json"));
    EXPECT_EQ(failure([&] { exchange(web, at, {}); }), "Некорректный ответ авторизации ChatGPT");
    fake.reply(path, answer(200, R"({"access_token":"a","token_type":"bearer","id_token":"i"})"));
    EXPECT_EQ(exchange(web, at, {{"a", "1"}, {"b", "x y"}}).access_token, "a");
    EXPECT_EQ(fake.last().body, "a=1&b=x+y");
    EXPECT_EQ(fake.last().get_header_value("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(fake.last().has_header("Authorization"));
}

TEST(ChatGptExchange, TheIssuerIsTheOriginExactly) {
    ChatGptAuth auth("http://127.0.0.1:1/v1");
    http::Client web;
    const Addresses at{auth.origin(), "http://127.0.0.1:1/v1", "http://127.0.0.1:1/"};
    const std::uint64_t now = chatgpt::now();
    const Json claims = {{"iss", auth.origin()}, {"sub", "u"},     {"aud", "c1"}, {"iat", now},
                         {"exp", now + 60},      {"email", "a@b"}, {"nonce", "n"}};
    const Identity identity = verify(web, at, auth.sign(claims), "c1", std::string("n"), now);
    EXPECT_EQ(identity.sub, "u");
    EXPECT_EQ(identity.email, "a@b");
    Json slashed = claims;
    slashed["iss"] = auth.origin() + "/";
    EXPECT_EQ(failure([&] {
                  verify(web, at, auth.sign(slashed), "c1", std::nullopt, now);
              }).rfind("Подпись или срок ID-токена ChatGPT не прошли проверку: ", 0),
              0u);
    EXPECT_EQ(failure([&] { verify(web, at, auth.sign(claims), "c1", std::string("other"), now); }),
              "Проверка одноразового кода входа не прошла");
    // The key set unreachable: the HTTP client's words alone.
    const Addresses gone{auth.origin() + "/missing", "", ""};
    EXPECT_EQ(failure([&] { verify(web, gone, auth.sign(claims), "c1", std::nullopt, now); }),
              "HTTP status client error (404 Not Found)");
}

// ---- Sign-in, renewal, selection and sign-out against the stand-in ----

class ChatGptAccounts : public ::testing::Test {
protected:
    ChatGptAccounts()
        : auth_(api_base), store_(ChatGpt::open(dir_.path(), {auth_.origin(), api_base, "http://127.0.0.1:9/"})) {
        store_.clock = [this] { return clock_.load(); };
        store_.limits.sign_in = 10s;
    }
    ~ChatGptAccounts() override {
        for (std::thread& t : browsers_) t.join();
    }

    // The browser: loads the page it is given and follows its redirect to the loopback address.
    OpenBrowser browser() {
        return [this](const std::string& address) {
            std::lock_guard lock(mutex_);
            opened_.push_back(address);
            browsers_.emplace_back([address] {
                std::string at = address;
                for (int hop = 0; hop < 3; ++hop) {
                    const url::Url u = url::Url::parse(at);
                    httplib::Client client("127.0.0.1", *u.port());
                    client.set_read_timeout(10, 0);
                    const httplib::Result r = client.Get(u.path() + (u.query() ? "?" + *u.query() : ""));
                    if (!r || !r->has_header("Location")) return;
                    at = r->get_header_value("Location");
                }
            });
        };
    }
    std::string opened(std::size_t n) {
        std::lock_guard lock(mutex_);
        return n < opened_.size() ? opened_[n] : "";
    }
    Status login(std::optional<std::string> account = std::nullopt) {
        return store_.login(browser(), web_, account, false);
    }
    // The stored tokens of an account, changed in place.
    template <class F>
    void change_tokens(const std::string& account, F f) {
        store_.with_vault([&](Vault& vault) { f(*vault.profiles.at(account).tokens); });
    }
    Tokens tokens_of(const std::string& account) {
        return store_.with_vault([&](Vault& vault) { return *vault.profiles.at(account).tokens; });
    }
    std::size_t refreshes() {
        std::size_t n = 0;
        for (const auto& seen : auth_.requests("/api/accounts/oauth/token"))
            for (const auto& [k, v] : seen.pairs)
                if (k == "grant_type" && v == "refresh_token") ++n;
        return n;
    }

    static inline const std::string api_base = "http://127.0.0.1:9/v1";
    pellumbrax::testing::TempDir dir_;
    ChatGptAuth auth_;
    http::Client web_;
    ChatGpt store_;
    std::atomic<std::uint64_t> clock_{chatgpt::now()};
    std::mutex mutex_;
    std::vector<std::string> opened_;
    std::vector<std::thread> browsers_;
};

TEST_F(ChatGptAccounts, AFirstSignInAsksForARegistrationAndKeepsTheAccountActive) {
    EXPECT_EQ(pellumbrax::json::to_text(store_.status()), R"({"active":null,"accounts":[]})");
    const Status status = login();
    EXPECT_EQ(
        pellumbrax::json::to_text(status),
        R"({"active":"pbc-1","accounts":[{"id":"pbc-1","label":"reader@example.com","signedIn":true,"planEnabled":true}]})");

    const url::Url page = url::Url::parse(opened(0));
    EXPECT_EQ(page.text().rfind(auth_.origin() + "/api/accounts/authorize?", 0), 0u);
    std::vector<std::string> keys;
    std::map<std::string, std::string> query;
    for (const auto& [k, v] : page.query_pairs()) keys.push_back(k), query[k] = v;
    EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "ext_agent_host_id", "response_type", "redirect_uri",
                                              "scope", "resource", "state", "nonce", "code_challenge",
                                              "code_challenge_method", "agent_name_hint"}));
    EXPECT_EQ(query["client_id"], "dynamic_agent_client");
    EXPECT_EQ(query["ext_agent_host_id"], os::read_file((dir_.path() / "chatgpt-host-id").string(), 100));
    EXPECT_EQ(query["scope"], "openid profile email offline_access resource.invoke chatgpt.tokens.use.direct");
    EXPECT_NE(page.query()->find("scope=openid+profile+email"), std::string::npos);  // a space is a plus sign
    EXPECT_EQ(query["resource"], api_base);
    EXPECT_EQ(query["agent_name_hint"], "Pellumbrax");
    EXPECT_EQ(query["code_challenge"].size(), 43u);
    EXPECT_TRUE(std::regex_match(query["redirect_uri"], std::regex(R"(http://127\.0\.0\.1:\d+/auth/callback)")));
    for (const char* random : {"state", "nonce"})
        EXPECT_TRUE(std::regex_match(query[random], std::regex("[0-9a-f]{64}")));

    // The code exchange: its fields in order, the verifier proven by the stand-in.
    const auto exchanges = auth_.requests("/api/accounts/oauth/token");
    ASSERT_EQ(exchanges.size(), 1u);
    std::vector<std::string> fields;
    for (const auto& [k, v] : exchanges[0].pairs) fields.push_back(k);
    EXPECT_EQ(fields, (std::vector<std::string>{"grant_type", "client_id", "code", "code_verifier", "redirect_uri",
                                                "resource"}));
    EXPECT_EQ(auth_.requests("/.well-known/jwks.json").size(), 1u);

    // The host id stays as written by the first sign-in.
    const std::string host = query["ext_agent_host_id"];
    login(std::string("pbc-1"));
    EXPECT_EQ(os::read_file((dir_.path() / "chatgpt-host-id").string(), 100), host);
    std::map<std::string, std::string> again;
    std::vector<std::string> again_keys;
    for (const auto& [k, v] : url::Url::parse(opened(1)).query_pairs()) again[k] = v, again_keys.push_back(k);
    EXPECT_EQ(again["client_id"], "pbc-1");
    EXPECT_EQ(again_keys.back(), "id_token_hint");
    EXPECT_EQ(again["ext_agent_host_id"], host);
    EXPECT_NE(again["state"], query["state"]);
}

TEST_F(ChatGptAccounts, SignInFailuresLeaveTheVaultAsItWas) {
    auth_.omit_client_id();
    EXPECT_EQ(failure([&] { login(); }), "OpenAI не вернул идентификатор регистрации Pellumbrax");
    auth_.omit_client_id(false);
    auth_.deny();
    EXPECT_EQ(failure([&] { login(); }), "Вход или доступ к подписке ChatGPT не подтверждён в браузере");
    EXPECT_EQ(pellumbrax::json::to_text(store_.status()), R"({"active":null,"accounts":[]})");
    EXPECT_EQ(failure([&] { login(std::string("nobody")); }), "Учётная запись не найдена");
    EXPECT_EQ(failure([&] { store_.login([](const std::string&) { throw Error("x"); }, web_, std::nullopt, true); }),
              "Could not open the browser to sign in to ChatGPT");

    const std::string account = *login().active;
    // The same registration signed in by another person.
    auth_.sign_in_as({"user-2", "other@example.com", std::nullopt, true});
    EXPECT_EQ(failure([&] { login(account); }), "В браузере выбрана другая учётная запись ChatGPT");
    EXPECT_EQ(store_.status().accounts.at(0).label, "reader@example.com");
}

TEST_F(ChatGptAccounts, ASecondSignInWhileTheFirstWaitsFailsAtOnce) {
    store_.limits.sign_in = 2s;
    std::promise<void> opened;
    std::atomic<bool> once = false;
    auto waiting = std::async(std::launch::async, [&] {
        return failure([&] {
            store_.login(
                [&](const std::string&) {
                    if (!once.exchange(true)) opened.set_value();
                },
                web_, std::nullopt, false);
        });
    });
    ASSERT_EQ(opened.get_future().wait_for(5s), std::future_status::ready) << "the first sign-in opened no page";
    EXPECT_EQ(failure([&] { login(); }), "Вход в ChatGPT уже выполняется");
    EXPECT_EQ(failure([&] { store_.select("x"); }), "Дождитесь завершения входа в ChatGPT");
    EXPECT_EQ(failure([&] { store_.logout(web_); }), "Дождитесь завершения входа в ChatGPT");
    EXPECT_EQ(pellumbrax::json::to_text(store_.status()), R"({"active":null,"accounts":[]})");  // answers meanwhile
    ASSERT_EQ(waiting.wait_for(15s), std::future_status::ready) << "the first sign-in did not time out";
    EXPECT_EQ(waiting.get().rfind("Время входа истекло. Откройте вход ещё раз.: ", 0), 0u);
}

TEST_F(ChatGptAccounts, TheTokenIsRenewedWithinNinetySecondsOnce) {
    login();
    const std::string first = *tokens_of("pbc-1").plan_access_token;
    change_tokens("pbc-1", [&](Tokens& t) { t.expires_at = clock_ + 91; });
    EXPECT_EQ(store_.bearer(web_), first);
    EXPECT_EQ(refreshes(), 0u);

    change_tokens("pbc-1", [&](Tokens& t) { t.expires_at = clock_ + 90; });
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto a = std::async(std::launch::async, [&] {
        start.wait();
        return store_.bearer(web_);
    });
    auto b = std::async(std::launch::async, [&] {
        start.wait();
        return store_.bearer(web_);
    });
    go.set_value();
    const std::string renewed = a.get();
    EXPECT_EQ(b.get(), renewed);
    EXPECT_NE(renewed, first);
    EXPECT_EQ(refreshes(), 1u);
    std::vector<std::string> fields;
    const ChatGptAuth::Seen renewal = auth_.requests("/api/accounts/oauth/token").back();
    for (const auto& [k, v] : renewal.pairs) fields.push_back(k);
    EXPECT_EQ(fields, (std::vector<std::string>{"grant_type", "client_id", "refresh_token", "resource"}));
    EXPECT_EQ(tokens_of("pbc-1").expires_at, clock_ + 3600);
}

TEST_F(ChatGptAccounts, ARenewalKeepsWhatTheReplyLacksAndNeverAnEmptyRefreshToken) {
    login();
    const Tokens signed_in = tokens_of("pbc-1");
    const std::size_t key_sets = auth_.requests("/.well-known/jwks.json").size();

    auth_.renewal_reply({false, false, false, true});
    change_tokens("pbc-1", [&](Tokens& t) { t.expires_at = clock_; });
    store_.bearer(web_);
    EXPECT_EQ(tokens_of("pbc-1").refresh_token, signed_in.refresh_token);
    EXPECT_EQ(tokens_of("pbc-1").id_token, signed_in.id_token);
    EXPECT_EQ(auth_.requests("/.well-known/jwks.json").size(), key_sets);  // no ID token, nothing verified

    // An empty refresh token in the reply would leave nothing to renew with next time.
    auth_.renewal_reply({true, true, true, true});
    change_tokens("pbc-1", [&](Tokens& t) { t.expires_at = clock_; });
    store_.bearer(web_);
    EXPECT_EQ(tokens_of("pbc-1").refresh_token, signed_in.refresh_token);
    change_tokens("pbc-1", [&](Tokens& t) { t.expires_at = clock_; });
    EXPECT_NO_THROW(store_.bearer(web_));
    EXPECT_EQ(refreshes(), 3u);
}

TEST_F(ChatGptAccounts, RenewalRefusalsAndALostPlan) {
    login();
    auth_.renewal_reply({true, false, true, false});
    change_tokens("pbc-1", [&](Tokens& t) { t.expires_at = clock_; });
    EXPECT_EQ(failure([&] { store_.bearer(web_); }), "Разрешение на использование подписки ChatGPT отсутствует");
    const std::size_t sent = auth_.requests().size();
    EXPECT_EQ(failure([&] { store_.bearer(web_); }), "Подтвердите разрешение на использование подписки в браузере");
    EXPECT_EQ(auth_.requests().size(), sent);
    EXPECT_FALSE(store_.plan_access());

    login(std::string("pbc-1"));  // without the plan the sign-in asks for consent again
    EXPECT_EQ(url::Url::parse(opened(1)).query_pairs().back(),
              (std::pair<std::string, std::string>{"prompt", "consent"}));
    auth_.refuse_refresh();
    change_tokens("pbc-1", [&](Tokens& t) { t.expires_at = clock_; });
    EXPECT_EQ(failure([&] { store_.bearer(web_); }), "Сессия ChatGPT истекла. Выполните вход заново.");
    EXPECT_EQ(
        pellumbrax::json::to_text(store_.status()),
        R"({"active":null,"accounts":[{"id":"pbc-1","label":"reader@example.com","signedIn":false,"planEnabled":false}]})");
    EXPECT_EQ(failure([&] { store_.bearer(web_); }), "Войдите через ChatGPT в настройках Pellumbrax");

    // Signed out, it signs in again under its id.
    EXPECT_EQ(failure([&] { store_.select("pbc-1"); }), "Авторизуйте эту учётную запись");
    login(std::string("pbc-1"));
    EXPECT_EQ(store_.select("pbc-1").active, "pbc-1");
}

TEST_F(ChatGptAccounts, PlanAccessNeedsAValidTokenOrARefreshToken) {
    EXPECT_FALSE(store_.plan_access());
    login();
    EXPECT_TRUE(store_.plan_access());
    change_tokens("pbc-1", [&](Tokens& t) { t.expires_at = clock_ - 3600; });
    EXPECT_TRUE(store_.plan_access());
    change_tokens("pbc-1", [&](Tokens& t) { t.refresh_token.reset(); });
    EXPECT_FALSE(store_.plan_access());
    EXPECT_EQ(failure([&] { store_.bearer(web_); }), "Войдите через ChatGPT ещё раз");
}

TEST_F(ChatGptAccounts, SignOutRetriesAServerFailureTwiceAndSignsOutAnyway) {
    login();
    const std::string refresh = *tokens_of("pbc-1").refresh_token;
    auth_.revocation_statuses({503});
    EXPECT_EQ(failure([&] { store_.logout(web_); }),
              "Выход выполнен в Pellumbrax. OpenAI не подтвердил отзыв доступа. Доступом можно управлять в настройках "
              "ChatGPT.");
    const auto attempts = auth_.requests("/oauth/revoke");
    ASSERT_EQ(attempts.size(), 3u);
    const auto gap = [&](int i) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i + 1].at - attempts[i].at).count();
    };
    EXPECT_GE(gap(0), 350);
    EXPECT_LT(gap(0), 1500);
    EXPECT_GE(gap(1), 700);
    EXPECT_LT(gap(1), 2500);
    EXPECT_EQ(attempts[0].pairs,
              (std::vector<std::pair<std::string, std::string>>{
                  {"client_id", "pbc-1"}, {"token", refresh}, {"token_type_hint", "refresh_token"}}));
    EXPECT_EQ(
        pellumbrax::json::to_text(store_.status()),
        R"({"active":null,"accounts":[{"id":"pbc-1","label":"reader@example.com","signedIn":false,"planEnabled":false}]})");

    // Nothing active: nothing sent.
    EXPECT_EQ(store_.logout(web_).active, std::nullopt);
    EXPECT_EQ(auth_.requests("/oauth/revoke").size(), 3u);
}

TEST_F(ChatGptAccounts, SignOutStopsAtOnceOnARefusalOrAForeignAddress) {
    login();
    auth_.revocation_statuses({400});
    EXPECT_NE(failure([&] { store_.logout(web_); }), "no error");
    EXPECT_EQ(auth_.requests("/oauth/revoke").size(), 1u);

    const url::Url origin = url::Url::parse(auth_.origin());
    // Another port of the sign-in host, live and willing: the refresh token must not reach it.
    testing::FakeServer other;
    other.reply("/oauth/revoke", {});
    const std::string other_port = other.url("/oauth/revoke");
    for (const std::string& foreign :
         {other_port, "http://localhost:" + std::to_string(*origin.port()) + "/oauth/revoke",
          "https://127.0.0.1:" + std::to_string(*origin.port()) + "/oauth/revoke",
          "http://user@127.0.0.1:" + std::to_string(*origin.port()) + "/oauth/revoke"}) {
        login(std::string("pbc-1"));
        auth_.revocation_endpoint(foreign);
        EXPECT_EQ(failure([&] { store_.logout(web_); }).rfind("Выход выполнен в Pellumbrax.", 0), 0u) << foreign;
        EXPECT_EQ(auth_.requests("/oauth/revoke").size(), 1u) << foreign;
        EXPECT_FALSE(store_.status().accounts.at(0).signed_in);
        EXPECT_TRUE(other.seen().empty()) << foreign;
    }
    auth_.revocation_endpoint(auth_.origin() + "/oauth/revoke");
    auth_.revocation_statuses({200});
    login(std::string("pbc-1"));
    EXPECT_EQ(
        pellumbrax::json::to_text(store_.logout(web_)),
        R"({"active":null,"accounts":[{"id":"pbc-1","label":"reader@example.com","signedIn":false,"planEnabled":false}]})");
    EXPECT_EQ(auth_.requests("/oauth/revoke").size(), 2u);
}

TEST_F(ChatGptAccounts, SelectingAnAccount) {
    EXPECT_EQ(failure([&] { store_.select("pbc-1"); }), "Авторизуйте эту учётную запись");
    login();
    auth_.sign_in_as({"user-2", std::nullopt, "Second", true});
    login();
    EXPECT_EQ(store_.status().active, "pbc-2");
    EXPECT_EQ(store_.select("pbc-1").active, "pbc-1");
    EXPECT_EQ(pellumbrax::json::to_text(store_.select("pbc-1")), pellumbrax::json::to_text(store_.status()));
    EXPECT_EQ(store_.status().accounts.at(1).label, "Second");
}

}  // namespace
}  // namespace pellumbrax::app::chatgpt
