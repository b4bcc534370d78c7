/*
 * Pins down the provider table and the rules built on it, mostly by running tables of cases. The
 * expected ids, names, addresses and headers are written out as literals instead of being read
 * from the table, so a row that moves or changes makes a test fail. The later tests follow a model
 * call: which ids and listed models are accepted, which path a call takes, which headers its
 * credential adds, and which provider an access leads to. Requests are built and inspected here
 * but not sent.
 */
#include "core/ai/providers/provider.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/error/error.hpp"

namespace pellumbrax::ai {
namespace {

using nlohmann::json;

TEST(ApiProvider, IdsDisplayNamesAndBases) {
    struct Row {
        ApiProvider provider;
        const char* id;
        const char* name;
        ApiFamily family;
        const char* base;
        const char* key_variable;
    };
    // The provider is used as an index into its table, so two swapped rows would give one provider
    // another's id, base and key variable. Comparing whole rows catches that.
    const Row rows[] = {
        {ApiProvider::openai, "openai", "OpenAI", ApiFamily::responses, "https://api.openai.com/v1", "OPENAI_API_KEY"},
        {ApiProvider::claude, "claude", "Claude", ApiFamily::anthropic_messages, "https://api.anthropic.com/v1",
         "ANTHROPIC_API_KEY"},
        {ApiProvider::kimi, "kimi", "Kimi", ApiFamily::chat_completions, "https://api.moonshot.ai/v1", "MOONSHOT_API_KEY"},
        {ApiProvider::grok, "grok", "Grok", ApiFamily::chat_completions, "https://api.x.ai/v1", "XAI_API_KEY"},
        {ApiProvider::gemini, "gemini", "Gemini", ApiFamily::gemini, "https://generativelanguage.googleapis.com/v1beta",
         "GEMINI_API_KEY"},
        {ApiProvider::openrouter, "openrouter", "OpenRouter", ApiFamily::chat_completions, "https://openrouter.ai/api/v1",
         "OPENROUTER_API_KEY"},
    };
    for (const auto& row : rows) {
        // Names the provider in the failure output, since the checks below do not print it
        // themselves.
        SCOPED_TRACE(row.id);
        EXPECT_EQ(row.provider.id(), row.id);
        EXPECT_EQ(row.provider.display_name(), row.name);
        EXPECT_EQ(row.provider.family(), row.family);
        EXPECT_EQ(row.provider.key_variable(), row.key_variable);
        EXPECT_EQ(Endpoints::public_apis().base(row.provider), row.base);
        EXPECT_EQ(ApiProvider::from_id(row.id), row.provider);
        EXPECT_EQ(pellumbrax::json::to_text(row.provider), "\"" + std::string(row.id) + "\"");
        // Reading back what was written has to give the same provider.
        EXPECT_EQ(pellumbrax::json::from_text<ApiProvider>(pellumbrax::json::to_text(row.provider)), row.provider);
    }
    // Replacing the origin keeps the provider's own base path, here "/api/v1".
    EXPECT_EQ(Endpoints::under("http://127.0.0.1:9").base(ApiProvider::openrouter), "http://127.0.0.1:9/api/v1");
}

TEST(ApiProvider, FromIdIsExact) {
    // Near misses: another name, display names with capitals, stray spaces on either side, an
    // empty id and an added hyphen. No trimming or case folding may take place.
    for (const char* id : {"chatgpt", "OpenAI", "Claude", " kimi", "", "gemini ", "open-router"}) {
        EXPECT_EQ(ApiProvider::from_id(id), std::nullopt) << id;
    }
    EXPECT_THROW(pellumbrax::json::from_text<ApiProvider>(R"("chatgpt")"), Error);
    // A number is refused even though 3 is a valid enum value (grok): the JSON form is the id, not
    // the position.
    EXPECT_THROW(pellumbrax::json::from_text<ApiProvider>("3"), Error);
}

TEST(ApiProvider, OrderIsTheTableOrder) {
    // The comparison goes through the implicit conversion to Value, so the order of the
    // enumerators is the order of the providers.
    EXPECT_LT(ApiProvider(ApiProvider::openai), ApiProvider(ApiProvider::claude));
    EXPECT_LT(ApiProvider(ApiProvider::gemini), ApiProvider(ApiProvider::openrouter));
    static_assert(sizeof(ApiProvider) == 1);
}

TEST(ModelId, GeneralRule) {
    // The two lengths on either side of the limit: 160 bytes is the longest id accepted.
    const std::string letters160(160, 'a');
    const std::string letters161(161, 'a');
    struct Case {
        std::string id;
        bool valid;
    };
    // The three ids that start with "-", "." or "_" use characters that are allowed later in an
    // id, so they fail on the first-character rule alone. The Cyrillic id and the one ending in a
    // newline show that each byte is checked up to the last.
    const Case cases[] = {
        {"", false},
        {letters160, true},
        {letters161, false},
        {"gpt-5.5", true},
        {"a:b_c-d.e", true},
        {"9model", true},
        {"-model", false},
        {".model", false},
        {"_model", false},
        {"gpt 5", false},
        {"vendor/model", false},
        {"модель", false},
        {"gpt-5\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_model_id(c.id), c.valid) << c.id;
    // OpenRouter is left out because its ids need a slash, which this rule refuses. The other five
    // have to give the same answers as the free function.
    for (const ApiProvider provider : {ApiProvider::openai, ApiProvider::claude, ApiProvider::kimi,
                                       ApiProvider::grok, ApiProvider::gemini}) {
        for (const auto& c : cases) EXPECT_EQ(provider.valid_model_id(c.id), c.valid) << c.id;
    }
}

TEST(ModelId, OpenRouterRule) {
    const ApiProvider openrouter = ApiProvider::openrouter;
    struct Case {
        std::string id;
        bool valid;
    };
    // Both halves have to pass the general rule, so an empty half, a second slash or a half
    // starting with "-" fails. The last two cases meet at the limit: 80 + 1 + 80 = 161 is refused
    // and 79 + 1 + 80 = 160 is accepted.
    const Case cases[] = {
        {"openai/gpt-5.5", true},
        {"meta-llama/llama-3:free", true},
        {"gpt-5.5", false},
        {"/gpt-5.5", false},
        {"openai/", false},
        {"a/b/c", false},
        {"openai/-gpt", false},
        {std::string(80, 'v') + "/" + std::string(80, 'm'), false},  // 161 bytes
        {std::string(79, 'v') + "/" + std::string(80, 'm'), true},
    };
    for (const auto& c : cases) EXPECT_EQ(openrouter.valid_model_id(c.id), c.valid) << c.id;
}

TEST(TextModel, OpenAi) {
    const ApiProvider openai = ApiProvider::openai;
    struct Case {
        const char* id;
        bool text;
    };
    // Both conditions are covered. gpt-image-1 and o3-deep-research have a chat prefix but contain
    // an excluded word, while text-embedding-3, chatgpt-4o and GPT-5 lack the prefix, which has to
    // match at the start and in lower case. "o" alone has no digit to look at.
    const Case cases[] = {
        {"gpt-5.5", true},        {"o3", true},
        {"o4-mini", true},        {"gpt-image-1", false},
        {"gpt-realtime", false},  {"gpt-4o-mini-tts", false},
        {"gpt-4o-transcribe", false}, {"gpt-audio", false},
        {"o3-deep-research", false}, {"omni-moderation", false},
        {"o", false},             {"text-embedding-3", false},
        {"chatgpt-4o", false},    {"GPT-5", false},
    };
    for (const auto& c : cases) EXPECT_EQ(openai.text_model(json::object(), c.id), c.text) << c.id;
}

TEST(TextModel, GrokClaudeKimi) {
    const ApiProvider grok = ApiProvider::grok;
    EXPECT_TRUE(grok.text_model(json::object(), "grok-4.5"));
    for (const char* id : {"grok-imagine", "grok-2-image", "grok-voice", "grok-video-1"}) {
        EXPECT_FALSE(grok.text_model(json::object(), id)) << id;
    }
    // A null entry, and an array in the next line, show that the entry is not read for these two
    // providers. The Kimi id passes although it contains "image", a word that rules out OpenAI,
    // Grok and Gemini models.
    EXPECT_TRUE(ApiProvider(ApiProvider::claude).text_model(nullptr, "anything"));
    EXPECT_TRUE(ApiProvider(ApiProvider::kimi).text_model(json::array(), "moonshot-v1-image"));
}

TEST(TextModel, Gemini) {
    const ApiProvider gemini = ApiProvider::gemini;
    // An entry that meets the method rule, so in the loop further down only the id can cause the
    // refusal.
    const json generates = {{"supportedGenerationMethods", {"countTokens", "generateContent"}}};
    EXPECT_TRUE(gemini.text_model(generates, "gemini-3-pro"));
    EXPECT_FALSE(gemini.text_model(json::object(), "gemini-3-pro"));
    // The right word as a plain string, not inside an array, does not count.
    EXPECT_FALSE(gemini.text_model({{"supportedGenerationMethods", "generateContent"}}, "gemini-3-pro"));
    EXPECT_FALSE(gemini.text_model({{"supportedGenerationMethods", {"embedContent"}}}, "gemini-3-pro"));
    // Five ids contain an excluded word. gemma-3 has the wrong prefix, and the last one still
    // carries "models/", which a caller has to strip first.
    for (const char* id : {"gemini-2.5-flash-image", "gemini-audio", "gemini-tts", "gemini-robotics-er",
                           "gemini-2.5-computer-use", "gemma-3", "models/gemini-3-pro"}) {
        EXPECT_FALSE(gemini.text_model(generates, id)) << id;
    }
}

TEST(TextModel, OpenRouter) {
    const ApiProvider openrouter = ApiProvider::openrouter;
    const json good = {{"architecture", {{"output_modalities", {"text"}}}}, {"supported_parameters", {"tools", "reasoning"}}};
    EXPECT_TRUE(openrouter.text_model(good, "a/b"));
    // Each variant is a copy of the accepted entry with one field changed, so a refusal can have
    // only that cause.
    json no_tools = good;
    no_tools["supported_parameters"] = {"reasoning"};
    EXPECT_FALSE(openrouter.text_model(no_tools, "a/b"));
    json images = good;
    images["architecture"]["output_modalities"] = {"image"};
    EXPECT_FALSE(openrouter.text_model(images, "a/b"));
    // An entry without either field is refused, not reported as an error.
    EXPECT_FALSE(openrouter.text_model(json::object(), "a/b"));
}

TEST(CompletionPath, PerProvider) {
    EXPECT_EQ(completion_path(ApiProvider::claude, "claude-opus-5"), "/messages");
    EXPECT_EQ(completion_path(ApiProvider::gemini, "gemini-3.1-pro"), "/models/gemini-3.1-pro:generateContent");
    EXPECT_EQ(completion_path(ApiProvider::kimi, "kimi-k3"), "/chat/completions");
    EXPECT_EQ(completion_path(ApiProvider::grok, "grok-4.5"), "/chat/completions");
    EXPECT_EQ(completion_path(ApiProvider::openrouter, "openai/gpt-5"), "/chat/completions");
    // OpenAI has no case of its own in completion_path and takes the default.
    EXPECT_EQ(completion_path(ApiProvider::openai, "gpt-5"), "/chat/completions");
    EXPECT_EQ(stream_path(ApiProvider::gemini, "gemini-3.1-pro"), "/models/gemini-3.1-pro:streamGenerateContent?alt=sse");
    // Only Gemini has a separate streaming path; Claude's is the same as for a plain call.
    EXPECT_EQ(stream_path(ApiProvider::claude, "claude-opus-5"), "/messages");
    // Each id breaks its provider's rule in a different way: a space, a leading dot, and a missing
    // vendor part. "gpt-5" would be valid for the other providers.
    for (const auto& [provider, id] : std::vector<std::pair<ApiProvider, std::string>>{
             {ApiProvider::claude, "claude opus"}, {ApiProvider::gemini, "../x"}, {ApiProvider::openrouter, "gpt-5"}}) {
        try {
            completion_path(provider, id);
            // Reached only if nothing was thrown. It records the failure and lets the loop go on
            // to the next id.
            ADD_FAILURE() << id;
        } catch (const Error& e) {
            // The text is compared as well, which EXPECT_THROW could not do.
            EXPECT_STREQ(e.what(), "Некорректное название модели");
        }
    }
}

// Name, value and sensitivity of every header a request carries, in order.
std::vector<std::tuple<std::string, std::string, bool>> headers_of(const http::Request& request) {
    std::vector<std::tuple<std::string, std::string, bool>> out;
    for (const auto& field : request.headers().fields()) {
        out.emplace_back(field.name, field.value, field.sensitive == http::Sensitive::yes);
    }
    return out;
}

TEST(ProviderRequest, HeadersByCredential) {
    using H = std::vector<std::tuple<std::string, std::string, bool>>;
    const Endpoints endpoints = Endpoints::under("http://127.0.0.1:1");
    struct Case {
        ApiProvider provider;
        Credential credential;
        H headers;
    };
    // An API key travels in the provider's own header for Claude and Gemini and as a bearer token
    // for the others. A Google token adds its two headers for Gemini; paired with Claude it adds
    // none, so that request carries no credential at all. The flag tells which values are marked
    // sensitive: the secrets are, the version, title and project id are not.
    const Case cases[] = {
        {ApiProvider::claude, ApiKey{"k1"}, H{{"x-api-key", "k1", true}, {"anthropic-version", "2023-06-01", false}}},
        {ApiProvider::gemini, ApiKey{"k2"}, H{{"x-goog-api-key", "k2", true}}},
        {ApiProvider::openrouter, ApiKey{"k3"},
         H{{"Authorization", "Bearer k3", true}, {"X-OpenRouter-Title", "Pellumbrax", false}}},
        {ApiProvider::openai, ApiKey{"k4"}, H{{"Authorization", "Bearer k4", true}}},
        {ApiProvider::kimi, ApiKey{"k5"}, H{{"Authorization", "Bearer k5", true}}},
        {ApiProvider::grok, ApiKey{"k6"}, H{{"Authorization", "Bearer k6", true}}},
        {ApiProvider::gemini, GoogleToken{"tok", "proj-1"},
         H{{"Authorization", "Bearer tok", true}, {"x-goog-user-project", "proj-1", false}}},
        {ApiProvider::claude, GoogleToken{"tok", "proj-1"}, H{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider.id());
        const auto request = c.provider.request(endpoints, http::Method::get, "/models", c.credential);
        // Compares the whole list, so an extra header, a missing one or a changed order fails as
        // well.
        EXPECT_EQ(headers_of(request), c.headers);
        EXPECT_EQ(request.method(), http::Method::get);
        EXPECT_EQ(request.url(), endpoints.base(c.provider) + "/models");
        // Every secret is searched for in every request's debug text. A new test secret has to be
        // a string that does not occur in the URL or the header names, or the search would find it
        // there.
        for (const char* secret : {"k1", "k2", "k3", "k4", "k5", "k6", "tok"}) {
            EXPECT_EQ(request.debug_string().find(secret), std::string::npos) << secret;
        }
    }
}

TEST(AccessRoutes, CompletionProviderAndCredential) {
    EXPECT_TRUE(uses_responses(OpenAiKey{}));
    EXPECT_TRUE(uses_responses(ChatGptSubscription{}));
    EXPECT_FALSE(uses_responses(ProviderKey{ApiProvider::grok}));
    EXPECT_EQ(completion_provider(ProviderKey{ApiProvider::grok}), ApiProvider::grok);
    EXPECT_EQ(completion_provider(GoogleSignIn{"p"}), ApiProvider::gemini);
    EXPECT_EQ(completion_provider(OpenAiKey{}), std::nullopt);
    // std::get throws if the variant holds the other type, so this also checks that a Google
    // sign-in yields a GoogleToken and not an ApiKey.
    const auto google = std::get<GoogleToken>(completion_credential(GoogleSignIn{"p"}, "tok"));
    EXPECT_EQ(google.access_token, "tok");
    EXPECT_EQ(google.project_id, "p");
    EXPECT_EQ(std::get<ApiKey>(completion_credential(ProviderKey{ApiProvider::kimi}, "k")).key, "k");
    // The type is Bug, not Error: asking for this credential is a mistake in the calling code, not
    // a result of user input.
    EXPECT_THROW(completion_credential(ChatGptSubscription{}, "t"), Bug);
}

}  // namespace
}  // namespace pellumbrax::ai
