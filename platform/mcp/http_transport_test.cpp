#include "platform/mcp/http_transport.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "platform/mcp/client.hpp"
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
        local.start();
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
        if (!message.contains("id")) {
            res.status = 202;
            return;
        }
        std::string method = message["method"];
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
        EXPECT_EQ(client.call_tool("t", json::object()).content[0]["text"], "ok");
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
    // Within the limits the same answers are read (and found to be no initialize result).
    HttpOptions roomy;
    EXPECT_EQ(failure_of(fake, "/big-body", roomy), "invalid initialize result: no string \"protocolVersion\"");
}

}  // namespace
}  // namespace pellumbrax::mcp
