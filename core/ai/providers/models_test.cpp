/*
 * Drives list_models and account_usage over HTTP against a scripted fake server. A test scripts
 * the replies for a path, makes the call through a Listing, then compares the parsed result and
 * often the requests the server recorded. The replies have to be in place before the call, because
 * the client reads them while the call runs. The listing tests cover filtering, order, paging and
 * refusals, and the rest cover the JSON form of a model and the account balance or budget.
 */
#include "core/ai/providers/models.hpp"

#include <gtest/gtest.h>

#include "platform/error/error.hpp"
#include "testing/failure.hpp"
#include "testing/fake_server.hpp"

namespace pellumbrax::ai {
namespace {

using nlohmann::json;
using testing::FakeServer;
using testing::failure_message;

// Sets the body alone and leaves the status at its default, so a test for a refusal has to
// overwrite the status afterwards, as Failures does with 401.
FakeServer::Reply page(const std::string& body) {
    FakeServer::Reply reply;
    reply.body = body;
    return reply;
}

// Keeps the order of the models, so comparing the result with a vector checks order and duplicates
// as well as content.
std::vector<std::string> slugs(const std::vector<ApiModel>& models) {
    std::vector<std::string> out;
    for (const auto& model : models) out.push_back(model.slug);
    return out;
}

// Member order matters: endpoints is initialised from server.url(), so server has to be declared
// before it. The fixed key "k" is what the Authorization check sees as "Bearer k".
struct Listing {
    FakeServer server;
    http::Client client;
    Endpoints endpoints = Endpoints::under(server.url());
    std::vector<ApiModel> list(ApiProvider provider) { return list_models(client, endpoints, provider, ApiKey{"k"}); }
    std::optional<AccountUsage> usage(ApiProvider provider) {
        return account_usage(client, endpoints, provider, ApiKey{"k"});
    }
};

TEST(ListModels, OpenAiSortedDescendingAndFiltered) {
    Listing listing;
    // Only two ids survive. The second gpt-5.5 is a duplicate, whisper-1 has no chat prefix,
    // gpt-4o-audio contains "audio", one entry has no id, and "gpt-bad id" contains a space.
    // Descending order then puts gpt-6.2-sol before gpt-5.5.
    listing.server.reply("/v1/models", page(R"({"data":[{"id":"gpt-5.5"},{"id":"gpt-6.2-sol"},{"id":"whisper-1"},
        {"id":"gpt-5.5"},{"id":"gpt-4o-audio"},{"name":"x"},{"id":"gpt-bad id"}]})"));
    const auto models = listing.list(ApiProvider::openai);
    EXPECT_EQ(slugs(models), (std::vector<std::string>{"gpt-6.2-sol", "gpt-5.5"}));
    // The entry has no display name, so the slug stands in for it.
    EXPECT_EQ(models[1].display_name, "gpt-5.5");
    EXPECT_EQ(listing.server.seen().at(0).get_header_value("Authorization"), "Bearer k");
}

TEST(ListModels, ClaudePagesFollowTheLastId) {
    Listing listing;
    // The second page repeats claude-a, which must be listed once, and claims has_more without
    // giving a last_id. With no cursor to follow, the listing has to stop after two requests. The
    // order b, a, c is the order of arrival, not a sorted one.
    listing.server.replies("/v1/models", {page(R"({"data":[{"id":"claude-b","display_name":"B"},{"id":"claude-a"}],"has_more":true,"last_id":"claude-a"})"),
                                          page(R"({"data":[{"id":"claude-a"},{"id":"claude-c"}],"has_more":true})")});
    EXPECT_EQ(slugs(listing.list(ApiProvider::claude)), (std::vector<std::string>{"claude-b", "claude-a", "claude-c"}));
    const auto seen = listing.server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].has_param("after_id"));
    EXPECT_EQ(seen[1].get_param_value("after_id"), "claude-a");

    // A fresh Listing starts with an empty request log, so the count below covers this call alone.
    // Here has_more is false, which ends the listing even though a last_id is present.
    Listing done;
    done.server.reply("/v1/models", page(R"({"data":[{"id":"claude-a"}],"has_more":false,"last_id":"claude-a"})"));
    EXPECT_EQ(slugs(done.list(ApiProvider::claude)), std::vector<std::string>{"claude-a"});
    EXPECT_EQ(done.server.seen().size(), 1u);
}

TEST(ListModels, GeminiNamesPagesAndRepeatedTokens) {
    Listing listing;
    // The slug is the name without its "models/" prefix. gemini-embedding passes the prefix rule
    // but lists only embedContent, so it is dropped.
    const char* first = R"({"models":[{"name":"models/gemini-2.5-pro","displayName":"Gemini Pro","supportedGenerationMethods":["generateContent"]},
        {"name":"models/gemini-embedding","supportedGenerationMethods":["embedContent"]}],"nextPageToken":"t1"})";
    const char* second = R"({"models":[{"name":"models/gemini-2.5-flash","supportedGenerationMethods":["generateContent"]}],"nextPageToken":"t1"})";
    listing.server.replies("/v1beta/models", {page(first), page(second)});
    const auto models = listing.list(ApiProvider::gemini);
    EXPECT_EQ(slugs(models), (std::vector<std::string>{"gemini-2.5-pro", "gemini-2.5-flash"}));
    EXPECT_EQ(models[0].display_name, "Gemini Pro");
    const auto seen = listing.server.seen();
    ASSERT_EQ(seen.size(), 2u);  // the second page repeats the token held, which ends the listing
    for (const auto& request : seen) EXPECT_EQ(request.get_param_value("pageSize"), "100");
    EXPECT_EQ(seen[1].get_param_value("pageToken"), "t1");
}

TEST(ListModels, AlternatingCursorsEndAfterABoundedNumberOfPages) {
    Listing listing;
    std::vector<FakeServer::Reply> pages;
    // The tokens run a, b, a, b, so no page repeats the token just used and the repeat check
    // cannot end the loop. With 150 pages scripted, stopping at 100 requests shows the page limit
    // at work rather than the script running out.
    for (int i = 0; i < 150; ++i)
        pages.push_back(page(std::string(R"({"models":[{"name":"models/gemini-2.5-pro","supportedGenerationMethods":["generateContent"]}],"nextPageToken":")") +
                             (i % 2 ? "b" : "a") + "\"}"));
    listing.server.replies("/v1beta/models", pages);
    EXPECT_EQ(slugs(listing.list(ApiProvider::gemini)), std::vector<std::string>{"gemini-2.5-pro"});
    EXPECT_EQ(listing.server.seen().size(), 100u);
}

TEST(ListModels, OpenRouterNamesAndCutDisplayNames) {
    Listing listing;
    std::string long_name;
    // This letter takes two bytes in UTF-8, so the full name is 200 letters or 400 bytes.
    for (int i = 0; i < 200; ++i) long_name += "ы";
    // v/c offers tools but outputs only images, so it is the one entry to be dropped.
    const json data = {
        {{"id", "v/a"}, {"name", "Named"}, {"architecture", {{"output_modalities", {"text"}}}}, {"supported_parameters", {"tools"}}},
        {{"id", "v/b"}, {"name", long_name}, {"architecture", {{"output_modalities", {"text"}}}}, {"supported_parameters", {"tools"}}},
        {{"id", "v/c"}, {"architecture", {{"output_modalities", {"image"}}}}, {"supported_parameters", {"tools"}}},
    };
    listing.server.reply("/api/v1/models/user", page(json({{"data", data}}).dump()));
    const auto models = listing.list(ApiProvider::openrouter);
    // An ASSERT, because the lines below index models[0] and models[1].
    ASSERT_EQ(slugs(models), (std::vector<std::string>{"v/a", "v/b"}));
    EXPECT_EQ(models[0].display_name, "Named");
    // size() counts bytes: 320 bytes are 160 whole two-byte letters, so the cut does not split a
    // letter.
    EXPECT_EQ(models[1].display_name.size(), 320u);
    // rfind with position 0 can match only at the start, so a result of 0 means "starts with".
    // This fixes the order of the keys and the displayName spelling on output.
    EXPECT_EQ(pellumbrax::json::to_text(models[0]).rfind(R"({"slug":"v/a","displayName":"Named","reasoning":{"levels":)", 0), 0u);
}

TEST(ListModels, Failures) {
    Listing listing;
    // An object where the array belongs makes the whole list malformed, a different error from a
    // list that ends up empty.
    listing.server.reply("/v1/models", page(R"({"data":{"id":"kimi-k2"}})"));
    EXPECT_EQ(failure_message([&] { listing.list(ApiProvider::kimi); }), "AI вернул некорректный список моделей");
    // The list is well formed, but "-bad" breaks the id rule and the other entry has no id.
    // Nothing is left, and the message names the provider.
    listing.server.reply("/v1/models", page(R"({"data":[{"id":"-bad"},{"name":"kimi"}]})"));
    EXPECT_EQ(failure_message([&] { listing.list(ApiProvider::kimi); }), "Kimi не вернул доступных текстовых моделей");
    listing.server.reply("/v1/models", page(R"({"data":[{"id":"grok-imagine"}]})"));
    EXPECT_EQ(failure_message([&] { listing.list(ApiProvider::grok); }), "Grok не вернул доступных текстовых моделей");
    FakeServer::Reply refused = page(R"({"error":{}})");
    refused.status = 401;
    listing.server.reply("/v1/models", refused);
    // Any error will do for a 401; "no error" is the text that would mean the call went through.
    EXPECT_NE(failure_message([&] { listing.list(ApiProvider::kimi); }), "no error");
}

TEST(ApiModelJson, ReadsBothNameSpellings) {
    EXPECT_EQ(pellumbrax::json::from_text<ApiModel>(R"({"slug":"a","display_name":"A"})"), (ApiModel{"a", "A", {}}));
    // The array form gives the fields by position: slug, display name, reasoning.
    EXPECT_EQ(pellumbrax::json::from_text<ApiModel>(R"(["a","A",{"levels":["low"],"defaultEffort":null}])"),
              (ApiModel{"a", "A", {{ReasoningEffort::low}, std::nullopt}}));
    EXPECT_EQ(failure_message([] { pellumbrax::json::from_value<ApiModel>(json::parse(R"({"slug":"a"})")); }),
              "missing field `display_name`");
    // The two spellings name one field, so giving both is a duplicate even though the keys differ.
    EXPECT_EQ(failure_message([] { pellumbrax::json::from_text<ApiModel>(R"({"slug":"a","displayName":"A","display_name":"B"})"); })
                  .rfind("duplicate field", 0),
              0u);
}

TEST(AccountUsage, KimiBalance) {
    struct Case {
        const char* reply;
        std::optional<AccountUsage> usage;
    };
    // A balance counts only when code is the integer 0: 1, 0.0 and a missing code all give
    // nothing. The balance may be whole or fractional, but not a string.
    const Case cases[] = {
        {R"({"code":0,"data":{"available_balance":12}})", AccountUsage{Balance{12}}},
        {R"({"code":0,"data":{"available_balance":1.5}})", AccountUsage{Balance{1.5}}},
        {R"({"code":1,"data":{"available_balance":12}})", std::nullopt},
        {R"({"code":0.0,"data":{"available_balance":12}})", std::nullopt},
        {R"({"data":{"available_balance":12}})", std::nullopt},
        {R"({"code":0,"data":{"available_balance":"12"}})", std::nullopt},
    };
    for (const auto& c : cases) {
        Listing listing;
        listing.server.reply("/v1/users/me/balance", page(c.reply));
        EXPECT_EQ(listing.usage(ApiProvider::kimi), c.usage) << c.reply;
    }
}

TEST(AccountUsage, OpenRouterBudget) {
    struct Case {
        const char* data;
        std::optional<AccountUsage> usage;
    };
    // Budget holds the amount used, the limit and the reset period. With limit_remaining, used is
    // limit minus remaining: 10 - 4 = 6, while 10 - 12 is raised to 0. Without it, the weekly key
    // takes usage_weekly (4) over usage (9). An unknown period such as "yearly" is dropped, a
    // limit of -1 counts as no limit, and a negative usage yields no budget.
    const Case cases[] = {
        {R"({"limit":null,"usage":3.5})", AccountUsage{Budget{3.5, std::nullopt, std::nullopt}}},
        {R"({"limit":10,"limit_remaining":12,"limit_reset":"daily"})", AccountUsage{Budget{0, 10, "daily"}}},
        {R"({"limit":10,"limit_reset":"weekly","usage_weekly":4,"usage":9})", AccountUsage{Budget{4, 10, "weekly"}}},
        {R"({"limit":10,"limit_remaining":4,"limit_reset":"yearly"})", AccountUsage{Budget{6, 10, std::nullopt}}},
        {R"({"limit":-1,"usage":2})", AccountUsage{Budget{2, std::nullopt, std::nullopt}}},
        {R"({"limit":null,"usage":-2})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) {
        Listing listing;
        listing.server.reply("/api/v1/key", page(std::string(R"({"data":)") + c.data + "}"));
        EXPECT_EQ(listing.usage(ApiProvider::openrouter), c.usage) << c.data;
    }
    Listing claude;
    EXPECT_EQ(claude.usage(ApiProvider::claude), std::nullopt);
    // Claude usage is answered without sending a request.
    EXPECT_TRUE(claude.server.seen().empty());
}

}  // namespace
}  // namespace pellumbrax::ai
