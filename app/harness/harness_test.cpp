// The harness as a real process: start-up failures, the data directory, and a session of calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/projects/commands.hpp"
#include "platform/os/process.hpp"

namespace pellumbrax::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Harness : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "pb-harness-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    os::RunResult run(std::vector<std::pair<std::string, std::optional<std::string>>> env, std::string input,
                      const char* program = "pellumbrax-harness", std::vector<std::string> args = {}) {
        os::Command command;
        command.program = std::string(PB_BINARY_DIR) + "/" + program;
        command.args = std::move(args);
        command.env = {{"PELLUMBRAX_DATA_DIR", std::nullopt}, {"VOSTREL_DATA_DIR", std::nullopt},
                       {"QUORVANE_DATA_DIR", std::nullopt},   {"HOME", dir_.string()},
                       {"XDG_DATA_HOME", std::nullopt},       {"OPENAI_API_KEY", std::nullopt},
                       {"PELLUMBRAX_API_URL", std::nullopt},  {"VOSTREL_API_URL", std::nullopt},
                       {"ZEMBROOK_API_URL", std::nullopt},    {"PELLUMBRAX_WEB_URL", std::nullopt},
                       {"VOSTREL_WEB_URL", std::nullopt},     {"ZEMBROOK_WEB_URL", std::nullopt}};
        for (auto& e : env) command.env.push_back(std::move(e));
        command.input = std::move(input);
        command.timeout = std::chrono::milliseconds(120'000);
        return os::run(command);
    }

    // Replies and channel messages by request id; events under "events".
    static std::map<std::string, std::vector<json>> lines(const std::string& out) {
        std::map<std::string, std::vector<json>> by_id;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            const json j = json::parse(line);
            by_id[j.contains("event") ? "events" : j["id"].dump()].push_back(j);
        }
        return by_id;
    }

    fs::path dir_;
};

// The program itself stops there too, before it needs a display.
TEST_F(Harness, AnEmptyOverrideWinsAndStopsStartUp) {
    const fs::path valid = dir_ / "valid";
    for (const char* program : {"pellumbrax-harness", "pellumbrax"}) {
        const os::RunResult r = run({{"PELLUMBRAX_DATA_DIR", ""}, {"VOSTREL_DATA_DIR", valid.string()}}, "", program);
        EXPECT_EQ(r.status.code, 101) << program;
        EXPECT_EQ(r.err.rfind("absolute data directory", 0), 0u) << r.err;
        EXPECT_FALSE(fs::exists(valid));
    }
}

TEST_F(Harness, AnUnacceptableAccountAddressEndsSetUp) {
    const os::RunResult r = run({{"PELLUMBRAX_DATA_DIR", (dir_ / "d").string()}, {"PELLUMBRAX_API_URL", ""},
                                 {"VOSTREL_API_URL", "https://ok/"}},
                                R"({"id":1,"cmd":"list_projects"})" "\n");
    EXPECT_EQ(r.status.code, 101);
    EXPECT_NE(r.err.find("Укажите адрес сервера синхронизации"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(Harness, ServesTheTableInTheOverride) {
    const fs::path data = dir_ / "data";
    const os::RunResult r = run({{"QUORVANE_DATA_DIR", data.string()}},
                                R"({"id":1,"cmd":"get_settings"})"
                                "\n"
                                R"({"id":2,"cmd":"get_project","args":{}})"
                                "\n"
                                R"({"id":3,"cmd":"ask ","args":{}})"
                                "\n"
                                R"({"id":4,"cmd":"set_tool_access","args":{"access":"sensitive"},"window":"other"})"
                                "\n"
                                R"({"id":5,"cmd":"list_projects"})"
                                "\n"
                                "not json\n"
                                R"({"id":6,"cmd":"upload_chat_background","bytes":"iVBORw=="})"
                                "\n"
                                R"({"id":7,"cmd":"ask","args":{"id":"p","selection":"s"}})"
                                "\n");
    ASSERT_EQ(r.status.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(data / "quorvane.db"));
    auto by_id = lines(r.out);
    ASSERT_EQ(by_id["1"].size(), 1u) << r.out;
    const json settings = by_id["1"][0]["ok"];
    EXPECT_EQ(settings["connectedProviders"], json::array());
    EXPECT_EQ(settings["aiConnected"], false);
    EXPECT_EQ(settings["mobile"], false);
    EXPECT_EQ(settings["toolAccess"], "ask");
    EXPECT_EQ(by_id["2"][0]["err"],
              "invalid args `id` for command `get_project`: command get_project missing required key id");
    EXPECT_EQ(by_id["3"][0]["err"], "Command ask  not found");
    EXPECT_EQ(by_id["4"][0]["err"], "Tool access must be configured from the main window");
    EXPECT_EQ(by_id["5"][0]["ok"], json::array());
    EXPECT_TRUE(by_id["null"][0]["err"].is_string());
    EXPECT_EQ(by_id["6"][0]["err"], "Not available yet: the account and cloud sync");
    // The harness attaches the channel a command declares (`onPreview` here), so the call gets
    // past its arguments.
    EXPECT_EQ(by_id["7"][0]["err"], "Not available yet: card generation and topic study");
}

// The command-line import of this process: the result file beside the document, and the kept
// outcome handed to the interface once.
TEST_F(Harness, ImportsTheDocumentOnTheCommandLine) {
    const fs::path folder = dir_ / "x";
    fs::create_directories(folder);
    std::ofstream(folder / "doc.json") << projects::demo_document(false);
    const std::string ticket = "0123456789abcdefABCDEF0123456789";
    const os::RunResult r = run({{"PELLUMBRAX_DATA_DIR", (dir_ / "data").string()}},
                                R"({"id":1,"cmd":"take_startup_import"})" "\n" R"({"id":2,"cmd":"take_startup_import"})" "\n"
                                R"({"id":3,"cmd":"list_projects"})" "\n",
                                "pellumbrax-harness", {"import", (folder / "doc.json").string(), "--receipt", ticket});
    ASSERT_EQ(r.status.code, 0) << r.err;
    std::ifstream in(folder / (".import-result-" + ticket + ".json"));
    const std::string result((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(result, R"({"id":"orders-reference","error":null})");
    EXPECT_FALSE(fs::exists(folder / (".import-writing-" + ticket + ".tmp")));
    auto by_id = lines(r.out);
    EXPECT_EQ(by_id["1"][0]["ok"], (json{{"id", "orders-reference"}, {"error", nullptr}})) << r.out;
    EXPECT_EQ(by_id["2"][0]["ok"], nullptr) << r.out;
    ASSERT_EQ(by_id["3"][0]["ok"].size(), 1u) << r.out;

    // A failing import is kept as its error and does not end start-up; a queued launch without
    // its request file imports nothing.
    const os::RunResult failed = run({{"PELLUMBRAX_DATA_DIR", (dir_ / "data").string()}},
                                     R"({"id":1,"cmd":"take_startup_import"})" "\n", "pellumbrax-harness",
                                     {"import", (folder / "missing.json").string()});
    ASSERT_EQ(failed.status.code, 0) << failed.err;
    const json event = lines(failed.out)["1"][0]["ok"];
    EXPECT_EQ(event["id"], nullptr);
    EXPECT_EQ(event["error"].get<std::string>().rfind("Файл карты недоступен", 0), 0u) << event;
    const fs::path marked = dir_ / "repo" / ".pellumbrax";
    fs::create_directories(marked);
    std::ofstream(marked / "project.json") << projects::demo_document(true);
    const os::RunResult queued = run({{"PELLUMBRAX_DATA_DIR", (dir_ / "q").string()}},
                                     R"({"id":1,"cmd":"take_startup_import"})" "\n", "pellumbrax-harness",
                                     {"import", (marked / "project.json").string(), "--queued", ticket});
    ASSERT_EQ(queued.status.code, 0) << queued.err;
    EXPECT_EQ(lines(queued.out)["1"][0]["ok"], nullptr);
    EXPECT_FALSE(fs::exists(marked / (".import-result-" + ticket + ".json")));
}

// Deep links as the launch argument and as lines while the harness runs; other lines unchanged.
TEST_F(Harness, TakesDeepLinksAtStartAndWhileRunning) {
    const std::string link = "pellumbrax://account/complete?code=c&state=s";
    const os::RunResult r = run({{"PELLUMBRAX_DATA_DIR", (dir_ / "data").string()}},
                                R"({"id":1,"deepLink":"vostrel://account/complete?code=c"})" "\n"
                                R"({"deepLink":"zembrook://other"})" "\n"
                                R"({"id":3,"deepLink":"https://example.com/"})" "\n"
                                R"({"id":4,"deepLink":7})" "\n"
                                R"({"id":5,"cmd":"list_projects"})" "\n",
                                "pellumbrax-harness", {link});
    ASSERT_EQ(r.status.code, 0) << r.err;
    auto by_id = lines(r.out);
    EXPECT_EQ(by_id["1"].at(0), (json{{"id", 1}, {"ok", nullptr}})) << r.out;
    EXPECT_EQ(by_id["null"].at(0), (json{{"id", nullptr}, {"ok", nullptr}})) << r.out;
    for (const char* id : {"3", "4"})
        EXPECT_EQ(by_id[id].at(0)["err"], "\"deepLink\" must be a URL of the application's schemes") << r.out;
    EXPECT_EQ(by_id["5"].at(0)["ok"], json::array()) << r.out;
}

TEST_F(Harness, WithoutOverrideUsesTheApplicationDataDirectory) {
    const os::RunResult r = run({}, R"({"id":1,"cmd":"system_locales"})" "\n");
    ASSERT_EQ(r.status.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir_ / ".local/share/app.quorvane.reader/quorvane.db"));
}

}  // namespace
}  // namespace pellumbrax::app
