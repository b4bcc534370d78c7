// The fake provider driven through the real AI provider layer, as the generation, research,
// assistant and MCP-chat tests will drive it.
#include "testing/fake_provider/fake_provider.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/ai/providers/models.hpp"
#include "core/ai/providers/replies.hpp"
#include "core/ai/providers/streaming.hpp"
#include "platform/http/client.hpp"
#include "platform/os/process.hpp"
#include "testing/failure.hpp"

namespace pellumbrax::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ai::ApiProvider;

struct Family {
    const char* name;
    ai::Access access;
    const char* model;
    Wire wire;
    const char* path;
};

const Family families[] = {
    {"openai", ai::OpenAiKey{}, "m-1", Wire::responses, "/v1/responses"},
    {"claude", ai::ProviderKey{ApiProvider::claude}, "m-1", Wire::anthropic, "/v1/messages"},
    {"kimi", ai::ProviderKey{ApiProvider::kimi}, "m-1", Wire::chat, "/v1/chat/completions"},
    {"grok", ai::ProviderKey{ApiProvider::grok}, "m-1", Wire::chat, "/v1/chat/completions"},
    {"openrouter", ai::ProviderKey{ApiProvider::openrouter}, "v/m-1", Wire::chat, "/api/v1/chat/completions"},
    {"gemini", ai::ProviderKey{ApiProvider::gemini}, "m-1", Wire::gemini, "/v1beta/models/m-1:generateContent"},
};

// One test's client and fake, with the usage reports the layer made.
struct Stage {
    FakeProvider provider;
    http::Client client;
    ai::Endpoints endpoints = ai::Endpoints::under(provider.url());
    ai::Access access;
    std::vector<ai::UsageReport> reports;
    ai::UsageObserver observer = [this](ai::UsageReport report) { reports.push_back(std::move(report)); };

    explicit Stage(ai::Access a) : access(std::move(a)) {}
    ai::Connection connection() { return {client, endpoints, access, "secret", observer}; }
};

json tool(const char* name) {
    return {{"type", "function"}, {"name", name}, {"description", "d"}, {"parameters", {{"type", "object"}}}};
}

TEST(FakeProvider, TwoTurnToolConversationInEveryWireFormat) {
    for (const Family& family : families) {
        SCOPED_TRACE(family.name);
        Stage setup(family.access);
        Turn first = Turn::calls_of({{"look", {{"path", "a.txt"}}, ""}, {"look", {{"path", "b.txt"}}, ""}}).in_pieces(3);
        first.headers = rate_limit_headers(family.wire, 10, 9);
        setup.provider.queue(std::move(first));
        setup.provider.queue(Turn::calls_of({{"finish", {{"answer", "done"}}, ""}}).in_pieces(4).in_chunks(5));

        ai::ToolRequest request;
        request.timeout = 10s;
        request.model = family.model;
        request.instructions = "Use tools.";
        request.input = {{{"role", "user"}, {"content", "go"}}};
        request.tools = {tool("look"), tool("finish")};
        request.final_tool = "finish";
        request.max_output_tokens = 100;
        int starts = 0;
        std::string preview;
        const auto on_start = [&] { ++starts; };
        const auto on_text = [&](std::string_view text) { preview += text; };

        const std::vector<json> step1 = ai::tool_response(setup.connection(), request, on_start, on_text);
        std::vector<ai::ToolCall> calls;
        for (const json& item : step1)
            if (item.value("type", "") == "function_call") calls.push_back(ai::read_tool_call(item));
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].name, "look");
        EXPECT_EQ(json::parse(calls[1].arguments), (json{{"path", "b.txt"}}));
        EXPECT_EQ(starts, 0);  // only the final tool is previewed

        for (const json& item : step1) request.input.push_back(item);
        for (const ai::ToolCall& call : calls)
            request.input.push_back({{"type", "function_call_output"}, {"call_id", call.call_id},
                                     {"output", "contents of " + json::parse(call.arguments)["path"].get<std::string>()}});
        const std::vector<json> step2 = ai::tool_response(setup.connection(), request, on_start, on_text);
        const json& last = step2.back();
        ASSERT_EQ(last["type"], "function_call");
        EXPECT_EQ(ai::read_tool_call(last).name, "finish");
        EXPECT_EQ(json::parse(ai::read_tool_call(last).arguments), (json{{"answer", "done"}}));
        EXPECT_EQ(starts, 1);
        EXPECT_EQ(json::parse(preview), (json{{"answer", "done"}}));

        // Both requests reached the wire's path; the second carries the tool results back in the
        // provider's own shape.
        const std::vector<SeenRequest> seen = setup.provider.requests();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].method, "POST");
        EXPECT_EQ(seen[1].path, family.path);
        const std::string second = seen[1].body;
        EXPECT_NE(second.find("contents of a.txt"), std::string::npos) << second;
        EXPECT_NE(second.find("contents of b.txt"), std::string::npos) << second;
        if (family.wire != Wire::gemini) EXPECT_NE(second.find(calls[1].call_id), std::string::npos) << second;
        else EXPECT_NE(second.find("functionResponse"), std::string::npos) << second;
        EXPECT_EQ(setup.provider.turns_left(), 0u);
        if (family.wire != Wire::gemini && family.wire != Wire::responses) {
            ASSERT_FALSE(setup.reports.empty());
        }
    }
}

TEST(FakeProvider, StructuredAnswersStreamedInAnyChunksAndWhole) {
    const std::string answer = R"({"a":12345})";
    const std::string schema = R"({"type":"object","properties":{"a":{"type":"integer"}},"required":["a"]})";
    for (const Family& family : families) {
        SCOPED_TRACE(family.name);
        for (const std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
            Stage setup(family.access);
            setup.provider.queue(Turn::answer(answer).in_pieces(4).in_chunks(chunk));
            setup.provider.queue(Turn::answer("```json\n" + answer + "\n```"));
            ai::StructuredRequest request;
            request.timeout = 10s;
            request.model = family.model;
            request.schema_name = "answer";
            request.schema = schema;
            request.instructions = "Answer.";
            request.prompt = "Question";
            request.max_output_tokens = 100;
            std::vector<std::string> pieces;
            EXPECT_EQ(ai::responses_streaming(setup.connection(), request,
                                              [&](std::string_view p) { pieces.emplace_back(p); }),
                      answer);
            EXPECT_GE(pieces.size(), 4u);
            // Unstreamed (the Responses API always streams); the layer strips the fence itself.
            const std::string whole = ai::responses(setup.connection(), request);
            EXPECT_EQ(whole, family.wire == Wire::responses ? "```json\n" + answer + "\n```" : answer);
            EXPECT_EQ(setup.provider.requests().at(0).header("authorization").empty() &&
                          setup.provider.requests().at(0).header("x-api-key").empty() &&
                          setup.provider.requests().at(0).header("x-goog-api-key").empty(),
                      false);
        }
    }
}

TEST(FakeProvider, ErrorsStallsAndCutStreams) {
    for (const Family& family : families) {
        SCOPED_TRACE(family.name);
        ai::StructuredRequest request;
        request.timeout = 600ms;
        request.model = family.model;
        request.schema_name = "answer";
        request.schema = R"({"type":"object"})";
        request.instructions = "Answer.";
        request.prompt = "Question";
        const auto on_delta = [](std::string_view) {};

        Stage setup(family.access);
        const auto call = [&] { return failure([&] { ai::responses_streaming(setup.connection(), request, on_delta); }); };
        const auto has = [](const std::string& message, const std::string& part) {
            return message.find(part) != std::string::npos;
        };
        setup.provider.queue(Turn::error(429, R"({"error":{"message":"slow down","type":"rate_limit"}})")
                                 .with_header("retry-after", "3"));
        EXPECT_PRED2(has, call(), " сообщил о превышении ");

        setup.provider.queue(Turn::answer("{}").in_pieces(2).stalled());
        EXPECT_PRED2(has, call(), "timed out");

        setup.provider.queue(Turn::answer("{}").in_pieces(2).cut());
        EXPECT_PRED2(has, call(), "Transferred a partial file");

        // Nothing queued: a plain 500 rather than a hang.
        EXPECT_PRED2(has, call(), "HTTP 500");
        EXPECT_EQ(setup.provider.requests().size(), 4u);
    }
}

TEST(FakeProvider, UsageAndRateLimitsReachTheObserver) {
    Stage setup(ai::ProviderKey{ApiProvider::claude});
    Turn turn = Turn::answer(R"({"a":1})");
    turn.headers = rate_limit_headers(Wire::anthropic, 50, 49);
    setup.provider.queue(turn);
    ai::StructuredRequest request;
    request.timeout = 5s;
    request.model = "m-1";
    request.schema_name = "answer";
    request.schema = R"({"type":"object"})";
    request.prompt = "Q";
    ai::responses(setup.connection(), request);
    ASSERT_EQ(setup.reports.size(), 1u);
    // The whole reply carries the usage in the wire's own shape.
    const std::string body = render_turn(turn, Wire::anthropic, false, "m-1", 1);
    EXPECT_EQ(json::parse(body)["usage"], (json{{"input_tokens", 11}, {"output_tokens", 7}}));
    EXPECT_EQ(json::parse(render_turn(turn, Wire::gemini, false, "m-1", 1))["usageMetadata"]["totalTokenCount"], 18);
}

TEST(FakeProvider, ScriptTurnsAreCheckedByMember) {
    const Turn turn = Turn::from_json(json::parse(
        R"({"text":"hi","calls":[{"name":"n","arguments":{"x":1},"id":"c9"}],"pieces":3,"chunk":2,"fault":"cut",
            "faultAt":40,"status":200,"headers":{"x-a":"b"},"inputTokens":1,"outputTokens":2})"));
    EXPECT_EQ(turn.text, "hi");
    ASSERT_EQ(turn.calls.size(), 1u);
    EXPECT_EQ(turn.calls[0].id, "c9");
    EXPECT_EQ(turn.fault, Turn::Fault::cut);
    EXPECT_EQ(turn.fault_at, 40u);
    EXPECT_EQ(turn.headers.at("x-a"), "b");
    const std::pair<const char*, const char*> bad[] = {
        {R"({"texts":"x"})", "unknown turn member `texts`"},
        {R"({"fault":"slow"})", "turn member `fault` must be \"stall\" or \"cut\""},
        {R"({"pieces":-1})", "turn member `pieces` must be a non-negative integer"},
        {R"({"calls":[{"arguments":{}}]})", "a call needs `name` as a string"},
    };
    for (const auto& [text, message] : bad) {
        try {
            Turn::from_json(json::parse(text));
            ADD_FAILURE() << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

// The program serves a script file and the control paths, as a window test would use it.
TEST(FakeProvider, ModelListingsAnswerEveryTimeAndAreRecorded) {
    FakeProvider provider;
    http::Client client;
    const ai::Endpoints endpoints = ai::Endpoints::under(provider.url());
    provider.listing("/v1/models", {{"data", {{{"id", "gpt-5"}}, {{"id", "gpt-5.5"}}}}});
    provider.listing("/v1beta/models", {{"error", {{"message", "no"}}}}, 403);
    for (int i = 0; i < 2; ++i) {
        const auto models = ai::list_models(client, endpoints, ApiProvider::openai, ai::ApiKey{"sk-1"});
        ASSERT_EQ(models.size(), 2u);
        EXPECT_EQ(models[0].slug, "gpt-5.5");
    }
    EXPECT_NE(failure([&] { ai::list_models(client, endpoints, ApiProvider::gemini, ai::ApiKey{"g"}); }), "");
    // A listing takes no turn: the queued answer is still there for the model request.
    provider.queue(Turn::answer("{}"));
    EXPECT_EQ(provider.turns_left(), 1u);
    const auto seen = provider.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-1");
    EXPECT_EQ(seen[2].path, "/v1beta/models");
    EXPECT_EQ(seen[2].query, "pageSize=100");
}

TEST(FakeProvider, ProgramServesAScriptAndItsControlPaths) {
    const std::string dir = ::testing::TempDir();
    const std::string script = dir + "/fake-provider-script.json";
    {
        std::ofstream(script) << R"({"turns":[{"text":"{\"a\":1}","pieces":2}],)"
                                 R"("listings":{"/v1/models":{"body":{"data":[{"id":"kimi-k2"}]}}}})";
    }
    os::Command command;
    command.program = std::string(PB_BINARY_DIR) + "/pellumbrax-fake-provider";
    command.args = {"--endpoints", dir + "/fake-endpoints.json", script};
    command.stdin_mode = os::Stdio::pipe;
    os::Child child = os::Child::spawn(command);
    const os::Child::Line ready = child.read_line(10s);
    ASSERT_EQ(ready.status, os::Child::ReadStatus::line) << "the fake provider did not say it listens";
    const json announced = json::parse(ready.text);
    const std::string url = announced["url"];
    std::ifstream written(dir + "/fake-endpoints.json");
    EXPECT_EQ(json::parse(written), announced["endpoints"]);

    http::Client client;
    ai::Endpoints endpoints = ai::Endpoints::under(url);
    ai::Access access = ai::ProviderKey{ApiProvider::kimi};
    ai::UsageObserver observer = [](ai::UsageReport) {};
    ai::StructuredRequest request;
    request.timeout = 5s;
    request.model = "m-1";
    request.schema_name = "answer";
    request.schema = R"({"type":"object"})";
    request.prompt = "Q";
    EXPECT_EQ(ai::responses(ai::Connection{client, endpoints, access, "k", observer}, request), R"({"a":1})");

    EXPECT_EQ(ai::list_models(client, endpoints, ApiProvider::kimi, ai::ApiKey{"k"})[0].slug, "kimi-k2");

    http::Request queue(http::Method::post, url + "/__fake/turns");
    queue.body(R"([{"text":"{\"a\":2}"}])", "application/json").timeout(5s);
    EXPECT_EQ(client.send(queue).status, 200);
    EXPECT_EQ(ai::responses(ai::Connection{client, endpoints, access, "k", observer}, request), R"({"a":2})");
    http::Request list(http::Method::get, url + "/__fake/requests");
    list.timeout(5s);
    const json requests = json::parse(client.send(list).body);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["path"], "/v1/chat/completions");
    EXPECT_EQ(requests[1]["path"], "/v1/models");
    EXPECT_EQ(requests[0]["headers"]["Authorization"], "Bearer k");

    child.close_input();
    EXPECT_TRUE(child.wait().success());
}

}  // namespace
}  // namespace pellumbrax::testing
