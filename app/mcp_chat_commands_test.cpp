// The MCP chat and the built-in catalogue through the command table: the step loop against the
// fake model provider and a scripted MCP server, installation of the remote entries through
// their seams, and the private Node.js and npm installation of the Figma entry against the
// Node.js download and npm registry stand-ins with real tar and npm.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "app/command_test_support.hpp"
#include "app/commands.hpp"
#include "app/mcp/catalog.hpp"
#include "app/mcp/chat.hpp"
#include "app/startup.hpp"
#include "app/state.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/os/process.hpp"
#include "testing/fake_provider/fake_provider.hpp"
#include "testing/files.hpp"
#include "testing/registries/registries.hpp"
#include "testing/scripted_mcp_server.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::app {
namespace {

using command_testing::QuietHost;
using command_testing::Channels;
using command_testing::expect_ok;
using command_testing::expect_error;
namespace fs = std::filesystem;
using nlohmann::json;
using pellumbrax::testing::FakeProvider;
using pellumbrax::testing::file_text;
using pellumbrax::testing::ScriptedMcpServer;
using pellumbrax::testing::Turn;

json channel(std::uint64_t id) { return {{"__pellumbraxChannel", id}}; }

std::string turn(int index, std::string arguments = "{}", std::string answer = "") {
    return json{{"toolIndex", index}, {"argumentsJson", arguments}, {"answer", answer}}.dump();
}

void spit(const fs::path& path, const std::string& bytes,
          fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    pellumbrax::testing::put_file(path, bytes);
    fs::permissions(path, perms);
}

class McpChatCommands : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("OPENAI_API_KEY", "sk-open", 1);
        app_.state = open_state((dir_ / "data").string(), "app.test");
        unsetenv("OPENAI_API_KEY");
        app_.state->endpoints = ai::Endpoints::under(provider_.url());
        app_.host = &host_;
        store::Preferences preferences = app_.state->store.preferences();
        preferences.provider = "openai";
        preferences.model = "gpt-5.5-pro";
        app_.state->store.save_preferences(preferences);
    }
    void TearDown() override { app_.tasks.shutdown(); }

    Outcome call(std::string name, json args = json::object()) {
        return dispatch(app_, std::move(name), std::move(args), "main", channels_.opener()).wait();
    }
    json ok(std::string name, json args = json::object()) { return expect_ok(call(name, std::move(args)), name); }
    std::string error(std::string name, json args = json::object()) { return expect_error(call(name, std::move(args)), name); }
    std::string add_http(std::string name, std::string url) {
        const json servers =
            ok("mcp_add", {{"input", {{"name", name}, {"transport", {{"type", "http"}, {"url", url}}}}}});
        return servers.back()["id"];
    }
    json chat_args(std::vector<std::string> ids, std::string text = "Look around") {
        return {{"serverIds", ids},
                {"messages", json::array({{{"role", "user"}, {"text", text}}})},
                {"language", "en"},
                {"onEvent", channel(1)},
                {"onPreview", channel(2)}};
    }
    // The step prompt of each model request.
    std::vector<json> prompts() {
        std::vector<json> out;
        for (const auto& request : provider_.requests())
            out.push_back(json::parse(request.body_json()["input"][0]["content"].get<std::string>()));
        return out;
    }
    void use_services(json bases) { app_.state->services = ServiceEndpoints::from_json(bases.dump()); }

    pellumbrax::testing::TempDir dir_{"pb-mcp-chat"};
    FakeProvider provider_;
    Channels channels_;
    QuietHost host_;
    Application app_;
};

TEST_F(McpChatCommands, AModelThatAlwaysCallsAToolGetsEightCallsAndNineRequests) {
    ScriptedMcpServer server;
    const std::string id = add_http("Scripted", server.url());
    for (int i = 0; i < 9; ++i) provider_.queue(Turn::answer(turn(0, R"({"n":)" + std::to_string(i) + "}")));

    EXPECT_EQ(error("mcp_chat", chat_args({id})), "Модель не завершила ответ после вызовов MCP");
    EXPECT_EQ(server.calls.load(), 8);
    const std::vector<json> steps = prompts();
    ASSERT_EQ(steps.size(), 9u);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(steps[i]["tools"].size(), 1u) << i;
        EXPECT_EQ(steps[i]["toolResults"].size(), i) << i;
    }
    EXPECT_EQ(steps[8]["tools"], json::array());
    EXPECT_EQ(steps[8]["toolResults"].size(), 8u);
    EXPECT_EQ(steps[0]["tools"][0], (json{{"annotations", nullptr},
                                          {"description", nullptr},
                                          {"index", 0},
                                          {"inputSchema", {{"type", "object"}}},
                                          {"name", "look"},
                                          {"server", "Scripted"}}));
    EXPECT_EQ(steps[8]["toolResults"][7],
              (json{{"arguments", {{"n", 7}}}, {"output", "seen"}, {"success", true}, {"toolIndex", 0}}));
    EXPECT_EQ(server.arguments().back(), (json{{"n", 7}}));

    // The request itself: the named strict schema, the section's instructions, 4,096 tokens.
    const json body = provider_.requests()[0].body_json();
    EXPECT_EQ(body["text"]["format"]["name"], "zembrook_mcp_chat");
    EXPECT_EQ(body["max_output_tokens"], 4096);
    EXPECT_EQ(json::parse(mcp::chat_schema()), body["text"]["format"]["schema"]);
    EXPECT_EQ(mcp::chat_schema().size(), 213u);
    EXPECT_EQ(steps[0]["language"], "English");
    EXPECT_EQ(steps[0]["messages"], json::array({{{"role", "user"}, {"text", "Look around"}}}));

    // Two events per call, "calling" before "completed", keys in their order.
    const std::vector<std::string> events = channels_.texts_of(1);
    ASSERT_EQ(events.size(), 16u);
    EXPECT_EQ(events[0], R"({"type":"calling","server":"Scripted","tool":"look"})");
    EXPECT_EQ(events[1], R"({"type":"completed","server":"Scripted","tool":"look","success":true})");
}

TEST_F(McpChatCommands, ALongToolResultReachesTheModelCutAtACharacterBoundary) {
    ScriptedMcpServer server;
    // 20,001 bytes: one ASCII letter, then two-byte letters, so byte 12,288 falls inside one.
    std::string long_text = "a";
    for (int i = 0; i < 10'000; ++i) long_text += "ж";
    server.set_result({{"content", json::array({{{"type", "text"}, {"text", long_text}}})}});
    const std::string id = add_http("Scripted", server.url());
    provider_.queue(Turn::answer(turn(0)));
    provider_.queue(Turn::answer(turn(-1, "{}", "  Done.\n")).in_pieces(4));

    EXPECT_EQ(ok("mcp_chat", chat_args({id})), "  Done.\n");
    const std::vector<json> steps = prompts();
    ASSERT_EQ(steps.size(), 2u);
    const std::string output = steps[1]["toolResults"][0]["output"];
    const std::string note = "\n[Tool output truncated]";
    ASSERT_TRUE(output.ends_with(note));
    EXPECT_EQ(output.size() - note.size(), 12'287u);
    EXPECT_EQ(output.substr(0, 12'287), long_text.substr(0, 12'287));
    // The answer's preview ends with the whole answer.
    const std::vector<std::string> previews = channels_.texts_of(2);
    ASSERT_FALSE(previews.empty());
    EXPECT_EQ(previews.back(), R"({"title":null,"body":"  Done.\n"})");
}

TEST_F(McpChatCommands, ToolOutputsJoinTextsAndNoteOtherContent) {
    pellumbrax::mcp::CallToolResult result;
    result.set_content(json::array({{{"type", "text"}, {"text", "one"}},
                                    {{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}},
                                    {{"type", "text"}, {"text", "two"}}}));
    result.structured_content = json{{"b", 1}, {"a", [] { return json::array({1, 2}); }()}};
    result.is_error = true;
    EXPECT_EQ(mcp::tool_result(result),
              std::make_pair(false, std::string("one\ntwo\n{\"a\":[1,2],\"b\":1}\nThe tool also returned non-text "
                                                "content unavailable to this chat.")));
    const pellumbrax::mcp::CallToolResult exact = pellumbrax::mcp::CallToolResult::text(std::string(12'288, 'x'));
    EXPECT_EQ(mcp::tool_result(exact), std::make_pair(true, std::string(12'288, 'x')));
    EXPECT_EQ(mcp::tool_result(Error("Инструмент MCP вернул ошибку")),
              std::make_pair(false, std::string("Инструмент MCP вернул ошибку")));
}

TEST_F(McpChatCommands, TurnsAndConversationsAreCheckedInOrder) {
    ScriptedMcpServer server;
    const std::string id = add_http("Scripted", server.url());
    struct Case {
        std::string output;
        std::string message;
    };
    const Case cases[] = {
        {turn(-1, "{}", " \n\t"), "Модель не вернула ответ"},
        {turn(-2), "Модель выбрала неизвестный инструмент MCP"},
        {turn(1), "Модель выбрала неизвестный инструмент MCP"},
        {turn(0, "[]"),
         "Модель передала некорректные аргументы инструмента MCP: invalid type: sequence, expected a map at line 1 "
         "column "},
        {turn(0, ""), "Модель передала некорректные аргументы инструмента MCP: "},
        {turn(0, "{" + std::string(32'767, ' ')), "Модель передала некорректные аргументы инструмента MCP: "},
        {turn(0, "{" + std::string(32'766, ' ') + "}x"), "Аргументы инструмента MCP слишком большие"},
        {R"({"toolIndex":0,"argumentsJson":"{}"})",
         "Модель вернула некорректный ответ для чата MCP: missing field `answer`"},
        {R"({"toolIndex":2147483648,"argumentsJson":"{}","answer":""})",
         "Модель вернула некорректный ответ для чата MCP: "},
    };
    for (const Case& c : cases) {
        provider_.queue(Turn::answer(c.output));
        const std::string message = error("mcp_chat", chat_args({id}));
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.output.substr(0, 60) << " -> " << message;
    }
    EXPECT_EQ(server.calls.load(), 0);

    // An extra key is ignored; "{}" calls the tool with an empty object.
    provider_.queue(Turn::answer(R"({"toolIndex":0,"argumentsJson":"{}","answer":"","extra":1})"));
    provider_.queue(Turn::answer(turn(-1, "{}", "ok")));
    EXPECT_EQ(ok("mcp_chat", chat_args({id})), "ok");
    EXPECT_EQ(server.arguments().back(), json::object());

    // The conversation, before any model request.
    const std::size_t seen = provider_.requests().size();
    EXPECT_EQ(error("mcp_chat", chat_args({})), "Выберите MCP-серверы для этого сообщения");
    json args = chat_args({id});
    args["messages"] = json::array({{{"role", "user"}, {"text", "Q"}}, {{"role", "assistant"}, {"text", "A"}}});
    EXPECT_EQ(error("mcp_chat", args), "Укажите сообщение для чата MCP");
    args["messages"] = json::array();
    for (int i = 0; i < 17; ++i) args["messages"].push_back({{"role", "user"}, {"text", "Q"}});
    EXPECT_EQ(error("mcp_chat", args), "Укажите сообщение для чата MCP");
    args = chat_args({id}, std::string(16'385, 'q'));
    EXPECT_EQ(error("mcp_chat", args), "Укажите сообщение для чата MCP");
    args["messages"][0]["role"] = "User";
    EXPECT_EQ(error("mcp_chat", args),
              "invalid args `messages` for command `mcp_chat`: unknown variant `User`, expected `user` or `assistant`");
    args["messages"][0]["role"] = 5;
    EXPECT_EQ(error("mcp_chat", args),
              "invalid args `messages` for command `mcp_chat`: invalid type: integer `5`, expected string or map");
    args["messages"][0]["role"] = {{"assistant", nullptr}, {"user", nullptr}};
    EXPECT_EQ(error("mcp_chat", args),
              "invalid args `messages` for command `mcp_chat`: invalid value: map, expected map with a single key");
    EXPECT_EQ(error("mcp_chat", chat_args({"gone"})), "Некоторые MCP-серверы больше недоступны");
    EXPECT_EQ(provider_.requests().size(), seen);

    // 16 messages of 16,384 bytes are taken.
    args = chat_args({id});
    args["messages"] = json::array();
    for (int i = 0; i < 16; ++i) args["messages"].push_back({{"role", "user"}, {"text", std::string(16'384, 'q')}});
    provider_.queue(Turn::answer(turn(-1, "{}", "fine")));
    EXPECT_EQ(ok("mcp_chat", args), "fine");
    // A role may be given as a one-key object too.
    args = chat_args({id});
    args["messages"][0]["role"] = {{"user", nullptr}};
    provider_.queue(Turn::answer(turn(-1, "{}", "as a map")));
    EXPECT_EQ(ok("mcp_chat", args), "as a map");
}

TEST_F(McpChatCommands, TheNumberedToolListMayHold131072BytesOfJson) {
    ScriptedMcpServer server;
    const std::string id = add_http("Scripted", server.url());
    // One tool whose description fills the list's compact JSON text to the limit exactly.
    auto list_of = [](std::size_t description) {
        return json::array({{{"annotations", nullptr},
                             {"description", std::string(description, 'd')},
                             {"index", 0},
                             {"inputSchema", {{"type", "object"}}},
                             {"name", "look"},
                             {"server", "Scripted"}}});
    };
    const std::size_t fill = mcp::tool_list_limit - list_of(0).dump().size();
    auto offer = [&](std::size_t description) {
        server.set_tools(json::array(
            {{{"name", "look"}, {"description", std::string(description, 'd')}, {"inputSchema", {{"type", "object"}}}}}));
    };
    offer(fill);
    provider_.queue(Turn::answer(turn(-1, "{}", "fits")));
    EXPECT_EQ(ok("mcp_chat", chat_args({id})), "fits");
    ASSERT_EQ(prompts().size(), 1u);
    EXPECT_EQ(prompts()[0]["tools"], list_of(fill));
    EXPECT_EQ(prompts()[0]["tools"].dump().size(), 131'072u);

    // One byte more ends the request before the model is asked.
    offer(fill + 1);
    EXPECT_EQ(error("mcp_chat", chat_args({id})), "Список инструментов слишком большой. Выберите меньше MCP-серверов");
    EXPECT_EQ(provider_.requests().size(), 1u);
}

TEST_F(McpChatCommands, UnreachableServersAreReportedAndTheRestServe) {
    ScriptedMcpServer server;
    const std::string missing =
        ok("mcp_add",
           {{"input", {{"name", "Missing"}, {"transport", {{"type", "stdio"}, {"command", "/no/such/mcp"}}}}}})
            .back()["id"];
    const std::string id = add_http("Scripted", server.url());
    provider_.queue(Turn::answer(turn(-1, "{}", "answer")));
    // Chosen as [B, A]: the tools follow the list's order all the same.
    EXPECT_EQ(ok("mcp_chat", chat_args({id, missing})), "answer");
    const std::vector<std::string> events = channels_.texts_of(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], R"({"type":"unavailable","server":"Missing","message":"Не удалось запустить /no/such/mcp"})");
    EXPECT_EQ(prompts()[0]["tools"].size(), 1u);

    EXPECT_EQ(error("mcp_chat", chat_args({missing})), "Выбранные MCP-серверы не предоставили инструменты");
}

TEST_F(McpChatCommands, TheCatalogueListsThreeEntriesAndRemoteOnesInstallThroughTheirSeams) {
    ScriptedMcpServer context7;
    use_services({{"context7", context7.base()}, {"deepwiki", "http://127.0.0.1:9"}});
    const Outcome listed = call("mcp_catalog");
    ASSERT_TRUE(listed.ok) << listed.body;
    const json entries = json::parse(listed.body);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(listed.body.substr(1, listed.body.find('}')),
              R"({"id":"figma","name":"Figma","source":"Framelink · npm","sourceUrl":)"
              R"("https://www.npmjs.com/package/figma-developer-mcp/v/0.13.2","requiresToken":true,)"
              R"("endpoint":null})");
    EXPECT_EQ(entries[1]["endpoint"], context7.url());
    EXPECT_EQ(entries[2]["endpoint"], "http://127.0.0.1:9/mcp");
    // Both remote entries link their public source repositories.
    EXPECT_EQ(entries[1]["sourceUrl"], "https://github.com/upstash/context7");
    EXPECT_EQ(entries[2]["sourceUrl"], "https://github.com/CognitionAI/deepwiki");
    EXPECT_EQ(std::string(entries[0]["source"]).size(), 16u);

    EXPECT_EQ(error("mcp_install", {{"id", "nope"}}), "Этот сервер недоступен в каталоге MCP");
    add_http("Mine", "http://127.0.0.1:9/mine");
    // A token given to an entry that takes none is ignored.
    const json installed = ok("mcp_install", {{"id", "context7"}, {"token", "ignored-token"}});
    EXPECT_EQ(installed["tools"], json::array({"look"}));
    ASSERT_EQ(installed["servers"].size(), 2u);
    const json& summary = installed["servers"][1];
    EXPECT_EQ(summary["id"], installed["serverId"]);
    EXPECT_EQ(summary["address"], "Upstash");
    EXPECT_EQ(summary["catalogId"], "context7");
    EXPECT_EQ(summary["endpoint"], context7.url());
    EXPECT_FALSE(fs::exists(dir_ / "data/.mcp-figma.secret"));
    // The connection made by the installation serves the next probe.
    EXPECT_EQ(ok("mcp_probe", {{"id", installed["serverId"]}}), json::array({"look"}));
    EXPECT_EQ(context7.sessions.load(), 1);

    // Reinstalling keeps the id and the place; the old connection is replaced.
    const json again = ok("mcp_install", {{"id", "context7"}});
    EXPECT_EQ(again["serverId"], installed["serverId"]);
    EXPECT_EQ(again["servers"], installed["servers"]);
    EXPECT_EQ(context7.sessions.load(), 2);

    // A server without tools is not saved, and the earlier one stays.
    context7.set_tools(json::array());
    EXPECT_EQ(error("mcp_install", {{"id", "context7"}}), "Сервер не предоставил инструменты для чата");
    EXPECT_EQ(ok("mcp_servers"), installed["servers"]);
}

// --- the private Node.js and the Figma package -------------------------------------------------

std::string program(std::string_view name) { return os::find_program(name).value_or(""); }

std::string tar_gz(const fs::path& folder, const std::string& member) {
    const fs::path out = folder / "out.tar.gz";
    os::Command tar;
    tar.program = program("tar");
    tar.args = {"-czf", out.string(), "-C", folder.string(), member};
    const os::RunResult run = os::run(tar);
    if (!run.status.success()) throw Error("tar failed: " + run.err);
    std::string bytes = file_text(out);
    fs::remove(out);
    return bytes;
}

// A Node.js archive whose node runs this machine's Node and whose npm-cli.js is this machine's
// npm; `version` is what its node answers to --version.
std::string node_archive(const fs::path& work, const std::string& node, const std::string& npm_cli,
                         const std::string& version = "v24.24.0") {
    const fs::path root = work / "node-v24.24.0-linux-x64";
    spit(root / "bin/node",
         "#!/bin/sh\nif [ \"$1\" = --version ]; then echo " + version + "; exit 0; fi\nexec '" + node + "' \"$@\"\n",
         fs::perms::owner_all);
    spit(root / "lib/node_modules/npm/bin/npm-cli.js", "require('" + npm_cli + "');\n");
    std::string bytes = tar_gz(work, "node-v24.24.0-linux-x64");
    fs::remove_all(root);
    return bytes;
}

// The package figma-developer-mcp 0.13.2 as the npm registry stand-in serves it here: a small MCP
// server that tells whether it got its token.
std::string figma_package(const fs::path& work) {
    const fs::path root = work / "package";
    spit(root / "package.json", R"({"name":"figma-developer-mcp","version":"0.13.2","license":"MIT"})");
    spit(root / "dist/bin.js", R"(
const rl = require('readline').createInterface({input: process.stdin});
rl.on('line', (line) => {
  const m = JSON.parse(line);
  const reply = (result) => process.stdout.write(JSON.stringify({jsonrpc: '2.0', id: m.id, result}) + '\n');
  if (m.method === 'initialize')
    reply({protocolVersion: m.params.protocolVersion, capabilities: {tools: {}}, serverInfo: {name: 'figma', version: '1'}});
  else if (m.method === 'tools/list')
    reply({tools: [{name: process.env.FIGMA_API_KEY === 'figd_secret_token' && process.argv.includes('--stdio')
                     ? 'get_figma_data' : 'no_token', inputSchema: {type: 'object'}}]});
});)");
    std::string bytes = tar_gz(work, "package");
    fs::remove_all(root);
    return bytes;
}

std::string lock_for(const std::string& tarball) {
    json lock = {{"name", "quorvane-figma-mcp"}, {"version", "1.0.0"}, {"lockfileVersion", 3}, {"requires", true}};
    lock["packages"][""] = {
        {"name", "quorvane-figma-mcp"}, {"version", "1.0.0"}, {"dependencies", {{"figma-developer-mcp", "0.13.2"}}}};
    lock["packages"]["node_modules/figma-developer-mcp"] = {
        {"version", "0.13.2"},
        {"resolved", "https://registry.npmjs.org/figma-developer-mcp/-/figma-developer-mcp-0.13.2.tgz"},
        {"integrity", pellumbrax::testing::NpmRegistry::integrity(tarball)},
        {"license", "MIT"}};
    return lock.dump(2) + "\n";
}

std::vector<std::string> leftovers(const fs::path& packages) {
    std::vector<std::string> out;
    if (!fs::exists(packages)) return out;
    for (const auto& entry : fs::directory_iterator(packages)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(McpChatCommands, ANodeArchiveWithAnotherChecksumIsNotUnpacked) {
    pellumbrax::testing::NodeDist dist;
    dist.put_archive("24.24.0", "node-v24.24.0-linux-x64.tar.gz", "bytes that are not the release");
    use_services({{"node-dist", dist.url()}, {"npm-registry", "http://127.0.0.1:9"}});
    // No token anywhere: refused before anything is fetched.
    EXPECT_EQ(error("mcp_install", {{"id", "figma"}}), "Введите личный токен Figma");
    EXPECT_EQ(error("mcp_install", {{"id", "figma"}, {"token", "short"}}), "Введите личный токен Figma");
    EXPECT_EQ(error("mcp_install", {{"id", "figma"}, {"token", "figd secret"}}), "Введите личный токен Figma");
    EXPECT_TRUE(dist.requests().empty());

    EXPECT_EQ(error("mcp_install", {{"id", "figma"}, {"token", " figd_secret_token "}}),
              "Не удалось загрузить Node.js: Контрольная сумма Node.js не совпала");
    EXPECT_EQ(dist.requests(), std::vector<std::string>{"GET /dist/v24.24.0/node-v24.24.0-linux-x64.tar.gz"});
    EXPECT_TRUE(leftovers(dir_ / "data/mcp-packages").empty());
    EXPECT_FALSE(fs::exists(dir_ / "data/.mcp-figma.secret"));
    EXPECT_EQ(ok("mcp_servers"), json::array());
}

TEST_F(McpChatCommands, TheFigmaEntryInstallsNodeAndItsPackageOnceAndChecksAnExistingNode) {
    const std::string node = program("node"), tar = program("tar");
    const std::string npm_cli = program("npm").empty() ? "" : fs::canonical(program("npm")).string();
    if (node.empty() || tar.empty() || !npm_cli.ends_with("npm-cli.js")) GTEST_SKIP() << "node, npm or tar is missing";
    const fs::path work = dir_ / "work";
    fs::create_directories(work);
    pellumbrax::testing::NodeDist dist;
    const std::string archive = node_archive(work, node, npm_cli);
    dist.put_archive("24.24.0", "node-v24.24.0-linux-x64.tar.gz", archive);
    pellumbrax::testing::NpmRegistry npm;
    const std::string package = figma_package(work);
    npm.add(json{{"name", "figma-developer-mcp"}, {"version", "0.13.2"}}, package);
    use_services({{"node-dist", dist.url()}, {"npm-registry", npm.url()}});

    mcp::npm::Sources from = mcp::npm::sources(app_.state->services);
    EXPECT_EQ(from.archive_url, dist.url("/dist/v24.24.0/node-v24.24.0-linux-x64.tar.gz"));
    EXPECT_EQ(from.manifest.size(), 110u);
    from.release.sha256 = crypto::sha256_hex(archive);
    const std::string lock = lock_for(package);
    from.lock = lock;
    mcp::Registry& registry = app_.state->mcp_registry;

    const mcp::catalog::Installation first =
        mcp::catalog::install(registry, app_.state->services, from, "figma", std::string(" figd_secret_token\n"));
    EXPECT_EQ(first.tools, std::vector<std::string>{"get_figma_data"});
    ASSERT_EQ(first.servers.size(), 1u);
    EXPECT_EQ(first.servers[0].address, "Framelink · npm");
    EXPECT_EQ(file_text(dir_ / "data/.mcp-figma.secret"), "figd_secret_token");
    const fs::path packages = dir_ / "data/mcp-packages";
    EXPECT_EQ(leftovers(packages),
              (std::vector<std::string>{"framelink-0.13.2", "node-v24.24.0-linux-x64", "npm-cache"}));
    EXPECT_EQ(file_text(packages / "framelink-0.13.2/package.json"), mcp::npm::figma_manifest());
    const json stored = json::parse(file_text(registry.file()))[0]["transport"];
    EXPECT_EQ(stored["command"], (packages / "node-v24.24.0-linux-x64/bin/node").string());
    EXPECT_EQ(stored["args"],
              json::array({(packages / "framelink-0.13.2/node_modules/figma-developer-mcp/dist/bin.js").string(),
                           "--stdio", "--no-telemetry", "--skip-image-downloads"}));
    EXPECT_EQ(stored["cwd"], (packages / "framelink-0.13.2").string());
    EXPECT_EQ(dist.requests().size(), 1u);
    const std::size_t npm_requests = npm.requests().size();
    EXPECT_GE(npm_requests, 1u);

    // Everything in place: no download, no npm; the stored token is used.
    const mcp::catalog::Installation second =
        mcp::catalog::install(registry, app_.state->services, from, "figma", std::nullopt);
    EXPECT_EQ(second.server_id, first.server_id);
    EXPECT_EQ(dist.requests().size(), 1u);
    EXPECT_EQ(npm.requests().size(), npm_requests);

    // A Node.js folder that does not answer as the release is not trusted: it is replaced.
    spit(packages / "node-v24.24.0-linux-x64/bin/node", "#!/bin/sh\necho v1.0.0\n", fs::perms::owner_all);
    mcp::catalog::install(registry, app_.state->services, from, "figma", std::nullopt);
    EXPECT_EQ(dist.requests().size(), 2u);
    EXPECT_NE(file_text(packages / "node-v24.24.0-linux-x64/bin/node").find("24.24.0"), std::string::npos);
    EXPECT_EQ(leftovers(packages),
              (std::vector<std::string>{"framelink-0.13.2", "node-v24.24.0-linux-x64", "npm-cache"}));
    EXPECT_EQ(ok("mcp_probe", {{"id", first.server_id}}), json::array({"get_figma_data"}));
}

TEST(McpCatalogue, TheEmbeddedLockFilePinsTheFigmaPackage) {
    const json lock = json::parse(mcp::npm::figma_lock());
    EXPECT_EQ(lock["lockfileVersion"], 3);
    EXPECT_EQ(lock["packages"][""]["dependencies"], (json{{"figma-developer-mcp", "0.13.2"}}));
    EXPECT_EQ(lock["packages"]["node_modules/figma-developer-mcp"]["version"], "0.13.2");
    for (const auto& [path, entry] : lock["packages"].items()) {
        if (path.empty()) continue;
        EXPECT_TRUE(entry.contains("integrity")) << path;
        EXPECT_TRUE(std::string(entry.value("resolved", "")).starts_with("https://registry.npmjs.org/")) << path;
    }
    EXPECT_EQ(json::parse(mcp::npm::figma_manifest()), (json{{"name", "quorvane-figma-mcp"},
                                                             {"version", "1.0.0"},
                                                             {"private", true},
                                                             {"dependencies", {{"figma-developer-mcp", "0.13.2"}}}}));
}

}  // namespace
}  // namespace pellumbrax::app
