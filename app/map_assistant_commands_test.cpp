// The map assistant's commands through the command table against the fake model provider: a whole
// edit turn in one history group with its tool events, activity and progress; pause, resume and
// cancel while the model answers; duplicate request ids; the round limit; approvals under "ask".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/command_test_support.hpp"
#include "app/call.hpp"
#include "app/commands.hpp"
#include "core/model/card_links.hpp"
#include "app/startup.hpp"
#include "testing/cards.hpp"
#include "testing/fake_provider/fake_provider.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::app {
namespace {

using command_testing::Channels;
using nlohmann::json;
using pellumbrax::testing::card;
using pellumbrax::testing::FakeProvider;
using pellumbrax::testing::Turn;
using namespace std::chrono_literals;

enum Port : std::uint64_t { preview = 1, activity, ready, tool, progress, approval };

json channel(std::uint64_t id) { return {{"__pellumbraxChannel", id}}; }

class MapAssistCommands : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("OPENAI_API_KEY", "sk-open", 1);
        app_.state = open_state((dir_ / "data").string(), "app.test");
        unsetenv("OPENAI_API_KEY");
        app_.state->endpoints = ai::Endpoints::under(provider_.url());
        store::Preferences preferences = app_.state->store.preferences();
        preferences.provider = "openai";
        preferences.model = "gpt-5.5-pro";
        app_.state->store.save_preferences(preferences);
        app_.state->store.set_tool_access(store::ToolAccess::builtin);
    }
    void TearDown() override { app_.tasks.shutdown(); }

    void store_map(std::vector<model::Card> cards) {
        app_.state->store.import(pellumbrax::testing::map_of(std::move(cards)));
    }
    json turn_args(std::string request_id, bool edits = true) {
        return {{"id", "p"},
                {"allowEdits", edits},
                {"messages", {{{"role", "user"}, {"text", "Tidy the map"}}}},
                {"language", "en"},
                {"requestId", request_id},
                {"onPreview", channel(preview)},
                {"onActivity", channel(activity)},
                {"onReady", channel(ready)},
                {"onTool", channel(tool)},
                {"onProgress", channel(progress)},
                {"onApproval", channel(approval)}};
    }
    runtime::OneShot<Outcome> start(json args, std::string window = "main") {
        return dispatch(app_, "map_assist", std::move(args), std::move(window), channels_.opener());
    }
    Outcome now(std::string name, json args, std::string window = "main") {
        return dispatch(app_, std::move(name), std::move(args), std::move(window), channels_.opener()).wait();
    }
    static Outcome finish(const runtime::OneShot<Outcome>& turn) {
        return turn.wait({}, runtime::Deadline::after(30s));
    }
    void control(const std::string& id, const std::string& phase) {
        const Outcome o = now("control_map_assist", {{"requestId", id}, {"phase", phase}});
        EXPECT_EQ(o, null_result()) << o.body;
    }

    pellumbrax::testing::TempDir dir_;
    FakeProvider provider_;
    Channels channels_;
    Application app_;
};

TEST_F(MapAssistCommands, AWholeEditTurnIsOneHistoryGroupWithItsEventsAndSurvivesAPause) {
    store_map({card("r", "Root", "[A](card:a) [B](card:b)"), card("a", "A", "Alpha."), card("b", "B", "Beta.")});
    const std::size_t history_before = app_.state->store.history("p").size();
    provider_.queue(Turn::calls_of({{"read_cards", {{"ids", {"a", "b"}}}, "c1"}}).stalled());
    provider_.queue(Turn::calls_of({{"report_progress", {{"text", "  Reading the two cards  "}}, "c0"},
                                    {"read_cards", {{"ids", {"a", "b"}}}, "c1"}}));
    provider_.queue(Turn::calls_of(
        {{"save_cards", {{"cards", {{{"id", "a"}, {"title", nullptr}, {"body", "Alpha, rewritten."}, {"layerIcon", nullptr}}}}}, "c2"}}));
    provider_.queue(Turn::calls_of({{"connect_cards", {{"links", {{{"fromId", "a"}, {"toId", "b"}, {"mention", nullptr}}}}}, "c3"}}));
    provider_.queue(Turn::calls_of({{"finish_edit", {{"text", "Rewrote A and linked it to B."}}, "c4"}}));

    const auto turn = start(turn_args("t1"));
    EXPECT_EQ(channels_.wait_for(ready, 1), std::vector<json>{true});
    provider_.wait_for_requests(1, 10s);
    control("t1", "paused");
    control("t1", "paused");  // twice changes nothing
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(provider_.requests().size(), 1u) << "a paused turn sends nothing";
    control("t1", "running");

    const Outcome outcome = finish(turn);
    ASSERT_TRUE(outcome.ok) << outcome.body;
    const json result = json::parse(outcome.body);
    EXPECT_EQ(result["reply"]["type"], "changed");
    EXPECT_EQ(result["reply"]["text"], "Rewrote A and linked it to B.");
    EXPECT_EQ(result["error"], nullptr);
    EXPECT_EQ(result["titleChange"], nullptr);
    EXPECT_FALSE(result.contains("chatIcon"));
    EXPECT_EQ(result["files"], json::array());

    const auto requests = provider_.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].body_json()["input"], requests[1].body_json()["input"]) << "the abandoned request is sent again";
    const json tools = requests[1].body_json()["tools"];
    EXPECT_EQ(tools.back()["name"], "report_progress");

    const store::StoredProject saved = app_.state->store.get("p");
    EXPECT_THAT(saved.project.card("a")->body, ::testing::StartsWith("Alpha, rewritten."));
    EXPECT_TRUE(model::links_to(saved.project.card("a")->body, "b"));
    const auto history = app_.state->store.history("p");
    ASSERT_EQ(history.size(), history_before + 1) << "one history operation for the turn";
    EXPECT_EQ(history.front().kind, history::ChangeKind::assistant);
    EXPECT_EQ(result["changeId"], history.front().id);

    const auto events = channels_.of(tool);
    ASSERT_EQ(events.size(), 8u);
    const std::vector<std::string> ids = {"c1", "c1", "c2", "c2", "c3", "c3", "c4", "c4"};
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i]["id"], ids[i]) << i;
        EXPECT_EQ(events[i]["failed"], false) << events[i];
        EXPECT_EQ(events[i].contains("result"), i % 2 == 1) << events[i];
        EXPECT_FALSE(events[i].contains("execution"));
    }
    EXPECT_EQ(events[0].dump(), R"({"arguments":"{\"ids\":[\"a\",\"b\"]}","failed":false,"id":"c1","name":"read_cards"})");
    EXPECT_EQ(channels_.of(activity), (std::vector<json>{"readingMap", "editingMap"}));
    EXPECT_EQ(channels_.of(progress), std::vector<json>{"Reading the two cards"});
    EXPECT_EQ(channels_.of(approval), std::vector<json>{});

    // The request id is free again.
    provider_.queue(Turn::calls_of({{"answer_in_chat", {{"text", "Nothing to add."}}, "c9"}}));
    const Outcome again = finish(start(turn_args("t1", false)));
    ASSERT_TRUE(again.ok) << again.body;
    EXPECT_EQ(json::parse(again.body)["reply"], (json{{"type", "answer"}, {"text", "Nothing to add."}}));
}

TEST_F(MapAssistCommands, FileEditsAreOfferedOnAnOwnedProjectWithAFolderWhetherOrNotEditsAreAllowed) {
    store_map({card("r", "Root", "Plain.")});
    std::filesystem::create_directories(dir_ / "src");
    app_.state->store.add_repository("p", dir_ / "src", "src");
    auto offered = [&](json args) {
        provider_.queue(Turn::calls_of({{"answer_in_chat", {{"text", "Done."}}, "c1"}}));
        const Outcome outcome = finish(start(std::move(args)));
        EXPECT_TRUE(outcome.ok) << outcome.body;
        std::vector<std::string> names;
        const json tools = provider_.requests().back().body_json()["tools"];
        for (const json& t : tools) names.push_back(t.value("name", ""));
        return std::find(names.begin(), names.end(), "replace_folder_text") != names.end();
    };
    EXPECT_TRUE(offered(turn_args("f1", false)));
    EXPECT_TRUE(offered(turn_args("f2", true)));
    json none = turn_args("f3", false);
    none["folderIds"] = json::array();
    EXPECT_FALSE(offered(none));
}

TEST_F(MapAssistCommands, TheResultKeepsItsKeyOrder) {
    store_map({card("r", "Root", "Plain.")});
    provider_.queue(Turn::calls_of({{"answer_in_chat", {{"text", "Hi."}}, "c1"}}));
    const Outcome outcome = finish(start(turn_args("t")));
    ASSERT_TRUE(outcome.ok) << outcome.body;
    EXPECT_EQ(outcome.body, R"({"reply":{"type":"answer","text":"Hi."},"error":null,"changeId":null,"titleChange":null,"files":[]})");
}

TEST_F(MapAssistCommands, CancelWhileTheModelAnswersEndsTheTurnAndChangesNothing) {
    store_map({card("r", "Root", "Plain.")});
    const store::StoredProject before = app_.state->store.get("p");
    const std::size_t history_before = app_.state->store.history("p").size();
    provider_.queue(Turn::calls_of({{"read_cards", {{"ids", {"r"}}}, "c1"}}).stalled());
    const auto turn = start(turn_args("t2"));
    provider_.wait_for_requests(1, 10s);

    const Outcome duplicate = finish(start(turn_args("t2")));
    EXPECT_EQ(duplicate, (Outcome{false, "Duplicate map request", false}));
    control("t2", "cancelled");
    control("t2", "running");  // cancelling is final
    EXPECT_EQ(finish(turn), (Outcome{false, "Map request cancelled", false}));
    EXPECT_EQ(app_.state->store.get("p"), before);
    EXPECT_EQ(app_.state->store.history("p").size(), history_before);
    control("t2", "paused");  // no longer running: nothing happens
    EXPECT_EQ(channels_.of(ready), (std::vector<json>{true}));
}

TEST_F(MapAssistCommands, ATurnBehindTheWriteLockIsReadyOnceAndCanBeCancelled) {
    store_map({card("r", "Root", "Plain.")});
    runtime::FifoLock::Guard held = app_.state->write_lock.lock();
    const auto turn = start(turn_args("t6"));
    EXPECT_EQ(channels_.wait_for(ready, 1), std::vector<json>{true});
    control("t6", "cancelled");
    std::this_thread::sleep_for(50ms);
    held.release();
    EXPECT_EQ(finish(turn), (Outcome{false, "Map request cancelled", false}));
    EXPECT_EQ(channels_.of(ready), std::vector<json>{true}) << "registered and ready once";
    EXPECT_TRUE(provider_.requests().empty());
    provider_.queue(Turn::calls_of({{"answer_in_chat", {{"text", "Again."}}, "c1"}}));
    EXPECT_TRUE(finish(start(turn_args("t6"))).ok) << "the id is free once the turn ended";
}

TEST_F(MapAssistCommands, AModelThatNeverFinishesGetsTheRoundLimitAndTheLastToolError) {
    store_map({card("r", "Root", "Plain.")});
    for (int i = 0; i < 27; ++i) provider_.queue(Turn::calls_of({{"read_cards", json::object(), "c" + std::to_string(i)}}));
    const Outcome outcome = finish(start(turn_args("t3")));
    EXPECT_EQ(outcome, (Outcome{false, "Модель не завершила запрос к карте. Invalid map tool arguments: missing field `ids`", false}));
    EXPECT_EQ(provider_.requests().size(), 26u);
    EXPECT_EQ(provider_.turns_left(), 1u);
}

TEST_F(MapAssistCommands, ApprovalsUnderAskComeOnlyFromTheMainWindowWithTheirId) {
    store_map({card("r", "Root", "Plain.")});
    app_.state->store.set_tool_access(store::ToolAccess::ask);
    provider_.queue(Turn::calls_of({{"read_cards", {{"ids", {"r"}}}, "c1"}}));
    provider_.queue(Turn::calls_of({{"answer_in_chat", {{"text", "Read it."}}, "c2"}}));
    const auto turn = start(turn_args("t4", false));
    const json request = channels_.wait_for(approval, 1).front();
    ASSERT_TRUE(request.is_object()) << request;
    EXPECT_EQ(request["name"], "read_cards");
    EXPECT_EQ(request["arguments"], "{\n  \"ids\": [\n    \"r\"\n  ]\n}");
    EXPECT_EQ(request["id"].get<std::string>().size(), 36u);

    const json answer = {{"requestId", "t4"}, {"approvalId", request["id"]}, {"allowed", true}};
    EXPECT_EQ(now("respond_tool_approval", answer, "chat"),
              (Outcome{false, "Approval must come from the main window", false}));
    json wrong = answer;
    wrong["approvalId"] = "00000000-0000-4000-8000-000000000000";
    EXPECT_EQ(now("respond_tool_approval", wrong), (Outcome{false, "Tool approval expired", false}));
    EXPECT_EQ(now("respond_tool_approval", answer), null_result());
    EXPECT_EQ(now("respond_tool_approval", answer), (Outcome{false, "Tool approval expired", false}));

    const Outcome outcome = finish(turn);
    ASSERT_TRUE(outcome.ok) << outcome.body;
    EXPECT_EQ(json::parse(outcome.body)["reply"]["text"], "Read it.");
    const auto approvals = channels_.of(approval);
    ASSERT_EQ(approvals.size(), 2u);
    EXPECT_EQ(approvals[1], nullptr);
    const auto events = channels_.of(tool);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["failed"], false);
}

TEST_F(MapAssistCommands, ARefusedApprovalFailsTheCallAndEveryLaterOne) {
    store_map({card("r", "Root", "Plain.")});
    app_.state->store.set_tool_access(store::ToolAccess::ask);
    provider_.queue(Turn::calls_of({{"read_cards", {{"ids", {"r"}}}, "c1"}}));
    provider_.queue(Turn::calls_of({{"find_cards", {{"query", nullptr}, {"branchId", nullptr}, {"offset", 0}}, "c2"}}));
    provider_.queue(Turn::calls_of({{"answer_in_chat", {{"text", "Stopped."}}, "c3"}}));
    const auto turn = start(turn_args("t5", false));
    const json request = channels_.wait_for(approval, 1).front();
    EXPECT_EQ(now("respond_tool_approval", {{"requestId", "t5"}, {"approvalId", request["id"]}, {"allowed", false}}),
              null_result());
    ASSERT_TRUE(finish(turn).ok);
    const auto events = channels_.of(tool);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1]["result"], "The action was not approved. Do not retry it or perform other tool actions this turn.");
    EXPECT_EQ(events[3]["result"], "The user declined an action. End this turn without further tool actions.");
    EXPECT_EQ(channels_.of(approval).size(), 2u) << "the later call asks nobody";
}

}  // namespace
}  // namespace pellumbrax::app
