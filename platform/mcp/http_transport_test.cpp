#include "platform/mcp/http_transport.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "platform/mcp/client.hpp"
#include "testing/deep_json.hpp"
#include "testing/eventually.hpp"
#include "testing/failure.hpp"
#include "testing/local_server.hpp"

namespace pellumbrax::mcp {
namespace {

using nlohmann::json;
using runtime::Deadline;

// A streamable-HTTP MCP server on 127.0.0.1 written by hand: initialize is answered with a JSON
// body and a session id, every other request with an event stream; it records what it was sent.
class FakeMcp {
public:
    FakeMcp() {
        local.server.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
        local.server.Delete("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            deleted_session = req.get_header_value("Mcp-Session-Id");
            deleted_auth = req.get_header_value("Authorization");
            res.status = 200;
        });
        local.server.Get("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex);
                get_session = req.get_header_value("Mcp-Session-Id");
                get_auth = req.get_header_value("Authorization");
                get_accept = req.get_header_value("Accept");
            }
            res.set_content("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"from-get\",\"method\":\"ping\"}\n\n",
                            "text/event-stream");
        });
        local.server.Post("/big-body", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"jsonrpc":"2.0","id":0,"result":{"pad":")" + std::string(big, 'x') + "\"}}",
                            "application/json");
        });
        local.server.Post("/big-event", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content("event: message\ndata: {\"pad\":\"" + std::string(big, 'x') + "\"}\n\n", "text/event-stream");
        });
        local.server.Post("/denied", [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
        // 200 and no message: nothing will ever answer the request.
        local.server.Post("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
        local.server.Post("/empty-json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("", "application/json");
        });
        local.server.Post("/other-message", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})", "application/json");
        });
        local.server.Post("/stream-without-answer", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"srv\",\"method\":\"ping\"}\n\n",
                            "text/event-stream");
        });
        local.start();
    }
    ~FakeMcp() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        release.notify_all();
    }
    std::string url(const char* path) const { return local.url(path); }

    void answer(const httplib::Request& req, httplib::Response& res) {
        json message = json::parse(req.body);
        {
            std::lock_guard lock(mutex);
            seen.push_back({message.value("method", ""), message.value("id", json()).dump(), req.get_header_value("Mcp-Session-Id"),
                            req.get_header_value("MCP-Protocol-Version"), req.get_header_value("Authorization"),
                            req.get_header_value("Accept")});
        }
        std::string method = message.value("method", "");
        if (forget && method != "initialize") {
            res.status = 404;
            return;
        }
        if (!message.contains("id")) {
            res.status = 202;
            return;
        }
        if (method == "tools/list" && silent_lists) {
            // A server that never answers: held until the test ends.
            std::unique_lock lock(mutex);
            release.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
            res.status = 503;
            return;
        }
        if (method == "tools/call") {
            // "deep" and "deep-event" answer with a result nested `levels` deep, as a body or an event.
            const json& args = message["params"]["arguments"];
            const std::string name = message["params"]["name"];
            if (name == "deep" || name == "deep-event") {
                const std::string answer = testing::with_nested(
                    R"({"jsonrpc":"2.0","id":)" + message["id"].dump() + R"(,"result":)", args["levels"], "}");
                if (name == "deep") res.set_content(answer, "application/json");
                else res.set_content("event: message\ndata: " + answer + "\n\n", "text/event-stream");
                return;
            }
        }
        if (method == "initialize") {
            res.set_header("Mcp-Session-Id", "session-1");
            res.set_content(json{{"jsonrpc", "2.0"}, {"id", message["id"]},
                                 {"result", {{"protocolVersion", "2025-03-26"}, {"capabilities", {{"tools", json::object()}}},
                                             {"serverInfo", {{"name", "fake"}, {"version", "1"}}}}}}
                                .dump(),
                            "application/json");
            return;
        }
        json result = method == "tools/list"
                          ? json{{"tools", {{{"name", "t"}, {"inputSchema", {{"type", "object"}}}}}}}
                          : json{{"content", {{{"type", "text"}, {"text", "ok"}}}}};
        // A ping from the server before the answer, in the same stream, as servers may send.
        std::string stream = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":\"srv-1\",\"method\":\"ping\"}\n\n";
        stream += "id: 1\nevent: message\ndata: " + json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump() + "\n\n";
        res.set_content(stream, "text/event-stream");
    }

    struct Seen {
        std::string method, id, session, version, auth, accept;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    std::string deleted_session, deleted_auth, get_session, get_auth, get_accept;
    bool answered(const std::string& id) {
        std::lock_guard lock(mutex);
        for (const auto& s : seen)
            if (s.method.empty() && s.id == id) return true;
        return false;
    }
    std::size_t big = 2000;
    std::atomic<bool> forget{false};        // every request but initialize: 404
    std::atomic<bool> silent_lists{false};  // tools/list is never answered
    std::condition_variable release;
    bool released = false;
    testing::LocalServer local;  // last, so that it stops before what its handlers use goes
};

TEST(HttpTransport, SessionHeadersJsonAndEventAnswersAndDelete) {
    FakeMcp fake;
    http::Client net;
    {
        ClientSession client(std::make_unique<HttpTransport>(net, HttpOptions{fake.url("/mcp"), "tok-1"}));
        client.initialize({}, Deadline::after(std::chrono::seconds(10)));
        EXPECT_EQ(client.server().protocol_version, "2025-03-26");
        auto tools = client.list_tools({}, Deadline::after(std::chrono::seconds(10)));
        ASSERT_EQ(tools.size(), 1u);
        EXPECT_EQ(tools[0].name, "t");
        EXPECT_EQ(client.call_tool("t", json::object()).content()[0]["text"], "ok");
        // The server's own stream (GET) carried a ping, answered by a post. The pings in the posts'
        // streams are answered by posts too, on the session's own threads: the session must stay
        // open until they are in, or closing it drops them.
        EXPECT_TRUE(testing::eventually([&] { return fake.answered("\"from-get\""); }))
            << "the answer to the GET's ping";
        EXPECT_TRUE(testing::eventually([&] { return fake.answered("\"srv-1\""); })) << "the answer to a post's ping";
    }
    std::lock_guard lock(fake.mutex);
    ASSERT_GE(fake.seen.size(), 4u);
    EXPECT_EQ(fake.seen[0].method, "initialize");
    EXPECT_EQ(fake.seen[0].session, "");
    EXPECT_EQ(fake.seen[0].version, "");
    EXPECT_EQ(fake.seen[1].method, "notifications/initialized");
    for (const auto& s : fake.seen) {
        EXPECT_EQ(s.auth, "Bearer tok-1");
        EXPECT_EQ(s.accept, "application/json, text/event-stream");
        if (s.method != "initialize") {
            EXPECT_EQ(s.session, "session-1") << s.method;
            EXPECT_EQ(s.version, "2025-03-26") << s.method;
        }
    }
    EXPECT_EQ(fake.get_session, "session-1");
    EXPECT_EQ(fake.get_auth, "Bearer tok-1");
    EXPECT_EQ(fake.get_accept, "text/event-stream");
    EXPECT_EQ(fake.deleted_session, "session-1");
    EXPECT_EQ(fake.deleted_auth, "Bearer tok-1");
}

std::string failure_of(FakeMcp& fake, const char* path, HttpOptions options) {
    http::Client net;
    options.url = fake.url(path);
    ClientSession client(std::make_unique<HttpTransport>(net, options));
    return testing::failure([&] { client.initialize({}, Deadline::after(std::chrono::seconds(10))); });
}

TEST(HttpTransport, LimitsAndRefusals) {
    FakeMcp fake;
    HttpOptions small;
    small.max_body = 1000;
    small.max_event = 1000;
    EXPECT_EQ(failure_of(fake, "/big-body", small), "the MCP response body is larger than 1000 bytes");
    EXPECT_EQ(failure_of(fake, "/big-event", small), "an MCP server-sent event is larger than 1000 bytes");
    EXPECT_EQ(failure_of(fake, "/denied", {}), "the MCP server answered 401 Unauthorized");
    // A reply that does not carry the answer fails the request at once instead of at its deadline.
    for (const char* path : {"/empty", "/empty-json", "/other-message", "/stream-without-answer"})
        EXPECT_EQ(failure_of(fake, path, {}), "the MCP server answered without a message") << path;
    // Within the limits the same answers are read (and found to be no initialize result).
    HttpOptions roomy;
    EXPECT_EQ(failure_of(fake, "/big-body", roomy), "invalid initialize result: no string \"protocolVersion\"");
}

TEST(HttpTransport, ADeepAnswerFailsItsCallAndTheSessionGoesOn) {
    FakeMcp fake;
    http::Client net;
    ClientSession client(std::make_unique<HttpTransport>(net, HttpOptions{fake.url("/mcp")}));
    client.initialize({}, Deadline::after(std::chrono::seconds(10)));
    for (const char* tool : {"deep", "deep-event"}) {
        for (std::size_t levels : testing::too_deep_levels) {
            EXPECT_EQ(testing::failure([&] {
                          client.call_tool(tool, {{"levels", levels}}, {}, Deadline::after(std::chrono::seconds(10)));
                      }),
                      "the MCP message is not JSON: recursion limit exceeded at line 1 column 160")
                << tool << " " << levels;
            EXPECT_EQ(client.call_tool("t", json::object()).content()[0]["text"], "ok");
        }
    }
}

TEST(HttpTransport, ASessionTheServerForgotEndsTheConnection) {
    FakeMcp fake;
    http::Client net;
    {
        ClientSession client(std::make_unique<HttpTransport>(net, HttpOptions{fake.url("/mcp")}));
        client.initialize({}, Deadline::after(std::chrono::seconds(10)));
        fake.forget = true;
        EXPECT_EQ(testing::failure([&] { client.call_tool("t", json::object()); }),
                  "the MCP server answered 404 Not Found");
        // The connection is over, so that its owner opens a new session instead of failing on
        // this one for ever.
        EXPECT_TRUE(testing::eventually([&] { return !client.running(); }));
        EXPECT_THROW(client.call_tool("t", json::object()), Error);
    }
    std::lock_guard lock(fake.mutex);
    EXPECT_EQ(fake.deleted_session, "") << "a forgotten session is not ended again";
}

TEST(HttpTransport, AListingTheServerNeverAnswersEndsWithTheDeadline) {
    FakeMcp fake;
    http::Client net;
    ClientSession client(std::make_unique<HttpTransport>(net, HttpOptions{fake.url("/mcp")}));
    client.initialize({}, Deadline::after(std::chrono::seconds(10)));
    fake.silent_lists = true;
    EXPECT_THROW(client.list_tools({}, Deadline::after(std::chrono::milliseconds(300))), runtime::TimedOut);
    EXPECT_TRUE(client.running());
}

}  // namespace
}  // namespace pellumbrax::mcp
