#include "core/ai/providers/research.hpp"

#include <gtest/gtest.h>

#include "platform/error/error.hpp"
#include "testing/failure.hpp"
#include "testing/fake_server.hpp"

namespace pellumbrax::ai {
namespace {

using nlohmann::json;
using testing::FakeServer;
using testing::failure_message;
using testing::sse;

json annotation(const std::string& url, const json& title = "T") {
    return {{"type", "url_citation"}, {"url", url}, {"title", title}};
}

json item(const std::vector<std::pair<std::string, json>>& parts) {
    json content = json::array();
    for (const auto& [text, annotations] : parts)
        content.push_back({{"type", "output_text"}, {"text", text}, {"annotations", annotations}});
    return {{"type", "message"}, {"content", content}};
}

TEST(WebSourceUrl, AcceptsOnlyPlainWebAddresses) {
    EXPECT_EQ(web_source_url("HTTPS://EXAMPLE.com")->text(), "https://example.com/");
    EXPECT_EQ(web_source_url("http://a.example/x?y=1")->text(), "http://a.example/x?y=1");
    for (const char* refused : {"ftp://a.example/", "https://user@a.example/", "https://:pw@a.example/", "mailto:a@b.c",
                                "not a url", "file:///etc/passwd"}) {
        EXPECT_FALSE(web_source_url(refused)) << refused;
    }
}

TEST(WebEvidence, NotesAndCitations) {
    json many = json::array();
    for (int i = 0; i < 20; ++i) many.push_back(annotation("https://s" + std::to_string(i) + ".example/"));
    const auto evidence = web_evidence({
        json{{"type", "reasoning"}},
        item({{"first", json::array({annotation("https://a.example"), annotation("https://a.example/", "again"),
                                     annotation("https://b.example/", "   "), annotation("ftp://c.example/"),
                                     annotation("https://u@d.example/"), {{"type", "other"}, {"url", "https://e.example/"}}})},
              {"second", many}}),
    });
    EXPECT_EQ(evidence.notes, "first\nsecond");
    ASSERT_EQ(evidence.citations.size(), 16u);
    EXPECT_EQ(evidence.citations[0], (WebCitation{"T", "https://a.example/"}));
    EXPECT_EQ(evidence.citations[1], (WebCitation{"https://b.example/", "https://b.example/"}));
    EXPECT_EQ(evidence.citations[15].url, "https://s13.example/");
    EXPECT_EQ(pellumbrax::json::to_text(WebEvidence{"n", {{"t", "https://a.example/"}}}),
              R"({"notes":"n","citations":[{"title":"t","url":"https://a.example/"}]})");

    std::string long_title;
    for (int i = 0; i < 200; ++i) long_title += "я";
    const auto cut = web_evidence({item({{std::string(13000, 'n'), json::array({annotation("https://a.example/", long_title),
                                                                              annotation("https://x.example/" + std::string(1100, 'p'))})}})});
    EXPECT_EQ(cut.notes.size(), 12000u);
    ASSERT_EQ(cut.citations.size(), 1u);
    EXPECT_EQ(cut.citations[0].title.size(), 320u);
}

struct Research {
    FakeServer server;
    http::Client client;
    Endpoints endpoints = Endpoints::under(server.url());
    Access access;
    UsageObserver observer = [](UsageReport) {};
    explicit Research(Access a) : access(std::move(a)) {}
    WebEvidence run(const json& input, std::string model = "m-1", std::string effort = "high") {
        return web_research({client, endpoints, access, "secret", observer}, model, effort, input);
    }
    json sent() { return json::parse(server.seen().at(0).body); }
};

const json input = {{"topic", "Rust"}, {"question", "ownership?"}};

TEST(WebResearch, ResponsesRoad) {
    for (const bool subscription : {false, true}) {
        Research research(subscription ? Access(ChatGptSubscription{}) : Access(OpenAiKey{}));
        FakeServer::Reply reply;
        reply.content_type = "text/event-stream";
        reply.body = sse({R"({"type":"response.output_text.delta","delta":"ignored"})",
                          json({{"type", "response.completed"},
                                {"response", {{"output", {item({{"found", json::array({annotation("https://r.example/")})}})}}}}})
                              .dump()});
        research.server.reply("/v1/responses", reply);
        const auto evidence = research.run(input);
        EXPECT_EQ(evidence, (WebEvidence{"found", {{"T", "https://r.example/"}}}));
        const json body = research.sent();
        EXPECT_EQ(body["tools"], json::parse(R"([{"type":"web_search"}])"));
        EXPECT_EQ(body["tool_choice"], "required");
        EXPECT_EQ(body["input"], json::array({{{"role", "user"}, {"content", input.dump()}}}));
        EXPECT_EQ(body["reasoning"]["effort"], "high");
        EXPECT_FALSE(body["instructions"].get<std::string>().empty());
        EXPECT_EQ(body.contains("max_tool_calls"), !subscription);
        EXPECT_EQ(body.contains("max_output_tokens"), !subscription);
        if (!subscription) {
            EXPECT_EQ(body["max_tool_calls"], 12);
            EXPECT_EQ(body["max_output_tokens"], 5000);
        }
    }
}

TEST(WebResearch, KimiSearch) {
    Research blank(ProviderKey{ApiProvider::kimi});
    EXPECT_EQ(failure_message([&] { blank.run({{"topic", "  "}, {"focus", 5}}); }), "Укажите тему поиска");
    EXPECT_TRUE(blank.server.seen().empty());

    Research research(ProviderKey{ApiProvider::kimi});
    FakeServer::Reply reply;
    reply.body = json({{"search_results", json::parse(R"([
        {"title":"A","url":"HTTPS://A.example","chunks":[{"text":"a1"},{"text":7},{"text":"a2"},{"text":"a3"},{"text":"a4"}]},
        {"title":"B","url":"https://b.example/","snippet":"b"},
        {"title":"F","url":"ftp://f.example/","snippet":"f"},
        {"title":"N","url":"https://n.example/"},
        {"url":"https://untitled.example/"},
        {"title":"Six","url":"https://six.example/","snippet":"6"}])")}})
                     .dump();
    research.server.reply("/v1/tools/search_pro", reply);
    const auto evidence = research.run(input);
    EXPECT_EQ(research.sent(), json({{"text_query", "Rust ownership?"}, {"limit", 5}, {"timeout_seconds", 30}}));
    EXPECT_EQ(evidence.notes, "A\na1\na2\na3\n\nB\nb\n\nN\n");
    ASSERT_EQ(evidence.citations.size(), 3u);
    EXPECT_EQ(evidence.citations[0], (WebCitation{"A", "https://a.example/"}));
    EXPECT_EQ(evidence.citations[2].url, "https://n.example/");
}

TEST(WebResearch, GrokResponses) {
    Research research(ProviderKey{ApiProvider::grok});
    FakeServer::Reply reply;
    reply.body = json({{"output", {item({{"g", json::array({annotation("https://g.example/")})}})}}}).dump();
    research.server.reply("/v1/responses", reply);
    EXPECT_EQ(research.run(input, "grok-4", ""), (WebEvidence{"g", {{"T", "https://g.example/"}}}));
    const json body = research.sent();
    EXPECT_EQ(body["store"], false);
    EXPECT_EQ(body["tools"], json::parse(R"([{"type":"web_search"}])"));
    EXPECT_EQ(body["input"][0]["role"], "system");
    EXPECT_EQ(body["input"][1], json({{"role", "user"}, {"content", input.dump()}}));
    EXPECT_FALSE(body.contains("reasoning"));
    EXPECT_FALSE(body.contains("max_output_tokens"));
}

TEST(WebResearch, CitationsOfCompletionProviders) {
    struct Case {
        Access access;
        std::string model;
        std::string path;
        std::string reply;
        json tool;
    };
    const Case cases[] = {
        {ProviderKey{ApiProvider::claude}, "claude-x", "/v1/messages",
         R"({"content":[{"type":"server_tool_use"},{"type":"text","text":"c","citations":[{"type":"web_search_result_location","url":"https://c.example/","title":"C"},{"type":"char_location","url":"https://no.example/"}]}]})",
         json::parse(R"({"type":"web_search_20250305","name":"web_search","max_uses":5})")},
        {GoogleSignIn{"project"}, "gemini-x", "/v1beta/models/gemini-x:generateContent",
         R"({"candidates":[{"content":{"parts":[{"text":"c"}]},"groundingMetadata":{"groundingChunks":[{"web":{"uri":"https://c.example/","title":"C"}},{"web":{"title":"no uri"}}]}}]})",
         json::parse(R"({"googleSearch":{}})")},
        {ProviderKey{ApiProvider::openrouter}, "v/m-1", "/api/v1/chat/completions",
         R"({"choices":[{"message":{"content":"c","annotations":[{"type":"url_citation","url_citation":{"url":"https://c.example/","title":"C"}},{"type":"file"}]}}]})",
         json::parse(R"({"type":"openrouter:web_search"})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Research research(c.access);
        FakeServer::Reply reply;
        reply.body = c.reply;
        research.server.reply(c.path, reply);
        EXPECT_EQ(research.run(input, c.model), (WebEvidence{"c", {{"C", "https://c.example/"}}}));
        const json body = research.sent();
        EXPECT_EQ(body["tools"], json::array({c.tool}));
        EXPECT_NE(body.dump().find("5000"), std::string::npos);
    }
    http::Client client;
    const auto endpoints = Endpoints::under("http://127.0.0.1:9");
    EXPECT_EQ(failure_message([&] {
                  providers::web_research(client, endpoints, ApiProvider::openai, ApiKey{"k"}, "m", "", input, {});
              }),
              "Веб-поиск недоступен для этого подключения");
}

}  // namespace
}  // namespace pellumbrax::ai
