// The pieces of an assistant turn below the commands: run control, the approval rule and gate,
// batches over a real in-process session, tool definitions, the project identity and the limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "app/map_assistant/tools/tool_test_support.hpp"
#include "app/map_assistant/turn/assistant.hpp"
#include "core/diagram/layer_icons.hpp"
#include "testing/cards.hpp"
#include "testing/deep_json.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::map_assistant {
namespace {

using Json = nlohmann::json;
using json = nlohmann::json;
using namespace std::chrono_literals;
using pellumbrax::testing::card;

TEST(RunControl, FollowsTheChangeRuleAndWakesTheCheckpoint) {
    Runs runs("map runs");
    PhaseSender sender;
    PhaseReceiver watch = sender.subscribe();
    runs.with([&](auto& map) { map.emplace("r", RunEntry{std::move(sender), std::nullopt}); });
    auto phase = [&] { return runs.with([](auto& map) { return map.at("r").phase.current(); }); };

    control(runs, "r", RunState::paused);
    control(runs, "r", RunState::running);
    checkpoint(&watch);  // paused and resumed before the checkpoint: it goes on
    checkpoint(nullptr);

    control(runs, "r", RunState::paused);
    auto waiting = std::async(std::launch::async, [&] { checkpoint(&watch); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "a paused checkpoint waits";
    const std::stop_token token = watch.next_change();
    control(runs, "r", RunState::cancelled);
    EXPECT_TRUE(token.stop_requested()) << "a change stops the raced wait";
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_THROW(
        {
            try {
                waiting.get();
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), "Map request cancelled");
                throw;
            }
        },
        Error);
    control(runs, "r", RunState::running);
    EXPECT_EQ(phase(), RunState::cancelled) << "cancelling is final";
    control(runs, "unknown", RunState::paused);  // nothing to do
}

TEST(RequiresApproval, FollowsTheToolAccessSetting) {
    using store::ToolAccess;
    struct Case {
        std::string name;
        std::string arguments;
        bool sensitive;
    };
    const std::vector<Case> cases = {
        {"find_cards", "{}", false},
        {"read_cards", "{}", false},
        {"save_cards", "{}", true},
        {"set_branches", "{}", true},
        {"read_folder_file", "{}", true},
        {"replace_folder_text", "{}", true},
        {"edit_diagram", R"({"removeIds":[],"relations":[{"kind":"uses"}],"cards":[{"id":"x"}]})", false},
        {"edit_diagram", R"({"removeIds":"a","relations":"b","cards":[{"body":null}]})", false},
        {"edit_diagram", R"({"removeIds":["a"]})", true},
        {"edit_diagram", R"({"relations":[{"kind":null}]})", true},
        {"edit_diagram", R"({"relations":[{}]})", true},
        {"edit_diagram", R"({"cards":[{"body":"text"}]})", true},
        {"edit_diagram", "not json", true},
        // Nested past the reader's limit: not read, so asked for.
        {"edit_diagram", testing::with_nested(R"({"removeIds":[],"cards":)", 129, "}"), true},
        {"edit_diagram", testing::with_nested(R"({"removeIds":[],"cards":)", 1'000'000, "}"), true},
        {"device_control", R"({"action":"open_settings","page":"sound","percent":null})", false},
        {"device_control", R"({"action":"set_volume","page":null,"percent":40})", true},
        {"device_control", "{}", true},
        {"run_local_command", "{}", false},
        {"report_progress", "{}", false},
        {"no_such_tool", "{}", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(requires_approval(ToolAccess::sensitive, c.name, c.arguments), c.sensitive) << c.name << " " << c.arguments;
        EXPECT_TRUE(requires_approval(ToolAccess::ask, c.name, c.arguments));
        EXPECT_FALSE(requires_approval(ToolAccess::builtin, c.name, c.arguments));
    }
}

class GateTest : public ::testing::Test {
protected:
    void SetUp() override {
        store_.set_tool_access(store::ToolAccess::ask);
        runs_.with([&](auto& map) { map.emplace("r", RunEntry{std::move(sender_), std::nullopt}); });
    }
    Gate gate(std::chrono::milliseconds limit = 5s) {
        PhaseReceiver phase = runs_.with([](auto& map) { return map.at("r").phase.subscribe(); });
        runtime::Channel channel(6, [this](std::string text) {
            std::lock_guard lock(mutex_);
            sent_.push_back(json::parse(text));
        });
        return Gate{&store_, &runs_, "r", channel, phase, false, limit};
    }
    std::string failure(Gate& g, std::string_view name = "find_cards", std::string_view arguments = "{}") {
        try {
            g.authorize(name, arguments);
            return "approved";
        } catch (const Error& e) {
            return e.what();
        }
    }
    std::vector<json> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    // Waits until an approval is pending and gives its id.
    std::string pending_id() {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            auto id = runs_.with([](auto& map) { return map.at("r").pending ? map.at("r").pending->id : std::string(); });
            if (!id.empty()) return id;
            std::this_thread::sleep_for(2ms);
        }
        ADD_FAILURE() << "no approval became pending";
        return "";
    }

    pellumbrax::testing::TempDir dir_;
    store::Store store_ = store::Store::open(dir_ / "gate.db");
    Runs runs_{"map runs"};
    PhaseSender sender_;
    std::mutex mutex_;
    std::vector<json> sent_;
};

TEST_F(GateTest, ProductionWaitsThreeMinutes) { EXPECT_EQ(approval_time_limit, std::chrono::seconds(180)); }

TEST_F(GateTest, AnExpiredApprovalIsARefusalForTheRestOfTheTurn) {
    Gate g = gate(50ms);
    EXPECT_EQ(failure(g), "The action was not approved. Do not retry it or perform other tool actions this turn.");
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[0]["name"], "find_cards");
    EXPECT_EQ(sent()[0]["arguments"], "{}");
    EXPECT_EQ(sent()[1], nullptr);
    EXPECT_FALSE(runs_.with([](auto& map) { return map.at("r").pending.has_value(); }));
    store_.set_tool_access(store::ToolAccess::builtin);
    EXPECT_EQ(failure(g), "The user declined an action. End this turn without further tool actions.");
    EXPECT_THROW(respond(runs_, "main", "r", sent()[0]["id"], true), Error);
}

TEST_F(GateTest, APauseDuringTheWaitDeclinesTheRestOfTheTurn) {
    Gate g = gate();
    auto waiting = std::async(std::launch::async, [&] { return failure(g); });
    pending_id();
    control(runs_, "r", RunState::paused);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), "The action was not approved. Do not retry it or perform other tool actions this turn.");
    EXPECT_TRUE(g.declined);
    // After the resume the model's next calls, even those that need no approval, are refused.
    control(runs_, "r", RunState::running);
    store_.set_tool_access(store::ToolAccess::builtin);
    EXPECT_EQ(failure(g), "The user declined an action. End this turn without further tool actions.");
    EXPECT_EQ(sent().size(), 2u) << "nobody is asked again";

    // Approved while running: the call goes ahead.
    store_.set_tool_access(store::ToolAccess::ask);
    Gate fresh = gate();
    auto next = std::async(std::launch::async, [&] { return failure(fresh); });
    const std::string id = pending_id();
    respond(runs_, "main", "r", id, true);
    EXPECT_EQ(next.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(next.get(), "approved");
}

TEST_F(GateTest, ATurnNotRunningWhenTheRequestIsSentIsNotApprovedWithoutWaiting) {
    control(runs_, "r", RunState::paused);
    Gate g = gate(30s);
    auto waiting = std::async(std::launch::async, [&] { return failure(g); });
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the gate waited on a paused turn";
    EXPECT_EQ(waiting.get(), "The action was not approved. Do not retry it or perform other tool actions this turn.");
    EXPECT_TRUE(g.declined);
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[1], nullptr);
    EXPECT_FALSE(runs_.with([](auto& map) { return map.at("r").pending.has_value(); }));
}

TEST_F(GateTest, LongArgumentsAreRefusedBeforeAnyRequest) {
    Gate g = gate();
    // {"a": "…"} indented is n + 13 bytes.
    const std::string fits = json{{"a", std::string(32768 - 13, 'x')}}.dump();
    const std::string over = json{{"a", std::string(32768 - 12, 'x')}}.dump();
    EXPECT_EQ(failure(g, "save_cards", over), "Split this action into smaller calls so the user can review all arguments");
    EXPECT_TRUE(sent().empty());
    auto waiting = std::async(std::launch::async, [&] { return failure(g, "save_cards", fits); });
    respond(runs_, "main", "r", pending_id(), true);
    EXPECT_EQ(waiting.get(), "approved");
    EXPECT_EQ(sent()[0]["arguments"].get<std::string>().size(), 32768u);
    runs_.with([](auto& map) { map.clear(); });
    EXPECT_EQ(failure(g), "Map request ended");
}

// A batch over a real session; the gate lets everything through.
class Batch : public GateTest {
protected:
    void SetUp() override {
        GateTest::SetUp();
        store_.set_tool_access(store::ToolAccess::builtin);
    }
    std::vector<json> run(const std::vector<ai::ToolCall>& calls) {
        tools::LocalSession session(tools_);
        std::set<std::string> scope;
        for (const json& t : tools_.list()) scope.insert(t["name"].get<std::string>());
        scope.insert("run_local_command");
        scope.insert("replace_folder_text");
        CallContext context{scope, gate(), events_, progress_, tools_, &changes_};
        auto out = apply_calls(calls, context, session.client());
        last_error_ = context.last_error;
        return out;
    }
    std::vector<std::string> names_run() {
        std::vector<std::string> names;
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < event_log_.size(); i += 2) names.push_back(event_log_[i]["name"]);
        return names;
    }

    tools::MapTools tools_ = tools::MapTools::with_folders(
        pellumbrax::testing::map_of({card("root", "Root", "See [A](card:a)."), card("a", "A", "First.")}), Language::en, {});
    std::vector<json> event_log_;
    std::vector<std::string> progress_log_;
    runtime::Channel events_{4, [this](std::string text) {
                                 std::lock_guard lock(mutex_);
                                 event_log_.push_back(json::parse(text));
                             }};
    runtime::Channel progress_{5, [this](std::string text) {
                                   std::lock_guard lock(mutex_);
                                   progress_log_.push_back(json::parse(text));
                               }};
    std::vector<desktop::FileChange> changes_;
    std::optional<std::string> last_error_;
};

ai::ToolCall call(std::string name, json arguments, std::string id) { return {std::move(name), std::move(id), arguments.dump()}; }

const json save_a = {{"cards", {{{"id", "a"}, {"title", nullptr}, {"body", "Changed."}, {"layerIcon", nullptr}}}}};

TEST_F(Batch, RunsProgressFirstAndFinishLastAnsweringInReplyOrder) {
    const auto out = run({call("read_cards", {{"ids", {"a"}}}, "1"), call("report_progress", {{"text", std::string(300, 'x')}}, "2"),
                          call("finish_edit", {{"text", "Done"}}, "3"), call("save_cards", save_a, "4")});
    EXPECT_EQ(names_run(), (std::vector<std::string>{"read_cards", "save_cards", "finish_edit"}));
    ASSERT_EQ(out.size(), 4u);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i]["call_id"], std::to_string(i + 1));
    EXPECT_EQ(out[1]["output"], R"({"ok":true})");
    EXPECT_EQ(progress_log_, std::vector<std::string>{std::string(240, 'x')});
    EXPECT_TRUE(tools_.take_outcome());
}

TEST_F(Batch, AFailedCallHoldsBackFinishEdit) {
    const auto out = run({call("save_cards", json::object(), "1"), call("report_progress", json::object(), "2"),
                          call("finish_edit", {{"text", "Done"}}, "3")});
    EXPECT_EQ(out[1]["output"], R"({"error":"Invalid progress update"})");
    EXPECT_EQ(out[2]["output"], R"({"error":"Resolve the errors in this batch before applying changes"})");
    EXPECT_EQ(last_error_, "Resolve the errors in this batch before applying changes");
    EXPECT_FALSE(tools_.take_outcome());
}

TEST_F(Batch, TheModelIsToldWhyAFileEditWasRefused) {
    const auto out = run({call("replace_folder_text", {{"folderId", "f"}}, "1")});
    ASSERT_EQ(out.size(), 1u);
    const std::string error = json::parse(out[0]["output"].get<std::string>())["error"];
    EXPECT_THAT(error, ::testing::StartsWith("Invalid file edit arguments: missing field `"));
    EXPECT_EQ(last_error_, error);
}

TEST_F(Batch, ATerminalBatchRunsOnlyTheFirstFinalAnswer) {
    const auto out = run({call("save_cards", save_a, "1"), call("ask_user", {{"question", "Which?"}, {"options", json::array()}}, "2"),
                          call("answer_in_chat", {{"text", "x"}}, "3")});
    EXPECT_TRUE(names_run().empty()) << "no tool events";
    EXPECT_EQ(out[0], (json{{"call_id", "1"}, {"output", "Skipped in a terminal response"}, {"type", "function_call_output"}}));
    EXPECT_EQ(out[2]["output"], "Skipped in a terminal response");
    const auto done = tools_.take_outcome();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->kind, tools::Completion::Kind::clarify);
    EXPECT_EQ(tools_.edited_project().card("a")->body, "First.");
}

TEST_F(Batch, AMixedBatchRunsOnlyTheLocalToolsAndOutOfScopeCallsAskNobody) {
    const auto out = run({call("run_local_command", {{"program", "no-such"}}, "1"), call("answer_in_chat", {{"text", "x"}}, "2"),
                          call("save_cards", save_a, "3")});
    EXPECT_EQ(names_run(), std::vector<std::string>{"run_local_command"});
    EXPECT_EQ(json::parse(out[1]["output"].get<std::string>())["status"], "skipped");
    EXPECT_EQ(json::parse(out[2]["output"].get<std::string>())["status"], "skipped");
    EXPECT_FALSE(tools_.take_outcome());

    event_log_.clear();
    const auto scoped = run({call("device_control", json::object(), "9"), call("read_cards", json::array(), "8")});
    EXPECT_EQ(scoped[0]["output"], R"({"error":"This tool is outside the current request scope"})");
    EXPECT_EQ(scoped[1]["output"], R"({"error":"Invalid tool arguments"})");
    ASSERT_EQ(event_log_.size(), 4u);
    EXPECT_EQ(event_log_[2]["arguments"], "[]");
}

TEST_F(Batch, ArgumentsNestedTooDeeplyAreInvalidAndTheBatchGoesOn) {
    for (std::size_t levels : testing::too_deep_levels) {
        const ai::ToolCall deep{"read_cards", "1", testing::with_nested(R"({"ids":)", levels, "}")};
        const auto out = run({deep, call("read_cards", {{"ids", {"a"}}}, "2")});
        EXPECT_EQ(out[0]["output"], R"({"error":"Invalid tool arguments"})") << levels;
        EXPECT_EQ(json::parse(out[1]["output"].get<std::string>())["cards"][0]["id"], "a") << levels;
    }
}

// Every tool's answers through the session: what the model is sent and the events shown are
// what the answer's value gives written out, as the tool's own twin over the same map answers.
TEST_F(Batch, EveryToolsAnswerGoesOnAsItsValueWouldBeWritten) {
    pellumbrax::testing::TempDir dir;
    {
        std::ofstream file(dir.path() / "notes.txt");
        file << "needle one\n\"quoted\"\ttab \\ caf\u00e9 \U0001F600\n\x01 third\n";
    }
    const auto map = [] {
        return pellumbrax::testing::map_of({card("root", "Root", "See [A](card:a)."),
                                            card("a", "\u00c4 \"quoted\"\ttab", "Body\nwith \\ and \U0001F600 \x7f.")});
    };
    const std::vector<store::ProjectFolder> folders = {tools::folder_record(dir.path().string())};
    const std::vector<std::pair<std::string, json>> asked = {
        {"list_folder_files", {{"folderId", "primary"}, {"prefix", nullptr}, {"offset", 0}}},
        {"search_folder_files", {{"folderId", "primary"}, {"query", "needle"}, {"prefix", nullptr}, {"offset", 0}}},
        {"read_folder_file", {{"folderId", "primary"}, {"path", "notes.txt"}, {"startLine", 1}, {"endLine", 3}}},
        {"attach_folder_evidence",
         {{"cardId", "a"}, {"files", {{{"folderId", "primary"}, {"path", "notes.txt"}, {"startLine", 1}, {"endLine", 2}}}}}},
        {"find_cards", {{"query", nullptr}, {"branchId", nullptr}, {"offset", 0}}},
        {"find_cards", {{"query", "quoted"}, {"branchId", "root"}, {"offset", 0}}},
        {"read_cards", {{"ids", {"a", "root"}}}},
        {"save_cards",
         {{"cards",
           {{{"id", "n"}, {"title", "\u041d\u043e\u0432\u0430\u044f \"\u043a\u0430\u0440\u0442\u0430\""},
             {"body", "Tab\there \\ \U0001F600 [A](card:a)\r\n"}, {"layerIcon", nullptr}}}}}},
        {"set_branches", {{"parents", {{{"id", "root"}, {"children", {"a", "n"}}, {"sequence", json::array()}}}}}},
        {"connect_cards", {{"links", {{{"fromId", "n"}, {"toId", "a"}, {"mention", "see"}}}}}},
        {"edit_diagram", {{"cards", json::array()}, {"relations", json::array()}, {"removeIds", json::array()}}},
        {"read_cards", {{"ids", {"n", "a", "root"}}}},
        {"finish_edit", {{"text", "Done \u2713"}}},
    };
    tools_ = tools::MapTools::with_folders(map(), Language::en, folders);
    const tools::MapTools twin = tools::MapTools::with_folders(map(), Language::en, folders);
    std::vector<ai::ToolCall> calls;
    for (const auto& [name, arguments] : asked) calls.push_back(call(name, arguments, std::to_string(calls.size())));
    const std::vector<json> out = run(calls);
    ASSERT_EQ(out.size(), asked.size());
    ASSERT_EQ(event_log_.size(), 2 * asked.size());
    int answered = 0;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        mcp::CallToolResult result;
        try {
            result = tools::tool_result(twin.call(asked[i].first, asked[i].second));
        } catch (...) {
            result = tools::tool_result(std::current_exception());
        }
        json value;
        std::exception_ptr error;
        std::string shown;
        if (result.is_error == true) {
            const std::string text = result.content()[0]["text"].get<std::string>();
            error = std::make_exception_ptr(Error(text));
            shown = display_excerpt(text);
        } else {
            value = *result.structured_content;
            shown = display_excerpt(pellumbrax::json::dump_pretty(value));
            ++answered;
        }
        std::optional<std::string> last_error;
        EXPECT_EQ(pellumbrax::json::dump(out[i]), pellumbrax::json::dump(function_output(calls[i], error, value, last_error)))
            << asked[i].first;
        EXPECT_EQ(event_log_[2 * i + 1]["result"], shown) << asked[i].first;
        EXPECT_EQ(event_log_[2 * i + 1]["failed"], error != nullptr) << asked[i].first;
    }
    EXPECT_GE(answered, 10);
}

TEST(ToolEvents, FileEditsShowOnlyWhereAndActivityFollowsTheFirstRule) {
    EXPECT_EQ(activity_for_calls({call("read_cards", {}, "1"), call("replace_folder_text", {}, "2")}), MapActivity::editingFiles);
    EXPECT_EQ(activity_for_calls({call("find_cards", {}, "1"), call("run_local_command", {}, "2")}), MapActivity::checkingDevice);
    EXPECT_EQ(activity_for_calls({call("save_cards", {}, "1"), call("list_folder_files", {}, "2")}), MapActivity::readingFiles);
    EXPECT_EQ(activity_for_calls({call("read_cards", {}, "1"), call("connect_cards", {}, "2")}), MapActivity::editingMap);
    EXPECT_EQ(activity_for_calls({call("report_progress", {}, "1"), call("answer_in_chat", {}, "2")}), std::nullopt);
    EXPECT_EQ(pellumbrax::json::to_text(ToolEvent{"1", "x", "{}", std::nullopt, false, ToolExecution{}}),
              R"({"id":"1","name":"x","arguments":"{}","failed":false,"execution":{"kind":"linux"}})");
}

TEST(ToolDefinitions, FinalToolsGetTheAskedFieldsAndChatGptOneNamespace) {
    tools::MapTools tools = tools::MapTools::with_folders(pellumbrax::testing::map_of({card("r", "R", "")}), Language::en, {});
    tools::LocalSession session(tools);
    const auto listed = session.client().list_tools();
    const auto plain = tool_definitions(listed, false, false);
    const auto both = tool_definitions(listed, true, true);
    ASSERT_EQ(plain.size(), listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(plain[i]["parameters"], listed[i].input_schema);
        EXPECT_EQ(plain[i]["strict"], true);
        const bool final = listed[i].name == "answer_in_chat" || listed[i].name == "ask_user" || listed[i].name == "finish_edit";
        if (!final) {
            EXPECT_EQ(both[i], plain[i]);
            continue;
        }
        const json& required = both[i]["parameters"]["required"];
        EXPECT_EQ(required[required.size() - 2], "projectIdentity");
        EXPECT_EQ(required.back(), "chatIcon");
        EXPECT_EQ(both[i]["parameters"]["properties"]["chatIcon"]["enum"].size(), 64u);
    }
    mcp::Tool bare;
    bare.name = "bare";
    EXPECT_EQ(tool_definitions({bare}, true, true)[0]["description"], nullptr);

    const auto offered = offered_tools({json{{"name", "read_cards"}}, json{{"name", "report_progress"}}}, true);
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0]["name"], "zembrook");
    EXPECT_EQ(offered[0]["type"], "namespace");
    EXPECT_EQ(offered[0]["tools"].back()["name"], "report_progress");
    EXPECT_EQ(offered_tools({json{{"name", "x"}}}, false).size(), 1u);
}

TEST(Limits, RoundsGrowWithTheMap) {
    for (const auto& [cards, rounds] : std::vector<std::pair<std::size_t, std::size_t>>{
             {1, 26}, {6, 26}, {7, 28}, {12, 28}, {13, 30}, {306, 126}, {307, 128}, {5000, 128}})
        EXPECT_EQ(round_limit(cards), rounds) << cards;
}

TEST(ProjectIdentity, NamesAPlaceholderProjectAndItsRootCard) {
    auto one_card = [](std::string body) {
        model::Card root = card("r", "New project", std::move(body));
        root.position = model::Position{0, 0};
        model::Project p = pellumbrax::testing::map_of({root}, "New project");
        return p;
    };
    model::Project p = one_card("");
    ASSERT_TRUE(apply_project_identity(p, {{"title", "  Rivers  "}, {"icon", diagram::layer_icons().begin()->first}}));
    EXPECT_EQ(p.title, "Rivers");
    EXPECT_EQ(p.cards[0].title, "Rivers");
    model::Project with_body = one_card("Text.");
    const std::string icon = diagram::layer_icons().begin()->first;
    ASSERT_TRUE(apply_project_identity(with_body, {{"title", "Rivers"}, {"icon", icon}}));
    EXPECT_EQ(with_body.cards[0].title, "New project");
    EXPECT_EQ(with_body.cards[0].layerIcon, icon);
    for (const json& bad : {json{{"title", "Новый проект"}, {"icon", icon}}, json{{"title", "   "}, {"icon", icon}},
                            json{{"title", std::string(161, 'x')}, {"icon", icon}}, json{{"title", "A\u0085B"}, {"icon", icon}},
                            json{{"title", "Rivers"}, {"icon", "no-such-icon"}}, json{{"title", 1}, {"icon", icon}}}) {
        model::Project untouched = one_card("");
        EXPECT_FALSE(apply_project_identity(untouched, bad)) << bad;
        EXPECT_EQ(untouched, one_card(""));
    }
    model::Project longest = one_card("");
    EXPECT_TRUE(apply_project_identity(longest, {{"title", std::string(160, 'x')}, {"icon", icon}}));
}

}  // namespace
}  // namespace pellumbrax::map_assistant
