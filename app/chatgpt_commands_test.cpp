// The ChatGPT account commands through the command table, the way the program runs them: the
// sign-in service and the API are stand-ins reached through the address file, and the browser
// is the stand-in browser program, which loads the authorization page and follows its redirect
// to the loopback callback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/command_test_support.hpp"
#include "app/commands.hpp"
#include "app/startup.hpp"
#include "platform/os/files.hpp"
#include "platform/os/process.hpp"
#include "testing/browser/browser.hpp"
#include "testing/chatgpt_auth/chatgpt_auth.hpp"
#include "testing/fake_provider/fake_provider.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::app {
namespace {

using command_testing::expect_ok;
using command_testing::expect_error;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using pellumbrax::testing::ChatGptAuth;
using pellumbrax::testing::FakeProvider;
using pellumbrax::testing::Turn;

// Every address goes to the stand-in browser program, as the desktop's default handler would
// send it; the browser runs beside the command, which waits for its callback meanwhile.
class BrowserProgram : public Host {
public:
    explicit BrowserProgram(fs::path log) : log_(std::move(log)) {}
    ~BrowserProgram() override {
        for (std::thread& t : running_) t.join();
    }
    void emit(std::string_view, const json&) override {}
    void open_url(const std::string& url) override {
        std::lock_guard lock(mutex_);
        running_.emplace_back([this, url] {
            os::Command browser;
            browser.program = PB_BINARY_DIR "/pellumbrax-browser";
            browser.args = {"--log", log_.string(), "--follow", "/bin/true", url};
            browser.timeout = 60s;
            os::run(browser);
        });
    }
    std::vector<json> log() const { return pellumbrax::testing::browser_log(log_); }

private:
    fs::path log_;
    std::mutex mutex_;
    std::vector<std::thread> running_;
};

json models_reply() {
    // One body for both lists on "<openai base>/models": the subscription's "models", the API's "data".
    return {{"models", json::array({{{"slug", "gpt-6.2-sol"}, {"display_name", "GPT 6.2 Sol"}, {"visibility", "list"}},
                                    {{"slug", "gpt-hidden"}, {"display_name", "Hidden"}, {"visibility", "hide"}},
                                    {{"display_name", "No slug"}, {"visibility", "list"}}})},
            {"data", json::array({{{"id", "gpt-5.5"}}})}};
}

class ChatGptCommands : public ::testing::Test {
protected:
    ChatGptCommands() : auth_(fake_.url("/openai/v1")), host_(dir_.path() / "browser.log") {}

    void SetUp() override {
        for (const ai::ApiProvider provider : ai::ApiProvider::all())
            unsetenv(std::string(provider.key_variable()).c_str());
        setenv("OPENAI_API_KEY", "sk-env", 1);
        const fs::path endpoints = dir_.path() / "endpoints.json";
        std::ofstream(endpoints) << json{
            {"openai", fake_.url("/openai/v1")},
            {"chatgpt-auth", auth_.origin()},
            {"chatgpt-web",
             fake_.url("/web/")}}.dump();
        setenv("PELLUMBRAX_ENDPOINTS", endpoints.c_str(), 1);
        app_.state = open_state((dir_.path() / "data").string(), "app.test");
        unsetenv("PELLUMBRAX_ENDPOINTS");
        unsetenv("OPENAI_API_KEY");
        app_.host = &host_;
        fake_.listing("/openai/v1/models", models_reply());
    }
    void TearDown() override { app_.tasks.shutdown(); }

    Outcome call(std::string name, json args = json::object()) {
        return dispatch(app_, std::move(name), std::move(args), "main").wait();
    }
    json ok(std::string name, json args = json::object()) { return expect_ok(call(name, std::move(args)), name); }
    std::string error(std::string name, json args = json::object()) { return expect_error(call(name, std::move(args)), name); }
    std::size_t refreshes() {
        std::size_t n = 0;
        for (const auto& seen : auth_.requests("/api/accounts/oauth/token"))
            for (const auto& [k, v] : seen.pairs) n += k == "grant_type" && v == "refresh_token";
        return n;
    }
    void expire_in(std::uint64_t seconds) {
        const std::uint64_t now = app_.state->chatgpt.clock();
        app_.state->chatgpt.with_vault(
            [&](chatgpt::Vault& vault) { vault.profiles.at(*vault.active).tokens->expires_at = now + seconds; });
    }
    std::string model_call() {
        store::Preferences preferences = app_.state->store.preferences();
        ai::StructuredRequest request;
        request.timeout = 20s;
        request.model = "gpt-6.2-sol";
        request.schema_name = "answer";
        request.schema =
            R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"],"additionalProperties":false})";
        request.prompt = "q";
        return app_.state->model_output(preferences, request);
    }

    pellumbrax::testing::TempDir dir_;
    FakeProvider fake_;
    ChatGptAuth auth_;
    BrowserProgram host_;
    Application app_;
};

TEST_F(ChatGptCommands, AWholeSignInThroughTheBrowser) {
    EXPECT_EQ(call("chatgpt_status").body, R"({"active":null,"accounts":[]})");
    EXPECT_EQ(ok("chatgpt_limits"), json::array());

    const json status = ok("chatgpt_login", {{"language", "en"}});
    EXPECT_EQ(status, json::parse(R"({"active":"pbc-1","accounts":[{"id":"pbc-1","label":"reader@example.com",)"
                                  R"("signedIn":true,"planEnabled":true}]})"));
    EXPECT_EQ(ok("chatgpt_status"), status);

    // The browser opened the authorization page and was sent on to the loopback callback.
    const std::vector<json> log = host_.log();
    ASSERT_GE(log.size(), 2u);
    const std::string page = log[0].value("opened", "");
    EXPECT_EQ(
        page.rfind(auth_.origin() + "/api/accounts/authorize?client_id=dynamic_agent_client&ext_agent_host_id=urn", 0),
        0u)
        << page;
    const std::string callback = log[1].value("redirect", "");
    EXPECT_EQ(callback.rfind("http://127.0.0.1:", 0), 0u) << callback;
    EXPECT_NE(callback.find("/auth/callback?code="), std::string::npos) << callback;
    EXPECT_EQ(auth_.requests("/.well-known/jwks.json").size(), 1u);  // the ID token checked against it

    const fs::path host_id = dir_.path() / "data" / "chatgpt-host-id";
    struct stat st {};
    ASSERT_EQ(stat(host_id.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 45);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string id = os::read_file(host_id.string(), 100);
    EXPECT_NE(page.find(url::percent_encode(id, url::EncodeSet::form)), std::string::npos);

    // The subscription's models: the listed ones only, asked with the account's token.
    const json models = ok("ai_models", {{"provider", "chatgpt"}});
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0]["slug"], "gpt-6.2-sol");
    const std::string token = app_.state->chatgpt.with_vault(
        [](chatgpt::Vault& v) { return *v.profiles.at("pbc-1").tokens->plan_access_token; });
    EXPECT_EQ(fake_.requests().back().header("Authorization"), "Bearer " + token);

    // The account first among the connected providers.
    EXPECT_EQ(ok("get_settings")["connectedProviders"], json::array({"chatgpt", "openai"}));

    // A model reply's windows are the account's limits while its token is the one in use.
    fake_.queue(Turn::answer(R"({"a":"x"})").with_header("x-codex-primary-used-percent", "42"));
    EXPECT_EQ(model_call(), R"({"a":"x"})");
    const json limits = ok("chatgpt_limits");
    ASSERT_EQ(limits.size(), 1u);
    EXPECT_EQ(limits[0]["name"], "primary");
    EXPECT_EQ(limits[0]["usedPercent"], 42.0);

    EXPECT_EQ(call("chatgpt_usage").body, "null");
    EXPECT_TRUE(pellumbrax::testing::eventually([&] {
        for (const json& line : host_.log())
            if (line.value("opened", "") == fake_.url("/web/#settings/Usage")) return true;
        return false;
    })) << "the usage page to be opened";

    // A later sign-in of the same account leaves the host id as it was.
    EXPECT_EQ(ok("chatgpt_login", {{"account", "pbc-1"}})["active"], "pbc-1");
    EXPECT_EQ(os::read_file(host_id.string(), 100), id);

    // Signing out moves the stored choice to a provider still connected.
    EXPECT_EQ(ok("chatgpt_logout")["active"], nullptr);
    EXPECT_EQ(auth_.requests("/oauth/revoke").size(), 1u);
    const json settings = ok("get_settings");
    EXPECT_EQ(settings["connectedProviders"], json::array({"openai"}));
    EXPECT_EQ(settings["preferences"]["provider"], "openai");
    EXPECT_EQ(ok("chatgpt_limits"), json::array());
}

TEST_F(ChatGptCommands, TwoModelCallsOnADueTokenRenewItOnce) {
    ok("chatgpt_login");
    const std::uint64_t fixed = chatgpt::now();
    app_.state->chatgpt.clock = [fixed] { return fixed; };

    expire_in(91);
    fake_.queue(Turn::answer(R"({"a":"1"})"));
    model_call();
    EXPECT_EQ(refreshes(), 0u);

    expire_in(90);
    fake_.queue({Turn::answer(R"({"a":"2"})"), Turn::answer(R"({"a":"3"})")});
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto first = std::async(std::launch::async, [&] {
        start.wait();
        return model_call();
    });
    auto second = std::async(std::launch::async, [&] {
        start.wait();
        return model_call();
    });
    go.set_value();
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(refreshes(), 1u);
    // Both went with the renewed token.
    const std::vector<pellumbrax::testing::SeenRequest> seen = fake_.requests();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 1].header("Authorization"), seen[seen.size() - 2].header("Authorization"));
    EXPECT_NE(seen[seen.size() - 1].header("Authorization"), seen[seen.size() - 3].header("Authorization"));
}

// Tokens live in memory only: after a sign-in and a renewal no file holds any of them, and the
// data directory gained only the host id.
TEST_F(ChatGptCommands, NoTokenReachesAFile) {
    ok("chatgpt_login");
    const auto held = [&] {
        return app_.state->chatgpt.with_vault([](chatgpt::Vault& v) { return *v.profiles.at("pbc-1").tokens; });
    };
    std::vector<chatgpt::Tokens> seen = {held()};
    expire_in(0);
    fake_.queue(Turn::answer(R"({"a":"1"})"));
    model_call();
    seen.push_back(held());
    ASSERT_NE(seen[0].plan_access_token, seen[1].plan_access_token);
    const std::string bytes = pellumbrax::testing::every_byte(dir_.path() / "data");
    for (const chatgpt::Tokens& tokens : seen)
        for (const std::string& secret : {*tokens.plan_access_token, *tokens.refresh_token, tokens.id_token})
            EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in the data directory";
    for (const auto& entry : fs::directory_iterator(dir_.path() / "data")) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "chatgpt-host-id" || name.find(".sqlite") != std::string::npos ||
                    name.find(".db") != std::string::npos)
            << name;
    }
}

TEST_F(ChatGptCommands, SignOutAgainstAFailingRevocationStillSignsOut) {
    ok("chatgpt_login");
    auth_.revocation_statuses({503});
    EXPECT_EQ(error("chatgpt_logout"),
              "Выход выполнен в Pellumbrax. OpenAI не подтвердил отзыв доступа. Доступом можно управлять в настройках "
              "ChatGPT.");
    const auto attempts = auth_.requests("/oauth/revoke");
    ASSERT_EQ(attempts.size(), 3u);
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    EXPECT_GE(ms(attempts[1].at - attempts[0].at), 350);
    EXPECT_GE(ms(attempts[2].at - attempts[1].at), 700);
    EXPECT_EQ(
        call("chatgpt_status").body,
        R"({"active":null,"accounts":[{"id":"pbc-1","label":"reader@example.com","signedIn":false,"planEnabled":false}]})");
    EXPECT_EQ(ok("get_settings")["preferences"]["provider"], "openai");

    // Signed out, the account cannot be chosen until it signs in again.
    EXPECT_EQ(error("chatgpt_select", {{"account", "pbc-1"}}), "Авторизуйте эту учётную запись");
    auth_.revocation_statuses({400});
    ok("chatgpt_login", {{"account", "pbc-1"}});
    EXPECT_EQ(ok("chatgpt_select", {{"account", "pbc-1"}})["active"], "pbc-1");
    EXPECT_NE(error("chatgpt_logout"), "");
    EXPECT_EQ(auth_.requests("/oauth/revoke").size(), 4u);  // a refusal is not tried again
}

TEST_F(ChatGptCommands, ArgumentsAreCheckedFirst) {
    EXPECT_EQ(
        error("chatgpt_select"),
        "invalid args `account` for command `chatgpt_select`: command chatgpt_select missing required key account");
    EXPECT_EQ(
        error("chatgpt_login", {{"language", "de"}}).rfind("invalid args `language` for command `chatgpt_login`", 0),
        0u);
    EXPECT_EQ(error("chatgpt_login", {{"account", 5}}).rfind("invalid args `account` for command `chatgpt_login`", 0),
              0u);
    EXPECT_TRUE(auth_.requests().empty());
    // Nothing signed in: signing out sends nothing and answers the empty status.
    EXPECT_EQ(call("chatgpt_logout").body, R"({"active":null,"accounts":[]})");
    EXPECT_EQ(error("ai_models", {{"provider", "chatgpt"}}), "Войдите через ChatGPT в настройках Pellumbrax");
}

}  // namespace
}  // namespace pellumbrax::app
