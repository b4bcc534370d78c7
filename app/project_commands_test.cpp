// The project commands through the command table: arguments, the write lock, results as JSON.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "app/command_test_support.hpp"
#include "app/commands.hpp"
#include "app/imports.hpp"
#include "app/startup.hpp"
#include "platform/json/read.hpp"
#include "testing/cards.hpp"
#include "testing/eventually.hpp"

namespace pellumbrax::app {
namespace {

using command_testing::expect_ok;
using command_testing::expect_error;
namespace fs = std::filesystem;
using nlohmann::json;
using testing::eventually;

// Records what commands ask of the program around them.
class RecordingHost : public Host {
public:
    void emit(std::string_view event, const nlohmann::json& payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(event, payload);
    }
    void open_url(const std::string& url) override {
        std::lock_guard lock(mutex_);
        opened_.push_back(url);
    }
    std::vector<std::pair<std::string, json>> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, json>> events_;
    std::vector<std::string> opened_;
};

class ProjectCommands : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"PELLUMBRAX_API_URL", "VOSTREL_API_URL", "ZEMBROOK_API_URL", "PELLUMBRAX_WEB_URL",
                                 "VOSTREL_WEB_URL", "ZEMBROOK_WEB_URL"})
            unsetenv(name);
        std::string pattern = (fs::temp_directory_path() / "pb-projects-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        app_.state = open_state((dir_ / "data").string(), "app.test");
        app_.host = &host_;
    }
    void TearDown() override {
        app_.tasks.shutdown();
        fs::remove_all(dir_);
    }

    Outcome call(std::string name, json args = json::object()) {
        // Bounded: a command stuck on the write lock fails the test instead of hanging it.
        try {
            return dispatch(app_, std::move(name), std::move(args), "main")
                .wait({}, runtime::Deadline::after(testing::wait_limit));
        } catch (const runtime::TimedOut&) {
            return {false, "no answer in time: a refused call does not wait for the write lock", false};
        }
    }
    json ok(std::string name, json args = json::object()) { return expect_ok(call(name, std::move(args)), name); }
    std::string error(std::string name, json args = json::object()) { return expect_error(call(name, std::move(args)), name); }

    fs::path dir_;
    RecordingHost host_;
    Application app_;
};

TEST_F(ProjectCommands, CreateProjectWithoutArgumentsStartsTheDefaultMap) {
    const json stored = ok("create_project");
    const json& project = stored["project"];
    EXPECT_EQ(project["title"], "Новый проект");
    EXPECT_EQ(project["rootCardId"], "overview");
    const std::string id = project["projectId"];
    EXPECT_TRUE(std::regex_match(id, std::regex("project-[0-9a-f]{32}"))) << id;

    const json history = ok("project_history", {{"id", id}});
    ASSERT_EQ(history.size(), 1u) << history;
    EXPECT_EQ(history[0]["kind"], "import");
    EXPECT_EQ(history[0]["author"], nullptr);
    EXPECT_EQ(app_.state->store.preferences().lastProject, id);
}

TEST_F(ProjectCommands, OpeningTheDemoTwiceKeepsOneProject) {
    for (const json& language : {json("ru"), json(nullptr)}) {
        const json stored = ok("open_demo", {{"language", language}});
        EXPECT_EQ(stored["project"]["projectId"], "orders-reference");
    }
    const json listed = ok("list_projects");
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_EQ(app_.state->store.preferences().lastProject, "orders-reference");
}

TEST_F(ProjectCommands, ExportIsThePrettyDocumentText) {
    EXPECT_EQ(ok("open_demo", {{"language", "en"}})["project"]["projectId"], "orders-reference-en");
    const json text = ok("export_project", {{"id", "orders-reference-en"}, {"includedPaths", json::array()}});
    ASSERT_TRUE(text.is_string());
    const std::string document = text;
    EXPECT_EQ(document.rfind("{\n  \"schemaVersion\"", 0), 0u) << document.substr(0, 40);
    EXPECT_NE(document.back(), '\n');
    EXPECT_EQ(json::parse(document)["projectId"], "orders-reference-en");
}

TEST_F(ProjectCommands, EditsRenamesAndRemoves) {
    const std::string id = ok("create_project", {{"title", "  Карта  "}})["project"]["projectId"];
    const json renamed = ok("rename_project", {{"id", id}, {"title", "Другая"}});
    EXPECT_EQ(renamed["project"]["title"], "Другая");

    const json edited = ok("edit_card", {{"id", id}, {"cardId", "overview"}, {"title", "Обзор"}, {"body", "Текст"},
                                         {"layerTitle", nullptr}});
    EXPECT_EQ(edited["project"]["cards"][0]["title"], "Обзор");
    EXPECT_EQ(error("edit_card", {{"id", id}, {"cardId", "nope"}, {"title", "t"}, {"body", "b"}}), "Карточка не найдена");

    const json history = ok("project_history", {{"id", id}});
    EXPECT_GE(history.size(), 2u);
    EXPECT_EQ(history[0]["kind"], "manual");

    EXPECT_EQ(ok("changed_source_cards", {{"id", id}, {"recheck", true}}), json::array());
    EXPECT_EQ(ok("remove_project", {{"id", id}}), nullptr);
    EXPECT_EQ(ok("list_projects"), json::array());
}

TEST_F(ProjectCommands, ArgumentsAreRefusedBeforeTheWriteLock) {
    // A writer holds the lock; refused calls still answer at once.
    auto held = app_.state->write_lock.lock();
    EXPECT_EQ(error("rename_project", {{"id", "p"}}),
              "invalid args `title` for command `rename_project`: command rename_project missing required key title");
    EXPECT_THAT(error("edit_diagram", {{"id", "p"}, {"edit", json::array({1})}}),
                ::testing::StartsWith("invalid args `edit` for command `edit_diagram`: "));
    EXPECT_THAT(error("read_source", {{"id", "p"}, {"cardId", "c"}, {"index", -1}}),
                ::testing::StartsWith("invalid args `index` for command `read_source`: "));
    EXPECT_THAT(error("create_project", {{"language", "de"}}),
                ::testing::StartsWith("invalid args `language` for command `create_project`: "));
    // A reading command does not wait for the lock either.
    EXPECT_EQ(error("project_history", {{"id", "missing"}}).empty(), false);
}

TEST_F(ProjectCommands, FoldersAreCheckedAndBound) {
    const fs::path repo = dir_ / "repo";
    fs::create_directories(repo / ".git");
    const json info = ok("inspect_project_folder", {{"path", repo.string()}});
    EXPECT_EQ(info, (json{{"name", "repo"}, {"path", fs::canonical(repo).string()}, {"git", true}}));
    EXPECT_EQ(error("inspect_project_folder", {{"path", "relative"}}), "Выберите папку проекта");

    const std::string id = ok("create_project")["project"]["projectId"];
    const json bound = ok("bind_repository", {{"id", id}, {"path", repo.string()}});
    EXPECT_EQ(bound["repository"], fs::canonical(repo).string()) << bound;
    ASSERT_EQ(bound["folders"].size(), 1u) << bound;
    EXPECT_EQ(bound["folders"][0]["name"], "repo");
}

// The start-up import keeps its outcome until the interface takes it, once.
TEST_F(ProjectCommands, TheStartupImportIsTakenOnce) {
    ok("open_demo");
    const std::string document = ok("export_project", {{"id", "orders-reference"}, {"includedPaths", json::array()}});
    const fs::path file = dir_ / "doc.json";
    std::ofstream(file) << document;

    app_.startup_import.replace(imports::startup(*app_.state, {"pellumbrax", "import", file.string()}));
    EXPECT_EQ(call("take_startup_import"), (Outcome{true, R"({"id":"orders-reference","error":null})", false}));
    EXPECT_EQ(call("take_startup_import"), (Outcome{true, "null", false}));

    // No import in the arguments, and a failing one: an event with the error, not a failure.
    EXPECT_EQ(imports::startup(*app_.state, {"pellumbrax"}), std::nullopt);
    const auto failed = imports::startup(*app_.state, {"pellumbrax", "import", (dir_ / "missing.json").string()});
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->id, std::nullopt);
    EXPECT_THAT(failed->error.value_or(""), ::testing::StartsWith("Файл карты недоступен"));
}

// A later launch's import waits for the write lock, then announces its outcome.
TEST_F(ProjectCommands, AForwardedImportRunsUnderTheWriteLock) {
    const fs::path folder = dir_ / "later";
    fs::create_directories(folder);
    std::ofstream(folder / "doc.json") << projects::demo_document(false);
    const std::string ticket = "ffffffffffffffffffffffffffffffff";

    auto held = app_.state->write_lock.lock();
    imports::forward(app_, {"pellumbrax", "import", "doc.json", "--receipt", ticket}, folder.string());
    imports::forward(app_, {"pellumbrax", "--version"}, folder.string());  // no import: nothing runs
    // An import that ran without the lock would announce itself instead of queueing.
    const std::string rule = "a forwarded import runs only under the write lock";
    ASSERT_TRUE(eventually([&] { return app_.state->write_lock.waiting() >= 1 || !host_.events().empty(); })) << rule;
    EXPECT_TRUE(host_.events().empty()) << rule;
    EXPECT_EQ(app_.state->write_lock.waiting(), 1u) << rule;
    EXPECT_EQ(ok("list_projects"), json::array());
    held.release();

    ASSERT_TRUE(eventually([&] { return !host_.events().empty(); })) << "the import's outcome once the lock is free";
    const auto events = host_.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "pellumbrax-import");
    EXPECT_EQ(events[0].second, (json{{"id", "orders-reference"}, {"error", nullptr}}));
    std::ifstream in(folder / (".import-result-" + ticket + ".json"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              R"({"id":"orders-reference","error":null})");
    // Forwarded imports are announced, never kept for take_startup_import.
    EXPECT_EQ(call("take_startup_import"), (Outcome{true, "null", false}));
}

TEST_F(ProjectCommands, WebSourcesGoToTheOpener) {
    EXPECT_EQ(ok("open_web_source", {{"url", "https://example.org/a b"}}), nullptr);
    for (const char* refused : {"file:///etc/passwd", "mailto:a@b.c", "example.org", "https://u:p@example.org/"})
        EXPECT_EQ(error("open_web_source", {{"url", refused}}), "Некорректная веб-ссылка") << refused;
    EXPECT_EQ(host_.opened(), std::vector<std::string>{"https://example.org/a%20b"});
}

// Links that earlier versions appended below a body are read back in its prose.
TEST_F(ProjectCommands, SavedLinksAreRelocatedWhenRead) {
    model::Card root = testing::card("root", "Root", "The Lexer.\n\nRelated cards\n\n[Lexer](card:l)");
    root.children = std::vector<std::string>{"l"};
    app_.state->store.import(testing::map_of({root, testing::card("l", "Lexer", "b")}, "P"));
    const json stored = ok("get_project", {{"id", "p"}});
    EXPECT_EQ(stored["project"]["cards"][0]["body"], "The [Lexer](card:l).") << stored["project"]["cards"][0];
}

}  // namespace
}  // namespace pellumbrax::app
