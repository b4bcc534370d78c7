// The research tool loop with a scripted model: call order and answer order, exact tool names,
// report_progress's refusals, ending on success, the round check and exhaustion.
#include "app/research/loop.hpp"

#include <deque>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/prompts/prompts.hpp"
#include "testing/cards.hpp"
#include "testing/failure.hpp"

namespace pellumbrax::research {
namespace {

using nlohmann::json;
using testing::failure;

json call(std::string name, json arguments, std::string id) {
    return {{"type", "function_call"}, {"name", name}, {"call_id", id}, {"arguments", arguments.dump()}};
}
json staged(std::string id, std::string parent) {
    return {{"id", id}, {"title", id}, {"layerTitle", "L"}, {"body", "Body " + id}, {"parentId", parent}};
}

class Loop : public ::testing::Test {
protected:
    Loop() {
        model::Card root = testing::card("r", "Root", "[A](card:a) [B](card:b)");
        root.layerTitle = "Overview";
        root.children = std::vector<std::string>{"a", "b"};
        project = testing::map_of({root, testing::card("a", "A", "a"), testing::card("b", "B", "b")});
        taken = {"r", "a", "b"};
    }

    LoopResult run() {
        LoopContext c{rounds,  false,   false, false, false, progress, best, conversation,
                      [this](const ai::ToolRequest& request, const ai::PreviewStart&, const ai::PreviewText&,
                             const ai::CallDone&) {
                          offered.push_back(request.tools);
                          if (replies.empty()) throw Error("no reply scripted");
                          std::vector<json> reply = replies.front();
                          replies.pop_front();
                          return reply;
                      },
                      "m",     "",      "instructions",
                      {json{{"name", "save_cards"}}, json{{"name", "finish_research"}}},
                      {json{{"name", "report_progress"}}, json{{"name", "save_cards"}}, json{{"name", "finish_research"}}},
                      nullptr, session, std::nullopt, scope, taken, project, 2, 4};
        return tool_loop(c);
    }
    // The answers the loop sent back, by call id.
    std::map<std::string, json> answers() const {
        std::map<std::string, json> out;
        for (const json& item : conversation)
            if (item.value("type", "") == "function_call_output") out[item["call_id"]] = json::parse(item["output"].get<std::string>());
        return out;
    }

    model::Project project;
    IdSet taken;
    ResearchScope scope{{"a", "b"}, 1};
    ResearchSession session;
    app::Progress progress;
    std::optional<BestStaged> best;
    std::vector<json> conversation{json{{"role", "user"}, {"content", "start"}}};
    std::deque<std::vector<json>> replies;
    std::vector<std::vector<json>> offered;
    uint64_t rounds = 3;
};

TEST_F(Loop, FinishRunsLastButAnswersKeepTheModelsOrder) {
    replies.push_back({call("finish_research", {{"completedLeaves", {"b"}}}, "c1"),
                       call("Save_cards", {{"cards", json::array()}}, "c2"),
                       call("search_sources", {{"query", "x"}, {"pathPrefix", nullptr}}, "c3"),
                       call("save_cards", {{"cards", {staged("x", "a"), staged("y", "a")}}}, "c4")});
    const LoopResult result = run();
    EXPECT_EQ(result.staged, 2u);
    EXPECT_EQ(result.pending, 0u);
    EXPECT_EQ(result.project.card("a")->children, (std::vector<std::string>{"x", "y"}));
}

TEST_F(Loop, AnswersGoBackInTheModelsOrderAndTheRoundCheckKeepsTheBestBatch) {
    rounds = 4;
    replies.push_back({call("finish_research", {{"completedLeaves", {"zz"}}}, "c1"),
                       call("Save_cards", {{"cards", json::array()}}, "c2"),
                       call("report_progress", {{"percent", 95}, {"message", "late"}}, "c3"),
                       call("save_cards", {{"cards", {staged("x", "a"), staged("y", "a")}}}, "c4")});
    replies.push_back({call("report_progress", {{"percent", 40}, {"message", "  two   words "}}, "d1")});
    replies.push_back({json{{"type", "message"}, {"content", "done"}}});
    EXPECT_EQ(failure([&] { run(); }), "Модель завершила шаг без вызова инструментов");
    std::vector<std::string> order;
    for (const json& item : conversation)
        if (item.value("type", "") == "function_call_output") order.push_back(item["call_id"]);
    EXPECT_EQ(order, (std::vector<std::string>{"c1", "c2", "c3", "c4", "d1"}));
    const auto a = answers();
    EXPECT_EQ(a.at("c1"), json::parse(R"({"nextParents":["b"],"pendingBranches":1,"readyCards":2,"stagedCards":2})"));
    EXPECT_EQ(a.at("c2"), json::parse(R"({"error":"Unknown research tool"})"));
    EXPECT_EQ(a.at("c3"), json({{"error", std::string(prompts::text("research_progress_percent"))}}));
    EXPECT_EQ(a.at("d1"), json::parse(R"({"percent":40})"));
    ASSERT_TRUE(best);
    EXPECT_EQ(best->cards.size(), 2u);
    EXPECT_EQ(best->pending, 1u);
    ASSERT_EQ(offered.size(), 3u);
    EXPECT_EQ(offered[1].size(), 3u);
    EXPECT_EQ(offered[2].size(), 2u);  // the last two rounds only stage and finish
}

TEST_F(Loop, ExhaustionQuotesTheLastErrorOrCountsTheFilesRead) {
    rounds = 1;
    replies.push_back({call("save_cards", {{"cards", {staged("x", "a")}}}, "c1")});
    EXPECT_EQ(failure([&] { run(); }),
              "За 1 шагов не удалось сохранить новые карточки. Ошибка проверки: "
              "Добавьте не менее двух карточек с одинаковым parentId. Первые ветки: a, b");
    replies.push_back({call("report_progress", {{"percent", 20}, {"message", "reading"}}, "c2")});
    EXPECT_EQ(failure([&] { run(); }),
              "За 1 шагов модель прочитала 0 файлов и не предложила новых карточек для сохранения.");
    replies.push_back({json{{"type", "function_call"}, {"name", "save_cards"}}});
    EXPECT_THAT(failure([&] { run(); }), ::testing::StartsWith("Модель вернула некорректный вызов инструмента: "));
}

TEST(ReportProgress, RefusesOutOfRangeAndLongMessages) {
    app::Progress progress;
    const std::string percent(prompts::text("research_progress_percent"));
    const std::string message(prompts::text("research_progress_message"));
    EXPECT_EQ(failure([&] { report_progress(progress, R"({"percent":9,"message":"m"})"); }), percent);
    EXPECT_EQ(failure([&] { report_progress(progress, R"({"percent":95,"message":"m"})"); }), percent);
    EXPECT_THAT(failure([&] { report_progress(progress, R"({"percent":300,"message":"m"})"); }),
                ::testing::HasSubstr("invalid value"));
    EXPECT_THAT(failure([&] { report_progress(progress, R"({"percent":20,"message":"m","extra":1})"); }),
                ::testing::HasSubstr("unknown field `extra`"));
    EXPECT_EQ(failure([&] { report_progress(progress, R"({"percent":20,"message":" \n "})"); }), message);
    const std::string long_message = std::string(70, 'a') + "   " + std::string(70, 'b');  // 141 after collapsing
    EXPECT_EQ(failure([&] { report_progress(progress, json{{"percent", 20}, {"message", long_message}}.dump()); }),
              message);
    EXPECT_EQ(report_progress(progress, R"({"percent":60,"message":"ahead"})"), json::parse(R"({"percent":60})"));
    EXPECT_EQ(report_progress(progress, R"({"percent":40,"message":"behind"})"), json::parse(R"({"percent":60})"));
    EXPECT_EQ(progress.message, "ahead");
    report_progress(progress, json{{"percent", 70}, {"message", " two \u00A0\n words "}}.dump());
    EXPECT_EQ(progress.message, "two words");
}

}  // namespace
}  // namespace pellumbrax::research
