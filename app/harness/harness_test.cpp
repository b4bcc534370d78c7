// The harness as a real process: start-up failures, the data directory, and a session of calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/projects/commands.hpp"
#include "platform/crypto/crypto.hpp"
#include "platform/http/client.hpp"
#include "platform/os/process.hpp"
#include "testing/account_service/account_service.hpp"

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

// The programs of this build tree: the window's is built only in a tree with the window.
const std::vector<const char*> programs = {"pellumbrax-harness",
#ifdef PB_WINDOW_PROGRAM
                                           "pellumbrax"
#endif
};

// The program itself stops there too, before it needs a display.
TEST_F(Harness, AnEmptyOverrideWinsAndStopsStartUp) {
    const fs::path valid = dir_ / "valid";
    for (const char* program : programs) {
        const os::RunResult r = run({{"PELLUMBRAX_DATA_DIR", ""}, {"VOSTREL_DATA_DIR", valid.string()}}, "", program);
        EXPECT_EQ(r.status.code, 101) << program;
        EXPECT_EQ(r.err.rfind("absolute data directory", 0), 0u) << r.err;
        EXPECT_FALSE(fs::exists(valid));
    }
}

// An empty PELLUMBRAX_API_URL counts as set, wins over the next variable and fails the address
// rule: start-up ends, in the harness and in the program with its window.
TEST_F(Harness, AnUnacceptableAccountAddressEndsSetUp) {
    for (const std::string program : programs) {
        std::vector<std::pair<std::string, std::optional<std::string>>> env{
            {"PELLUMBRAX_DATA_DIR", (dir_ / "d").string()},
            {"PELLUMBRAX_API_URL", ""},
            {"VOSTREL_API_URL", "https://ok/"}};
        if (program == "pellumbrax") {
            if (!std::getenv("DISPLAY")) continue;               // its set-up runs inside the window's start
            env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");  // GTK's own allocations at exit
        }
        const os::RunResult r = run(env,
                                    R"({"id":1,"cmd":"list_projects"})"
                                    "\n",
                                    program.c_str());
        EXPECT_EQ(r.status.code, 101) << program;
        EXPECT_NE(r.err.find("Укажите адрес сервера синхронизации"), std::string::npos) << program << ": " << r.err;
        EXPECT_EQ(r.out, "") << program;
    }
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
    EXPECT_EQ(by_id["6"][0]["err"], "UNAUTHENTICATED");  // nobody is signed in
    // The harness attaches the channel a command declares (`onPreview` here), so the call gets
    // past its arguments to the project it names.
    EXPECT_EQ(by_id["7"][0]["err"], "Проект не найден");
}

// The account commands of the whole program against the account service's stand-in, reached
// through the address file; the session is the token file a sign-in leaves behind.
TEST_F(Harness, ServesTheAccountFromItsTokenFile) {
    testing::AccountService service;
    const std::string token = service.add_user({"u1", "Ann", "ann@example.com", std::nullopt});
    const fs::path endpoints = dir_ / "endpoints.json";
    std::ofstream(endpoints) << json{{"account-api", service.api_base()}, {"account-web", service.web_base()}}.dump();
    const fs::path data = dir_ / "data";
    fs::create_directories(data);
    // The file's name is the fingerprint of [API base, data directory].
    const fs::path token_file =
        data / (".account-" + crypto::sha256_hex(json::array({service.api_base(), data.string()}).dump()) + ".secret");
    {
        std::ofstream(token_file) << token;
        fs::permissions(token_file, fs::perms::owner_read | fs::perms::owner_write);
    }
    const std::vector<std::pair<std::string, std::optional<std::string>>> env{
        {"PELLUMBRAX_DATA_DIR", data.string()}, {"PELLUMBRAX_ENDPOINTS", endpoints.string()}};
    auto session = [&](const std::string& input) {
        const os::RunResult r = run(env, input);
        EXPECT_EQ(r.status.code, 0) << r.err;
        return lines(r.out);
    };

    // One request line.
    auto line = [](int id, const char* cmd, json args = json::object()) {
        return json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump() + "\n";
    };

    // A proxy's error page in place of the service's answer.
    service.fail("/api/session", 502, "<html><body><h1>502 Bad Gateway</h1></body></html>", 1);
    EXPECT_EQ(session(line(1, "account_profile"))["1"][0]["err"], "ACCOUNT_UNAVAILABLE");

    const std::string over(8'388'609, 'x');
    auto by_id = session(line(1, "account_profile") + line(2, "set_chat_background", {{"preset", "grid"}}) +
                         json{{"id", 3}, {"cmd", "upload_chat_background"}, {"bytes", crypto::base64(over)}}.dump() +
                         "\n" + line(4, "account_open_web", {{"language", "en"}, {"profile", true}}));
    // The two task commands run side by side, so the profile may carry the new background already.
    const json profile = by_id["1"][0]["ok"];
    EXPECT_EQ(profile["id"], "u1");
    EXPECT_EQ(profile["name"], "Ann");
    EXPECT_EQ(profile["email"], "ann@example.com");
    EXPECT_FALSE(profile.contains("avatarUrl"));
    EXPECT_EQ(by_id["2"][0]["ok"], json::parse(R"({"preset":"grid","imageId":null,"revision":1})"));
    EXPECT_EQ(by_id["3"][0]["err"], "BACKGROUND_TOO_LARGE");
    EXPECT_EQ(by_id["4"][0]["ok"], nullptr);
    ASSERT_EQ(by_id["events"].size(), 1u);
    EXPECT_EQ(by_id["events"][0],
              json({{"event", "harness-open-url"}, {"payload", service.web_base() + "en/profile/"}}));
    for (const testing::AccountService::Seen& seen : service.requests()) EXPECT_NE(seen.method, "PUT") << seen.path;

    EXPECT_EQ(session(line(1, "account_logout"))["1"][0]["ok"], nullptr);
    EXPECT_FALSE(fs::exists(token_file));
    const testing::AccountService::Seen last = service.requests().back();
    EXPECT_EQ(last.method + " " + last.path, "POST /api/account/sign-out");
    EXPECT_EQ(last.authorization, "Bearer " + token);
    // Signed out now: the next start has no session and asks nothing.
    const size_t seen = service.requests().size();
    EXPECT_EQ(session(line(1, "account_profile"))["1"][0]["ok"], nullptr);
    EXPECT_EQ(service.requests().size(), seen);
}

// A sign-in without a window: the start registers the deep-link schemes in the run's own XDG
// folders and opens the service's page; the page's deep link, given to a later run as its launch
// argument, completes the sign-in there and announces it.
TEST_F(Harness, SignsInHeadlessThroughTheServicePageAndADeepLink) {
    testing::AccountService service;
    service.add_user({"u1", "Ann", "ann@example.com", std::nullopt});
    const fs::path endpoints = dir_ / "endpoints.json";
    std::ofstream(endpoints) << json{{"account-api", service.api_base()}, {"account-web", service.web_base()}}.dump();
    const fs::path data = dir_ / "data";
    const std::vector<std::pair<std::string, std::optional<std::string>>> env{
        {"PELLUMBRAX_DATA_DIR", data.string()},
        {"PELLUMBRAX_ENDPOINTS", endpoints.string()},
        {"XDG_DATA_HOME", (dir_ / "xdg-data").string()},
        {"XDG_CONFIG_HOME", (dir_ / "xdg-config").string()}};

    const os::RunResult started = run(env, R"({"id":1,"cmd":"account_start_browser_login","args":{"language":"en"}})" "\n");
    ASSERT_EQ(started.status.code, 0) << started.err;
    auto by_id = lines(started.out);
    EXPECT_EQ(by_id["1"].at(0)["ok"], nullptr) << started.out;
    ASSERT_EQ(by_id["events"].size(), 1u) << started.out;
    EXPECT_EQ(by_id["events"][0]["event"], "harness-open-url");
    const std::string page = by_id["events"][0]["payload"];
    EXPECT_EQ(page.rfind(service.web_base() + "en/sign-in/?client=app&scheme=pellumbrax&state=", 0), 0u) << page;

    // The desktop entry of this data directory's identifier, the handler of every scheme.
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(dir_ / "xdg-data" / "applications")) entries.push_back(e.path());
    ASSERT_EQ(entries.size(), 1u);
    const std::string entry_name = entries[0].filename().string();
    EXPECT_EQ(entry_name.rfind("app.quorvane.reader.profile-", 0), 0u) << entry_name;
    std::ifstream entry_file(entries[0]);
    const std::string entry((std::istreambuf_iterator<char>(entry_file)), std::istreambuf_iterator<char>());
    EXPECT_NE(entry.find("pellumbrax-harness\" %u"), std::string::npos) << entry;
    std::ifstream mime_file(dir_ / "xdg-config" / "mimeapps.list");
    const std::string mime((std::istreambuf_iterator<char>(mime_file)), std::istreambuf_iterator<char>());
    for (const char* scheme : {"pellumbrax", "vostrel", "zembrook"})
        EXPECT_NE(mime.find(std::string("x-scheme-handler/") + scheme + "=" + entry_name), std::string::npos) << mime;

    // What the browser is sent back with.
    http::Client client{http::Options{}};
    const http::Response redirect = client.send(http::Request(http::Method::get, page));
    ASSERT_EQ(redirect.status, 302);
    const std::string link(redirect.headers.get("Location").value_or(""));
    ASSERT_EQ(link.rfind("pellumbrax://account/complete?code=", 0), 0u) << link;

    const os::RunResult completed = run(env, "", "pellumbrax-harness", {link});
    ASSERT_EQ(completed.status.code, 0) << completed.err;
    by_id = lines(completed.out);
    ASSERT_EQ(by_id["events"].size(), 1u) << completed.out;
    EXPECT_EQ(by_id["events"][0], json::parse(R"({"event":"pellumbrax-browser-sign-in","payload":{"profile":
        {"id":"u1","name":"Ann","email":"ann@example.com","chatBackground":null},"failed":false}})"));

    // Signed in from now on; the same link again finds no sign-in waiting.
    const os::RunResult later = run(env, R"({"id":1,"cmd":"account_profile"})" "\n", "pellumbrax-harness", {link});
    ASSERT_EQ(later.status.code, 0) << later.err;
    by_id = lines(later.out);
    EXPECT_EQ(by_id["1"].at(0)["ok"]["id"], "u1") << later.out;
    EXPECT_TRUE(by_id["events"].empty()) << later.out;
}

// The command-line import of this process: the result file beside the document, and the kept
// outcome handed to the interface once.
TEST_F(Harness, ImportsTheDocumentOnTheCommandLine) {
    const fs::path folder = dir_ / "x";
    fs::create_directories(folder);
    std::ofstream(folder / "doc.json") << projects::demo_document(false);
    const std::string ticket = "0123456789abcdefABCDEF0123456789";
    const os::RunResult r = run({{"PELLUMBRAX_DATA_DIR", (dir_ / "data").string()}},
                                R"({"id":1,"cmd":"take_startup_import"})"
                                "\n"
                                R"({"id":2,"cmd":"take_startup_import"})"
                                "\n"
                                R"({"id":3,"cmd":"list_projects"})"
                                "\n",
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
                                     R"({"id":1,"cmd":"take_startup_import"})"
                                     "\n",
                                     "pellumbrax-harness", {"import", (folder / "missing.json").string()});
    ASSERT_EQ(failed.status.code, 0) << failed.err;
    const json event = lines(failed.out)["1"][0]["ok"];
    EXPECT_EQ(event["id"], nullptr);
    EXPECT_EQ(event["error"].get<std::string>().rfind("Файл карты недоступен", 0), 0u) << event;
    const fs::path marked = dir_ / "repo" / ".pellumbrax";
    fs::create_directories(marked);
    std::ofstream(marked / "project.json") << projects::demo_document(true);
    const os::RunResult queued =
        run({{"PELLUMBRAX_DATA_DIR", (dir_ / "q").string()}},
            R"({"id":1,"cmd":"take_startup_import"})"
            "\n",
            "pellumbrax-harness", {"import", (marked / "project.json").string(), "--queued", ticket});
    ASSERT_EQ(queued.status.code, 0) << queued.err;
    EXPECT_EQ(lines(queued.out)["1"][0]["ok"], nullptr);
    EXPECT_FALSE(fs::exists(marked / (".import-result-" + ticket + ".json")));
}

// Deep links as the launch argument and as lines while the harness runs; other lines unchanged.
TEST_F(Harness, TakesDeepLinksAtStartAndWhileRunning) {
    const std::string link = "pellumbrax://account/complete?code=c&state=s";
    const os::RunResult r = run({{"PELLUMBRAX_DATA_DIR", (dir_ / "data").string()}},
                                R"({"id":1,"deepLink":"vostrel://account/complete?code=c"})"
                                "\n"
                                R"({"deepLink":"zembrook://other"})"
                                "\n"
                                R"({"id":3,"deepLink":"https://example.com/"})"
                                "\n"
                                R"({"id":4,"deepLink":7})"
                                "\n"
                                R"({"id":5,"cmd":"list_projects"})"
                                "\n",
                                "pellumbrax-harness", {link});
    ASSERT_EQ(r.status.code, 0) << r.err;
    auto by_id = lines(r.out);
    EXPECT_EQ(by_id["1"].at(0), (json{{"id", 1}, {"ok", nullptr}})) << r.out;
    EXPECT_EQ(by_id["null"].at(0), (json{{"id", nullptr}, {"ok", nullptr}})) << r.out;
    for (const char* id : {"3", "4"})
        EXPECT_EQ(by_id[id].at(0)["err"], "\"deepLink\" must be a URL of the application's schemes") << r.out;
    EXPECT_EQ(by_id["5"].at(0)["ok"], json::array()) << r.out;
}

// Several processes on one data directory (a second instance through another spelling of the
// path, or the harness beside the window): every acknowledged edit survives, none is overwritten
// by a writer that read the project before it. A process that waited longer than the store's busy
// timeout is told so ("database is locked") and its edit is not made; that is no loss.
TEST_F(Harness, ProcessesSharingADataDirectoryLoseNoEdit) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> env = {
        {"PELLUMBRAX_DATA_DIR", (dir_ / "data").string()}};
    constexpr int writers = 6;
    constexpr int rounds = 20;
    const auto card = [](const char* kind, int w, int r) {
        return std::string(kind) + std::to_string(w) + "-" + std::to_string(r);
    };
    const os::RunResult created = run(env, R"({"id":1,"cmd":"create_project","args":{"title":"Shared"}})"
                                           "\n");
    ASSERT_EQ(created.status.code, 0) << created.err;
    const std::string project = lines(created.out)["1"].at(0)["ok"]["project"]["projectId"];
    std::string setup;
    for (int w = 0; w < writers; ++w) {
        json existing = json::array();
        for (int r = 0; r < rounds; ++r)
            existing.push_back({{"id", card("e", w, r)}, {"title", "Card"}, {"body", "start"}});
        setup += json{{"id", w}, {"cmd", "edit_diagram"}, {"args", {{"id", project}, {"edit", {{"cards", existing}}}}}}
                     .dump() +
                 "\n";
    }
    const os::RunResult prepared = run(env, setup);
    ASSERT_EQ(prepared.status.code, 0) << prepared.err;
    for (int w = 0; w < writers; ++w)
        ASSERT_TRUE(lines(prepared.out)[std::to_string(w)].at(0).contains("ok")) << prepared.out;

    // Each writer adds cards of its own and rewrites cards of its own, all in one stream.
    std::vector<os::RunResult> results(writers);
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        std::string input;
        for (int r = 0; r < rounds; ++r) {
            const json add = {{"cards", {{{"id", card("a", w, r)}, {"title", "Added"}, {"body", "b"}}}}};
            input +=
                json{{"id", 2 * r}, {"cmd", "edit_diagram"}, {"args", {{"id", project}, {"edit", add}}}}.dump() + "\n";
            input +=
                json{{"id", 2 * r + 1},
                     {"cmd", "edit_card"},
                     {"args", {{"id", project}, {"cardId", card("e", w, r)}, {"title", "Card"}, {"body", "edited"}}}}
                    .dump() +
                "\n";
        }
        threads.emplace_back([&, w, input] { results[w] = run(env, input); });
    }
    for (auto& t : threads) t.join();

    std::set<std::string> acknowledged;  // cards whose change was answered ok
    int busy = 0;
    for (int w = 0; w < writers; ++w) {
        ASSERT_EQ(results[w].status.code, 0) << results[w].err;
        auto by_id = lines(results[w].out);
        for (int id = 0; id < 2 * rounds; ++id) {
            const std::vector<json>& replies = by_id[std::to_string(id)];
            ASSERT_EQ(replies.size(), 1u) << w << " " << id;
            if (replies[0].contains("ok")) acknowledged.insert(card(id % 2 ? "e" : "a", w, id / 2));
            else if (replies[0]["err"] == "database is locked") ++busy;
            else ADD_FAILURE() << replies[0].dump();
        }
    }
    EXPECT_LT(busy, writers * rounds / 5) << "most writes waited out the busy timeout";

    const os::RunResult check =
        run(env, json{{"id", 1}, {"cmd", "get_project"}, {"args", {{"id", project}}}}.dump() + "\n" +
                     json{{"id", 2}, {"cmd", "project_history"}, {"args", {{"id", project}}}}.dump() + "\n");
    ASSERT_EQ(check.status.code, 0) << check.err;
    auto by_id = lines(check.out);
    std::map<std::string, std::string> bodies;
    for (const json& c : by_id["1"].at(0)["ok"]["project"]["cards"]) bodies[c["id"]] = c["body"];
    int lost = 0;
    for (const std::string& id : acknowledged) {
        const bool kept = id[0] == 'a' ? bodies.count(id) == 1 : bodies[id] == "edited";
        lost += !kept;
    }
    EXPECT_EQ(lost, 0) << "acknowledged changes overwritten by another process";
    // One history entry per acknowledged change, besides the creation and the set-up.
    EXPECT_EQ(by_id["2"].at(0)["ok"].size(), 1u + writers + acknowledged.size());
    std::printf("%d processes x %d changes: %zu acknowledged, %d busy, %d lost\n", writers, 2 * rounds,
                acknowledged.size(), busy, lost);
}

// What a reply echoes of its request stays small, and an id comes back exactly as written.
TEST_F(Harness, EchoesIdsAsWrittenAndBoundsWhatItEchoes) {
    const std::string long_name(1 << 20, 'x');
    const std::string long_id = "\"" + std::string(1 << 20, '7') + "\"";
    const os::RunResult r = run({{"PELLUMBRAX_DATA_DIR", (dir_ / "data").string()}},
                                R"({"id":123456789012345678901234567890,"cmd":"system_locales"})"
                                "\n"
                                R"({"id":-0.50,"cmd":"nope"})"
                                "\n"
                                R"({"cmd":"system_locales","id" : 1e3 })"
                                "\n"
                                R"({"id":"s\"1","cmd":"system_locales"})"
                                "\n"
                                "{\"id\":" +
                                    long_id +
                                    ",\"cmd\":\"system_locales\"}\n"
                                    "{\"id\":2,\"cmd\":\"get_settingsé" +
                                    long_name + "\"}\n");
    ASSERT_EQ(r.status.code, 0) << r.err;
    std::vector<std::string> replies;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) replies.push_back(line);
    ASSERT_EQ(replies.size(), 6u) << r.out.substr(0, 2000);
    std::set<std::string> starts;
    for (const std::string& line : replies) {
        EXPECT_LT(line.size(), 300u) << line.substr(0, 300);
        starts.insert(line.substr(0, line.find(",\"")));
    }
    EXPECT_EQ(starts, (std::set<std::string>{R"({"id":123456789012345678901234567890)", R"({"id":-0.50)",
                                             R"({"id":1e3)", R"({"id":"s\"1")", R"({"id":null)", R"({"id":2)"}));
    for (const std::string& line : replies) {
        const json reply = json::parse(line);
        if (reply["id"] == 2) {
            EXPECT_EQ(reply["err"], "Command get_settingsé" + long_name.substr(0, 64 - 14) + "… not found");
        }
        if (reply["id"].is_null()) {
            EXPECT_EQ(reply["err"], "a request id is at most 1024 bytes long");
        }
    }
}

// A NUL ends a path early for the system: the commands refuse such a path with their own message
// instead of using the part before it.
TEST_F(Harness, RefusesFolderPathsHoldingANul) {
    const fs::path repo = dir_ / "repo";
    fs::create_directories(repo);
    const std::string nul = repo.string() + std::string(1, '\0') + "/../../x";
    const auto request = [&](int id, const std::string& cmd, json args) {
        return json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump() + "\n";
    };
    const os::RunResult r =
        run({{"PELLUMBRAX_DATA_DIR", (dir_ / "data").string()}},
            request(1, "create_project", {{"path", nul}}) + request(2, "inspect_project_folder", {{"path", nul}}) +
                request(3, "open_demo", json::object()) +
                request(4, "bind_repository", {{"id", "orders-reference"}, {"path", nul}}) +
                request(5, "bind_repositories", {{"id", "orders-reference"}, {"paths", {repo.string(), nul}}}));
    ASSERT_EQ(r.status.code, 0) << r.err;
    auto by_id = lines(r.out);
    for (const char* id : {"1", "2", "4", "5"}) EXPECT_EQ(by_id[id].at(0)["err"], "Выберите папку проекта") << id;
    EXPECT_EQ(by_id["3"].at(0)["ok"]["folders"], json::array());
    const os::RunResult after =
        run({{"PELLUMBRAX_DATA_DIR", (dir_ / "data").string()}},
            request(1, "get_project", {{"id", "orders-reference"}}) + request(2, "list_projects", json::object()));
    by_id = lines(after.out);
    EXPECT_EQ(by_id["1"].at(0)["ok"]["folders"], json::array()) << after.out;
    EXPECT_EQ(by_id["2"].at(0)["ok"].size(), 1u) << after.out;  // only the demo
}

// A burst of requests in one stream: every request gets exactly one whole reply line, reads keep
// being answered while writers queue for the lock, and descriptors do not run out, neither under
// a limit that cannot be raised nor under a low soft limit that start-up raises.
TEST_F(Harness, ABurstOfRequestsIsAnsweredOnceEach) {
    const std::string prlimit = "/usr/bin/prlimit";
    if (!fs::exists(prlimit)) GTEST_SKIP() << "no prlimit";
    const std::vector<std::pair<std::string, std::optional<std::string>>> env = {
        {"PELLUMBRAX_DATA_DIR", (dir_ / "data").string()}};
    const os::RunResult setup = run(env, R"({"id":1,"cmd":"open_demo"})"
                                         "\n"
                                         R"({"id":2,"cmd":"create_project"})"
                                         "\n");
    ASSERT_EQ(setup.status.code, 0) << setup.err;
    const std::string written = lines(setup.out)["2"].at(0)["ok"]["project"]["projectId"];

    struct Burst {
        const char* limit;
        int requests;
    };
    for (const Burst burst : {Burst{"--nofile=256:256", 3000}, Burst{"--nofile=40:4096", 600}}) {
        SCOPED_TRACE(burst.limit);
        std::string input;
        std::set<int> writes;
        for (int id = 0; id < burst.requests; ++id) {
            json request = {{"id", id}, {"cmd", "project_history"}, {"args", {{"id", "orders-reference"}}}};
            if (id % 3 == 0) {
                request = {
                    {"id", id},
                    {"cmd", "edit_card"},
                    {"args", {{"id", written}, {"cardId", "overview"}, {"title", "T"}, {"body", std::to_string(id)}}}};
                writes.insert(id);
            }
            input += request.dump() + "\n";
        }
        os::Command command;
        command.program = prlimit;
        command.args = {burst.limit, std::string(PB_BINARY_DIR) + "/pellumbrax-harness"};
        command.env = {{"PELLUMBRAX_DATA_DIR", (dir_ / "data").string()}, {"HOME", dir_.string()}};
        command.input = input;
        command.timeout = std::chrono::milliseconds(240'000);
        const os::RunResult result = os::run(command);
        ASSERT_EQ(result.status.code, 0) << result.err;

        std::map<int, int> answers;
        int line_count = 0, failures = 0, first_read = -1, last_write = -1;
        std::istringstream out(result.out);
        for (std::string line; std::getline(out, line); ++line_count) {
            const json reply = json::parse(line);  // a spliced line would not parse
            const int id = reply["id"];
            ++answers[id];
            if (!reply.contains("ok")) ++failures;
            if (writes.count(id)) last_write = line_count;
            else if (first_read < 0) first_read = line_count;
        }
        EXPECT_EQ(line_count, burst.requests);
        EXPECT_EQ(static_cast<int>(answers.size()), burst.requests);
        EXPECT_EQ(std::count_if(answers.begin(), answers.end(), [](const auto& a) { return a.second != 1; }), 0);
        EXPECT_EQ(failures, 0) << result.out.substr(0, 2000);
        EXPECT_LT(first_read, last_write) << "reads waited for every write";
        std::printf("burst %s: %d requests, %d reply lines, %zu ids answered, %d failed\n", burst.limit, burst.requests,
                    line_count, answers.size(), failures);
    }
}

// Without a private runtime folder, the program keeps its single-instance lock in a folder of
// its own under the temporary folder. One another user made first there does not stop start-up:
// the program takes the next name for itself, and a second launch still finds it and hands over.
TEST_F(Harness, AForeignInstanceFolderDoesNotStopTheProgram) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    const fs::path tmp = dir_ / "tmp";
    fs::create_directories(tmp);
    const fs::path foreign = tmp / ("pellumbrax-" + std::to_string(geteuid()));
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    os::Command command;
    command.program = std::string(PB_BINARY_DIR) + "/pellumbrax";
    command.env = {{"XDG_RUNTIME_DIR", std::nullopt},
                   {"TMPDIR", tmp.string()},
                   {"HOME", dir_.string()},
                   {"XDG_DATA_HOME", std::nullopt},
                   {"PELLUMBRAX_DATA_DIR", (dir_ / "data").string()},
                   {"MESA_SHADER_CACHE_DISABLE", "true"}};
    command.stdout_mode = os::Stdio::null;
    command.stderr_mode = os::Stdio::pipe;
    os::Child first = os::Child::spawn(command);
    const fs::path ours = tmp / (foreign.filename().string() + "-1");
    bool listening = false;
    for (int i = 0; i < 600 && !listening; ++i) {
        if (first.try_wait()) break;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(ours, ec))
            if (entry.path().extension() == ".sock") listening = true;
        if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(listening) << "the first launch never listened in " << ours << ": " << first.read_errors_available();
    struct stat st {};
    ASSERT_EQ(lstat(ours.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());

    command.stderr_mode = os::Stdio::pipe;
    command.timeout = std::chrono::milliseconds(30'000);
    const os::RunResult second = os::run(command);
    EXPECT_EQ(second.status.code, 0) << second.err;
    EXPECT_FALSE(first.try_wait()) << "the first launch ended";
    first.kill();
    first.wait();
}

// The start-up import reads one byte past the document limit, so a longer file meets the
// document's own refusal, byte-order marks counted.
TEST_F(Harness, TheStartUpImportOfADocumentAtTheSizeLimit) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::string document(projects::demo_document(false));
    const auto padded = [&](size_t size, bool with_bom) {
        std::string text = (with_bom ? bom : "") + document;
        text.resize(size, ' ');
        return text;
    };
    const size_t limit = 12'582'912;
    // Past the limit the read is cut in the middle of a two-byte letter: still the size refusal.
    std::string cut = padded(limit, false);
    while (cut.size() < limit + 4096) cut += "я";
    const struct {
        const char* name;
        std::string text;
        json event;
    } cases[] = {
        {"at the limit", padded(limit, false), {{"id", "orders-reference"}, {"error", nullptr}}},
        {"one byte more", padded(limit + 1, false), {{"id", nullptr}, {"error", "Файл карты превышает 12 МиБ"}}},
        {"one byte more with a mark",
         padded(limit + 1, true),
         {{"id", nullptr}, {"error", "Файл карты превышает 12 МиБ"}}},
        {"longer, a letter cut", cut, {{"id", nullptr}, {"error", "Файл карты превышает 12 МиБ"}}},
    };
    for (const auto& c : cases) {
        const fs::path file = dir_ / "doc.json";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
        ASSERT_EQ(fs::file_size(file), c.text.size());
        const os::RunResult r = run({{"PELLUMBRAX_DATA_DIR", (dir_ / "data").string()}},
                                    R"({"id":1,"cmd":"take_startup_import"})"
                                    "\n",
                                    "pellumbrax-harness", {"import", file.string()});
        ASSERT_EQ(r.status.code, 0) << c.name << ": " << r.err;
        EXPECT_EQ(lines(r.out)["1"][0]["ok"], c.event) << c.name << ": " << r.out;
    }
}

// A required argument given as null is a value of the wrong type, not a missing one; only an
// optional argument reads null as not given, and an argument that takes any JSON takes null too.
TEST_F(Harness, NullArgumentsAreValuesOfTheirType) {
    const struct {
        const char* cmd;
        json args;
        const char* err;
    } cases[] = {
        {"get_project", json::object(),
         "invalid args `id` for command `get_project`: command get_project missing required key id"},
        {"get_project",
         {{"id", nullptr}},
         "invalid args `id` for command `get_project`: invalid type: null, expected a string"},
        {"get_project",
         {{"id", 5}},
         "invalid args `id` for command `get_project`: invalid type: integer `5`, expected a string"},
        {"edit_diagram",
         {{"id", "p"}},
         "invalid args `edit` for command `edit_diagram`: command edit_diagram missing required key edit"},
        {"edit_diagram",
         {{"id", "p"}, {"edit", nullptr}},
         "invalid args `edit` for command `edit_diagram`: invalid type: null, expected struct DiagramEdit"},
        {"edit_diagram",
         {{"id", "p"}, {"edit", "x"}},
         "invalid args `edit` for command `edit_diagram`: invalid type: string \"x\", expected struct DiagramEdit"},
        {"save_route",
         {{"id", "p"}},
         "invalid args `route` for command `save_route`: command save_route missing required key route"},
        {"save_route",
         {{"id", "p"}, {"route", nullptr}},
         "invalid args `route` for command `save_route`: invalid type: null, expected a sequence"},
        {"save_route",
         {{"id", "p"}, {"route", "c"}},
         "invalid args `route` for command `save_route`: invalid type: string \"c\", expected a sequence"},
        {"set_tool_access", json::object(),
         "invalid args `access` for command `set_tool_access`: command set_tool_access missing required key access"},
        {"set_tool_access",
         {{"access", nullptr}},
         "invalid args `access` for command `set_tool_access`: invalid type: null, expected enum ToolAccess"},
        {"set_tool_access",
         {{"access", true}},
         "invalid args `access` for command `set_tool_access`: invalid type: boolean `true`, expected enum ToolAccess"},
        {"resolve_conflict",
         {{"id", "p"}, {"alternative", nullptr}},
         "invalid args `alternative` for command `resolve_conflict`: invalid type: null, expected a boolean"},
        {"project_chat_request", json::object(),
         "invalid args `request` for command `project_chat_request`: command project_chat_request missing required key "
         "request"},
        // Any JSON: null reaches the command, which finds nobody signed in.
        {"project_chat_request", {{"request", nullptr}}, "UNAUTHENTICATED"},
        // Optional: null is not given, and the command runs to its own refusal.
        {"project_history", {{"id", "nope"}, {"cardId", nullptr}}, nullptr},
    };
    std::string input;
    for (size_t i = 0; i < std::size(cases); ++i)
        input += json{{"id", i}, {"cmd", cases[i].cmd}, {"args", cases[i].args}}.dump() + "\n";
    const os::RunResult r = run({{"PELLUMBRAX_DATA_DIR", (dir_ / "data").string()}}, input);
    ASSERT_EQ(r.status.code, 0) << r.err;
    auto by_id = lines(r.out);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::vector<json>& replies = by_id[std::to_string(i)];
        ASSERT_EQ(replies.size(), 1u) << cases[i].cmd << " " << cases[i].args << "\n" << r.out;
        if (cases[i].err == nullptr) {
            EXPECT_EQ(replies[0]["err"].get<std::string>().rfind("invalid args", 0), std::string::npos)
                << cases[i].cmd << " " << cases[i].args << ": " << replies[0];
        } else {
            EXPECT_EQ(replies[0]["err"], cases[i].err) << cases[i].cmd << " " << cases[i].args;
        }
    }
}

TEST_F(Harness, WithoutOverrideUsesTheApplicationDataDirectory) {
    const os::RunResult r = run({}, R"({"id":1,"cmd":"system_locales"})" "\n");
    ASSERT_EQ(r.status.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir_ / ".local/share/app.quorvane.reader/quorvane.db"));
}

// Maps, history and account tokens live in the data directory: every level the program creates
// is the owner's only; a directory that was there keeps its mode.
TEST_F(Harness, TheDataDirectoryItCreatesIsOwnerOnly) {
    const auto mode = [](const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    ::chmod(dir_.c_str(), 0755);
    const os::RunResult home = run({}, R"({"id":1,"cmd":"system_locales"})"
                                       "\n");
    ASSERT_EQ(home.status.code, 0) << home.err;
    for (const char* level : {".local", ".local/share", ".local/share/app.quorvane.reader"})
        EXPECT_EQ(mode(dir_ / level), 0700u) << level;
    EXPECT_EQ(mode(dir_), 0755u);

    const fs::path kept = dir_ / "kept";
    fs::create_directories(kept);
    ::chmod(kept.c_str(), 0751);
    const os::RunResult deep =
        run({{"PELLUMBRAX_DATA_DIR", (kept / "a" / "b" / "data").string()}}, R"({"id":1,"cmd":"system_locales"})"
                                                                             "\n");
    ASSERT_EQ(deep.status.code, 0) << deep.err;
    for (const char* level : {"a", "a/b", "a/b/data"}) EXPECT_EQ(mode(kept / level), 0700u) << level;
    EXPECT_EQ(mode(kept), 0751u);
}

}  // namespace
}  // namespace pellumbrax::app
