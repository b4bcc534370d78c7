// The AI connection commands through the command table, against the fake provider: connecting
// with a key, the active model and effort, model lists, disconnecting, limits and account usage,
// and that a key never reaches the data directory or an error text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/command_test_support.hpp"
#include "app/commands.hpp"
#include "app/startup.hpp"
#include "testing/fake_provider/fake_provider.hpp"
#include "testing/files.hpp"

namespace pellumbrax::app {
namespace {

using command_testing::QuietHost;
using command_testing::expect_ok;
using command_testing::expect_error;
namespace fs = std::filesystem;
using nlohmann::json;
using pellumbrax::testing::FakeProvider;
using pellumbrax::testing::Turn;

void clear_environment() {
    for (const ai::ApiProvider provider : ai::ApiProvider::all())
        unsetenv(std::string(provider.key_variable()).c_str());
    for (const char* name : {"PELLUMBRAX_API_URL", "VOSTREL_API_URL", "ZEMBROOK_API_URL", "PELLUMBRAX_WEB_URL",
                             "VOSTREL_WEB_URL", "ZEMBROOK_WEB_URL", "PELLUMBRAX_ENDPOINTS"})
        unsetenv(name);
}

json listing(std::vector<std::string> ids) {
    json data = json::array();
    for (const std::string& id : ids) data.push_back({{"id", id}});
    return {{"data", data}};
}

class AiConnectionCommands : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void TearDown() override {
        app_.tasks.shutdown();
        clear_environment();
        fs::remove_all(dir_);
    }
    // Opens the state as start-up does, with the environment set so far, every provider at its
    // own base on the fake.
    void start() {
        clear_environment();
        for (const auto& [name, value] : environment_) setenv(name.c_str(), value.c_str(), 1);
        if (dir_.empty()) {
            std::string pattern = (fs::temp_directory_path() / "pb-connections-XXXXXX").string();
            ASSERT_NE(mkdtemp(pattern.data()), nullptr);
            dir_ = pattern;
        }
        app_.state = open_state((dir_ / "data").string(), "app.test");
        app_.host = &host_;
        for (const ai::ApiProvider provider : ai::ApiProvider::all())
            app_.state->endpoints.set_base(
                provider, fake_.url("/" + std::string(provider.id()) + std::string(provider.base_path())));
    }
    static std::string models_path(ai::ApiProvider provider) {
        return "/" + std::string(provider.id()) + std::string(provider.base_path()) +
               (provider == ai::ApiProvider::openrouter ? "/models/user" : "/models");
    }

    Outcome call(std::string name, json args = json::object()) {
        return dispatch(app_, std::move(name), std::move(args), "main").wait();
    }
    json ok(std::string name, json args = json::object()) { return expect_ok(call(name, std::move(args)), name); }
    std::string error(std::string name, json args = json::object()) { return expect_error(call(name, std::move(args)), name); }
    json connect(std::string provider, std::string key) {
        return ok("ai_connect", {{"provider", provider}, {"key", key}});
    }
    store::Preferences preferences() const { return app_.state->store.preferences(); }
    void prefer(std::string provider, std::string model) {
        store::Preferences p = preferences();
        p.provider = std::move(provider);
        p.model = std::move(model);
        app_.state->store.save_preferences(p);
    }
    std::vector<pellumbrax::testing::SeenRequest> listings_seen(ai::ApiProvider provider) {
        std::vector<pellumbrax::testing::SeenRequest> out;
        for (auto& seen : fake_.requests())
            if (seen.path == models_path(provider)) out.push_back(seen);
        return out;
    }

    FakeProvider fake_;
    std::vector<std::pair<std::string, std::string>> environment_;
    fs::path dir_;
    QuietHost host_;
    Application app_;
};

TEST_F(AiConnectionCommands, ConnectTrimsTheKeyAndProvesItByTheModelList) {
    fake_.listing(models_path(ai::ApiProvider::openai), listing({"gpt-5", "gpt-5.5", "dall-e-3"}));
    const json view = connect("openai", "  sk-good-1 \n");
    const auto seen = listings_seen(ai::ApiProvider::openai);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-good-1");
    // The stored choice named no connected provider, so the list's first model became active.
    EXPECT_EQ(view["preferences"]["provider"], "openai");
    EXPECT_EQ(view["preferences"]["model"], "gpt-5.5");
    EXPECT_EQ(view["preferences"]["effort"], "medium");
    EXPECT_EQ(view["connectedProviders"], json::array({"openai"}));
    EXPECT_EQ(view["oauthProviders"], json::array());
    EXPECT_EQ(view["aiConnected"], true);
    EXPECT_EQ(app_.state->connections.access(ai::ApiProvider::openai, *app_.state->web_client).secret, "sk-good-1");
    EXPECT_EQ(app_.state->model_catalog.get().at("openai").size(), 2u);
    EXPECT_EQ(view, json::parse(call("get_settings").body));
}

TEST_F(AiConnectionCommands, AMalformedKeySendsNothing) {
    fake_.listing(models_path(ai::ApiProvider::openai), listing({"gpt-5"}));
    EXPECT_EQ(error("ai_connect", {{"provider", "openai"}, {"key", "sk bad"}}), "Некорректный API-ключ");
    EXPECT_EQ(error("ai_connect", {{"provider", "openai"}, {"key", "sk-\xd0\xba"}}), "Некорректный API-ключ");
    EXPECT_EQ(error("ai_connect", {{"provider", "openai"}, {"key", " \t "}}), "Введите API-ключ");
    EXPECT_EQ(error("ai_connect", {{"provider", "chatgpt"}, {"key", "sk"}}).find("invalid args `provider`"), 0u);
    EXPECT_TRUE(fake_.requests().empty());
    EXPECT_TRUE(app_.state->connections.providers().empty());
}

TEST_F(AiConnectionCommands, ARefusedKeyIsNotKeptAndTheEarlierOneStays) {
    environment_ = {{"ANTHROPIC_API_KEY", "sk-env-claude"}};
    start();
    fake_.listing(models_path(ai::ApiProvider::claude), {{"error", {{"message", "invalid x-api-key sk-wrong-2"}}}},
                  401);
    const std::string refused = error("ai_connect", {{"provider", "claude"}, {"key", "sk-wrong-2"}});
    EXPECT_EQ(refused.find("sk-wrong-2"), std::string::npos) << refused;
    EXPECT_EQ(listings_seen(ai::ApiProvider::claude).at(0).header("x-api-key"), "sk-wrong-2");
    EXPECT_EQ(app_.state->connections.access(ai::ApiProvider::claude, *app_.state->web_client).secret, "sk-env-claude");

    fake_.listing(models_path(ai::ApiProvider::openai), json{{"error", "no"}}, 401);
    error("ai_connect", {{"provider", "openai"}, {"key", "sk-wrong-3"}});
    // A reply without text models fails the same way.
    fake_.listing(models_path(ai::ApiProvider::kimi), listing({}));
    EXPECT_EQ(error("ai_connect", {{"provider", "kimi"}, {"key", "sk-k"}}),
              "Kimi не вернул доступных текстовых моделей");
    EXPECT_EQ(app_.state->connections.providers(), std::vector<std::string>{"claude"});
    EXPECT_EQ(preferences(), store::Preferences{});
}

TEST_F(AiConnectionCommands, SetModelChecksInOrder) {
    environment_ = {{"OPENAI_API_KEY", "sk-o"}, {"OPENROUTER_API_KEY", "sk-or"}};
    start();
    const struct {
        std::string provider;
        std::string model;
        std::string message;
    } refused[] = {
        {"grok", "  ", "Укажите название модели"},
        {"nobody", "", "Укажите название модели"},
        {"grok", "bad id", "Некорректное название модели"},
        {"openai", std::string(161, 'a'), "Некорректное название модели"},
        {"openrouter", "gpt-5", "Некорректное название модели"},
        {"openrouter", "a/b/c", "Некорректное название модели"},
        {"grok", "grok-4", "Подключите AI в настройках"},
        {" openai", "gpt-5", "Подключите AI в настройках"},
        {"chatgpt", "gpt-6.2-sol", "Подключите AI в настройках"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(error("set_model", {{"provider", c.provider}, {"model", c.model}}), c.message)
            << c.provider << " " << c.model;
    EXPECT_EQ(preferences(), store::Preferences{});

    store::Preferences before = preferences();
    before.effort = ai::ReasoningEffort::max;
    before.syncUrl = "https://sync.example";
    app_.state->store.save_preferences(before);
    const json view = ok("set_model", {{"provider", "openrouter"}, {"model", " google/gemini-2.5-pro\t"}});
    EXPECT_EQ(view["preferences"]["provider"], "openrouter");
    EXPECT_EQ(view["preferences"]["model"], "google/gemini-2.5-pro");
    // The effort is never touched here, even when the new model would not take it.
    EXPECT_EQ(view["preferences"]["effort"], "max");
    EXPECT_EQ(view["preferences"]["syncUrl"], "https://sync.example");
    EXPECT_EQ(view["aiConnected"], true);
    ok("set_model", {{"provider", "openrouter"}, {"model", "google/gemini-2.5-pro"}});
    EXPECT_TRUE(fake_.requests().empty());  // the model is not looked up
}

TEST_F(AiConnectionCommands, SetEffortKeepsWhatTheModelDoesNotTake) {
    json listed = listing({"gpt-5.5"});
    listed["data"][0]["supported_reasoning_levels"] = {"low", "medium", "high"};
    fake_.listing(models_path(ai::ApiProvider::openai), listed);
    connect("openai", "sk-o");
    ASSERT_EQ(preferences().model, "gpt-5.5");

    json view = ok("set_effort", {{"effort", "xhigh"}});  // the built-in catalogue would take it
    EXPECT_EQ(view["preferences"]["effort"], "medium");
    EXPECT_EQ(preferences().effort, ai::ReasoningEffort::medium);
    view = ok("set_effort", {{"effort", "high"}});
    EXPECT_EQ(view["preferences"]["effort"], "high");
    EXPECT_EQ(error("set_effort", {{"effort", "HIGH"}}).find("invalid args `effort`"), 0u);

    // Not connected any more: the profile still comes from the list cached for the provider.
    ok("ai_disconnect", {{"provider", "openai"}});
    EXPECT_EQ(ok("set_effort", {{"effort", "xhigh"}})["preferences"]["effort"], "high");
    ok("set_effort", {{"effort", "low"}});
    EXPECT_EQ(preferences().effort, ai::ReasoningEffort::low);
    EXPECT_EQ(app_.state->model_effort("openai", "gpt-5.5", "max"), "medium");
}

TEST_F(AiConnectionCommands, DisconnectingTheActiveProviderMovesTheModel) {
    fake_.listing(models_path(ai::ApiProvider::openai), listing({"gpt-5.5"}));
    fake_.listing(models_path(ai::ApiProvider::claude), listing({"claude-opus-4-5", "claude-sonnet-4-5"}));
    fake_.listing(models_path(ai::ApiProvider::grok), {{"error", "down"}}, 503);
    environment_ = {{"XAI_API_KEY", "sk-grok"}};
    start();
    prefer("grok", "grok-4");  // grok is connected and active
    connect("openai", "sk-o");
    EXPECT_EQ(preferences().provider, "grok");  // another connected provider stays active
    connect("claude", "sk-c");
    EXPECT_EQ(preferences().provider, "grok");

    // Grok's list cannot be had, so the next connected provider that lists models takes over.
    json view = ok("ai_disconnect", {{"provider", "grok"}});
    EXPECT_EQ(view["preferences"]["provider"], "openai");
    EXPECT_EQ(view["preferences"]["model"], "gpt-5.5");
    EXPECT_EQ(view["connectedProviders"], json::array({"openai", "claude"}));

    // The stored model is kept where the next provider lists it.
    prefer("kimi", "claude-sonnet-4-5");
    view = ok("ai_disconnect", {{"provider", "openai"}});
    EXPECT_EQ(view["preferences"]["provider"], "claude");
    EXPECT_EQ(view["preferences"]["model"], "claude-sonnet-4-5");

    // A provider that was not connected: no failure, the active choice is checked all the same.
    const std::size_t before = fake_.requests().size();
    EXPECT_EQ(ok("ai_disconnect", {{"provider", "gemini"}})["preferences"]["provider"], "claude");
    EXPECT_EQ(fake_.requests().size(), before);  // the stored provider is connected: nothing listed

    // The last one: the preferences stay, and the view says no AI is connected.
    view = ok("ai_disconnect", {{"provider", "claude"}});
    EXPECT_EQ(view["preferences"]["provider"], "claude");
    EXPECT_EQ(view["connectedProviders"], json::array());
    EXPECT_EQ(view["aiConnected"], false);
    EXPECT_TRUE(app_.state->model_catalog.get().contains("claude"));  // the cached list stays
    EXPECT_EQ(error("ai_disconnect", {{"provider", "chatgpt"}}).find("invalid args `provider`"), 0u);
}

TEST_F(AiConnectionCommands, WhereTheActiveModelGoesOnConnecting) {
    fake_.listing(models_path(ai::ApiProvider::openai), listing({"gpt-5", "gpt-5.5"}));
    json gemini = {{"models",
                    {{{"name", "models/gemini-3-pro"}, {"supportedGenerationMethods", {"generateContent"}}},
                     {{"name", "models/gemini-2.5-pro"}, {"supportedGenerationMethods", {"generateContent"}}}}}};
    fake_.listing(models_path(ai::ApiProvider::gemini), gemini);

    // The stored provider is not connected (a key typed in an earlier run): the first model, even
    // though the list holds the stored one.
    prefer("openai", "gpt-5");
    EXPECT_EQ(connect("openai", "sk-1")["preferences"]["model"], "gpt-5.5");
    // Connected and active: the stored model is kept when listed, else the first.
    prefer("openai", "gpt-5");
    EXPECT_EQ(connect("openai", "sk-2")["preferences"]["model"], "gpt-5");
    prefer("openai", "gpt-4-gone");
    EXPECT_EQ(connect("openai", "sk-3")["preferences"]["model"], "gpt-5.5");

    // From OpenRouter's Gemini to Gemini itself, with OpenRouter still connected.
    app_.state->connections.save(ai::ApiProvider::openrouter, ai_connections::ApiKey{"sk-or"});
    prefer("openrouter", "google/gemini-2.5-pro");
    json view = connect("gemini", "g-1");
    EXPECT_EQ(view["preferences"]["provider"], "gemini");
    EXPECT_EQ(view["preferences"]["model"], "gemini-2.5-pro");
    EXPECT_EQ(listings_seen(ai::ApiProvider::gemini).at(0).header("x-goog-api-key"), "g-1");
    prefer("openrouter", "google/gemini-1.0-gone");
    EXPECT_EQ(connect("gemini", "g-2")["preferences"]["model"], "gemini-3-pro");
    EXPECT_EQ(view["connectedProviders"], json::array({"openai", "gemini", "openrouter"}));
}

TEST_F(AiConnectionCommands, ModelListsAreFetchedEveryTime) {
    environment_ = {{"MOONSHOT_API_KEY", "sk-kimi"}};
    start();
    fake_.listing(models_path(ai::ApiProvider::kimi), listing({"kimi-k2", "moonshot-v1"}));
    const json first = ok("ai_models", {{"provider", "kimi"}});
    ok("ai_models", {{"provider", "kimi"}});
    EXPECT_EQ(listings_seen(ai::ApiProvider::kimi).size(), 2u);  // never answered from the cache
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0]["slug"], "moonshot-v1");
    EXPECT_EQ(call("ai_models", {{"provider", "kimi"}})
                  .body.rfind(R"([{"slug":"moonshot-v1","displayName":"moonshot-v1","reasoning":{)", 0),
              0u);
    EXPECT_EQ(error("ai_models", {{"provider", "codex"}}), "Неизвестный провайдер AI");
    EXPECT_EQ(error("ai_models", {{"provider", "grok"}}), "Подключите провайдера AI в настройках");
    EXPECT_FALSE(app_.state->model_catalog.get().contains("grok"));
    // A failed listing leaves the cached list as it was.
    fake_.listing(models_path(ai::ApiProvider::kimi), {{"error", "x"}}, 500);
    error("ai_models", {{"provider", "kimi"}});
    EXPECT_EQ(app_.state->model_catalog.get().at("kimi").size(), 2u);
    EXPECT_EQ(preferences(), store::Preferences{});
}

TEST_F(AiConnectionCommands, LimitsBelongToTheKeyConnectedNow) {
    environment_ = {{"XAI_API_KEY", "sk-grok-1"}};
    start();
    for (const char* provider : {"openai", "claude", "kimi", "grok", "gemini", "openrouter"})
        EXPECT_EQ(ok("provider_limits", {{"provider", provider}}), nullptr) << provider;
    prefer("grok", "grok-4");
    Turn turn = Turn::answer(R"({"a":1})");
    turn.headers = pellumbrax::testing::rate_limit_headers(pellumbrax::testing::Wire::chat, 100, 42);
    fake_.queue(turn);
    ai::StructuredRequest request;
    request.timeout = std::chrono::seconds(10);
    request.model = "grok-4";
    request.schema_name = "answer";
    request.schema = R"({"type":"object"})";
    request.prompt = "Q";
    EXPECT_EQ(app_.state->model_output(preferences(), request), R"({"a":1})");
    const json limits = ok("provider_limits", {{"provider", "grok"}});
    ASSERT_TRUE(limits.is_object()) << limits;
    EXPECT_EQ(limits["windows"][0]["remaining"], 42);

    fake_.listing(models_path(ai::ApiProvider::grok), listing({"grok-4"}));
    connect("grok", "sk-grok-2");
    EXPECT_EQ(ok("provider_limits", {{"provider", "grok"}}), nullptr);
    EXPECT_EQ(error("provider_limits", {{"provider", "chatgpt"}}).find("invalid args `provider`"), 0u);
}

TEST_F(AiConnectionCommands, AccountUsageOfKimiAndOpenRouter) {
    EXPECT_EQ(ok("provider_account_usage", {{"provider", "claude"}}), nullptr);
    EXPECT_EQ(error("provider_account_usage", {{"provider", "kimi"}}), "Подключите провайдера AI в настройках");
    app_.state->connections.save(ai::ApiProvider::kimi, ai_connections::ApiKey{"sk-kimi"});
    app_.state->connections.save(ai::ApiProvider::openrouter, ai_connections::ApiKey{"sk-or"});
    fake_.listing("/kimi/v1/users/me/balance", {{"code", 0}, {"data", {{"available_balance", 12}}}});
    fake_.listing(
        "/openrouter/api/v1/key",
        {{"data", {{"limit", 20}, {"limit_remaining", 25}, {"limit_reset", "monthly"}, {"usage_monthly", 3}}}});
    EXPECT_EQ(call("provider_account_usage", {{"provider", "kimi"}}).body, R"({"type":"balance","available":12.0})");
    EXPECT_EQ(call("provider_account_usage", {{"provider", "openrouter"}}).body,
              R"({"type":"budget","used":0.0,"limit":20.0,"period":"monthly"})");
    EXPECT_EQ(fake_.requests().back().header("Authorization"), "Bearer sk-or");
    fake_.listing("/kimi/v1/users/me/balance", {{"code", 1}, {"data", {{"available_balance", 12}}}});
    EXPECT_EQ(ok("provider_account_usage", {{"provider", "kimi"}}), nullptr);
}

TEST_F(AiConnectionCommands, CancellingWithoutASignInAnswersNull) {
    EXPECT_EQ(call("ai_cancel_oauth").body, "null");
    EXPECT_EQ(call("ai_cancel_oauth").body, "null");
    std::stop_source source;
    app_.state->connections.arm_sign_in_cancel(source);
    EXPECT_EQ(call("ai_cancel_oauth").body, "null");
    EXPECT_TRUE(source.stop_requested());
}

TEST_F(AiConnectionCommands, GoogleRenewalsGoToTheGoogleOauth2Address) {
    EXPECT_EQ(app_.state->connections.token_endpoint(), "https://oauth2.googleapis.com/token");
    const fs::path file = dir_ / "endpoints.json";
    std::ofstream(file) << json{{"google-oauth2", fake_.url("/google")}}.dump();
    environment_ = {{"PELLUMBRAX_ENDPOINTS", file.string()}};
    start();
    EXPECT_EQ(app_.state->connections.token_endpoint(), fake_.url("/google/token"));
}

using pellumbrax::testing::every_byte;

TEST_F(AiConnectionCommands, AKeyReachesNoFileAndNoErrorText) {
    const std::string key = "sk-secret-7f3a9c";
    const std::string wrong = "sk-wrong-77b1d0";
    fake_.listing(models_path(ai::ApiProvider::openai), listing({"gpt-5.5"}));
    connect("openai", "  " + key + "  ");

    // A model call, and one the provider refuses while quoting the key back.
    ai::StructuredRequest request;
    request.timeout = std::chrono::seconds(10);
    request.model = "gpt-5.5";
    request.schema_name = "answer";
    request.schema = R"({"type":"object"})";
    request.prompt = "Q";
    fake_.queue(Turn::answer(R"({"a":1})"));
    EXPECT_EQ(app_.state->model_output(preferences(), request), R"({"a":1})");
    fake_.queue(Turn::error(401, json{{"error", {{"message", "Incorrect API key provided: " + key}}}}.dump()));
    std::string texts;
    try {
        app_.state->model_output(preferences(), request);
    } catch (const std::exception& e) {
        texts += error_chain(e);
    }
    EXPECT_FALSE(texts.empty());

    // Refusals of a key, by the provider and by the checks.
    fake_.listing(models_path(ai::ApiProvider::claude), {{"error", {{"message", "bad key " + wrong}}}}, 401);
    texts += error("ai_connect", {{"provider", "claude"}, {"key", wrong}});
    texts += error("ai_connect", {{"provider", "claude"}, {"key", wrong + " x"}});
    texts += error("ai_connect", {{"provider", "claude"}, {"key", wrong + std::string(2048, 'z')}});
    texts += ok("ai_models", {{"provider", "openai"}}).dump();
    texts += ok("get_settings").dump();
    for (const std::string& secret : {key, wrong}) {
        EXPECT_EQ(texts.find(secret), std::string::npos) << secret << " in " << texts;
        EXPECT_EQ(every_byte(dir_).find(secret), std::string::npos) << secret << " in the data directory";
    }
    // The key was used: the model call carried it.
    EXPECT_EQ(fake_.requests().at(1).header("Authorization"), "Bearer " + key);
}

}  // namespace
}  // namespace pellumbrax::app
