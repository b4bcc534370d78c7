// The research and topic study commands through the command table against the fake model
// provider: the refusals before any request, the tools offered per run kind and round, progress,
// the deadline with its salvage, the topic study's result and failed expansion, and a whole run
// over a copy of a real folder whose cited lines read_source then shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <tuple>

#include "app/command_test_support.hpp"
#include "app/commands.hpp"
#include "app/projects/commands.hpp"
#include "app/research_command.hpp"
#include "app/startup.hpp"
#include "core/prompts/prompts.hpp"
#include "testing/cards.hpp"
#include "testing/fake_provider/fake_provider.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::app {
namespace {

using command_testing::Channels;
using nlohmann::json;
using pellumbrax::testing::card;
using pellumbrax::testing::FakeProvider;
using pellumbrax::testing::Turn;
using namespace std::chrono_literals;

json channel(std::uint64_t id) { return {{"__pellumbraxChannel", id}}; }

json item(std::string id, std::optional<std::string> parent, std::string layer, std::string body,
          json sources = json::array()) {
    return {{"id", id},          {"title", "Title " + id}, {"layerTitle", layer}, {"layerIcon", "explanation"},
            {"parentId", parent ? json(*parent) : json(nullptr)},          {"parentMention", nullptr},
            {"step", nullptr},   {"body", body},           {"sources", sources}, {"dependsOn", json::array()}};
}
json cite(std::string path, uint64_t start, uint64_t end) {
    return {{"path", path}, {"startLine", start}, {"endLine", end}};
}
Turn::Call save(json cards) { return {"save_cards", {{"cards", std::move(cards)}}, ""}; }
Turn::Call progress_call(int percent, std::string message) {
    return {"report_progress", {{"percent", percent}, {"message", message}}, ""};
}

std::vector<std::string> tool_names(const json& body) {
    std::vector<std::string> names;
    for (const json& tool : body["tools"]) names.push_back(tool["name"]);
    return names;
}

class ResearchCommands : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "MOONSHOT_API_KEY", "XAI_API_KEY",
                                 "GEMINI_API_KEY", "OPENROUTER_API_KEY"})
            unsetenv(name);
        setenv("OPENAI_API_KEY", "sk-open", 1);
        setenv("MOONSHOT_API_KEY", "sk-kimi", 1);
        app_.state = open_state((dir_.path() / "data").string(), "app.test");
        unsetenv("OPENAI_API_KEY");
        unsetenv("MOONSHOT_API_KEY");
        app_.state->endpoints = ai::Endpoints::under(provider_.url());
        use("openai");
    }
    void TearDown() override { app_.tasks.shutdown(); }

    void use(const std::string& provider) {
        store::Preferences preferences = app_.state->store.preferences();
        preferences.provider = provider;
        preferences.model = provider == "kimi" ? "kimi-k2.5" : "gpt-5.5-pro";
        app_.state->store.save_preferences(preferences);
    }
    Outcome call(std::string name, json args) {
        return dispatch(app_, std::move(name), std::move(args), "main", channels_.opener()).wait();
    }
    json research(json input, std::string id = "p") {
        const Outcome o = call("research_project", {{"id", id}, {"input", input}, {"onProgress", channel(1)},
                                                    {"onPreview", channel(2)}});
        EXPECT_TRUE(o.ok) << o.body;
        return o.ok ? json::parse(o.body) : json();
    }
    std::string research_error(json input, std::string id = "p") {
        const Outcome o = call("research_project", {{"id", id}, {"input", input}, {"onProgress", channel(1)},
                                                    {"onPreview", channel(2)}});
        EXPECT_FALSE(o.ok) << o.body;
        return o.body;
    }
    // Root r with the leaves a and b.
    void store_map() {
        model::Card root = card("r", "Root", "About [A](card:a) and [B](card:b).");
        root.layerTitle = "Overview";
        root.children = std::vector<std::string>{"a", "b"};
        app_.state->store.import(pellumbrax::testing::map_of({root, card("a", "A", "Alpha."), card("b", "B", "Beta.")}));
    }
    std::vector<std::pair<int, std::string>> progress() {
        std::vector<std::pair<int, std::string>> out;
        for (const json& m : channels_.of(1)) out.emplace_back(m["percent"].get<int>(), m["message"].get<std::string>());
        return out;
    }

    pellumbrax::testing::TempDir dir_{"pb-research"};
    FakeProvider provider_;
    Channels channels_;
    Application app_;
};

TEST_F(ResearchCommands, RefusesBeforeAnyModelRequest) {
    store_map();
    EXPECT_EQ(research_error({{"depth", 0}}, "missing"), "Проект не найден");
    EXPECT_EQ(research_error({{"depth", 0}}), "Глубина должна быть от 1 до 10");
    EXPECT_EQ(research_error({{"depth", 11}}), "Глубина должна быть от 1 до 10");
    model::Project shared = pellumbrax::testing::map_of({card("v", "V", "v")}, "Shared");
    shared.projectId = "shared";
    app_.state->store.save_link_project(shared, store::ProjectAccess::view, "B");
    EXPECT_EQ(research_error({{"depth", 0}}, "shared"), "У вас есть доступ только для просмотра");

    use("offline");
    EXPECT_EQ(research_error({{"question", "Why?"}}), "Подключите AI в настройках");
    use("claude");  // a provider without a connection
    EXPECT_EQ(research_error({{"question", "Why?"}}), "Подключите провайдера AI в настройках");
    EXPECT_TRUE(provider_.requests().empty());
}

TEST_F(ResearchCommands, ATopicRunOffersThreeToolsAndTheLastTwoRoundsOnlyStageAndFinish) {
    store_map();
    for (int round = 1; round <= 9; ++round) provider_.queue(Turn::calls_of({progress_call(10 + round, "Step " + std::to_string(round))}));
    provider_.queue(Turn::calls_of({{"finish_research", {{"completedLeaves", {"x1", "x2", "y1", "y2"}}}, ""},
                                    save({item("x1", "a", "L", "x1"), item("x2", "a", "L", "x2"),
                                          item("y1", "b", "L", "y1"), item("y2", "b", "L", "y2")})}));
    const json result = research({{"depth", 2}});
    EXPECT_EQ(result["indexedCards"], 4);
    EXPECT_EQ(result["indexedFiles"], 0);
    EXPECT_EQ(result["depth"], 3);
    EXPECT_EQ(result["focusId"], nullptr);
    EXPECT_EQ(result["pendingBranches"], 0);
    EXPECT_FALSE(result.contains("expansionError"));
    EXPECT_EQ(app_.state->store.get("p").project.card("a")->children, (std::vector<std::string>{"x1", "x2"}));

    const auto requests = provider_.requests();
    ASSERT_EQ(requests.size(), 10u);
    for (const auto& r : requests) EXPECT_EQ(r.body_json()["tool_choice"], "required");
    const std::vector<std::string> all{"report_progress", "save_cards", "finish_research"};
    const std::vector<std::string> final{"save_cards", "finish_research"};
    EXPECT_EQ(tool_names(requests[0].body_json()), all);
    EXPECT_EQ(tool_names(requests[7].body_json()), all);
    EXPECT_EQ(tool_names(requests[8].body_json()), final);
    EXPECT_EQ(tool_names(requests[9].body_json()), final);
    // The stage message is added in each final round while nothing has passed validation.
    const std::string stage(prompts::text("research_stage_now"));
    size_t stages = 0;
    const json last = requests[9].body_json();
    for (const json& entry : last["input"])
        if (entry.value("role", "") == "user" && entry.value("content", "") == stage) ++stages;
    EXPECT_EQ(stages, 2u);

    const auto seen = progress();
    using P = std::pair<int, std::string>;
    EXPECT_EQ(seen.front(), P(2, "Подготавливаем ветки для исследования"));
    EXPECT_THAT(seen, ::testing::Contains(P(8, "Модель изучает конечные карточки")));
    EXPECT_THAT(seen, ::testing::Contains(P(18, "Step 8")));
    EXPECT_THAT(seen, ::testing::Not(::testing::Contains(P(19, "Step 9"))));  // the final stage has begun
    EXPECT_THAT(seen, ::testing::Contains(P(95, "Модель собирает новые карточки")));
    EXPECT_THAT(seen, ::testing::Contains(P(98, "Сохраняем карту")));
    EXPECT_EQ(seen.back(), P(100, "Карта готова"));
}

TEST_F(ResearchCommands, FolderRunsAddReadingAndDeepOnesSearching) {
    store_map();
    testing::put_file(dir_.path() / "repo/README.md", "# Repo\nline two\n");
    ASSERT_TRUE(call("bind_repository", {{"id", "p"}, {"path", (dir_.path() / "repo").string()}}).ok);
    provider_.queue(Turn::answer("I would rather talk."));
    EXPECT_EQ(research_error({{"question", "How?"}}), "Модель завершила шаг без вызова инструментов");
    provider_.queue(Turn::answer("Still talking."));
    EXPECT_EQ(research_error({{"question", "How?"}, {"deepResearch", true}}),
              "Модель завершила шаг без вызова инструментов");
    const auto requests = provider_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(tool_names(requests[0].body_json()),
              (std::vector<std::string>{"report_progress", "read_sources", "save_cards", "finish_research"}));
    EXPECT_EQ(tool_names(requests[1].body_json()), (std::vector<std::string>{"report_progress", "read_sources", "save_cards",
                                                                              "finish_research", "search_sources"}));
    // The first message carries the index and the first reading, keys in byte order.
    const std::string first = requests[0].body_json()["input"][0]["content"];
    EXPECT_THAT(first, ::testing::StartsWith(R"({"files":[{"lineCount":2,"path":"README.md"}],"initialEvidence":)"));
    EXPECT_THAT(first, ::testing::HasSubstr(R"("initialEvidence":[{"lines":["# Repo","line two"])"));
    EXPECT_EQ(app_.state->store.get("p").project.cards.size(), 3u);  // nothing saved
}

TEST_F(ResearchCommands, TheDeadlineSavesTheBestBatchOrFails) {
    store_map();
    app_.state->research_deadline = 2s;
    provider_.queue(Turn::calls_of({save({item("x1", "a", "L", "x1"), item("x2", "a", "L", "x2")})}));
    provider_.queue(Turn::calls_of({progress_call(50, "thinking")}).stalled());
    const json result = research({{"depth", 2}});
    EXPECT_EQ(result["indexedCards"], 2);
    EXPECT_EQ(result["pendingBranches"], 3);  // b, and x1 and x2 which need children of their own
    const model::Project saved = app_.state->store.get("p").project;
    ASSERT_NE(saved.card("x1"), nullptr);
    EXPECT_EQ(saved.card("a")->children, (std::vector<std::string>{"x1", "x2"}));

    provider_.queue(Turn::calls_of({progress_call(50, "thinking")}).stalled());
    EXPECT_EQ(research_error({{"depth", 2}}), "Время исследования истекло: deadline has elapsed");
}

// A progress report is shown as soon as its call is complete, while the reply still streams.
TEST_F(ResearchCommands, AProgressCallIsShownBeforeTheReplyEnds) {
    store_map();
    app_.state->research_deadline = 2s;
    Turn turn = Turn::calls_of({progress_call(33, "streamed"), save({item("x1", "a", "L", "x1")})});
    const std::string body = pellumbrax::testing::render_turn(turn, pellumbrax::testing::Wire::responses, true,
                                                              "gpt-5.5-pro", 0);
    const size_t first_done = body.find("response.output_item.done");
    const size_t second_done = body.find("response.output_item.done", first_done + 1);
    ASSERT_NE(second_done, std::string::npos);
    provider_.queue(turn.stalled(second_done - 40));  // the second call never completes
    EXPECT_EQ(research_error({{"depth", 2}}), "Время исследования истекло: deadline has elapsed");
    EXPECT_THAT(progress(), ::testing::Contains(std::pair<int, std::string>(33, "streamed")));
}

TEST_F(ResearchCommands, StudyTopicAnswersItsKeysInOrderAndAFailedExpansionStillSucceeds) {
    model::Card root = card("r", "Root", "Root body.");
    root.layerTitle = "Overview";
    root.children = std::vector<std::string>{};
    app_.state->store.import(pellumbrax::testing::map_of({root}));
    const json answer = {{"card", {{"title", "Why"}, {"summary", "Because."}, {"layerTitle", "Answer"}, {"layerIcon", "explanation"}}}};
    provider_.queue(Turn::answer(answer.dump()));
    const Outcome o = call("study_topic", {{"id", "p"},
                                           {"input", {{"cardId", "r"}, {"direction", "deeper"}, {"question", "Why?"}, {"depth", 2}}},
                                           {"onProgress", channel(1)},
                                           {"onPreview", channel(2)}});
    ASSERT_TRUE(o.ok) << o.body;
    const json result = json::parse(o.body);
    EXPECT_EQ(o.body.substr(0, 11), R"({"project":)");
    const size_t card_at = o.body.rfind(R"(,"cardId":)");
    ASSERT_NE(card_at, std::string::npos);
    EXPECT_THAT(o.body.substr(card_at), ::testing::MatchesRegex(
                                            R"(,"cardId":"[^"]+","added":1,"webSearchUnavailable":false,"expansionError":"[^"]+","pendingBranches":0\})"));
    EXPECT_EQ(result["project"]["project"]["cards"].size(), 2u);
    const auto seen = progress();
    EXPECT_EQ(seen.back(), (std::pair<int, std::string>(100, "Основной ответ сохранён")));
    EXPECT_EQ(app_.state->store.get("p").project.cards.size(), 2u);

    provider_.queue(Turn::answer(answer.dump()));
    const Outcome one = call("study_topic", {{"id", "p"},
                                             {"input", {{"cardId", "r"}, {"direction", "deeper"}, {"question", "Why not?"}}},
                                             {"onProgress", channel(1)},
                                             {"onPreview", channel(2)}});
    ASSERT_TRUE(one.ok) << one.body;
    EXPECT_THAT(one.body, ::testing::EndsWith(R"(,"added":1,"webSearchUnavailable":false,"expansionError":null,"pendingBranches":0})"));
}

TEST_F(ResearchCommands, ASingleAnswerFromACardIsFocusedAndRemembersTheQuestion) {
    store_map();
    provider_.queue(Turn::calls_of({save({item("ans", "a", "Ответ", "Потому что.")})}));
    const json result = research({{"cardId", "a"}, {"question", "Почему?"}});
    EXPECT_EQ(result["focusId"], "ans");
    EXPECT_EQ(result["indexedCards"], 1);
    EXPECT_EQ(app_.state->store.latest_card_prompt("p", "a", store::PromptKind::research), "Почему?");
    // The single run offers the single-card description of save_cards.
    const json body = provider_.requests().at(0).body_json();
    EXPECT_EQ(body["tools"][1]["description"], std::string(prompts::text("research_tool_save_single")));

    // Its branch is already as deep as asked: nothing is asked and nothing saved.
    const size_t entries = app_.state->store.history("p").size();
    const json again = research({{"cardId", "a"}, {"expandAnswer", true}, {"depth", 1}});
    EXPECT_EQ(again["indexedCards"], 0);
    EXPECT_EQ(again["focusId"], nullptr);
    EXPECT_EQ(provider_.requests().size(), 1u);
    EXPECT_EQ(app_.state->store.history("p").size(), entries);
    EXPECT_EQ(progress().back(), (std::pair<int, std::string>(100, "Карта готова")));
}

// The same run through a chat-completions provider: the tools in its own form, the calls read
// from its reply and answered as its tool messages in the next request.
TEST_F(ResearchCommands, AChatCompletionsProviderRunsTheSameLoop) {
    store_map();
    use("kimi");
    provider_.queue(Turn::calls_of({progress_call(30, "reading")}));
    provider_.queue(Turn::calls_of({save({item("ans", "a", "Ответ", "Потому что.")})}));
    const json result = research({{"cardId", "a"}, {"question", "Почему?"}});
    EXPECT_EQ(result["focusId"], "ans");
    const auto requests = provider_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_THAT(requests[0].path, ::testing::EndsWith("/chat/completions"));
    const json first = requests[0].body_json();
    EXPECT_EQ(first["tools"][0]["type"], "function");
    EXPECT_EQ(first["tools"][0]["function"]["name"], "report_progress");
    EXPECT_THAT(requests[1].body, ::testing::HasSubstr(R"({\"percent\":30})"));
}

TEST_F(ResearchCommands, ADeepTopicRunWithoutWebEvidenceGoesOnAndSaysSo) {
    store_map();
    provider_.queue(Turn::answer("Notes without any cited page."));
    provider_.queue(Turn::calls_of({save({item("x1", "a", "L", "x1"), item("x2", "a", "L", "x2"),
                                          item("y1", "b", "L", "y1"), item("y2", "b", "L", "y2")}),
                                    {"finish_research", {{"completedLeaves", {"x1", "x2", "y1", "y2"}}}, ""}}));
    const json result = research({{"depth", 2}, {"deepResearch", true}});
    EXPECT_EQ(result["webSearchUnavailable"], true);
    EXPECT_EQ(result["indexedCards"], 4);
    const auto requests = provider_.requests();
    ASSERT_EQ(requests.size(), 2u);
    const json search = requests[0].body_json();
    EXPECT_EQ(search["tools"], json::parse(R"([{"type":"web_search"}])"));
    EXPECT_EQ(search["max_tool_calls"], 12);
    EXPECT_EQ(tool_names(requests[1].body_json()),
              (std::vector<std::string>{"report_progress", "save_cards", "finish_research"}));
    const auto seen = progress();
    using P = std::pair<int, std::string>;
    EXPECT_THAT(seen, ::testing::Contains(P(4, "Ищем и сравниваем веб-источники")));
    EXPECT_THAT(seen, ::testing::Contains(P(6, "Продолжаем глубокое исследование без веб-источников")));
}

TEST_F(ResearchCommands, AnEmptyMapWithAQuestionIsATopicStudy) {
    const json answer = {{"card", {{"title", "Rust"}, {"summary", "Ownership."}, {"layerTitle", "Rust ownership"}, {"layerIcon", "explanation"}}}};
    provider_.queue(Turn::answer(answer.dump()));
    const Outcome o = call("research_project", {{"input", {{"question", "What is ownership?"}}},
                                                {"onProgress", channel(1)}, {"onPreview", channel(2)}});
    ASSERT_TRUE(o.ok) << o.body;
    const json result = json::parse(o.body);
    EXPECT_EQ(result["indexedFiles"], 0);
    EXPECT_EQ(result["indexedCards"], 1);
    EXPECT_EQ(result["focusId"], nullptr);
    EXPECT_EQ(result["model"], "gpt-5.5-pro");
    EXPECT_FALSE(result.contains("expansionError"));
    const std::string id = result["project"]["project"]["projectId"];
    EXPECT_EQ(app_.state->store.preferences().lastProject, id);
    EXPECT_EQ(app_.state->store.get(id).project.cards.size(), 1u);
}

// The instructions name at most 80 known branches: the starting card first, then the deepest
// cards in id order, each with its level, child count and a 700-character summary.
TEST_F(ResearchCommands, TheInstructionsListAtMostEightyKnownBranchesStartingCardsFirst) {
    auto id = [](char letter, int i) { return std::string(1, letter) + (i < 10 ? "0" : "") + std::to_string(i); };
    std::vector<model::Card> cards;
    model::Card root = card("r", "Root", "[H](card:h) [G](card:g)");
    root.children = std::vector<std::string>{"h", "g"};
    model::Card h = card("h", "H", "Explicit.");
    h.children = std::vector<std::string>{};
    std::string g_body;
    for (int i = 0; i < 400; ++i) g_body += "я";
    for (int i = 0; i < 60; ++i) g_body += " [" + id('d', i) + "](card:" + id('d', i) + ")";
    cards.push_back(root);
    for (int i = 0; i < 30; ++i) {
        h.children->push_back(id('c', i));
        cards.push_back(card(id('c', i), "C", "Leaf."));
    }
    cards.push_back(h);
    cards.push_back(card("g", "G", g_body));
    for (int i = 0; i < 60; ++i) cards.push_back(card(id('d', i), "D", "Leaf."));
    app_.state->store.import(pellumbrax::testing::map_of(cards));

    provider_.queue(Turn::error(400, R"({"error":{"message":"stop here"}})"));
    research_error({{"cardId", "g"}, {"question", "More?"}});
    ASSERT_GE(provider_.requests().size(), 1u);
    const std::string instructions = provider_.requests()[0].body_json()["instructions"];
    const size_t at = instructions.find(R"([{"childCount":)");
    ASSERT_NE(at, std::string::npos) << instructions;
    std::istringstream in(instructions.substr(at));
    json known;
    in >> known;
    ASSERT_EQ(known.size(), 80u);
    EXPECT_EQ(known[0]["id"], "g");
    EXPECT_EQ(known[0]["level"], 2);
    EXPECT_EQ(known[0]["childCount"], 60);
    EXPECT_EQ(known[0]["layerTitle"], nullptr);
    const std::string summary = known[0]["summary"];
    EXPECT_EQ(summary.size(), 400 * 2 + 300u) << "700 characters, not bytes";
    EXPECT_EQ(g_body.rfind(summary, 0), 0u);
    std::vector<std::string> ids;
    for (const json& k : known) ids.push_back(k["id"]);
    std::vector<std::string> expected = {"g"};
    for (int i = 0; i < 30; ++i) expected.push_back(id('c', i));
    for (int i = 0; i < 49; ++i) expected.push_back(id('d', i));
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(known[1]["level"], 3);
    EXPECT_EQ(known[1]["childCount"], 0);
    EXPECT_EQ(known[1]["summary"], "Leaf.");
    EXPECT_EQ(known[1].dump(), R"({"childCount":0,"id":"c00","layerTitle":null,"level":3,"sources":[],"summary":"Leaf.","title":"C"})");
}

// The main answer is saved by the first pass; a second pass that fails leaves it so and says why.
TEST_F(ResearchCommands, AFailedSecondPassKeepsTheMainAnswerAndSaysWhy) {
    store_map();
    provider_.queue(Turn::calls_of({save({item("ans", "a", "Answer", "Because.")})}));
    provider_.queue(Turn::error(400, R"({"error":{"message":"no more today"}})"));
    const json result = research({{"cardId", "a"}, {"question", "Why?"}, {"depth", 2}, {"language", "en"}});
    ASSERT_TRUE(result.contains("expansionError")) << result.dump();
    ASSERT_TRUE(result["expansionError"].is_string());
    EXPECT_FALSE(result["expansionError"].get<std::string>().empty());
    EXPECT_EQ(result["focusId"], "ans");
    EXPECT_EQ(result["indexedCards"], 1);
    EXPECT_EQ(provider_.requests().size(), 2u);
    const model::Project saved = app_.state->store.get("p").project;
    EXPECT_NE(saved.card("ans"), nullptr);
    EXPECT_EQ(result["project"]["project"], pellumbrax::json::to_value(saved));
    EXPECT_EQ(progress().back(), (std::pair<int, std::string>(100, "Main answer saved")));
}

// The expansion saved and then failed: the store holds what it saved, and so does the result.
TEST_F(ResearchCommands, AnExpansionThatSavedBeforeFailingLeavesItsProjectInTheResult) {
    model::Card root = card("r", "Root", "Root body.");
    root.layerTitle = "Overview";
    root.children = std::vector<std::string>{};
    app_.state->store.import(pellumbrax::testing::map_of({root}));
    const json answer = {{"card", {{"title", "Why"}, {"summary", "Because."}, {"layerTitle", "Answer"}, {"layerIcon", "explanation"}}}};
    provider_.queue(Turn::answer(answer.dump()));
    topic::StudyServices services = study_services(*app_.state);
    services.expand = [this](store::StoredProject stored, const std::string&, std::uint64_t, bool, Language, Progress&,
                             std::optional<store::StoredProject>& saved) -> topic::Expansion {
        stored.project.title = "Expanded";
        app_.state->store.save(stored);
        saved = stored;
        throw Error("a later step failed");
    };
    topic::TopicInput input;
    input.cardId = "r";
    input.question = "Why?";
    input.depth = 2;
    const topic::TopicResult result = topic::study(services, app_.state->store.writable("p"), input, nullptr, nullptr);
    EXPECT_EQ(result.expansionError, "a later step failed");
    EXPECT_EQ(result.project.project.title, "Expanded");
    EXPECT_EQ(app_.state->store.get("p").project.title, "Expanded");
}

// A two-pass research over a copy of a real folder: the overview first, then its expansion; every
// cited range is one the run read, and read_source shows exactly those lines.
TEST_F(ResearchCommands, AWholeRunOverARealFolderCitesLinesReadSourceShows) {
    const std::filesystem::path repo = dir_.path() / "walk";
    std::filesystem::copy(std::string(PB_SOURCE_DIR) + "/platform/walk", repo);
    model::Project fresh = projects::new_project_map(std::nullopt, false);
    fresh.projectId = "p";
    app_.state->store.import(fresh);
    ASSERT_TRUE(call("bind_repository", {{"id", "p"}, {"path", repo.string()}}).ok);

    provider_.queue(Turn::calls_of({{"read_sources", {{"files", {cite("walk.cpp", 1, 40)}}}, ""}}));
    provider_.queue(Turn::calls_of({save({item(fresh.rootCardId, std::nullopt, "Обход каталогов",
                                               "Как устроен обход папок.", {cite("walk.cpp", 5, 20)})})}));
    provider_.queue(Turn::calls_of({save({item("w1", fresh.rootCardId, "Правила", "Первая часть.", {cite("walk.cpp", 5, 12)}),
                                          item("w2", fresh.rootCardId, "Обход", "Вторая часть.", {cite("walk.cpp", 13, 28)})})}));
    const size_t entries = app_.state->store.history("p").size();
    const json result = research({{"question", "Как устроен обход?"}, {"depth", 2}});
    EXPECT_EQ(result["indexedCards"], 3);
    EXPECT_EQ(result["depth"], 2);
    EXPECT_GE(result["indexedFiles"], 3);
    ASSERT_EQ(provider_.requests().size(), 3u);

    std::vector<std::string> lines;
    {
        std::istringstream in(testing::file_text(repo / "walk.cpp"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    const auto joined = [&](size_t start, size_t end) {
        std::string text;
        for (size_t i = start; i <= end; ++i) text += (i > start ? "\n" : "") + lines[i - 1];
        return text;
    };
    for (const auto& [id, start, end] : {std::tuple<std::string, size_t, size_t>{fresh.rootCardId, 5, 20},
                                         {"w1", 5, 12}, {"w2", 13, 28}}) {
        const Outcome shown = call("read_source", {{"id", "p"}, {"cardId", id}, {"index", 0}});
        ASSERT_TRUE(shown.ok) << shown.body;
        const json view = json::parse(shown.body);
        EXPECT_EQ(view["source"]["path"], "walk.cpp") << id;
        EXPECT_EQ(view["source"]["startLine"], start) << id;
        EXPECT_EQ(view["source"]["endLine"], end) << id;
        EXPECT_THAT(view.dump(), ::testing::HasSubstr(json(joined(start, end)).dump())) << id;
    }
    const model::Project saved = app_.state->store.get("p").project;
    EXPECT_EQ(saved.card(fresh.rootCardId)->children, (std::vector<std::string>{"w1", "w2"}));
    EXPECT_EQ(app_.state->store.history("p").size(), entries + 1);  // both passes make one entry
    // The main answer takes 0-40 %, its expansion 40-100 %.
    const auto seen = progress();
    using P = std::pair<int, std::string>;
    EXPECT_THAT(seen, ::testing::Contains(P(40, "Карта готова")));
    EXPECT_THAT(seen, ::testing::Contains(P(41, "Подготавливаем ветки для исследования")));
    EXPECT_EQ(seen.back(), P(100, "Карта готова"));
}

}  // namespace
}  // namespace pellumbrax::app
