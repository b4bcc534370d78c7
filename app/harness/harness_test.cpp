// The harness as a real process: start-up failures, the data directory, and a session of calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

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
                      const char* program = "pellumbrax-harness") {
        os::Command command;
        command.program = std::string(PB_BINARY_DIR) + "/" + program;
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
    EXPECT_EQ(by_id["2"][0]["error"],
              "invalid args `id` for command `get_project`: command get_project missing required key id");
    EXPECT_EQ(by_id["3"][0]["error"], "Command ask  not found");
    EXPECT_EQ(by_id["4"][0]["error"], "Tool access must be configured from the main window");
    EXPECT_EQ(by_id["5"][0]["ok"], json::array());
    EXPECT_TRUE(by_id["null"][0]["error"].is_string());
    EXPECT_EQ(by_id["6"][0]["error"], "Not available yet: the account and cloud sync");
}

TEST_F(Harness, WithoutOverrideUsesTheApplicationDataDirectory) {
    const os::RunResult r = run({}, R"({"id":1,"cmd":"system_locales"})" "\n");
    ASSERT_EQ(r.status.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir_ / ".local/share/app.quorvane.reader/quorvane.db"));
}

}  // namespace
}  // namespace pellumbrax::app
