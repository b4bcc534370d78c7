#include "platform/mcp/jsonrpc.hpp"

#include "platform/json/read.hpp"
#include "platform/json/write.hpp"
#include "platform/mcp/types.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "testing/deep_json.hpp"
#include "testing/failure.hpp"

namespace pellumbrax::mcp {
namespace {

using nlohmann::json;

TEST(JsonRpc, ClassifiesMessages) {
    struct Case {
        const char* text;
        Kind kind;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", Kind::request},
        {R"({"jsonrpc":"2.0","id":"a","method":"tools/list","params":{}})", Kind::request},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", Kind::notification},
        {R"({"jsonrpc":"2.0","id":1,"result":{}})", Kind::result},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"x"}})", Kind::error},
        {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"x"}})", Kind::error},
        {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", Kind::invalid},
        {R"({"id":1,"method":"ping"})", Kind::invalid},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", Kind::invalid},
        {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", Kind::invalid},
        {R"({"jsonrpc":"2.0","id":1,"method":7})", Kind::invalid},
        {R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":1,"message":"x"}})", Kind::invalid},
        {R"({"jsonrpc":"2.0","id":1})", Kind::invalid},
        {R"({"jsonrpc":"2.0","result":{}})", Kind::invalid},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", Kind::invalid},
        {R"("ping")", Kind::invalid},
    };
    for (const Case& c : cases) EXPECT_EQ(classify(json::parse(c.text)), c.kind) << c.text;
}

TEST(JsonRpc, BuildsMessagesAndLines) {
    EXPECT_EQ(encode_line(make_request(0, "initialize", {{"a", 1}})),
              "{\"id\":0,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{\"a\":1}}\n");
    EXPECT_EQ(encode_line(make_notification("notifications/initialized", nullptr)),
              "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
    EXPECT_EQ(encode_line(make_result("x", json::object())), "{\"id\":\"x\",\"jsonrpc\":\"2.0\",\"result\":{}}\n");
    EXPECT_EQ(encode_line(make_error(3, rpc_code::method_not_found, "Method not found")),
              "{\"error\":{\"code\":-32601,\"message\":\"Method not found\"},\"id\":3,\"jsonrpc\":\"2.0\"}\n");
    // Line breaks inside strings are escaped, so a message never spans two lines.
    EXPECT_EQ(encode_line(json{{"t", "a\nb"}}), "{\"t\":\"a\\nb\"}\n");
    // Invalid UTF-8 is replaced instead of failing the send.
    EXPECT_EQ(encode_line(json{{"t", std::string("a\xff")}}), "{\"t\":\"a\xEF\xBF\xBD\"}\n");
    EXPECT_EQ(decode_line(R"({"a":[1]})"), (json{{"a", {1}}}));
    // Into a line that held another one before: only the new line is left.
    pellumbrax::json::Buffer line;
    const std::string before = "left over from a longer line before";
    line.append(before.data(), before.size());
    for (const json& message : {json{{"t", "a\nb"}}, json{{"t", std::string("a\xff")}}, json::object()}) {
        encode_line(message, line);
        EXPECT_EQ(line.view(), encode_line(message));
    }
}

// A result whose text is its structured content written: the answer line is the same as with
// the value written out, and reads back the same, whatever the text holds.
TEST(JsonRpc, AResultWhoseTextIsItsStructuredContentWritesTheSameLine) {
    const json values[] = {
        json{{"cards", {{{"body", "a \"b\"\n\\cÃ©"}, {"id", "c1"}, {"n", {1, 2.5, nullptr}}}}}},
        json::object(),
        json{{"bad", std::string("a\xff")}},  // invalid UTF-8: replaced in both
    };
    for (const json& value : values) {
        CallToolResult plain = CallToolResult::text(pellumbrax::json::dump(value));
        plain.structured_content = value;
        CallToolResult marked = plain;
        marked.text_is_structured = true;
        const std::string expected = encode_line(make_result(7, plain.to_json()));
        EXPECT_EQ(encode_line(make_result(7, marked.to_json())), expected) << value.dump();
        EXPECT_EQ(encode_line(make_result(7, CallToolResult(marked).to_json())), expected) << value.dump();
        std::string line = expected;
        line.pop_back();
        const CallToolResult back = CallToolResult::from_json(decode_line(line)["result"]);
        EXPECT_EQ(back.content(), json::parse(line)["result"]["content"]);
        EXPECT_EQ(back.structured_content, json::parse(line)["result"]["structuredContent"]);
    }
}

// Passed on, an answer's structured content is the text it came in exactly where that text is
// what writing the value gives: written out again it is what the value read at once writes,
// for a server's own text of the value and for text that only reads as the same value.
TEST(JsonRpc, PassedStructuredContentWritesAsTheValueReadAtOnce) {
    namespace pj = pellumbrax::json;
    const std::string answer = R"({"jsonrpc":"2.0","id":7,"result":{"content":[],"structuredContent":)";
    struct Case {
        std::string line;
        bool passed;  // comes out as its text
    };
    std::vector<Case> cases;
    const json values[] = {
        json{{"cards", {{{"body", "a \"b\"\n\\c\t\r\b\f\x01\x1f\x7f/"}, {"id", "c1"}, {"n", {1, -2, 2.5, -0.0, 1e21, nullptr}}}}}},
        json{{"title", "Привет, мир \xF0\x9F\x98\x80 café"}, {"empty", json::object()}, {"none", json::array()}},
        json{{"a\"", {{"\x01", {{"z", {{{"y", {{"x", json::array({json::object(), json::array()})}}}}}}}}}}, {"a#", true}},
        json{{"big", 18446744073709551615ull}, {"low", -9223372036854775807ll - 1}, {"tiny", 5e-324}, {"whole", 3.0}},
        json::object(),
        json::array(),
        json("text"),
        json(1.5),
    };
    for (const json& value : values) {
        CallToolResult result = CallToolResult::text(pj::dump(value));
        result.structured_content = value;
        result.text_is_structured = true;
        std::string line = encode_line(make_result(7, std::move(result).to_json()));
        line.pop_back();
        cases.push_back({line, true});
    }
    // Invalid UTF-8 the server replaced, and texts of the same values in other forms.
    {
        CallToolResult result = CallToolResult::text("x");
        result.structured_content = json{{"bad", std::string("a\xff")}, {"n", 1.0}};
        std::string line = encode_line(make_result(7, result.to_json()));
        line.pop_back();
        cases.push_back({line, true});
    }
    for (const char* text : {R"({"b":1,"a":2})", R"({"a":1,"a":2})", R"({ "a":1})", R"({"a":"\/\u0041"})",
                             R"({"a":"\u000A"})", R"({"a":1e5})", R"({"a":-0})", R"({"a":1.50})", R"("\ud83d\ude00")"})
        cases.push_back({answer + text + "}}", false});
    for (const Case& c : cases) {
        const json today = CallToolResult::from_json(decode_line(c.line, StructuredText::read)["result"]).structured_content.value();
        CallToolResult passed = CallToolResult::from_json(decode_line(c.line, StructuredText::passed)["result"]);
        const json taken = std::move(passed.structured_content).take_written();
        EXPECT_FALSE(passed.structured_content);
        EXPECT_EQ(pj::is_written(taken), c.passed) << c.line;
        EXPECT_EQ(pj::dump(taken), pj::dump(today)) << c.line;
        EXPECT_EQ(pj::without_written(taken), today) << c.line;
        // A copy that shares it, or one looked at already, gives the value.
        CallToolResult shared = CallToolResult::from_json(decode_line(c.line, StructuredText::passed)["result"]);
        const CallToolResult copy = shared;
        EXPECT_EQ(std::move(shared.structured_content).take_written(), today) << c.line;
        CallToolResult looked = CallToolResult::from_json(decode_line(c.line, StructuredText::passed)["result"]);
        EXPECT_EQ(*looked.structured_content, today) << c.line;
        EXPECT_EQ(std::move(looked.structured_content).take_written(), today) << c.line;
        EXPECT_EQ(CallToolResult::from_json(decode_line(c.line, StructuredText::passed)["result"]).content(),
                  CallToolResult::from_json(decode_line(c.line, StructuredText::read)["result"]).content());
    }
    // A value that came as a value is taken as it is.
    CallToolResult plain;
    plain.structured_content = json{{"a", 1}};
    EXPECT_EQ(std::move(plain.structured_content).take_written(), (json{{"a", 1}}));
    EXPECT_THROW((void)std::move(plain.structured_content).take_written(), std::bad_optional_access);
}

TEST(JsonRpc, DecodesStrictlyAndNamesTheRequestAnUnreadableAnswerMeantToAnswer) {
    using testing::with_nested;
    const std::string answer = R"({"jsonrpc":"2.0","id":7,"result":)";
    struct Case {
        std::string line;
        std::string error;
        std::optional<json> answer_id;
    };
    const Case cases[] = {
        {"{not json", "the MCP message is not JSON: key must be a string at line 1 column 2", std::nullopt},
        {with_nested(answer, 129, "}"), "the MCP message is not JSON: recursion limit exceeded at line 1 column 160",
         7},
        {with_nested(answer, 1'000'000, "}"),
         "the MCP message is not JSON: recursion limit exceeded at line 1 column 160", 7},
        {"{\"id\":\"a\",\"result\":{\"text\":\"caf\xC3\"}}",
         "the MCP message is not JSON: invalid unicode code point at line 1 column 32", json("a")},
        // A request of the peer answers nothing of ours.
        {with_nested(R"({"jsonrpc":"2.0","method":"x","id":3,"params":)", 1'000'000, "}"),
         "the MCP message is not JSON: recursion limit exceeded at line 1 column 173", std::nullopt},
        {with_nested(R"({"id":1.5,"result":)", 129, "}"),
         "the MCP message is not JSON: recursion limit exceeded at line 1 column 146", std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<json> id;
        EXPECT_EQ(testing::failure([&] {
                      try {
                          decode_line(c.line);
                      } catch (const UnreadableMessage& e) {
                          id = e.answer_id();
                          throw;
                      }
                  }),
                  c.error)
            << c.line.substr(0, 60);
        EXPECT_EQ(id, c.answer_id) << c.line.substr(0, 60);
    }
    // 127 levels are read.
    EXPECT_EQ(decode_line(with_nested(answer, 126, "}"))["result"].size(), 1u);
}

// An answer's structured content stays the text it came in, checked as strictly as the rest;
// what is read from it is what the generic reader reads from the whole line.
TEST(JsonRpc, AnAnswersStructuredContentIsKeptAsItsText) {
    namespace pj = pellumbrax::json;
    struct Case {
        std::string line;
        std::optional<std::string> kept;  // the text left as it came
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":1,"result":{"content":[],"structuredContent":{ "b" : [1, 2.5, -3], "a":"x\"y\u00e9" }}})",
         R"({ "b" : [1, 2.5, -3], "a":"x\"y\u00e9" })"},
        {R"({"id":1,"result":{"structuredContent":{"a":1},"isError":false,"structuredContent":{"a":2,"a":3}}})",
         R"({"a":2,"a":3})"},
        {R"({"result":{"structuredContent":5},"id":"z"})", "5"},
        {R"({"id":1,"result":{"structuredContent":null}})", std::nullopt},
        {R"({"id":1,"method":"x","params":{"structuredContent":{"a":1}}})", std::nullopt},
        {R"({"id":1,"result":[{"structuredContent":{"a":1}}]})", std::nullopt},
        {R"({"id":1,"result":{"content":{"structuredContent":{"a":1}}}})", std::nullopt},
    };
    for (const Case& c : cases) {
        const json decoded = decode_line(c.line);
        const json plain = pj::parse(c.line);
        EXPECT_EQ(pj::without_written(decoded), plain) << c.line;
        // Read in the same pass, it is the value itself (the content array is kept as its text).
        const json read_at_once = decode_line(c.line, StructuredText::read);
        EXPECT_EQ(pj::without_written(read_at_once), plain) << c.line;
        if (read_at_once.contains("result") && read_at_once["result"].contains("structuredContent")) {
            EXPECT_FALSE(pj::is_written(read_at_once["result"]["structuredContent"])) << c.line;
        }
        const json* result = decoded.contains("result") ? &decoded["result"] : nullptr;
        const json* kept = result && result->is_object() && result->contains("structuredContent")
                               ? &(*result)["structuredContent"]
                               : nullptr;
        EXPECT_EQ(kept && pj::is_written(*kept), c.kept.has_value()) << c.line;
        if (!c.kept || !kept) continue;
        const auto& bytes = kept->get_binary();
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), *c.kept);
        const CallToolResult read = CallToolResult::from_json(*result);
        const CallToolResult copy = read;
        EXPECT_EQ(copy.structured_content, plain["result"]["structuredContent"]) << c.line;
        EXPECT_EQ(read.structured_content.value(), plain["result"]["structuredContent"]) << c.line;
        EXPECT_EQ(read.to_json(), CallToolResult::from_json(plain["result"]).to_json()) << c.line;
    }
    EXPECT_THROW((void)CallToolResult().structured_content.value(), std::bad_optional_access);
    // Copies looking at once read it once, and all see the same value.
    const CallToolResult shared = CallToolResult::from_json(decode_line(cases[0].line)["result"]);
    std::vector<const json*> seen(4);
    {
        std::vector<std::jthread> lookers;
        for (const json*& at : seen) lookers.emplace_back([&at, copy = shared] { at = &*copy.structured_content; });
    }
    for (const json* at : seen) EXPECT_EQ(at, &*shared.structured_content);
    EXPECT_EQ(*seen[0], pj::parse(cases[0].line)["result"]["structuredContent"]);
    // Taken out, the value moves when no copy shares it and is copied when one does, which
    // keeps its own; read from its text or not, it is the same value.
    for (const bool from_text : {true, false}) {
        const json expected = pj::parse(cases[0].line)["result"]["structuredContent"];
        CallToolResult alone = from_text ? CallToolResult::from_json(decode_line(cases[0].line)["result"])
                                         : CallToolResult::from_json(pj::parse(cases[0].line)["result"]);
        CallToolResult kept = alone;
        const json* inside = &*kept.structured_content;
        EXPECT_EQ(std::move(alone.structured_content).take(), expected);
        EXPECT_FALSE(alone.structured_content);
        EXPECT_EQ(&*kept.structured_content, inside);
        EXPECT_EQ(*kept.structured_content, expected);
        EXPECT_EQ(std::move(kept.structured_content).take(), expected);
        EXPECT_THROW((void)std::move(kept.structured_content).take(), std::bad_optional_access);
    }

    // A fault inside it fails the line as the generic reader fails it, at the same place.
    const std::string answer = R"({"jsonrpc":"2.0","id":7,"result":{"structuredContent":)";
    const std::string faults[] = {
        answer + "{\"t\":\"caf\xC3\"}}}",
        answer + "{\"t\":[1,]}}}",
        answer + "{\"t\":01}}}",
        answer + "{\"t\":\"x",
        answer + "{\"t\":\"x\x01\"}}}",
        answer + "{\"t\":tru}}}",
        answer + "{\"t\":[1 2]}}}",
        answer + "{\"t\":-}}}",
        answer + "{\"a\":1,\"a\":}}}",
        testing::with_nested(answer, 127, "}}"),
    };
    for (const std::string& line : faults)
        for (const StructuredText structured : {StructuredText::kept, StructuredText::read, StructuredText::passed})
            EXPECT_EQ(testing::failure([&] { decode_line(line, structured); }),
                      "the MCP message is not JSON: " + testing::failure([&] { pj::parse(line); }))
                << line.substr(0, 80);
}

// A client's answer keeps its content blocks as their text until the first look: what is read
// then, and what the result writes, is what the eager reading gives, also for copies looking at
// once; a fault inside them fails the line as the eager reading fails it.
TEST(JsonRpc, AnAnswersContentIsReadOnTheFirstLook) {
    namespace pj = pellumbrax::json;
    const std::string lines[] = {
        R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"{\"cards\":[{\"body\":\"a\\n\\\"b\\\"\"}]}"}],"isError":false,"structuredContent":{"cards":[{"body":"a\n\"b\""}]}}})",
        R"({"id":2,"result":{ "content" : [ {"text":"caf\u00e9 \ud83d\ude00 \/ \b\f","type":"text"} , {"type":"image","data":"AA=="} ], "isError":true}})",
        R"({"id":3,"result":{"content":[],"content":[{"type":"text","text":"last"}]}})",
        R"({"id":4,"result":{"content":null,"structuredContent":{"a":1}}})",
        R"({"id":5,"result":{"content":"no array"}})",
    };
    for (const std::string& line : lines) {
        const json eager = pj::parse(line)["result"];
        const json decoded = decode_line(line, StructuredText::read)["result"];
        const auto c = decoded.find("content");
        EXPECT_EQ(c != decoded.end() && pj::is_written(*c), eager["content"].is_array()) << line;
        const std::string eager_error = testing::failure([&] { (void)CallToolResult::from_json(eager); });
        if (eager_error != "no error") {
            EXPECT_EQ(testing::failure([&] { (void)CallToolResult::from_json(decoded); }), eager_error) << line;
            continue;
        }
        const CallToolResult expected = CallToolResult::from_json(eager);
        const CallToolResult lazy = CallToolResult::from_json(decoded);
        std::vector<const json*> seen(4);
        {
            std::vector<std::jthread> lookers;
            for (const json*& at : seen) lookers.emplace_back([&at, copy = lazy] { at = &copy.content(); });
        }
        for (const json* at : seen) EXPECT_EQ(at, &lazy.content()) << line;
        EXPECT_EQ(lazy.content(), expected.content()) << line;
        EXPECT_EQ(lazy.structured_content, expected.structured_content) << line;
        EXPECT_EQ(lazy.is_error, expected.is_error) << line;
        EXPECT_EQ(lazy.to_json(), expected.to_json()) << line;
        EXPECT_EQ(CallToolResult::from_json(decoded).to_json(), expected.to_json()) << line;
        EXPECT_EQ(CallToolResult(lazy).to_json(), CallToolResult(expected).to_json()) << line;
    }
    const std::string answer = R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":)";
    const std::string faults[] = {
        answer + "\"caf\xC3\"}]}}",
        answer + "\"a\\x\"}]}}",
        answer + "\"a\\u12\"}]}}",
        answer + "\"a\\ud800\"}]}}",
        answer + "\"a\x01\"}]}}",
        answer + "\"" + std::string(200, 'x') + "\\\\\\" + std::string(100, 'y') + "\"}]}}",
        answer + "\"" + std::string(200, 'x'),
        answer + "1,]}}",
        testing::with_nested(answer + "[", 127, "]}]}}"),
    };
    for (const std::string& line : faults)
        EXPECT_EQ(testing::failure([&] { decode_line(line, StructuredText::read); }),
                  "the MCP message is not JSON: " + testing::failure([&] { pj::parse(line); }))
            << line.substr(0, 80);
}

TEST(JsonRpc, ReadsErrorAnswers) {
    RpcError e = error_of(json::parse(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"bad","data":5}})"));
    EXPECT_EQ(e.code(), -32602);
    EXPECT_EQ(e.message(), "bad");
    EXPECT_EQ(e.data(), 5);
    EXPECT_STREQ(e.what(), "MCP error -32602: bad");
    RpcError odd = error_of(json::parse(R"({"jsonrpc":"2.0","id":1,"error":{}})"));
    EXPECT_EQ(odd.code(), rpc_code::internal_error);
}

TEST(LineSplitter, CutsLinesWhateverTheChunks) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
        std::size_t pending;
    };
    const Case cases[] = {
        {{"a\nb\n"}, {"a", "b"}, 0},
        {{"a", "b", "\nc"}, {"ab"}, 1},
        {{"a\r\n", "\r\n", "\n", "b\r", "\n"}, {"a", "b"}, 0},
        {{"\n\n"}, {}, 0},
        {{"x"}, {}, 1},
    };
    for (const Case& c : cases) {
        LineSplitter splitter;
        std::vector<std::string> lines;
        for (const auto& chunk : c.chunks)
            for (auto& line : splitter.feed(chunk)) lines.push_back(line);
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(splitter.pending(), c.pending);
        // The same lines where the splitter keeps them, taken after each piece.
        LineSplitter in_place;
        std::vector<std::string> taken;
        for (const auto& chunk : c.chunks) {
            in_place.append(chunk);
            const bool ready = in_place.ready();
            const std::size_t before = taken.size();
            while (std::optional<std::string_view> line = in_place.next()) taken.emplace_back(*line);
            EXPECT_EQ(ready, taken.size() > before);
            EXPECT_FALSE(in_place.ready());
        }
        EXPECT_EQ(taken, c.lines);
        EXPECT_EQ(in_place.pending(), c.pending);
    }
    LineSplitter small(4);
    EXPECT_NO_THROW(small.feed("abcd\n"));
    EXPECT_NO_THROW(small.feed("ab"));
    EXPECT_THROW(small.feed("cde"), Error);
    // The piece that was too long is not taken: what came before it is still there.
    LineSplitter kept(4);
    kept.append("a\nbc");
    EXPECT_THROW(kept.append("\nxyzwv"), Error);
    EXPECT_EQ(kept.next(), "a");
    EXPECT_EQ(kept.pending(), 2u);
    kept.append("d\n");
    EXPECT_EQ(kept.next(), "bcd");
    EXPECT_EQ(kept.next(), std::nullopt);
}

}  // namespace
}  // namespace pellumbrax::mcp
