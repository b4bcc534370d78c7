// The map tools served over MCP: in process over the in-memory pipe with our client, and over the
// pipe bridged to standard streams with the official TypeScript SDK's client.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/map_assistant/tools/tool_test_support.hpp"
#include "platform/mcp/jsonrpc.hpp"
#include "platform/os/process.hpp"
#include "testing/deep_json.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::tools {
namespace {

using nlohmann::json;
using runtime::Deadline;

Deadline soon() { return Deadline::after(std::chrono::seconds(30)); }

std::vector<std::string> names(const std::vector<mcp::Tool>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t.name);
    return out;
}

std::string text_of(const mcp::CallToolResult& result) { return result.content().at(0).at("text"); }

TEST(LocalSession, ListsCallsAndRefuses) {
    MapTools tools = request_of("read", false);
    LocalSession session(tools, {}, soon());
    mcp::ClientSession& client = session.client();
    EXPECT_EQ(client.server().capabilities, (json{{"tools", json::object()}}));
    EXPECT_FALSE(client.server().instructions);
    const auto listed = client.list_tools({}, soon());
    EXPECT_EQ(names(listed), (std::vector<std::string>{"find_cards", "read_cards", "answer_in_chat", "ask_user"}));
    // A cursor is ignored: the same single page.
    EXPECT_EQ(client.request("tools/list", {{"cursor", "x"}}, {}, soon())["tools"].size(), 4u);

    auto missing = client.call_tool("read_cards", json::object(), {}, soon());
    EXPECT_EQ(missing.is_error, true);
    EXPECT_FALSE(missing.structured_content);
    EXPECT_EQ(text_of(missing), "Invalid map tool arguments: missing field `ids`");
    auto unknown = client.call_tool("no_such_tool", json::object(), {}, soon());
    EXPECT_EQ(unknown.is_error, true);
    EXPECT_EQ(text_of(unknown), "Unknown map tool");
    auto scope = client.call_tool("save_cards", json::object(), {}, soon());
    EXPECT_EQ(text_of(scope), "This tool is outside the current request scope");

    for (const std::string method : {"resources/list", "prompts/list", "completion/complete", "custom/thing"}) {
        try {
            client.request(method, json::object(), {}, soon());
            ADD_FAILURE() << method << " was answered";
        } catch (const mcp::RpcError& e) {
            EXPECT_EQ(e.code(), -32601) << method;
        }
    }
    EXPECT_EQ(client.request("ping", nullptr, {}, soon()), json::object());

    auto found = client.call_tool("find_cards", {{"offset", 0}}, {}, soon());
    EXPECT_EQ(found.is_error, false);
    EXPECT_EQ(json::parse(text_of(found)), found.structured_content);

    auto answered = client.call_tool("answer_in_chat", {{"text", "Done"}}, {}, soon());
    EXPECT_EQ(answered.is_error, false);
    EXPECT_EQ(text_of(answered), R"({"ok":true})");
    EXPECT_EQ(answered.structured_content, (json{{"ok", true}}));
    auto later = client.call_tool("find_cards", {{"offset", 0}}, {}, soon());
    EXPECT_EQ(text_of(later), "This map request is already complete");
    // The assistant takes the outcome straight from the shared state.
    ASSERT_TRUE(tools.take_outcome());
    EXPECT_EQ(client.call_tool("find_cards", {{"offset", 0}}, {}, soon()).is_error, false);
}

TEST(LocalSession, AMebibyteResultCrossesThePipe) {
    model::Project project = small_map();
    project.cards[1].body = std::string(1 << 20, 'm');
    MapTools tools = MapTools::with_folders(project, Language::en, {});
    LocalSession session(tools, {}, soon());
    auto read = session.client().call_tool("read_cards", {{"ids", {"a"}}}, {}, soon());
    ASSERT_EQ(read.is_error, false) << text_of(read);
    EXPECT_EQ(read.structured_content->at("cards")[0]["body"].get<std::string>().size(), size_t{1} << 20);
    EXPECT_GT(text_of(read).size(), size_t{1} << 20);
}

TEST(LocalSession, ConcurrentCallsRunOneAfterAnother) {
    MapTools tools = request_of("edit", false);
    LocalSession session(tools, {}, soon());
    std::vector<std::thread> threads;
    std::atomic<int> failures = 0;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&, i] {
            json args = {{"cards", {{{"id", "n" + std::to_string(i)}, {"title", "New"}, {"body", "Body"}}}}};
            if (session.client().call_tool("save_cards", args, {}, soon()).is_error != false) ++failures;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(tools.edited_project().cards.size(), 9u);
}

TEST(LocalSession, AStopEndsBothSides) {
    MapTools tools = request_of("edit", false);
    std::stop_source stop;
    LocalSession session(tools, stop.get_token(), soon());
    EXPECT_EQ(session.client().call_tool("find_cards", {{"offset", 0}}, {}, soon()).is_error, false);
    stop.request_stop();
    EXPECT_FALSE(session.client().running());
    EXPECT_THROW(session.client().call_tool("find_cards", {{"offset", 0}}, {}, soon()), Error);
}

TEST(StdioServer, UnreadableLinesGetTheParseErrorAndAMessageOverTheLimitEndsTheServer) {
    os::Command command;
    command.program = PB_MAP_TOOLS_STDIO;
    command.args = {"read"};
    command.stdin_mode = os::Stdio::pipe;
    command.stdout_mode = os::Stdio::pipe;
    command.stderr_mode = os::Stdio::null;
    os::Child child = os::Child::spawn(command);
    const auto answer = [&] {
        const os::Child::Line line = child.read_line(std::chrono::seconds(30));
        EXPECT_EQ(line.status, os::Child::ReadStatus::line);
        return line.status == os::Child::ReadStatus::line ? json::parse(line.text) : json();
    };
    const json parse_error = {
        {"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "Parse error"}}}};
    const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
    std::vector<std::string> unreadable = {"not json", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"t":")"
                                                       "\xC3\"}}"};
    for (std::size_t levels : testing::too_deep_levels)
        unreadable.push_back(
            testing::with_nested(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)", levels, "}"));
    for (const std::string& line : unreadable) {
        child.write_input(line + "\n");
        EXPECT_EQ(answer(), parse_error) << line.substr(0, 60);
        // And it goes on serving.
        child.write_input(ping + "\n");
        EXPECT_EQ(answer(), (json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", json::object()}}));
    }
    // One byte over the 64 MiB line limit, without its line feed: the session ends and with it the
    // process, whose input may be closed before the last byte is taken.
    try {
        child.write_input(std::string(64 * 1024 * 1024 + 1, 'x'));
    } catch (const Error&) {}
    EXPECT_EQ(child.read_line(std::chrono::seconds(30)).status, os::Child::ReadStatus::eof);
    EXPECT_TRUE(child.wait().success());
}

// The node program, or empty with the reason in `why`.
std::string node_or_skip(std::string& why) {
    const std::string peer_dir = std::string(PB_SOURCE_DIR) + "/testing/mcp_peer";
    if (!std::filesystem::is_directory(peer_dir + "/node_modules/@modelcontextprotocol/sdk")) {
        why = "testing/mcp_peer/node_modules is missing: run `npm ci` in testing/mcp_peer (scripts/setup does)";
        return {};
    }
    auto node = os::find_program("node");
    if (!node) why = "node is not installed";
    return node.value_or("");
}

json sdk_summary(const std::string& node, std::vector<std::string> server_args) {
    os::Command command;
    command.program = node;
    command.args = {std::string(PB_SOURCE_DIR) + "/testing/mcp_peer/map_tools_client.mjs", PB_MAP_TOOLS_STDIO};
    command.args.insert(command.args.end(), server_args.begin(), server_args.end());
    command.timeout = std::chrono::seconds(60);
    os::RunResult run = os::run(command);
    EXPECT_TRUE(run.status.success()) << run.err;
    return run.status.success() ? json::parse(run.out) : json::object();
}

TEST(SdkClient, ListsAndCallsOurMapTools) {
    std::string why;
    const std::string node = node_or_skip(why);
    if (node.empty()) GTEST_SKIP() << why;

    json read = sdk_summary(node, {"read"});
    ASSERT_TRUE(read.contains("tools"));
    EXPECT_EQ(read["capabilities"], (json{{"tools", json::object()}}));
    std::vector<std::string> listed;
    for (const json& t : read["tools"]) listed.push_back(t["name"]);
    EXPECT_EQ(listed, (std::vector<std::string>{"find_cards", "read_cards", "answer_in_chat", "ask_user"}));
    EXPECT_EQ(read["readNothing"]["isError"], true);
    EXPECT_EQ(read["readNothing"]["content"][0]["text"], "Invalid map tool arguments: missing field `ids`");
    EXPECT_EQ(read["readTwo"]["isError"], false);
    EXPECT_EQ(read["readTwo"]["structuredContent"]["cards"][1]["title"], "Beta");
    EXPECT_EQ(read["unknown"]["content"][0]["text"], "Unknown map tool");
    EXPECT_EQ(read["resources"], -32601);
    EXPECT_EQ(read["answer"]["structuredContent"], (json{{"ok", true}}));
    EXPECT_EQ(read["later"]["isError"], true);
    EXPECT_EQ(read["later"]["content"][0]["text"], "This map request is already complete");

    testing::TempDir folder("pb-map-sdk");
    json edit = sdk_summary(node, {"edit", folder.string()});
    listed.clear();
    for (const json& t : edit["tools"]) listed.push_back(t["name"]);
    EXPECT_EQ(listed, all_tools);
    EXPECT_EQ(edit["tools"][0]["inputSchema"]["required"], json::array({"folderId", "prefix", "offset"}));
}

}  // namespace
}  // namespace pellumbrax::tools
