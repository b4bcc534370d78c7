// The MCP server commands through the command table: the list file as the user's additions and
// removals leave it, the transport checks, and probing real and scripted servers with one
// cached connection per server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "app/command_test_support.hpp"
#include "app/commands.hpp"
#include "app/startup.hpp"
#include "app/state.hpp"
#include "platform/os/environment.hpp"
#include "platform/os/process.hpp"
#include "platform/runtime/fifo_lock.hpp"
#include "testing/eventually.hpp"
#include "testing/local_server.hpp"
#include "testing/scripted_mcp_server.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::app {
namespace {

using command_testing::QuietHost;
using command_testing::expect_ok;
using command_testing::expect_error;
namespace fs = std::filesystem;
using nlohmann::json;

const std::string peer_dir = std::string(PB_SOURCE_DIR) + "/testing/mcp_peer";

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

json stdio(std::string command, std::vector<std::string> args = {}) {
    return {{"type", "stdio"}, {"command", std::move(command)}, {"args", std::move(args)}};
}

json http(std::string url, std::optional<std::string> token = std::nullopt) {
    json t = {{"type", "http"}, {"url", std::move(url)}};
    if (token) t["tokenEnvironment"] = *token;
    return t;
}

class McpCommands : public ::testing::Test {
protected:
    void SetUp() override {
        app_.state = open_state((dir_ / "data").string(), "app.test");
        app_.host = &host_;
    }
    void TearDown() override { app_.tasks.shutdown(); }

    Outcome call(std::string name, json args = json::object()) {
        return dispatch(app_, std::move(name), std::move(args), "main").wait();
    }
    json ok(std::string name, json args = json::object()) { return expect_ok(call(name, std::move(args)), name); }
    std::string error(std::string name, json args = json::object()) { return expect_error(call(name, std::move(args)), name); }
    json add(std::string name, json transport) {
        return ok("mcp_add", {{"input", {{"name", std::move(name)}, {"transport", std::move(transport)}}}});
    }
    std::string refused(std::string name, json transport) {
        return error("mcp_add", {{"input", {{"name", std::move(name)}, {"transport", std::move(transport)}}}});
    }
    fs::path file() const { return app_.state->mcp_registry.file(); }

    pellumbrax::testing::TempDir dir_{"pb-mcp"};
    QuietHost host_;
    Application app_;
};

TEST_F(McpCommands, AddWritesAPrettyOwnerOnlyListAndTheLastRemovalLeavesAnEmptyArray) {
    EXPECT_EQ(ok("mcp_servers"), json::array());
    EXPECT_FALSE(fs::exists(file()));

    const json servers = add(" Files ", stdio("/usr/bin/x"));
    ASSERT_EQ(servers.size(), 1u);
    const std::string id = servers[0]["id"];
    EXPECT_EQ(servers[0], (json{{"id", id}, {"name", "Files"}, {"transport", "stdio"}, {"address", "/usr/bin/x"},
                                {"catalogId", nullptr}, {"endpoint", nullptr}}));
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');

    EXPECT_EQ(slurp(file()), "[\n"
                             "  {\n"
                             "    \"id\": \"" + id + "\",\n"
                             "    \"name\": \"Files\",\n"
                             "    \"transport\": {\n"
                             "      \"type\": \"stdio\",\n"
                             "      \"command\": \"/usr/bin/x\",\n"
                             "      \"args\": [],\n"
                             "      \"cwd\": null,\n"
                             "      \"environment\": []\n"
                             "    }\n"
                             "  }\n"
                             "]");
    struct stat st {};
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ok("mcp_servers"), servers);

    const json http_servers = add("Remote", http("https://example.com/mcp", "TOKEN"));
    EXPECT_EQ(http_servers[1]["address"], "https://example.com/mcp");
    EXPECT_EQ(http_servers[1]["endpoint"], "https://example.com/mcp");

    // An unknown id is no error and changes nothing.
    EXPECT_EQ(ok("mcp_remove", {{"id", "no-such-id"}}), http_servers);
    EXPECT_EQ(ok("mcp_remove", {{"id", id}}).size(), 1u);
    EXPECT_EQ(ok("mcp_remove", {{"id", http_servers[1]["id"]}}), json::array());
    EXPECT_EQ(slurp(file()), "[]");
}

TEST_F(McpCommands, TheListHoldsThirtyTwoServers) {
    for (int i = 0; i < 32; ++i) add("S" + std::to_string(i), stdio("/usr/bin/x"));
    EXPECT_EQ(refused("S32", stdio("/usr/bin/x")), "Достигнут предел списка MCP-серверов");
    EXPECT_EQ(ok("mcp_servers").size(), 32u);
}

TEST_F(McpCommands, NamesAndTransportsAreCheckedBeforeAnythingIsWritten) {
    const std::string cyrillic80 = [] {
        std::string s;
        for (int i = 0; i < 80; ++i) s += "ж";
        return s;
    }();
    add(cyrillic80, stdio("/usr/bin/x"));
    const std::string name_message = "Укажите название MCP-сервера до 80 символов";
    EXPECT_EQ(refused(cyrillic80 + "ж", stdio("/usr/bin/x")), name_message);
    EXPECT_EQ(refused(" \t\u3000", stdio("/usr/bin/x")), name_message);

    const std::string command = "Укажите команду запуска MCP-сервера";
    const std::string args = "Некорректные аргументы MCP-сервера";
    const std::string cwd = "Укажите абсолютный путь к рабочей папке";
    const std::string env = "Укажите имена переменных окружения, по одному на строку";
    const std::string url = "Укажите HTTP(S)-адрес MCP-сервера без учётных данных";
    const std::string https = "Для передачи токена на удалённый MCP-сервер нужен HTTPS";
    const std::string token = "Укажите имя переменной окружения с токеном";
    auto with = [](json t, const char* key, json value) {
        t[key] = std::move(value);
        return t;
    };
    const struct {
        json transport;
        std::string message;  // empty: accepted
    } cases[] = {
        {stdio("   "), command},
        {stdio("node"), ""},  // a name, looked up on the server's PATH when it starts
        {stdio("bin/server"), command},  // a relative path would depend on our working directory
        {stdio("./server"), command},
        {stdio("/usr/bin/" + std::string(2048, 'x')), command},
        {stdio(std::string("/usr/bin/x\0y", 12)), command},
        {stdio("/usr/bin/x", std::vector<std::string>(65, "a")), args},
        {stdio("/usr/bin/x", {std::string(4097, 'a')}), args},
        {with(stdio("/usr/bin/x"), "cwd", "relative"), cwd},
        {with(stdio("/usr/bin/x"), "cwd", ""), cwd},
        {with(stdio("/usr/bin/x"), "cwd", "/tmp"), ""},
        {with(stdio("/usr/bin/x"), "environment", {std::string(128, 'A')}), ""},
        {with(stdio("/usr/bin/x"), "environment", {"1ST"}), ""},
        {with(stdio("/usr/bin/x"), "environment", {std::string(129, 'A')}), env},
        {with(stdio("/usr/bin/x"), "environment", {""}), env},
        {with(stdio("/usr/bin/x"), "environment", {"MY-VAR"}), env},
        {http("not a url"), "Укажите URL MCP-сервера: "},
        {http("ftp://example.com/mcp"), url},
        {http("https://user:pw@example.com/mcp"), url},
        {http("https://example.com/mcp#part"), url},
        {http("http://example.com/mcp", "TOKEN"), https},
        {http("http://example.com/mcp"), ""},
        {http("http://127.0.0.1:8080/mcp", "TOKEN"), ""},
        {http("http://localhost:8080/mcp", "TOKEN"), ""},
        {http("http://[::1]:8080/mcp", "TOKEN"), ""},
        {http("https://example.com/mcp", "BAD-NAME"), token},
    };
    for (const auto& c : cases) {
        const Outcome o = call("mcp_add", {{"input", {{"name", "X"}, {"transport", c.transport}}}});
        if (c.message.empty()) {
            EXPECT_TRUE(o.ok) << c.transport.dump() << ": " << o.body;
        } else {
            EXPECT_FALSE(o.ok) << c.transport.dump();
            EXPECT_EQ(o.body.substr(0, c.message.size()), c.message) << c.transport.dump() << ": " << o.body;
        }
    }
}

TEST_F(McpCommands, TheFileIsReadAsStoredAndADamagedOneIsLeftAlone) {
    fs::create_directories(file().parent_path());
    {
        std::ofstream out(file());
        out << R"([{"name":"A","catalogId":"x","transport":{"command":"/bin/a","type":"stdio","cwd":null},"id":"1"},
                  ["2","B",["http","https://example.com/mcp",null],"deepwiki"]])";
    }
    const json servers = ok("mcp_servers");
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0]["address"], "/bin/a");
    EXPECT_EQ(servers[0]["catalogId"], nullptr);
    EXPECT_EQ(servers[1]["transport"], "http");
    EXPECT_EQ(servers[1]["address"], "Cognition");
    EXPECT_EQ(servers[1]["endpoint"], "https://example.com/mcp");

    const struct {
        std::string text;
        std::string message;
    } damaged[] = {
        {"", "Не удалось прочитать список MCP-серверов: "},
        {R"([{"id":"1","name":"A","transport":{"type":"Stdio","command":"/bin/a"}}])",
         "Не удалось прочитать список MCP-серверов: unknown variant `Stdio`, expected `stdio` or `http` at line"},
        {R"([{"id":"1","name":"A","transport":{"command":"/bin/a"}}])",
         "Не удалось прочитать список MCP-серверов: missing field `type` at line"},
        {R"([{"id":"1","name":"A","transport":{"type":"stdio","command":"/bin/a","args":null}}])",
         "Не удалось прочитать список MCP-серверов: invalid type: null"},
        {"[{\"id\":\"1\",\"name\":\"A\",\"transport\":{\"type\":\"stdio\",\n\"command\":\"/bin/a\",\"command\":\"/bin/b\"}}]",
         "Не удалось прочитать список MCP-серверов: duplicate field `command` at line 2 column 28"},
        {R"([{"id":"1","name":"A","transport":{"type":"stdio","command":"/bin/a","type":"http","url":"https://e.com"}}])",
         "Не удалось прочитать список MCP-серверов: duplicate field `type` at line 1 column 75"},
        {R"([{"id":"1","name":"A","transport":["http","https://e.com",null],"name":"B"}])",
         "Не удалось прочитать список MCP-серверов: duplicate field `name` at line"},
    };
    for (const auto& d : damaged) {
        {
            std::ofstream out(file(), std::ios::trunc);
            out << d.text;
        }
        const std::string message = error("mcp_add", {{"input", {{"name", "X"}, {"transport", stdio("/bin/x")}}}});
        EXPECT_EQ(message.substr(0, d.message.size()), d.message) << d.text;
        EXPECT_EQ(slurp(file()), d.text);
    }
}

TEST_F(McpCommands, RemovingTheFigmaServerDeletesItsToken) {
    fs::create_directories(file().parent_path());
    {
        std::ofstream out(file());
        out << R"([{"id":"f","name":"Figma","transport":{"type":"stdio","command":"/usr/bin/node"},"catalog_id":"figma"},
                  {"id":"o","name":"Other","transport":{"type":"stdio","command":"/usr/bin/x"}}])";
        std::ofstream token(file().parent_path() / ".mcp-figma.secret");
        token << "figd_token";
    }
    EXPECT_EQ(ok("mcp_servers")[0]["address"], "Framelink · npm");
    ok("mcp_remove", {{"id", "o"}});
    EXPECT_TRUE(fs::exists(file().parent_path() / ".mcp-figma.secret"));
    EXPECT_EQ(ok("mcp_remove", {{"id", "f"}}), json::array());
    EXPECT_FALSE(fs::exists(file().parent_path() / ".mcp-figma.secret"));
}

TEST_F(McpCommands, InstallationsAndRemovalsTakeTheChangesLockInTheOrderTheyAsked) {
    pellumbrax::testing::ScriptedMcpServer context7;
    app_.state->services = ServiceEndpoints::from_json(json{{"context7", context7.base()}}.dump());
    const std::string a = add("A", stdio("/usr/bin/a"))[0]["id"];
    const std::string b = add("B", stdio("/usr/bin/b"))[1]["id"];
    runtime::FifoLock& changes = app_.state->mcp_registry.changes();
    std::optional<runtime::FifoLock::Guard> held(changes.lock());
    std::vector<runtime::OneShot<Outcome>> asked;
    auto ask = [&](std::string name, json args) {
        const std::size_t before = changes.waiting();
        asked.push_back(dispatch(app_, name, std::move(args), "main"));
        ASSERT_TRUE(pellumbrax::testing::eventually([&] { return changes.waiting() == before + 1; }))
            << name << " to queue for the changes lock";
    };
    ask("mcp_remove", {{"id", a}});
    ask("mcp_install", {{"id", "context7"}});
    ask("mcp_remove", {{"id", b}});
    // Asked for again the moment it is released, the lock comes back only after the three.
    held.reset();
    {
        const runtime::FifoLock::Guard again = changes.lock();
        const json now = ok("mcp_servers");
        ASSERT_EQ(now.size(), 1u) << now.dump();
        EXPECT_EQ(now[0]["catalogId"], "context7");
    }
    auto names = [](const json& servers) {
        std::vector<std::string> out;
        for (const json& server : servers) out.push_back(server["name"]);
        return out;
    };
    EXPECT_EQ(names(expect_ok(asked[0].wait(), "the first removal")), std::vector<std::string>{"B"});
    EXPECT_EQ(names(expect_ok(asked[1].wait(), "the installation")["servers"]),
              (std::vector<std::string>{"B", "Context7"}));
    EXPECT_EQ(names(expect_ok(asked[2].wait(), "the second removal")), std::vector<std::string>{"Context7"});
}

// --- probing ---------------------------------------------------------------------------------

std::string node_or_skip() {
    if (!fs::is_regular_file(peer_dir + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js"))
        return "";
    return os::find_program("node").value_or("");
}

TEST_F(McpCommands, ProbeListsTheToolsOfTheRealEverythingServerAndTwoProbesShareOneProcess) {
    const std::string node = node_or_skip();
    if (node.empty()) GTEST_SKIP() << "node or testing/mcp_peer/node_modules is missing (scripts/setup)";
    // Each start of the server leaves a line in the log, so the starts can be counted.
    const fs::path starts = dir_ / "starts.log";
    const std::string script = "echo started >> '" + starts.string() + "'; exec '" + node + "' '" + peer_dir +
                               "/node_modules/@modelcontextprotocol/server-everything/dist/index.js' stdio";
    const json servers = add("Everything", stdio("/bin/sh", {"-c", script}));
    const std::string id = servers[0]["id"];

    auto first = std::async(std::launch::async, [&] { return call("mcp_probe", {{"id", id}}); });
    auto second = std::async(std::launch::async, [&] { return call("mcp_probe", {{"id", id}}); });
    const Outcome a = first.get(), b = second.get();
    ASSERT_TRUE(a.ok) << a.body;
    ASSERT_TRUE(b.ok) << b.body;
    const json tools = json::parse(a.body);
    EXPECT_EQ(tools, json::parse(b.body));
    ASSERT_TRUE(tools.is_array());
    EXPECT_NE(std::find(tools.begin(), tools.end(), "echo"), tools.end()) << tools.dump();
    EXPECT_EQ(slurp(starts), "started\n");

    // Removing the server ends its process; a probe of the removed id names it gone.
    ok("mcp_remove", {{"id", id}});
    EXPECT_EQ(error("mcp_probe", {{"id", id}}), "Некоторые MCP-серверы больше недоступны");
}

// A server that tells its whole environment, one tool "NAME=value" per variable, sorted.
const char* const environment_server = R"(
const rl = require('readline').createInterface({input: process.stdin});
rl.on('line', (line) => {
  const m = JSON.parse(line);
  const reply = (result) => process.stdout.write(JSON.stringify({jsonrpc: '2.0', id: m.id, result}) + '\n');
  if (m.method === 'initialize')
    reply({protocolVersion: m.params.protocolVersion, capabilities: {tools: {}}, serverInfo: {name: 'env', version: '1'}});
  else if (m.method === 'tools/list')
    reply({tools: Object.keys(process.env).sort().map((k) => ({name: k + '=' + process.env[k], inputSchema: {type: 'object'}}))});
});)";

// Sets a variable of ours for one test and puts the old value back.
class Variable {
public:
    Variable(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = getenv(name_.c_str())) old_ = old;
        set(value);
    }
    ~Variable() { set(old_); }

private:
    void set(const std::optional<std::string>& value) {
        if (value) setenv(name_.c_str(), value->c_str(), 1);
        else unsetenv(name_.c_str());
    }
    std::string name_;
    std::optional<std::string> old_;
};

TEST_F(McpCommands, AChildServerGetsTheFifteenVariablesItsNamedOnesAndNoKeys) {
    const std::string node = os::find_program("node").value_or("");
    if (node.empty()) GTEST_SKIP() << "node is missing (scripts/setup)";
    // The server is a program found only on the PATH the child is given, and named without a
    // folder, as the add form suggests ("node").
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    {
        std::ofstream out(bin / "pb-environment-server");
        out << "#!" << node << "\n" << environment_server << "\n";
    }
    fs::permissions(bin / "pb-environment-server", fs::perms::owner_all);
    const Variable path("PATH", bin.string() + ":" + os::env("PATH").value_or("/usr/bin:/bin"));
    const Variable openai("OPENAI_API_KEY", "sk-never-passed-on");
    const Variable gemini("GEMINI_API_KEY", "gemini-never-passed-on");
    const Variable lang("LANG", "C.UTF-8");
    const Variable tmp("TMP", "");
    const Variable named("PB_NAMED", "named value");
    const Variable empty("PB_EMPTY", "");
    const Variable unset("PB_UNSET", std::nullopt);
    json transport = stdio("pb-environment-server");
    transport["environment"] = {"PB_NAMED", "PB_EMPTY", "PB_UNSET"};
    const std::string id = add("Environment", transport)[0]["id"];

    std::vector<std::string> expected;
    for (const char* name : {"PATH", "PATHEXT", "SYSTEMROOT", "WINDIR", "COMSPEC", "HOME", "USERPROFILE", "APPDATA",
                             "LOCALAPPDATA", "HOMEDRIVE", "HOMEPATH", "TEMP", "TMP", "TMPDIR", "LANG"})
        if (const char* value = getenv(name)) expected.push_back(std::string(name) + "=" + value);
    expected.push_back("PB_EMPTY=");
    expected.push_back("PB_NAMED=named value");
    std::sort(expected.begin(), expected.end());
    const json seen = ok("mcp_probe", {{"id", id}});
    EXPECT_EQ(seen, json(expected));
    EXPECT_EQ(seen.dump().find("never-passed-on"), std::string::npos);
}

TEST_F(McpCommands, AProgramNamedWithoutAFolderThatIsFoundNowhereDoesNotStart) {
    const std::string id = add("Nowhere", stdio("pb-no-such-mcp-server"))[0]["id"];
    EXPECT_EQ(error("mcp_probe", {{"id", id}}), "Не удалось запустить pb-no-such-mcp-server: No such file or directory");
    // An absolute path that is not there fails alike, with the system's own cause.
    const std::string missing = add("Missing", stdio("/no/such/mcp-server"))[1]["id"];
    EXPECT_EQ(error("mcp_probe", {{"id", missing}}), "Не удалось запустить /no/such/mcp-server: No such file or directory");
}

using ScriptedServer = pellumbrax::testing::ScriptedMcpServer;

TEST_F(McpCommands, AListingThatNeverEndsStopsAtThePageLimit) {
    ScriptedServer server;
    server.endless = true;
    const std::string id = add("Endless", http(server.url()))[0]["id"];
    const std::string message = error("mcp_probe", {{"id", id}});
    EXPECT_EQ(message.rfind("Не удалось получить инструменты MCP: ", 0), 0u) << message;
    EXPECT_LE(server.list_pages.load(), 21);
    // The failed listing did not end the connection: the next probe reuses the session.
    server.endless = false;
    EXPECT_EQ(ok("mcp_probe", {{"id", id}}), json::array({"look"}));
    EXPECT_EQ(server.sessions.load(), 1);
}

TEST_F(McpCommands, ASessionTheServerForgotIsOpenedAgainAtTheNextProbe) {
    ScriptedServer server;
    const std::string id = add("Forgetful", http(server.url()))[0]["id"];
    EXPECT_EQ(ok("mcp_probe", {{"id", id}}), json::array({"look"}));
    server.forget = true;
    // The probe that meets the forgotten session fails; nothing retries inside one operation.
    EXPECT_EQ(error("mcp_probe", {{"id", id}}).rfind("Не удалось получить инструменты MCP: ", 0), 0u);
    // The connection learns of its end on its own reader thread; a probe after that opens a new
    // session rather than failing on the old one.
    Outcome listed;
    EXPECT_TRUE(pellumbrax::testing::eventually([&] {
        listed = call("mcp_probe", {{"id", id}});
        return listed.ok;
    })) << "a probe after the forgotten session to succeed: " << listed.body;
    EXPECT_EQ(json::parse(listed.ok ? listed.body : "null"), json::array({"look"}));
    EXPECT_EQ(server.sessions.load(), 2);
}

TEST_F(McpCommands, AChildServerThatEndedIsStartedAgainAtTheNextProbe) {
    const std::string node = node_or_skip();
    if (node.empty()) GTEST_SKIP() << "node or testing/mcp_peer/node_modules is missing (scripts/setup)";
    const fs::path starts = dir_ / "starts.log";
    // Answers initialize and one listing, then ends its output.
    const std::string program = R"(
const fs = require('fs'); fs.appendFileSync(process.argv[1], 'started\n');
const rl = require('readline').createInterface({input: process.stdin});
rl.on('line', (line) => {
  const m = JSON.parse(line);
  const reply = (result) => process.stdout.write(JSON.stringify({jsonrpc: '2.0', id: m.id, result}) + '\n');
  if (m.method === 'initialize')
    reply({protocolVersion: m.params.protocolVersion, capabilities: {tools: {}}, serverInfo: {name: 'once', version: '1'}});
  else if (m.method === 'tools/list') { reply({tools: [{name: 'once', inputSchema: {type: 'object'}}]}); process.exit(0); }
});)";
    const std::string id = add("Once", stdio(node, {"-e", program, starts.string()}))[0]["id"];
    EXPECT_EQ(ok("mcp_probe", {{"id", id}}), json::array({"once"}));
    // The child's end of output ends the connection; give the loop a bounded moment to see it.
    const std::string second = [&] {
        for (int i = 0; i < 200; ++i) {
            const Outcome o = call("mcp_probe", {{"id", id}});
            if (o.ok) return o.body;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::string("no successful second probe");
    }();
    EXPECT_EQ(second, R"(["once"])");
    EXPECT_EQ(slurp(starts), "started\nstarted\n");
}

}  // namespace
}  // namespace pellumbrax::app
