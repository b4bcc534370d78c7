// Our sessions against real peers: our own server program as a child process, and the official
// MCP TypeScript SDK (testing/mcp_peer) as server over standard streams, as streamable-HTTP
// server, and as client of our server.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/http/client.hpp"
#include "platform/mcp/child_transport.hpp"
#include "platform/mcp/client.hpp"
#include "platform/mcp/http_transport.hpp"
#include "platform/os/process.hpp"
#include "testing/eventually.hpp"
#include "testing/failure.hpp"

namespace pellumbrax::mcp {
namespace {

using nlohmann::json;
using runtime::Deadline;

const std::string peer_dir = std::string(PB_SOURCE_DIR) + "/testing/mcp_peer";

Deadline soon() { return Deadline::after(std::chrono::seconds(30)); }

// The node program, or empty with the reason in `why`.
std::string node_or_skip(std::string& why) {
    if (!std::filesystem::is_directory(peer_dir + "/node_modules/@modelcontextprotocol/sdk")) {
        why = "testing/mcp_peer/node_modules is missing: run `npm ci` in testing/mcp_peer (scripts/setup does)";
        return {};
    }
    auto node = os::find_program("node");
    if (!node) {
        why = "node is not installed";
        return {};
    }
    return *node;
}

#define REQUIRE_NODE(var)                      \
    std::string why_skipped;                   \
    std::string var = node_or_skip(why_skipped); \
    if (var.empty()) GTEST_SKIP() << why_skipped

os::Command command_of(std::string program, std::vector<std::string> args = {}) {
    os::Command command;
    command.program = std::move(program);
    command.args = std::move(args);
    return command;
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::vector<std::string> names(const std::vector<Tool>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t.name);
    return out;
}

// What every peer server offers: three tools over two pages, "echo" and "fail".
void exercise(ClientSession& client) {
    auto tools = client.list_tools({}, soon());
    EXPECT_EQ(names(tools), (std::vector<std::string>{"echo", "fail", "add"}));
    EXPECT_EQ(tools[0].description, "Repeats its text");
    EXPECT_FALSE(tools[2].description);
    EXPECT_EQ(tools[0].input_schema["required"], json::array({"text"}));
    // A listing that needs two pages stops at a limit of one.
    EXPECT_THROW(client.list_tools({}, soon(), 1), Error);

    auto echo = client.call_tool("echo", {{"text", "héllo"}}, {}, soon());
    EXPECT_EQ(echo.content(), json::parse(R"([{"type":"text","text":"héllo"}])"));
    EXPECT_EQ(echo.structured_content, (json{{"echoed", "héllo"}}));
    EXPECT_NE(echo.is_error, true);

    auto fail = client.call_tool("fail", json::object(), {}, soon());
    EXPECT_EQ(fail.is_error, true);
    EXPECT_EQ(fail.content()[0]["text"], "failed on purpose");
    EXPECT_EQ(client.request("ping", nullptr, {}, soon()), json::object());
}

TEST(Peer, OurClientWithOurServerAsAChildProcess) {
    os::Command command = command_of(PB_MCP_PEER_SERVER);
    command.stderr_mode = os::Stdio::null;
    auto transport = std::make_unique<ChildTransport>(command);
    pid_t pid = transport->pid();
    {
        ClientSession client(std::move(transport));
        client.initialize({}, soon());
        EXPECT_EQ(client.server().server_info["name"], "pellumbrax");
        exercise(client);
    }
    EXPECT_TRUE(process_gone(pid));  // ending the connection ended the child
}

TEST(Peer, ChildThatNeverAnswersTimesOutAndDies) {
    auto transport = std::make_unique<ChildTransport>(command_of("/bin/sleep", {"600"}));
    pid_t pid = transport->pid();
    {
        ClientSession client(std::move(transport));
        EXPECT_THROW(client.initialize({}, Deadline::after(std::chrono::milliseconds(200))), runtime::TimedOut);
    }
    EXPECT_TRUE(process_gone(pid));
}

TEST(Peer, ListingsAndCallsAChildNeverAnswersEndWithTheDeadline) {
    // The child neither answers nor reads: a listing waits for its answer, a call with arguments
    // larger than the pipe waits to be written, and both end at their deadline.
    auto transport = std::make_unique<ChildTransport>(command_of("/bin/sleep", {"600"}));
    pid_t pid = transport->pid();
    ClientSession client(std::move(transport));
    EXPECT_THROW(client.list_tools({}, Deadline::after(std::chrono::milliseconds(200))), runtime::TimedOut);
    EXPECT_TRUE(client.running());
    const json big = {{"text", std::string(1024 * 1024, 'x')}};
    EXPECT_THROW(client.call_tool("echo", big, {}, Deadline::after(std::chrono::milliseconds(200))), runtime::TimedOut);
    // Half a line went out: the connection ends with the child.
    EXPECT_TRUE(testing::eventually([&] { return !client.running(); }));
    EXPECT_TRUE(testing::eventually([&] { return process_gone(pid); }));
}

TEST(Peer, AChildsReplyWithInvalidUtf8FailsTheCallAtOnce) {
    // Answers the first request (id 0) with a line whose text is cut inside a UTF-8 sequence, then
    // the second one properly.
    const std::string script =
        "read l; printf '{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{\"t\":\"caf\\303\"}}\\n'; "
        "read l; printf '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\\n'; sleep 600";
    ClientSession client(std::make_unique<ChildTransport>(command_of("/bin/sh", {"-c", script})));
    testing::Watchdog watchdog;  // the calls have no deadline: only the reply can end them
    EXPECT_EQ(testing::failure([&] { client.request("ping", nullptr, watchdog.token()); }),
              "the MCP message is not JSON: invalid unicode code point at line 1 column 43");
    EXPECT_EQ(client.request("ping", nullptr, watchdog.token()), json::object());  // still serving
}

TEST(Peer, ChildThatCannotStart) {
    os::Command command = command_of("/nonexistent/mcp-server");
    try {
        ChildTransport transport(command);
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "No such file or directory");
    }
}

TEST(Peer, OurClientWithTheSdkStdioServer) {
    REQUIRE_NODE(node);
    os::Command command = command_of(node, {peer_dir + "/stdio_server.mjs"});
    command.stderr_mode = os::Stdio::null;
    auto transport = std::make_unique<ChildTransport>(command);
    pid_t pid = transport->pid();
    {
        ClientSession client(std::move(transport));
        client.initialize({}, soon());
        EXPECT_EQ(client.server().protocol_version, latest_protocol_version);
        EXPECT_EQ(client.server().server_info, (json{{"name", "sdk-peer"}, {"version", "1.0.0"}}));
        EXPECT_TRUE(client.server().capabilities.contains("tools"));
        exercise(client);
    }
    EXPECT_TRUE(process_gone(pid));
}

TEST(Peer, OurClientWithTheSdkHttpServer) {
    REQUIRE_NODE(node);
    os::Command command = command_of(node, {peer_dir + "/http_server.mjs", "peer-secret"});
    command.stdin_mode = os::Stdio::pipe;  // the server ends when its input closes
    command.stderr_mode = os::Stdio::null;
    os::Child server = os::Child::spawn(command);
    auto first = server.read_line(std::chrono::seconds(30));
    ASSERT_EQ(first.status, os::Child::ReadStatus::line);
    const std::string url = "http://127.0.0.1:" + std::to_string(json::parse(first.text)["port"].get<int>()) + "/mcp";

    http::Client net;
    {
        ClientSession client(std::make_unique<HttpTransport>(net, HttpOptions{url, "peer-secret"}));
        client.initialize({}, soon());
        EXPECT_EQ(client.server().server_info["name"], "sdk-peer");
        exercise(client);
    }
    // Closing ended the HTTP session with a DELETE.
    auto deleted = server.read_line(std::chrono::seconds(30));
    ASSERT_EQ(deleted.status, os::Child::ReadStatus::line);
    EXPECT_TRUE(json::parse(deleted.text).contains("deleted"));

    ClientSession refused(std::make_unique<HttpTransport>(net, HttpOptions{url, "wrong"}));
    try {
        refused.initialize({}, soon());
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "the MCP server answered 401 Unauthorized");
    }
    server.close_input();
    server.wait();
}

TEST(Peer, TheSdkClientWithOurServer) {
    REQUIRE_NODE(node);
    os::Command command = command_of(node, {peer_dir + "/client.mjs", PB_MCP_PEER_SERVER});
    command.timeout = std::chrono::seconds(60);
    os::RunResult run = os::run(command);
    ASSERT_TRUE(run.status.success()) << run.err;
    json summary = json::parse(run.out);
    EXPECT_EQ(summary["server"]["name"], "pellumbrax");
    EXPECT_EQ(summary["capabilities"], (json{{"tools", json::object()}}));
    EXPECT_EQ(summary["pages"], json::array({2, 1}));
    EXPECT_EQ(summary["tools"], json::array({"echo", "fail", "add"}));
    EXPECT_EQ(summary["echo"]["content"], json::parse(R"([{"type":"text","text":"héllo"}])"));
    EXPECT_EQ(summary["echo"]["structuredContent"], (json{{"echoed", "héllo"}}));
    EXPECT_EQ(summary["fail"]["isError"], true);
    EXPECT_EQ(summary["unknown"], rpc_code::method_not_found);
}

}  // namespace
}  // namespace pellumbrax::mcp
