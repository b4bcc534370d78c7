// The connections store and the Google OAuth client: keys from the environment and the user,
// the client's rules and reading, the token exchange and the renewal of a Google session.
#include "app/ai_connections/connections.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "app/ai_connections/text.hpp"
#include "core/model/fingerprint.hpp"
#include "testing/closed_port.hpp"
#include "testing/failure.hpp"
#include "testing/fake_server.hpp"

namespace pellumbrax::app::ai_connections {
namespace {

using namespace std::chrono_literals;
using pellumbrax::testing::failure;
using pellumbrax::testing::FakeServer;
using Json = nlohmann::json;

const std::string suffix = ".apps.googleusercontent.com";
const GoogleClient good_client{"123-abc" + suffix, "s3cret", "my-project-1"};

// Clears every variable the connections read, and restores nothing: tests set what they need.
void clear_environment() {
    for (const ai::ApiProvider provider : ai::ApiProvider::all())
        unsetenv(std::string(provider.key_variable()).c_str());
    for (const char* prefix : {"PELLUMBRAX", "VOSTREL", "ZEMBROOK"})
        for (const char* name : {"CLIENT_ID", "CLIENT_SECRET", "QUOTA_PROJECT"})
            unsetenv((std::string(prefix) + "_GOOGLE_OAUTH_" + name).c_str());
}

class ConnectionsTest : public ::testing::Test {
protected:
    void SetUp() override { clear_environment(); }
    void TearDown() override { clear_environment(); }

    static FakeServer::Reply grant(const Json& body, int status = 200) {
        FakeServer::Reply reply;
        reply.status = status;
        reply.body = body.is_string() ? body.get<std::string>() : body.dump();
        return reply;
    }
    // Fields of a form body, in order.
    static url::Pairs form(const std::string& body) { return url::form_decode(body); }
};

TEST_F(ConnectionsTest, ValidateKeyTrimsAndRefuses) {
    EXPECT_EQ(validate_key("  sk-abc \t"), "sk-abc");
    EXPECT_EQ(validate_key(std::string(2048, 'k')), std::string(2048, 'k'));
    const struct {
        std::string key;
        std::string message;
    } refused[] = {
        {std::string(2049, 'k'), "Некорректный API-ключ"},
        {"sk abc", "Некорректный API-ключ"},
        {"sk-ключ", "Некорректный API-ключ"},
        {"sk-\x01", "Некорректный API-ключ"},
        {"\n\t\r\n", "Введите API-ключ"},
        {"", "Введите API-ключ"},
    };
    for (const auto& c : refused) EXPECT_EQ(failure([&] { validate_key(c.key); }), c.message) << c.key.size();
}

TEST_F(ConnectionsTest, ASecretIsCutOutOfATextWherever) {
    EXPECT_EQ(without_secret("key sk-1: rejected sk-1sk-1", "sk-1"), "key ***: rejected ******");
    EXPECT_EQ(without_secret("nothing here", "sk-1"), "nothing here");
    EXPECT_EQ(without_secret("text", ""), "text");
}

TEST_F(ConnectionsTest, KeysFromTheEnvironmentAreTrimmedAndBlanksSkipped) {
    setenv("OPENAI_API_KEY", "   ", 1);
    setenv("ANTHROPIC_API_KEY", "  sk-claude \n", 1);
    setenv("XAI_API_KEY", "\xff\xfe", 1);  // not UTF-8
    setenv("OPENROUTER_API_KEY", "sk-or", 1);
    const http::Client web;
    Connections connections = Connections::open();
    EXPECT_EQ(connections.providers(), (std::vector<std::string>{"claude", "openrouter"}));
    EXPECT_EQ(connections.access(ai::ApiProvider::claude, web).secret, "sk-claude");
    EXPECT_EQ(connections.access(ai::ApiProvider::claude, web).google_project, std::nullopt);
    EXPECT_EQ(failure([&] { connections.access(ai::ApiProvider::openai, web); }),
              "Подключите провайдера AI в настройках");
    EXPECT_TRUE(connections.oauth_providers().empty());
    EXPECT_EQ(connections.usage_key(ai::ApiProvider::claude), model::fingerprint("sk-claude"));
    EXPECT_EQ(connections.usage_key(ai::ApiProvider::openai), std::nullopt);
}

TEST_F(ConnectionsTest, TheGoogleClientOfTheEnvironment) {
    // The first prefix with anything is taken whole, even when it lacks the id.
    setenv("PELLUMBRAX_GOOGLE_OAUTH_CLIENT_SECRET", "s", 1);
    setenv("VOSTREL_GOOGLE_OAUTH_CLIENT_ID", good_client.client_id.c_str(), 1);
    setenv("VOSTREL_GOOGLE_OAUTH_QUOTA_PROJECT", "my-project-1", 1);
    EXPECT_EQ(GoogleClient::configured(), std::nullopt);

    unsetenv("PELLUMBRAX_GOOGLE_OAUTH_CLIENT_SECRET");
    setenv("PELLUMBRAX_GOOGLE_OAUTH_CLIENT_SECRET", "   ", 1);  // blank counts as unset
    EXPECT_EQ(GoogleClient::configured(), (GoogleClient{good_client.client_id, "", "my-project-1"}));
    EXPECT_EQ(Connections::open().google_client(), (GoogleClient{good_client.client_id, "", "my-project-1"}));

    setenv("ZEMBROOK_GOOGLE_OAUTH_CLIENT_ID", (" " + good_client.client_id + " ").c_str(), 1);
    setenv("ZEMBROOK_GOOGLE_OAUTH_QUOTA_PROJECT", "1project", 1);
    unsetenv("VOSTREL_GOOGLE_OAUTH_CLIENT_ID");
    unsetenv("VOSTREL_GOOGLE_OAUTH_QUOTA_PROJECT");
    unsetenv("PELLUMBRAX_GOOGLE_OAUTH_CLIENT_SECRET");
    EXPECT_EQ(GoogleClient::configured(), (GoogleClient{good_client.client_id, "", "1project"}));
    // An invalid client is dropped without a word.
    EXPECT_EQ(Connections::open().google_client(), std::nullopt);
}

TEST_F(ConnectionsTest, TheClientsRules) {
    EXPECT_EQ(GoogleClient::validated(good_client), good_client);
    EXPECT_EQ(GoogleClient::validated({suffix, "", "my-project-1"}).client_id, suffix);
    EXPECT_EQ(GoogleClient::validated({std::string(256 - suffix.size(), 'a') + suffix, "", "abcdef"}).client_secret,
              "");
    const std::string bad_client = "Некорректный OAuth-клиент Google";
    const std::string bad_project = "Некорректный идентификатор проекта Google Cloud";
    const struct {
        GoogleClient client;
        std::string message;
    } refused[] = {
        {{suffix.substr(1), "", "my-project-1"}, bad_client},
        {{std::string(257 - suffix.size(), 'a') + suffix, "", "my-project-1"}, bad_client},
        {{"1 2" + suffix, "", "my-project-1"}, bad_client},
        {{"123.apps.example.com", "", "my-project-1"}, bad_client},
        {{good_client.client_id, std::string(257, 's'), "my-project-1"}, bad_client},
        {{good_client.client_id, "s s", "my-project-1"}, bad_client},
        {{good_client.client_id, "", "my-project-"}, bad_project},
        {{good_client.client_id, "", "1project"}, bad_project},
        {{good_client.client_id, "", "abcde"}, bad_project},
        {{good_client.client_id, "", "My-project"}, bad_project},
        {{good_client.client_id, "", "a" + std::string(30, 'b')}, bad_project},
        {{good_client.client_id, "", "my_project"}, bad_project},
        // The client is checked before the project.
        {{"x", "", "x"}, bad_client},
    };
    for (const auto& c : refused)
        EXPECT_EQ(failure([&] { GoogleClient::validated(c.client); }), c.message)
            << c.client.client_id << " " << c.client.project_id;
}

TEST_F(ConnectionsTest, TheClientsJsonForms) {
    EXPECT_EQ(pellumbrax::json::from_text<GoogleClient>(R"({"clientId":"i","projectId":"p","extra":1})"),
              (GoogleClient{"i", "", "p"}));
    EXPECT_EQ(pellumbrax::json::from_text<GoogleClient>(R"({"client_id":"i","client_secret":"s","project_id":"p"})"),
              (GoogleClient{"i", "s", "p"}));
    EXPECT_EQ(pellumbrax::json::from_text<GoogleClient>(R"(["i","s","p"])"), (GoogleClient{"i", "s", "p"}));
    EXPECT_EQ(pellumbrax::json::to_text(GoogleClient{"i", "s", "p"}),
              R"({"client_id":"i","client_secret":"s","project_id":"p"})");
    EXPECT_NE(failure([&] {
                  pellumbrax::json::from_text<GoogleClient>(R"({"client_id":"i","clientId":"j","project_id":"p"})");
              }).find("duplicate field `client_id`"),
              std::string::npos);
    EXPECT_NE(
        failure([&] {
            pellumbrax::json::from_value<GoogleClient>(Json{{"clientId", "i"}, {"client_id", "j"}, {"projectId", "p"}});
        }).find("duplicate field `client_id`"),
        std::string::npos);
    EXPECT_NE(failure([&] {
                  pellumbrax::json::from_text<GoogleClient>(R"({"client_id":"i"})");
              }).find("missing field `project_id`"),
              std::string::npos);
    EXPECT_NE(failure([&] { pellumbrax::json::from_text<GoogleClient>(R"(["i","p"])"); }).find("invalid length 2"),
              std::string::npos);
    EXPECT_NE(
        failure([&] { pellumbrax::json::from_text<GoogleClient>(R"(["i","s","p","q"])"); }).find("invalid length 4"),
        std::string::npos);
}

TEST_F(ConnectionsTest, TheTokenExchangesFailures) {
    FakeServer google;
    const http::Client web;
    const auto exchanged = [&](FakeServer::Reply reply) {
        google.reply("/token", std::move(reply));
        return failure([&] { exchange(good_client, web, google.url("/token"), {{"grant_type", "refresh_token"}}); });
    };
    EXPECT_EQ(exchanged(grant(Json{{"error", "invalid_grant"}}, 400)),
              "Разрешение Google истекло или отозвано. Войдите через Google ещё раз.");
    EXPECT_EQ(exchanged(grant(Json("<html>down</html>"), 503)),
              "Google отклонил запрос на вход (HTTP 503 Service Unavailable)");
    EXPECT_EQ(exchanged(grant(Json("<html>oops</html>"), 500)),
              "Google отклонил запрос на вход (HTTP 500 Internal Server Error)");
    EXPECT_EQ(exchanged(grant(Json{{"error", "invalid_client"}}, 401)),
              "Google отклонил запрос на вход (HTTP 401 Unauthorized)");
    EXPECT_EQ(exchanged(grant(Json{{"access_token", "t"}, {"expires_in", 0}})),
              "Google вернул некорректные данные входа");
    EXPECT_EQ(exchanged(grant(Json{{"access_token", "a b"}, {"expires_in", 10}})),
              "Google вернул некорректные данные входа");
    EXPECT_EQ(exchanged(grant(Json{{"access_token", "t"}, {"expires_in", 10}, {"refresh_token", ""}})),
              "Google вернул некорректные данные входа");
    EXPECT_EQ(exchanged(grant(Json{{"access_token", std::string(4097, 't')}, {"expires_in", 10}})),
              "Google вернул некорректные данные входа");
    EXPECT_EQ(exchanged(grant(Json{{"expires_in", 10}}))
                  .rfind("Google вернул некорректные данные входа: missing field `access_token`", 0),
              0u);
    const std::string closed = "http://127.0.0.1:" + std::to_string(pellumbrax::testing::closed_port()) + "/token";
    EXPECT_EQ(
        failure([&] { exchange(good_client, web, closed, {}); }).rfind("Не удалось связаться с Google OAuth: ", 0), 0u);

    google.reply("/token",
                 grant(Json{{"access_token", "t"}, {"expires_in", 5}, {"token_type", "Bearer"}, {"scope", "x"}}));
    const GoogleGrant ok = exchange({good_client.client_id, "", "my-project-1"}, web, google.url("/token"),
                                    {{"grant_type", "authorization_code"}, {"code", "c"}});
    EXPECT_EQ(ok.access_token, "t");
    EXPECT_EQ(ok.refresh_token, std::nullopt);
    // An empty secret is not sent; the caller's pairs follow in their order.
    const httplib::Request sent = google.last();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.get_header_value("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(form(sent.body),
              (std::vector<std::pair<std::string, std::string>>{
                  {"client_id", good_client.client_id}, {"grant_type", "authorization_code"}, {"code", "c"}}));
}

TEST_F(ConnectionsTest, TheSessionsExpiry) {
    const Clock::time_point now = Clock::now();
    const struct {
        std::uint64_t expires_in;
        std::chrono::seconds kept;
    } lifetimes[] = {{3600, 3540s}, {100000, 86340s}, {60, 0s}, {45, 0s}};
    for (const auto& c : lifetimes) {
        GeminiSession session(good_client, "r1");
        session.update_access({"tok", std::nullopt, c.expires_in}, now);
        EXPECT_EQ(session.expiry(), now + c.kept) << c.expires_in;
        EXPECT_EQ(session.usable_token(now).has_value(), c.kept > 0s) << c.expires_in;
        EXPECT_EQ(session.refresh_token(), "r1");
    }
    GeminiSession session(good_client, "r1");
    EXPECT_EQ(session.usable_token(now), std::nullopt);
    session.update_access({"tok", "r2", 3600}, now);
    EXPECT_EQ(session.refresh_token(), "r2");
    EXPECT_EQ(session.usable_token(now + 3539s), "tok");
    EXPECT_EQ(session.usable_token(now + 3540s), std::nullopt);
}

TEST_F(ConnectionsTest, AccessRenewsAStaleGoogleSessionOnce) {
    FakeServer google;
    const http::Client web;
    Connections connections = Connections::open(google.url("/token"));
    connections.save(ai::ApiProvider::gemini, GeminiSession({good_client.client_id, "", "my-project-1"}, "r1"));
    EXPECT_EQ(connections.usage_key(ai::ApiProvider::gemini), std::nullopt);  // nothing renewed here
    EXPECT_EQ(google.count(), 0u);

    google.reply("/token", grant(Json{{"access_token", "g-1"}, {"expires_in", 3600}}));
    const Connections::Access first = connections.access(ai::ApiProvider::gemini, web);
    EXPECT_EQ(first.secret, "g-1");
    EXPECT_EQ(first.google_project, "my-project-1");
    EXPECT_EQ(form(google.last().body),
              (std::vector<std::pair<std::string, std::string>>{
                  {"client_id", good_client.client_id}, {"grant_type", "refresh_token"}, {"refresh_token", "r1"}}));
    EXPECT_EQ(connections.access(ai::ApiProvider::gemini, web).secret, "g-1");
    EXPECT_EQ(google.count(), 1u);  // the fresh token is used
    EXPECT_EQ(connections.usage_key(ai::ApiProvider::gemini), model::fingerprint("g-1"));
    EXPECT_EQ(connections.oauth_providers(), std::vector<std::string>{"gemini"});
    EXPECT_EQ(connections.google_client(), (GoogleClient{good_client.client_id, "", "my-project-1"}));
}

TEST_F(ConnectionsTest, SimultaneousCallersRenewOnce) {
    FakeServer google;
    const http::Client web;
    Connections connections = Connections::open(google.url("/token"));
    connections.save(ai::ApiProvider::gemini, GeminiSession(good_client, "r1"));
    FakeServer::Reply slow = grant(Json{{"access_token", "g-1"}, {"expires_in", 3600}});
    slow.chunk = 8;  // a reply that takes a moment, so the callers overlap
    google.reply("/token", slow);
    std::vector<std::string> secrets(4);
    std::vector<std::thread> callers;
    for (std::string& secret : secrets)
        callers.emplace_back([&] { secret = connections.access(ai::ApiProvider::gemini, web).secret; });
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(secrets, std::vector<std::string>(4, "g-1"));
    EXPECT_EQ(google.count(), 1u);
}

TEST_F(ConnectionsTest, AShortGrantFailsAndTheNextCallRenewsAgain) {
    FakeServer google;
    const http::Client web;
    Connections connections = Connections::open(google.url("/token"));
    connections.save(ai::ApiProvider::gemini, GeminiSession(good_client, "r1"));
    google.replies("/token", {grant(Json{{"access_token", "g-1"}, {"expires_in", 45}}),
                              grant(Json{{"error", "invalid_grant"}}, 400),
                              grant(Json{{"access_token", "g-2"}, {"expires_in", 3600}, {"refresh_token", "r2"}})});
    EXPECT_EQ(failure([&] { connections.access(ai::ApiProvider::gemini, web); }),
              "Разрешение Google истекло. Войдите через Google ещё раз.");
    EXPECT_EQ(failure([&] { connections.access(ai::ApiProvider::gemini, web); }),
              "Разрешение Google истекло или отозвано. Войдите через Google ещё раз.");
    EXPECT_EQ(connections.access(ai::ApiProvider::gemini, web).secret, "g-2");
    EXPECT_EQ(google.count(), 3u);
    // A client with a secret sends it on every renewal.
    EXPECT_EQ(form(google.seen()[0].body)[1], (std::pair<std::string, std::string>{"client_secret", "s3cret"}));
}

TEST_F(ConnectionsTest, ANewCredentialReplacesTheOldWhole) {
    setenv("GEMINI_API_KEY", "g-key", 1);
    setenv("PELLUMBRAX_GOOGLE_OAUTH_CLIENT_ID", good_client.client_id.c_str(), 1);
    setenv("PELLUMBRAX_GOOGLE_OAUTH_QUOTA_PROJECT", "env-project", 1);
    const http::Client web;
    Connections connections = Connections::open();
    EXPECT_TRUE(connections.oauth_providers().empty());
    EXPECT_EQ(connections.google_client()->project_id, "env-project");

    GeminiSession session(good_client, "r1");
    session.update_access({"g-1", std::nullopt, 3600});
    connections.save(ai::ApiProvider::gemini, session);
    connections.save(ai::ApiProvider::openrouter, OpenRouterKey{"or-key"});
    EXPECT_EQ(connections.oauth_providers(), (std::vector<std::string>{"gemini", "openrouter"}));
    EXPECT_EQ(connections.google_client(), good_client);
    EXPECT_EQ(connections.access(ai::ApiProvider::openrouter, web).secret, "or-key");

    connections.save(ai::ApiProvider::openrouter, ApiKey{"typed"});
    connections.save(ai::ApiProvider::gemini, std::nullopt);
    EXPECT_EQ(connections.oauth_providers(), std::vector<std::string>{});
    EXPECT_EQ(connections.providers(), std::vector<std::string>{"openrouter"});
    EXPECT_EQ(connections.google_client()->project_id, "env-project");
}

TEST_F(ConnectionsTest, TheSignInSlots) {
    Connections connections = Connections::open();
    connections.cancel_sign_in();  // nothing waits: nothing happens
    std::stop_source source;
    connections.arm_sign_in_cancel(source);
    connections.cancel_sign_in();
    EXPECT_TRUE(source.stop_requested());
    EXPECT_EQ(connections.take_sign_in_cancel(), std::nullopt);

    runtime::FifoLock::Guard permit = connections.try_sign_in();
    EXPECT_EQ(failure([&] { connections.try_sign_in(); }), "operation would block");
    permit.release();
    EXPECT_TRUE(connections.try_sign_in().owns());
}

}  // namespace
}  // namespace pellumbrax::app::ai_connections
