// The browser sign-ins of Gemini and OpenRouter and the command that runs them, with the test
// playing the browser: it reads the address the program opened and calls the loopback redirect
// itself. Google's token endpoint, OpenRouter's key exchange and the model lists are one fake.
#include "app/ai_oauth.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "app/startup.hpp"
#include "platform/crypto/crypto.hpp"
#include "testing/closed_port.hpp"
#include "testing/failure.hpp"
#include "testing/fake_server.hpp"
#include "testing/raw_client.hpp"

namespace pellumbrax::app {

// Defined with the command table's tests.
void PrintTo(const Outcome& outcome, std::ostream* os);

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using pellumbrax::testing::failure;
using pellumbrax::testing::FakeServer;

const ai_connections::GoogleClient good_client{"123-abc.apps.googleusercontent.com", "s3cret", "my-project-1"};

// The browser: every address the program opens, in order, for the test to follow.
class BrowserHost : public Host {
public:
    void emit(std::string_view, const json&) override {}
    void open_url(const std::string& url) override {
        if (refuse) throw Error("no browser");
        std::lock_guard lock(mutex_);
        opened_.push_back(url);
        changed_.notify_all();
    }
    // The n-th address opened (from 1), waited for at most five seconds.
    std::string opened(std::size_t n = 1) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 5s, [&] { return opened_.size() >= n; }))
            throw std::runtime_error("the program did not open address " + std::to_string(n) + " within 5 s");
        return opened_[n - 1];
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return opened_.size();
    }
    std::atomic<bool> refuse = false;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> opened_;
};

// The query of an opened address as pairs, in order.
url::Pairs query_of(const std::string& address) { return url::Url::parse(address).query_pairs(); }
std::string value_of(const url::Pairs& pairs, std::string_view key) {
    for (const auto& [k, v] : pairs)
        if (k == key) return v;
    return "";
}
std::vector<std::string> keys_of(const url::Pairs& pairs) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : pairs) keys.push_back(k);
    return keys;
}

// Calls the redirect the opened address names, as the browser does after the provider's page;
// answers what the listener sent back.
std::string follow(const std::string& address, std::string_view redirect_parameter, const std::string& query_tail) {
    const url::Pairs pairs = query_of(address);
    const url::Url redirect = url::Url::parse(value_of(pairs, redirect_parameter));
    const std::string line = "GET " + redirect.path() + "?state=" + value_of(pairs, "state") + query_tail + " HTTP/1.1\r\n";
    return pellumbrax::testing::raw_exchange(*redirect.port(), line + "Host: 127.0.0.1\r\n\r\n");
}

// The client in the form the interface sends it.
json client_json() {
    return {{"clientId", good_client.client_id}, {"clientSecret", good_client.client_secret},
            {"projectId", good_client.project_id}};
}

int port_of(const std::string& address, std::string_view redirect_parameter) {
    return *url::Url::parse(value_of(query_of(address), redirect_parameter)).port();
}

FakeServer::Reply answer(int status, std::string body) {
    FakeServer::Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

json token_reply(bool with_refresh = true) {
    json reply = {{"access_token", "ya29.at"}, {"expires_in", 3599}, {"token_type", "Bearer"}};
    if (with_refresh) reply["refresh_token"] = "1//rt";
    return reply;
}

class SignInFlows : public ::testing::Test {
protected:
    ai_oauth::SignIn sign_in(bool english = false) {
        return ai_oauth::SignIn{host_,           web_,  fake_.url("/g/o/oauth2/v2/auth"), fake_.url("/token"),
                                fake_.url("/or/auth"), fake_.url("/api/v1"), english, stop_.get_token()};
    }
    template <class F>
    auto run(F f) {
        return std::async(std::launch::async, std::move(f));
    }
    template <class T>
    static std::string outcome_of(std::future<T>& result) {
        if (result.wait_for(10s) != std::future_status::ready) return "the sign-in did not end within 10 s";
        try {
            result.get();
            return "done";
        } catch (...) {
            return error_chain(std::current_exception());
        }
    }
    void TearDown() override { stop_.request_stop(); }

    FakeServer fake_;
    http::Client web_;
    BrowserHost host_;
    std::stop_source stop_;
};

TEST_F(SignInFlows, GeminiOpensGoogleWithItsKeysInOrderAndProvesTheVerifier) {
    fake_.reply("/token", answer(200, token_reply().dump()));
    auto result = run([&] { return ai_oauth::gemini(sign_in(), good_client); });
    const std::string address = host_.opened();
    EXPECT_TRUE(address.starts_with(fake_.url("/g/o/oauth2/v2/auth?"))) << address;
    const url::Pairs pairs = query_of(address);
    EXPECT_EQ(keys_of(pairs), (std::vector<std::string>{"client_id", "response_type", "scope", "access_type", "prompt",
                                                        "redirect_uri", "state", "code_challenge",
                                                        "code_challenge_method"}));
    EXPECT_EQ(value_of(pairs, "client_id"), good_client.client_id);
    EXPECT_EQ(value_of(pairs, "response_type"), "code");
    EXPECT_EQ(value_of(pairs, "scope"), "https://www.googleapis.com/auth/cloud-platform");
    EXPECT_EQ(value_of(pairs, "access_type"), "offline");
    EXPECT_EQ(value_of(pairs, "prompt"), "consent");
    EXPECT_EQ(value_of(pairs, "code_challenge_method"), "S256");
    const std::string redirect = value_of(pairs, "redirect_uri");
    EXPECT_EQ(redirect, "http://127.0.0.1:" + std::to_string(port_of(address, "redirect_uri")) + "/auth/callback");
    EXPECT_EQ(value_of(pairs, "state").size(), 64u);
    const std::string challenge = value_of(pairs, "code_challenge");
    EXPECT_EQ(challenge.size(), 43u);

    EXPECT_TRUE(follow(address, "redirect_uri", "&code=4%2F0abc").starts_with("HTTP/1.1 200 OK\r\n"));
    ASSERT_EQ(outcome_of(result), "done");
    const url::Pairs form = url::form_decode(fake_.last().body);
    EXPECT_EQ(keys_of(form), (std::vector<std::string>{"client_id", "client_secret", "grant_type", "code",
                                                       "code_verifier", "redirect_uri"}));
    EXPECT_EQ(value_of(form, "grant_type"), "authorization_code");
    EXPECT_EQ(value_of(form, "code"), "4/0abc");
    EXPECT_EQ(value_of(form, "redirect_uri"), redirect);
    const std::string verifier = value_of(form, "code_verifier");
    EXPECT_EQ(verifier.size(), 64u);
    EXPECT_NE(verifier, value_of(pairs, "state"));
    EXPECT_EQ(ai_oauth::code_challenge(verifier), challenge);
    EXPECT_EQ(crypto::base64url_nopad_decode(challenge).value_or(""),
              std::string(reinterpret_cast<const char*>(crypto::sha256(verifier).data()), 32));

    // The listener is gone with the sign-in.
    EXPECT_TRUE(pellumbrax::testing::connection_refused(port_of(address, "redirect_uri")));
}

TEST_F(SignInFlows, TheGeminiSessionHoldsTheGrant) {
    fake_.reply("/token", answer(200, token_reply().dump()));
    auto result = run([&] { return ai_oauth::gemini(sign_in(), good_client); });
    follow(host_.opened(), "redirect_uri", "&code=C");
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    const ai_connections::Credential credential = result.get();
    const auto& session = std::get<ai_connections::GeminiSession>(credential);
    EXPECT_EQ(session.client(), good_client);
    EXPECT_EQ(session.refresh_token(), "1//rt");
    EXPECT_EQ(session.usable_token(), "ya29.at");
}

TEST_F(SignInFlows, GeminiFailures) {
    const struct {
        FakeServer::Reply reply;
        std::string message;
    } cases[] = {
        {answer(200, token_reply(false).dump()), "Google не выдал разрешение на повторный вход"},
        {answer(400, R"({"error":"invalid_grant"})"), "Разрешение Google истекло или отозвано. Войдите через Google ещё раз."},
        {answer(500, "{}"), "Google отклонил запрос на вход (HTTP 500 Internal Server Error)"},
    };
    for (const auto& c : cases) {
        fake_.reply("/token", c.reply);
        const std::size_t before = host_.count();
        auto result = run([&] { return ai_oauth::gemini(sign_in(), good_client); });
        follow(host_.opened(before + 1), "redirect_uri", "&code=C");
        EXPECT_EQ(outcome_of(result), c.message);
    }
}

TEST_F(SignInFlows, OpenRouterExchangesTheCodeForATrimmedKey) {
    fake_.reply("/api/v1/auth/keys", answer(200, R"({"key":"  sk-or-v1-abc \n","user_id":"u"})"));
    auto result = run([&] { return ai_oauth::openrouter(sign_in(true)); });
    const std::string address = host_.opened();
    EXPECT_TRUE(address.starts_with(fake_.url("/or/auth?"))) << address;
    const url::Pairs pairs = query_of(address);
    EXPECT_EQ(keys_of(pairs), (std::vector<std::string>{"key_label", "callback_url", "state", "code_challenge",
                                                        "code_challenge_method"}));
    EXPECT_EQ(value_of(pairs, "key_label"), "Pellumbrax");
    // The English flag reaches the browser's page.
    EXPECT_TRUE(follow(address, "callback_url", "&code=C").ends_with("\r\n\r\nRequest received. Return to Pellumbrax to check the result."));
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    const ai_connections::Credential credential = result.get();
    EXPECT_EQ(std::get<ai_connections::OpenRouterKey>(credential).key, "sk-or-v1-abc");

    const httplib::Request exchange = fake_.last();
    EXPECT_EQ(exchange.method, "POST");
    EXPECT_EQ(exchange.path, "/api/v1/auth/keys");
    EXPECT_EQ(exchange.get_header_value("Content-Type"), "application/json");
    const std::string verifier = json::parse(exchange.body).at("code_verifier");
    EXPECT_EQ(exchange.body, R"({"code":"C","code_challenge_method":"S256","code_verifier":")" + verifier + R"("})");
    EXPECT_EQ(ai_oauth::code_challenge(verifier), value_of(pairs, "code_challenge"));
}

TEST_F(SignInFlows, OpenRouterFailures) {
    const struct {
        FakeServer::Reply reply;
        std::string message;
    } cases[] = {
        {answer(401, R"({"error":"no"})"), "OpenRouter отклонил запрос на вход (HTTP 401 Unauthorized)"},
        {answer(200, R"({"user_id":"u"})"), "OpenRouter не вернул ключ после входа: missing field `key` at line 1 column 15"},
        {answer(200, R"({"key":"  "})"), "Введите API-ключ"},
        {answer(200, R"({"key":"sk bad"})"), "Некорректный API-ключ"},
    };
    for (const auto& c : cases) {
        fake_.reply("/api/v1/auth/keys", c.reply);
        const std::size_t before = host_.count();
        auto result = run([&] { return ai_oauth::openrouter(sign_in()); });
        follow(host_.opened(before + 1), "callback_url", "&code=C");
        EXPECT_EQ(outcome_of(result), c.message);
    }
    ai_oauth::SignIn unreachable = sign_in();
    unreachable.openrouter_api = "http://127.0.0.1:" + std::to_string(pellumbrax::testing::closed_port()) + "/api/v1";
    auto result = run([&] { return ai_oauth::openrouter(unreachable); });
    follow(host_.opened(host_.count() + 1), "callback_url", "&code=C");
    EXPECT_TRUE(outcome_of(result).starts_with("Не удалось связаться с OpenRouter: "));
}

TEST_F(SignInFlows, DenialTimeOutAndNoBrowser) {
    auto denied = run([&] { return ai_oauth::openrouter(sign_in()); });
    const std::string first = host_.opened();
    follow(first, "callback_url", "&error=access_denied");
    EXPECT_EQ(outcome_of(denied), "Подключение не подтверждено в браузере");

    // A fresh state and verifier on every attempt.
    ai_oauth::SignIn quick = sign_in();
    quick.limits.sign_in = 200ms;
    auto late = run([&] { return ai_oauth::openrouter(quick); });
    const std::string second = host_.opened(2);
    EXPECT_NE(value_of(query_of(first), "state"), value_of(query_of(second), "state"));
    EXPECT_NE(value_of(query_of(first), "code_challenge"), value_of(query_of(second), "code_challenge"));
    EXPECT_EQ(outcome_of(late), "Время входа истекло. Откройте вход ещё раз.: deadline has elapsed");
    EXPECT_TRUE(pellumbrax::testing::connection_refused(port_of(second, "callback_url")));

    host_.refuse = true;
    EXPECT_EQ(failure([&] { ai_oauth::openrouter(sign_in()); }), "Не удалось открыть браузер для входа");
}

TEST(GoogleClientFile, ReadingADownloadedClient) {
    std::string pattern = (fs::temp_directory_path() / "pb-oauth-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    const auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir / name, std::ios::binary) << text;
        return (dir / name).string();
    };
    const json installed = {{"client_id", good_client.client_id},
                            {"project_id", good_client.project_id},
                            {"auth_uri", "https://accounts.google.com/o/oauth2/auth"},
                            {"token_uri", "https://oauth2.googleapis.com/token"},
                            {"client_secret", good_client.client_secret},
                            {"redirect_uris", {"http://localhost"}}};
    const std::string desktop = json{{"installed", installed}}.dump();
    EXPECT_EQ(ai_oauth::read_google_client(write("desktop.json", desktop)), good_client);
    // 16,384 bytes are read whole; one more is refused.
    const std::string padded = desktop + std::string(16384 - desktop.size(), ' ');
    EXPECT_EQ(ai_oauth::read_google_client(write("full.json", padded)), good_client);
    EXPECT_EQ(failure([&] { ai_oauth::read_google_client(write("over.json", padded + " ")); }),
              "Некорректный файл OAuth-клиента Google");
    for (const std::string& text : {json{{"web", installed}}.dump(), desktop + "x", std::string("not json")})
        EXPECT_EQ(failure([&] { ai_oauth::read_google_client(write("other.json", text)); }),
                  "Выберите JSON OAuth-клиента Google Cloud типа Desktop app")
            << text;
    EXPECT_EQ(failure([&] {
                  json bad = installed;
                  bad["project_id"] = "X";
                  ai_oauth::read_google_client(write("bad.json", json{{"installed", bad}}.dump()));
              }),
              "Некорректный идентификатор проекта Google Cloud");
    EXPECT_EQ(failure([&] { ai_oauth::read_google_client((dir / "missing.json").string()); }),
              "Не удалось прочитать файл OAuth-клиента Google: No such file or directory");
    fs::remove_all(dir);
}

// ai_connect_oauth through the command table, the program's services all at the one fake.
class OauthCommands : public ::testing::Test {
protected:
    void SetUp() override {
        clear_environment();
        std::string pattern = (fs::temp_directory_path() / "pb-oauth-commands-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        const fs::path file = dir_ / "endpoints.json";
        std::ofstream(file) << json{{"google-accounts", web_.url("/g")},
                                    {"google-oauth2", web_.url("/google")},
                                    {"openrouter-web", web_.url("/or")},
                                    {"openrouter", web_.url("/api/v1")},
                                    {"gemini", web_.url("/v1beta")}}
                                   .dump();
        setenv("PELLUMBRAX_ENDPOINTS", file.c_str(), 1);
        app_.state = open_state((dir_ / "data").string(), "app.test");
        app_.host = &browser_;
        web_.reply("/api/v1/models/user", answer(200, listing({"openai/gpt-5", "google/gemini-2.5-pro"}).dump()));
        web_.reply("/v1beta/models", answer(200, R"({"models":[{"name":"models/gemini-2.5-pro",)"
                                                 R"("supportedGenerationMethods":["generateContent"]}]})"));
        web_.reply("/api/v1/auth/keys", answer(200, R"({"key":"sk-or-issued"})"));
        web_.reply("/google/token", answer(200, token_reply().dump()));
    }
    void TearDown() override {
        app_.state->connections.cancel_sign_in();
        app_.tasks.shutdown();
        clear_environment();
        fs::remove_all(dir_);
    }
    static void clear_environment() {
        for (const ai::ApiProvider provider : ai::ApiProvider::all())
            unsetenv(std::string(provider.key_variable()).c_str());
        for (const char* prefix : {"PELLUMBRAX", "VOSTREL", "ZEMBROOK"})
            for (const char* name : {"CLIENT_ID", "CLIENT_SECRET", "QUOTA_PROJECT"})
                unsetenv((std::string(prefix) + "_GOOGLE_OAUTH_" + name).c_str());
        unsetenv("PELLUMBRAX_ENDPOINTS");
    }
    static json listing(std::vector<std::string> ids) {
        json data = json::array();
        for (const std::string& id : ids)
            data.push_back({{"id", id},
                            {"architecture", {{"output_modalities", {"text"}}}},
                            {"supported_parameters", {"tools"}}});
        return {{"data", data}};
    }

    runtime::OneShot<Outcome> start(json args) { return dispatch(app_, "ai_connect_oauth", std::move(args), "main"); }
    static Outcome settled(const runtime::OneShot<Outcome>& slot) {
        try {
            return slot.wait({}, runtime::Deadline::after(10s));
        } catch (const runtime::TimedOut&) {
            return {false, "the command did not answer within 10 s", false};
        }
    }
    Outcome call(std::string name, json args = json::object()) { return settled(dispatch(app_, std::move(name), std::move(args), "main")); }
    std::size_t seen(std::string_view path) {
        std::size_t n = 0;
        for (const auto& request : web_.seen()) n += request.path == path;
        return n;
    }

    FakeServer web_;
    fs::path dir_;
    BrowserHost browser_;
    Application app_;
};

TEST_F(OauthCommands, AnOpenRouterSignInConnectsWithTheIssuedKey) {
    auto slot = start({{"provider", "openrouter"}, {"language", "en"}});
    const std::string address = browser_.opened();
    EXPECT_TRUE(address.starts_with(web_.url("/or/auth?key_label=Pellumbrax&callback_url="))) << address;
    EXPECT_TRUE(follow(address, "callback_url", "&code=C").ends_with("Request received. Return to Pellumbrax to check the result."));
    const Outcome outcome = settled(slot);
    ASSERT_TRUE(outcome.ok) << outcome.body;
    const json view = json::parse(outcome.body);
    EXPECT_EQ(view["connectedProviders"], json::array({"openrouter"}));
    EXPECT_EQ(view["oauthProviders"], json::array({"openrouter"}));
    EXPECT_EQ(view["preferences"]["provider"], "openrouter");
    EXPECT_EQ(web_.last().path, "/api/v1/models/user");
    EXPECT_EQ(web_.last().get_header_value("Authorization"), "Bearer sk-or-issued");
    EXPECT_EQ(json::parse(web_.seen().at(0).body)["code"], "C");
}

TEST_F(OauthCommands, ASecondSignInIsBusyAndACancelledOneAnswersNull) {
    auto first = start({{"provider", "gemini"}, {"googleClient", client_json()}, {"language", "ru"}});
    const std::string address = browser_.opened();
    EXPECT_EQ(value_of(query_of(address), "client_id"), good_client.client_id);
    const Outcome busy = call("ai_connect_oauth", {{"provider", "openrouter"}, {"language", "ru"}});
    EXPECT_EQ(busy, (Outcome{false, "Вход через OAuth уже выполняется: operation would block", false}));
    EXPECT_FALSE(first.ready());

    EXPECT_EQ(call("ai_cancel_oauth").body, "null");
    EXPECT_EQ(settled(first), (Outcome{true, "null", false}));
    EXPECT_TRUE(pellumbrax::testing::connection_refused(port_of(address, "redirect_uri")));
    EXPECT_TRUE(app_.state->connections.providers().empty());
    EXPECT_EQ(seen("/google/token"), 0u);

    // The next sign-in starts at once.
    auto again = start({{"provider", "openrouter"}, {"language", "ru"}});
    browser_.opened(2);
    EXPECT_EQ(call("ai_cancel_oauth").body, "null");
    EXPECT_EQ(settled(again).body, "null");
}

TEST_F(OauthCommands, RefusalsBeforeAnyBrowser) {
    json bad_client = client_json();
    bad_client["clientId"] = "not-a-google-client";
    const struct {
        json args;
        std::string message;
    } cases[] = {
        {{{"provider", "openai"}, {"language", "ru"}}, "Этот провайдер не поддерживает подключение через OAuth в Pellumbrax"},
        {{{"provider", "openai"}, {"language", "en"}}, "Этот провайдер не поддерживает подключение через OAuth в Pellumbrax"},
        {{{"provider", "gemini"}, {"selectGemini", true}, {"language", "ru"}}, "Выберите OpenRouter для подключения Gemini"},
        {{{"provider", "gemini"}, {"language", "ru"}}, "Настройте OAuth-клиент Google Cloud типа Desktop app"},
        {{{"provider", "gemini"}, {"googleClient", bad_client}, {"language", "ru"}}, "Некорректный OAuth-клиент Google"},
        {{{"provider", "gemini"}, {"googleClientFile", (dir_ / "none.json").string()}, {"language", "ru"}},
         "Не удалось прочитать файл OAuth-клиента Google: No such file or directory"},
    };
    for (const auto& c : cases) EXPECT_EQ(call("ai_connect_oauth", c.args), (Outcome{false, c.message, false})) << c.args;
    EXPECT_EQ(call("ai_connect_oauth", {{"provider", "chatgpt"}, {"language", "ru"}}).body.find("invalid args `provider`"), 0u);
    EXPECT_EQ(browser_.count(), 0u);
    EXPECT_EQ(web_.count(), 0u);
}

TEST_F(OauthCommands, GeminiThroughOpenRouterUsesTheConnectedKey) {
    ASSERT_TRUE(call("ai_connect", {{"provider", "openrouter"}, {"key", "sk-or-typed"}}).ok);
    const Outcome outcome = call("ai_connect_oauth", {{"provider", "openrouter"}, {"selectGemini", true}, {"language", "en"}});
    ASSERT_TRUE(outcome.ok) << outcome.body;
    EXPECT_EQ(json::parse(outcome.body)["preferences"]["model"], "google/gemini-2.5-pro");
    EXPECT_EQ(browser_.count(), 0u);

    web_.reply("/api/v1/models/user", answer(200, listing({"openai/gpt-5"}).dump()));
    EXPECT_EQ(call("ai_connect_oauth", {{"provider", "openrouter"}, {"selectGemini", true}, {"language", "en"}}).body,
              "This OpenRouter account has no available Gemini models.");
}

TEST_F(OauthCommands, AGeminiSignInKeepsItsClientForTheNextOne) {
    // The argument wins over the file, which is never read.
    auto slot = start({{"provider", "gemini"},
                       {"googleClient", client_json()},
                       {"googleClientFile", (dir_ / "none.json").string()},
                       {"language", "ru"}});
    const std::string address = browser_.opened();
    EXPECT_TRUE(address.starts_with(web_.url("/g/o/oauth2/v2/auth?client_id="))) << address;
    EXPECT_TRUE(follow(address, "redirect_uri", "&code=4%2Fg").ends_with("Запрос получен. Вернитесь в Pellumbrax, чтобы проверить результат."));
    const Outcome outcome = settled(slot);
    ASSERT_TRUE(outcome.ok) << outcome.body;
    const json view = json::parse(outcome.body);
    EXPECT_EQ(view["oauthProviders"], json::array({"gemini"}));
    EXPECT_EQ(view["preferences"]["model"], "gemini-2.5-pro");
    EXPECT_EQ(value_of(url::form_decode(web_.seen().at(0).body), "code"), "4/g");
    const httplib::Request listed = web_.last();
    EXPECT_EQ(listed.path, "/v1beta/models");
    EXPECT_EQ(listed.get_header_value("Authorization"), "Bearer ya29.at");
    EXPECT_EQ(listed.get_header_value("x-goog-user-project"), good_client.project_id);

    auto next = start({{"provider", "gemini"}, {"language", "ru"}});
    EXPECT_EQ(value_of(query_of(browser_.opened(2)), "client_id"), good_client.client_id);
    call("ai_cancel_oauth");
    EXPECT_EQ(settled(next).body, "null");
}

TEST_F(OauthCommands, ASignInWithoutTextModelsStoresNothing) {
    web_.reply("/api/v1/models/user", answer(200, listing({}).dump()));
    auto slot = start({{"provider", "openrouter"}, {"language", "ru"}});
    follow(browser_.opened(), "callback_url", "&code=C");
    EXPECT_EQ(settled(slot), (Outcome{false, "OpenRouter не вернул доступных текстовых моделей", false}));
    EXPECT_TRUE(app_.state->connections.providers().empty());
}

// The connection step waits for the write lock on the task's thread: the sign-in before it
// does not run a second time when the lock comes free.
TEST_F(OauthCommands, WaitingForTheWriteLockDoesNotRepeatTheSignIn) {
    runtime::FifoLock::Guard held = app_.state->write_lock.lock();
    auto slot = start({{"provider", "openrouter"}, {"language", "ru"}});
    follow(browser_.opened(), "callback_url", "&code=C");
    for (int i = 0; i < 500 && app_.state->write_lock.waiting() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(app_.state->write_lock.waiting(), 1u) << "the connection step did not queue on the write lock";
    held.release();
    const Outcome outcome = settled(slot);
    ASSERT_TRUE(outcome.ok) << outcome.body;
    EXPECT_EQ(browser_.count(), 1u);
    EXPECT_EQ(seen("/api/v1/auth/keys"), 1u);
    EXPECT_EQ(json::parse(outcome.body)["oauthProviders"], json::array({"openrouter"}));
}

}  // namespace
}  // namespace pellumbrax::app
