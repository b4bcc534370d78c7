// Model access of the application state: the credential and routing of the preferred provider,
// the effort sent, the usage observations kept, and one call to a fake provider.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/commands.hpp"
#include "app/startup.hpp"
#include "core/model/fingerprint.hpp"
#include "testing/cards.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_server.hpp"

namespace pellumbrax::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ModelAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "MOONSHOT_API_KEY", "XAI_API_KEY",
                                 "GEMINI_API_KEY", "OPENROUTER_API_KEY", "PELLUMBRAX_API_URL", "VOSTREL_API_URL",
                                 "ZEMBROOK_API_URL", "PELLUMBRAX_WEB_URL", "VOSTREL_WEB_URL", "ZEMBROOK_WEB_URL"})
            unsetenv(name);
        setenv("OPENAI_API_KEY", " sk-open ", 1);
        setenv("ANTHROPIC_API_KEY", "sk-claude", 1);
        std::string pattern = (fs::temp_directory_path() / "pb-model-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        state_ = open_state(dir_.string(), "app.test");
    }
    void TearDown() override {
        unsetenv("OPENAI_API_KEY");
        unsetenv("ANTHROPIC_API_KEY");
        fs::remove_all(dir_);
    }
    static store::Preferences preferring(std::string provider, std::string model = "gpt-5.5-pro") {
        store::Preferences p;
        p.provider = std::move(provider);
        p.model = std::move(model);
        return p;
    }
    static std::string failure(const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception& e) {
            return error_chain(e);
        }
        return "no error";
    }
    static ai::UsageWindow window(std::string name, double used) {
        ai::UsageWindow w;
        w.name = std::move(name);
        w.used_percent = used;
        return w;
    }
    static ai::RateLimits limits(ai::ApiProvider provider, std::uint64_t remaining) {
        ai::RateLimits r;
        r.provider = provider;
        r.observed_at = 1;
        r.windows = {ai::RateLimit{"requests", 10, remaining, std::nullopt}};
        return r;
    }

    fs::path dir_;
    std::unique_ptr<AppState> state_;
};

TEST_F(ModelAccessTest, TheCredentialAndRouteOfThePreferredProvider) {
    const ModelAccess openai = state_->model_access(preferring("openai"));
    EXPECT_EQ(openai.secret, "sk-open");
    EXPECT_EQ(openai.access, ai::Access(ai::OpenAiKey{}));
    const ModelAccess claude = state_->model_access(preferring("claude"));
    EXPECT_EQ(claude.secret, "sk-claude");
    EXPECT_EQ(claude.access, ai::Access(ai::ProviderKey{ai::ApiProvider::claude}));

    EXPECT_EQ(failure([&] { state_->model_access(preferring("")); }), "Подключите AI в настройках");
    EXPECT_EQ(failure([&] { state_->model_access(preferring("OpenAI")); }), "Подключите AI в настройках");
    EXPECT_EQ(failure([&] { state_->model_access(preferring("grok")); }), "Подключите провайдера AI в настройках");
    // No ChatGPT account is signed in.
    EXPECT_NE(failure([&] { state_->model_access(preferring("chatgpt")); }), "no error");
}

TEST_F(ModelAccessTest, TheEffortIsTheModelsOwnChoice) {
    EXPECT_EQ(state_->model_effort("openai", "gpt-5.5-pro", "xhigh"), "xhigh");
    EXPECT_EQ(state_->model_effort("openai", "gpt-5.5-pro", "none"), "high");  // its default
    EXPECT_EQ(state_->model_effort("chatgpt", "gpt-5.5-pro", "medium"), "medium");
    EXPECT_EQ(state_->model_effort("openai", "gpt-5-chat", "high"), "");  // takes no effort
    // A listed model's own profile wins over the catalogue.
    ai::ApiModel listed{"gpt-5-chat", "GPT", ai::ReasoningProfile{{ai::ReasoningEffort::low}, std::nullopt}};
    state_->model_catalog.with([&](auto& catalog) { catalog["openai"] = {listed}; });
    EXPECT_EQ(state_->model_effort("openai", "gpt-5-chat", "high"), "low");
}

TEST_F(ModelAccessTest, UsageWindowsAreKeptPerCredential) {
    const ai::UsageObserver first = state_->observe_usage("token-1");
    first(std::vector{window("secondary", 2)});
    first(std::vector{window("primary", 1)});
    auto kept = state_->usage.get();
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->credential, model::fingerprint(std::string_view("token-1")));
    EXPECT_EQ(kept->windows, (std::vector{window("primary", 1), window("secondary", 2)}));

    first(std::vector{window("primary", 50)});
    EXPECT_EQ(state_->usage.get()->windows, (std::vector{window("primary", 50), window("secondary", 2)}));

    // Another credential: the earlier windows are dropped.
    state_->observe_usage("token-2")(std::vector{window("secondary", 7)});
    EXPECT_EQ(state_->usage.get()->windows, (std::vector{window("secondary", 7)}));
}

TEST_F(ModelAccessTest, RateLimitsAreKeptPerProvider) {
    const ai::UsageObserver observer = state_->observe_usage("sk");
    observer(limits(ai::ApiProvider::claude, 9));
    observer(limits(ai::ApiProvider::grok, 8));
    observer(limits(ai::ApiProvider::claude, 3));
    const auto kept = state_->provider_usage.get();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept.at(ai::ApiProvider::claude).limits, limits(ai::ApiProvider::claude, 3));
    EXPECT_EQ(kept.at(ai::ApiProvider::grok).limits, limits(ai::ApiProvider::grok, 8));
    EXPECT_EQ(kept.at(ai::ApiProvider::claude).credential, model::fingerprint(std::string_view("sk")));
}

TEST_F(ModelAccessTest, ModelOutputCallsTheProviderWithTheChosenEffort) {
    pellumbrax::testing::FakeServer server;
    pellumbrax::testing::FakeServer::Reply reply;
    reply.content_type = "text/event-stream";
    reply.headers = {{"x-ratelimit-limit-requests", "10"}, {"x-ratelimit-remaining-requests", "4"}};
    reply.body = pellumbrax::testing::sse({R"({"type":"response.output_text.delta","delta":"{\"a\":1}"})",
                                           R"({"type":"response.completed","response":{"output":[]}})"});
    server.reply("/v1/responses", reply);
    state_->endpoints = ai::Endpoints::under(server.url());

    ai::StructuredRequest request;
    request.timeout = std::chrono::seconds(20);
    request.model = "gpt-5.5-pro";
    request.effort = "none";
    request.schema_name = "answer";
    request.schema = R"({"type":"object"})";
    request.instructions = "i";
    request.prompt = "p";
    request.max_output_tokens = 100;
    std::vector<std::string> pieces;
    EXPECT_EQ(state_->model_output_streaming(preferring("openai"), request,
                                             [&](std::string_view piece) { pieces.emplace_back(piece); }),
              "{\"a\":1}");
    EXPECT_EQ(pieces, std::vector<std::string>{"{\"a\":1}"});

    const httplib::Request seen = server.last();
    EXPECT_EQ(seen.get_header_value("Authorization"), "Bearer sk-open");
    const json body = json::parse(seen.body);
    EXPECT_EQ(body["model"], "gpt-5.5-pro");
    EXPECT_EQ(body["reasoning"]["effort"], "high");
    const auto usage = state_->provider_usage.get();
    ASSERT_EQ(usage.count(ai::ApiProvider::openai), 1u);
    EXPECT_EQ(usage.at(ai::ApiProvider::openai).limits.windows.at(0).remaining, 4u);
}

// How long a dispatched command may take to answer before the test fails on TimedOut.
runtime::Deadline answered() { return runtime::Deadline::after(pellumbrax::testing::wait_limit); }

// The document of selected cards reaches the model through the state's model access.
TEST_F(ModelAccessTest, SelectionDocumentsAskThePreferredModel) {
    Application app;
    app.state = open_state((dir_ / "commands").string(), "app.test");
    app.state->store.import(testing::map_of({testing::card("root", "Root", "Body")}, "P"));
    const json args = {{"id", "p"},         {"cardIds", {"root"}},       {"format", "markdown"},
                       {"title", "Doc"},    {"instruction", ""},         {"language", "en"}};

    // The stored default is the ChatGPT subscription, which has no account here.
    const Outcome refused = dispatch(app, "generate_selection_document", args, "main").wait({}, answered());
    EXPECT_FALSE(refused.ok);

    pellumbrax::testing::FakeServer server;
    pellumbrax::testing::FakeServer::Reply reply;
    reply.content_type = "text/event-stream";
    reply.body = pellumbrax::testing::sse(
        {json({{"type", "response.output_text.delta"}, {"delta", R"({"content":"  # Doc\n"})"}}).dump(),
         R"({"type":"response.completed","response":{"output":[]}})"});
    server.reply("/v1/responses", reply);
    app.state->endpoints = ai::Endpoints::under(server.url());
    app.state->store.save_preferences(preferring("openai"));

    EXPECT_EQ(dispatch(app, "generate_selection_document", args, "main").wait({}, answered()),
              (Outcome{true, "\"# Doc\"", false}));
    EXPECT_EQ(json::parse(server.last().body)["model"], "gpt-5.5-pro");
    EXPECT_EQ(dispatch(app, "generate_selection_document", {{"id", "p"}}, "main").wait({}, answered()).body,
              "invalid args `cardIds` for command `generate_selection_document`: command generate_selection_document "
              "missing required key cardIds");
    app.tasks.shutdown();
}

}  // namespace
}  // namespace pellumbrax::app
