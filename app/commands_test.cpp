// The command table through dispatch: name lookup, the families' union, where each command runs,
// the boundary's refusals, settings and projects, and the write lock.
#include "app/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "app/rows.hpp"
#include "app/startup.hpp"
#include "platform/json/read.hpp"
#include "testing/cards.hpp"
#include "testing/eventually.hpp"

namespace pellumbrax::app {

void PrintTo(const Outcome& o, std::ostream* os) { *os << (o.ok ? "ok " : "error ") << o.body; }

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::eventually;

// The answer of a dispatched call, waited for at most the tests' wait limit: a command that
// blocks (on the write lock, say) answers with what it failed to do instead of hanging the test.
Outcome answer(const runtime::OneShot<Outcome>& slot, std::string_view rule) {
    try {
        return slot.wait({}, runtime::Deadline::after(testing::wait_limit));
    } catch (const runtime::TimedOut&) {
        return {false, "no answer in time: " + std::string(rule), false};
    }
}

model::Card card(std::string id) { return testing::card(std::move(id), "t", "b"); }

// A project whose root lists `extra` more cards as its branch.
model::Project project(std::string id, size_t extra) {
    model::Project p;
    p.schemaVersion = 1;
    p.projectId = std::move(id);
    p.title = "P";
    p.rootCardId = "root";
    p.cards.push_back(card("root"));
    std::vector<std::string> children;
    for (size_t i = 0; i < extra; ++i) {
        children.push_back("c" + std::to_string(i));
        p.cards.push_back(card(children.back()));
    }
    p.cards.front().children = children;
    return p;
}

class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "MOONSHOT_API_KEY", "XAI_API_KEY",
                                 "GEMINI_API_KEY", "OPENROUTER_API_KEY", "PELLUMBRAX_API_URL", "VOSTREL_API_URL",
                                 "ZEMBROOK_API_URL", "PELLUMBRAX_WEB_URL", "VOSTREL_WEB_URL", "ZEMBROOK_WEB_URL"})
            unsetenv(name);
        std::string pattern = (fs::temp_directory_path() / "pb-app-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        app_.state = open_state(dir_.string(), "app.test");
    }
    void TearDown() override {
        app_.tasks.shutdown();
        fs::remove_all(dir_);
    }

    Outcome call(std::string name, json args = json::object(), std::string window = "main") {
        return answer(dispatch(app_, std::move(name), std::move(args), std::move(window)), "the command answers");
    }
    static Outcome failure(std::string text) { return {false, std::move(text), false}; }

    fs::path dir_;
    Application app_;
};

TEST_F(Commands, NamesMatchExactly) {
    for (const char* name : {"Ask", "ask ", "get-settings", "", "a", "GET_PROJECT", "list_projects_", "get_projec",
                             "generate_selection_document_"})
        EXPECT_EQ(call(name), failure(std::string("Command ") + name + " not found")) << name;
}

TEST(CommandTable, IsTheUnionOfTheFamiliesInTheirOrder) {
    const std::vector<std::string_view> expected = {
        // Projects, cards, sources, export and settings.
        "get_settings", "set_tool_access", "list_projects", "get_project", "get_card_prompts", "get_reading_questions",
        "save_route", "create_project", "open_demo", "rename_project", "remove_project", "set_card_sequence",
        "edit_card", "edit_diagram", "inspect_project_folder", "bind_repository", "bind_repositories",
        "detach_repository", "read_source", "prefetch_source_excerpts", "changed_source_cards", "open_source",
        "open_web_source", "project_history", "history_operation", "export_project", "generate_selection_document",
        "system_locales", "take_startup_import",
        // Generation, research and the assistant.
        "ask", "regenerate", "refresh_project", "study_topic", "research_project", "map_assist", "control_map_assist",
        "respond_tool_approval",
        // AI connections, models and the ChatGPT account.
        "set_model", "set_effort", "ai_connect", "ai_connect_oauth", "ai_cancel_oauth", "ai_disconnect", "ai_models",
        "provider_limits", "provider_account_usage", "chatgpt_status", "chatgpt_login", "chatgpt_select",
        "chatgpt_logout", "chatgpt_usage", "chatgpt_limits",
        // Account, synchronisation and sharing.
        "sync_now", "account_sync_pending", "list_conflicts", "resolve_conflict", "apply_link_project",
        "project_link_request", "project_chat_request", "account_profile", "account_start_browser_login",
        "account_open_web", "account_logout", "load_chat_background", "upload_chat_background", "set_chat_background",
        // MCP servers.
        "mcp_servers", "mcp_add", "mcp_remove", "mcp_probe", "mcp_catalog", "mcp_install", "mcp_connect_listing",
        "mcp_browse", "mcp_chat"};
    std::vector<std::string_view> names;
    for (const CommandInfo& info : commands()) names.push_back(info.name);
    EXPECT_EQ(names, expected);
}

Outcome no_body(Call&) { return null_result(); }

TEST(CommandTable, LookupIsByteExactAtAnyLength) {
    const Row rows[] = {{{"ask", task, unlocked}, no_body},
                        {{"a_command_name_well_beyond_twenty_seven_bytes", main_thread, unlocked}, no_body}};
    const RowIndex index(rows);
    EXPECT_EQ(index.find("ask"), &rows[0]);
    EXPECT_EQ(index.find("a_command_name_well_beyond_twenty_seven_bytes"), &rows[1]);
    for (std::string_view name : {"as", "ask ", "Ask", "a_command_name_well_beyond_twenty_seven_byte", ""})
        EXPECT_EQ(index.find(name), nullptr) << name;
    EXPECT_EQ(index.find(std::string_view("ask\0", 4)), nullptr);
    const Row twice[] = {rows[0], rows[0]};
    EXPECT_THROW(RowIndex{twice}, Bug);
}

TEST_F(Commands, TableSaysWhereEachCommandRuns) {
    const std::set<std::string_view> main = {
        "set_tool_access", "list_projects",     "get_project",           "get_card_prompts", "get_reading_questions",
        "save_route",      "inspect_project_folder", "open_web_source",  "system_locales",   "take_startup_import",
        "control_map_assist", "respond_tool_approval", "ai_cancel_oauth", "chatgpt_usage",    "list_conflicts",
        "account_open_web", "mcp_servers",      "mcp_add",               "mcp_catalog"};
    const std::set<std::string_view> locked = {
        "create_project", "open_demo",       "rename_project", "remove_project", "set_card_sequence",
        "edit_card",      "edit_diagram",    "bind_repository", "bind_repositories", "detach_repository",
        "ask",            "regenerate",      "refresh_project", "study_topic",    "research_project",
        "map_assist",     "set_model",       "set_effort",      "ai_connect",     "ai_disconnect",
        "chatgpt_logout", "sync_now",        "resolve_conflict", "apply_link_project", "account_logout"};
    std::set<std::string_view> seen_main, seen_locked;
    for (const CommandInfo& info : commands()) {
        if (info.main_thread) seen_main.insert(info.name);
        if (info.write_lock) seen_locked.insert(info.name);
    }
    EXPECT_EQ(seen_main, main);
    EXPECT_EQ(seen_locked, locked);
}

TEST_F(Commands, ArgumentsAreRefusedAtTheBoundary) {
    const std::pair<const char*, json> cases[] = {
        {"get_project", json::object()},
        {"get_project", {{"id", nullptr}}},
        {"get_project", {{"id", 5}}},
        {"read_source", {{"id", "p"}, {"cardId", "c"}, {"index", -1}}},
        {"read_source", {{"id", "p"}, {"cardId", "c"}, {"index", 1.5}}},
        {"set_tool_access", {{"access", "never"}}},
        {"open_demo", {{"language", "de"}}},
        {"ask", {{"id", "p"}, {"question", "q"}}},
        {"regenerate", {{"id", "p"}, {"cardId", "c"}, {"onProgress", {{"__pellumbraxChannel", -1}}}}},
    };
    const char* expected[] = {
        "invalid args `id` for command `get_project`: command get_project missing required key id",
        "invalid args `id` for command `get_project`: invalid type: null, expected a string",
        "invalid args `id` for command `get_project`: ",
        "invalid args `index` for command `read_source`: ",
        "invalid args `index` for command `read_source`: ",
        "invalid args `access` for command `set_tool_access`: ",
        "invalid args `language` for command `open_demo`: ",
        "invalid args `selection` for command `ask`: command ask missing required key selection",
        "invalid args `onProgress` for command `regenerate`: invalid type: {\"__pellumbraxChannel\":-1}, expected a "
        "channel",
    };
    // Every refusal answers at once, also while a writer holds the lock: the arguments are read
    // before the write lock is asked for.
    const auto refusals = [&](std::string_view when) {
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Outcome o = answer(dispatch(app_, cases[i].first, cases[i].second, "main"), when);
            EXPECT_FALSE(o.ok) << when;
            EXPECT_EQ(o.body.rfind(expected[i], 0), 0u) << o.body << " " << when;
        }
        // A keyed argument with a raw-bytes payload.
        EXPECT_EQ(answer(dispatch(app_, "get_project", json::object(), "main", {}, std::string("\x89PNG")), when),
                  failure("invalid args `id` for command `get_project`: command get_project expected a value for key "
                          "id but the IPC call used a bytes payload"));
        EXPECT_EQ(call("upload_chat_background", {{"image", 1}}), failure("BACKGROUND_INVALID_IMAGE")) << when;
        // The provider argument knows the providers' ids, under the name the interface reads in a refusal.
        EXPECT_EQ(call("ai_disconnect", {{"provider", 3}}),
                  failure("invalid args `provider` for command `ai_disconnect`: invalid type: integer `3`, expected "
                          "enum ApiProvider"))
            << when;
        EXPECT_EQ(
            call("ai_disconnect", {{"provider", "chatgpt"}})
                .body.rfind(
                    "invalid args `provider` for command `ai_disconnect`: unknown variant `chatgpt`, expected one "
                    "of `openai`, `claude`, `kimi`, `grok`, `gemini`, `openrouter`",
                    0),
            0u)
            << when;
    };
    refusals("with the write lock free");
    {
        runtime::FifoLock::Guard held = app_.state->write_lock.try_lock();
        const std::string rule = "a command reads its arguments before it waits for the write lock";
        refusals(rule);
        // Every command that takes the lock and has arguments refuses a bytes payload at its first.
        const std::set<std::string_view> without_arguments = {"sync_now", "chatgpt_logout", "account_logout"};
        for (const CommandInfo& info : commands()) {
            if (!info.write_lock || without_arguments.count(info.name)) continue;
            const Outcome o =
                answer(dispatch(app_, std::string(info.name), json::object(), "main", {}, std::string("x")), rule);
            EXPECT_EQ(o.body.rfind("invalid args `", 0), 0u) << info.name << ": " << o.body;
        }
        EXPECT_EQ(app_.state->write_lock.waiting(), 0u) << rule;
    }
    // An optional key given as null is not given: the command gets past its arguments.
    const Outcome demo = call("open_demo", {{"language", nullptr}});
    ASSERT_TRUE(demo.ok) << demo.body;
    EXPECT_EQ(json::parse(demo.body)["project"]["projectId"], "orders-reference");
    const Outcome disconnected = call("ai_disconnect", {{"provider", "openrouter"}});
    EXPECT_TRUE(disconnected.ok) << disconnected.body;
    EXPECT_EQ(json::parse(disconnected.body)["aiConnected"], false);
}

TEST_F(Commands, SettingsOfAFreshDataDirectory) {
    const Outcome o = call("get_settings");
    ASSERT_TRUE(o.ok) << o.body;
    EXPECT_EQ(o.body,
              R"({"preferences":{"provider":"chatgpt","model":"gpt-6.2-sol","effort":"medium","syncUrl":"","lastProject":null},)"
              R"("toolAccess":"ask","connectedProviders":[],"oauthProviders":[],"googleOauthReady":false,)"
              R"("aiConnected":false,"mobile":false})");
    EXPECT_EQ(call("list_projects"), (Outcome{true, "[]", false}));
    EXPECT_TRUE(fs::exists(dir_ / "quorvane.db"));
}

TEST_F(Commands, ProviderKeysFromTheEnvironmentAreConnected) {
    setenv("GEMINI_API_KEY", " g ", 1);
    setenv("OPENAI_API_KEY", "k", 1);
    setenv("XAI_API_KEY", "  ", 1);
    // A client that passes the client's checks (an invalid one is dropped at start-up).
    setenv("PELLUMBRAX_GOOGLE_OAUTH_CLIENT_ID", "123-abc.apps.googleusercontent.com", 1);
    setenv("PELLUMBRAX_GOOGLE_OAUTH_QUOTA_PROJECT", "my-project-1", 1);
    app_.state = open_state(dir_.string(), "app.test");
    for (const char* name : {"GEMINI_API_KEY", "OPENAI_API_KEY", "XAI_API_KEY", "PELLUMBRAX_GOOGLE_OAUTH_CLIENT_ID",
                             "PELLUMBRAX_GOOGLE_OAUTH_QUOTA_PROJECT"})
        unsetenv(name);
    const json view = json::parse(call("get_settings").body);
    EXPECT_EQ(view["connectedProviders"], json({"openai", "gemini"}));
    EXPECT_EQ(view["oauthProviders"], json::array());
    EXPECT_EQ(view["googleOauthReady"], true);
    EXPECT_EQ(view["aiConnected"], false);  // the preferred provider is still the ChatGPT account
}

TEST_F(Commands, ToolAccessOnlyFromTheMainWindow) {
    EXPECT_EQ(call("set_tool_access", {{"access", "builtin"}}, "settings"),
              failure("Tool access must be configured from the main window"));
    EXPECT_EQ(app_.state->store.tool_access(), store::ToolAccess::ask);
    EXPECT_EQ(call("set_tool_access", {{"access", "builtin"}}, "mainx"),
              failure("Tool access must be configured from the main window"));
    EXPECT_EQ(call("set_tool_access", {{"access", "builtin"}}), (Outcome{true, "\"builtin\"", false}));
    EXPECT_EQ(app_.state->store.tool_access(), store::ToolAccess::builtin);
    EXPECT_EQ(call("respond_tool_approval", {{"requestId", "r"}, {"approvalId", "a"}, {"allowed", true}}, "other"),
              failure("Approval must come from the main window"));
}

TEST_F(Commands, ProjectsAndRoutes) {
    app_.state->store.import(project("p", 81));
    const Outcome got = call("get_project", {{"id", "p"}});
    ASSERT_TRUE(got.ok) << got.body;
    EXPECT_EQ(json::parse(got.body)["project"]["projectId"], "p");
    EXPECT_EQ(call("get_project", {{"id", "q"}}), failure("Проект не найден"));

    std::vector<std::string> ids;
    for (size_t i = 0; i < 81; ++i) ids.push_back("c" + std::to_string(i));
    EXPECT_EQ(call("save_route", {{"id", "p"}, {"route", ids}}), failure("Некорректный маршрут"));
    EXPECT_EQ(call("save_route", {{"id", "p"}, {"route", json::array()}}), failure("Некорректный маршрут"));
    EXPECT_EQ(call("save_route", {{"id", "p"}, {"route", {"root", "other"}}}), failure("Некорректный маршрут"));
    EXPECT_EQ(call("save_route", {{"id", "q"}, {"route", {"root"}}}), failure("Проект не найден"));
    EXPECT_EQ(app_.state->store.preferences().lastProject, std::nullopt);
    ids.pop_back();
    EXPECT_EQ(call("save_route", {{"id", "p"}, {"route", ids}}), (Outcome{true, "null", false}));
    EXPECT_EQ(app_.state->store.get("p").route, ids);
    EXPECT_EQ(app_.state->store.preferences().lastProject, "p");

    EXPECT_EQ(call("get_card_prompts", {{"id", "none"}, {"cardId", "c"}}), (Outcome{true, "[]", false}));
    EXPECT_EQ(call("get_reading_questions", {{"id", "none"}, {"rootId", "c"}}), (Outcome{true, "{}", false}));
    EXPECT_EQ(call("take_startup_import"), (Outcome{true, "null", false}));
}

// Waits until `n` callers queue on the write lock.
[[nodiscard]] bool until_waiting(const runtime::FifoLock& lock, size_t n) {
    return eventually([&] { return lock.waiting() >= n; });
}

TEST_F(Commands, WritersQueueOnTheWriteLockWhileReadersAnswer) {
    app_.state->store.import(project("p", 1));
    runtime::FifoLock::Guard held = app_.state->write_lock.try_lock();
    std::mutex mutex;
    std::vector<std::string> order;
    const auto writer = [&](std::string tag) {
        Request request;
        request.name = "rename_project";
        request.args = {{"id", "p"}, {"title", tag}};
        request.window_label = "main";
        request.answer = [&, tag](Outcome) {
            std::lock_guard lock(mutex);
            order.push_back(tag);
        };
        ASSERT_TRUE(handle(app_, std::move(request)));
    };
    writer("first");
    ASSERT_TRUE(until_waiting(app_.state->write_lock, 1)) << "the first writer to queue on the write lock";
    writer("second");
    ASSERT_TRUE(until_waiting(app_.state->write_lock, 2)) << "the second writer to queue on the write lock";

    // A reader on the main thread is answered at once; a writer with a missing argument is
    // refused without queueing.
    EXPECT_TRUE(call("get_project", {{"id", "p"}}).ok);
    EXPECT_EQ(call("rename_project", {{"id", "p"}}),
              failure("invalid args `title` for command `rename_project`: command rename_project missing required key title"));
    EXPECT_EQ(app_.state->write_lock.waiting(), 2u);
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(order.empty());
    }
    held.release();
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return order.size() == 2;
    })) << "both writers to run once the lock is free";
    std::lock_guard lock(mutex);
    EXPECT_THAT(order, ::testing::ElementsAre("first", "second"));
}

TEST_F(Commands, ChannelArgumentsAreRequired) {
    const Outcome no_channel = call("regenerate", {{"id", "p"}, {"cardId", "c"}});
    EXPECT_EQ(no_channel,
              failure("invalid args `onProgress` for command `regenerate`: command regenerate missing required key onProgress"));
}

TEST_F(Commands, UnregisteredStateIsAProgrammingError) {
    Application bare;
    const Outcome o = answer(dispatch(bare, "get_project", {{"id", "p"}}, "main"), "the command answers");
    EXPECT_EQ(o, failure("the application state is not registered"));
}

}  // namespace
}  // namespace pellumbrax::app
