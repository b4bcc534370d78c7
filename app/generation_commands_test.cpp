// The card generation commands through the command table against the fake model provider: ask
// (reuse, placement, preview, limits) and refresh_project (progress, rewriting, re-citing), on the
// Responses API and on a chat-completions provider; a failed call saves nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <regex>

#include "app/command_test_support.hpp"
#include "app/commands.hpp"
#include "app/startup.hpp"
#include "core/model/fingerprint.hpp"
#include "testing/cards.hpp"
#include "testing/fake_provider/fake_provider.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::app {
namespace {

using command_testing::Channels;
using command_testing::expect_ok;
using command_testing::expect_error;
using nlohmann::json;
using pellumbrax::testing::card;
using pellumbrax::testing::FakeProvider;
using pellumbrax::testing::Turn;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

json channel(std::uint64_t id) { return {{"__pellumbraxChannel", id}}; }

std::string answer_text(std::string title, std::string body, std::optional<std::string> icon = std::nullopt) {
    json answer = {{"title", title}, {"body", body}, {"sourceIndexes", json::array()}, {"cardIndexes", json::array()}};
    if (icon) answer["layerIcon"] = *icon;
    return answer.dump();
}

class GenerationCommands : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        for (const char* name : {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "MOONSHOT_API_KEY", "XAI_API_KEY",
                                 "GEMINI_API_KEY", "OPENROUTER_API_KEY", "PELLUMBRAX_API_URL", "VOSTREL_API_URL",
                                 "ZEMBROOK_API_URL", "PELLUMBRAX_WEB_URL", "VOSTREL_WEB_URL", "ZEMBROOK_WEB_URL"})
            unsetenv(name);
        setenv("OPENAI_API_KEY", "sk-open", 1);
        setenv("MOONSHOT_API_KEY", "sk-kimi", 1);
        app_.state = open_state((dir_ / "data").string(), "app.test");
        unsetenv("OPENAI_API_KEY");
        unsetenv("MOONSHOT_API_KEY");
        app_.state->endpoints = ai::Endpoints::under(provider_.url());
        use(GetParam().empty() ? "openai" : GetParam());
    }
    void TearDown() override { app_.tasks.shutdown(); }

    void use(const std::string& provider) {
        store::Preferences preferences = app_.state->store.preferences();
        preferences.provider = provider;
        preferences.model = provider == "kimi" ? "kimi-k2.5" : "gpt-5.5-pro";
        app_.state->store.save_preferences(preferences);
    }
    std::string model_path() const { return GetParam() == "kimi" ? "/chat/completions" : "/responses"; }

    Outcome call(std::string name, json args) {
        return dispatch(app_, std::move(name), std::move(args), "main", channels_.opener()).wait();
    }
    json ok(std::string name, json args) { return expect_ok(call(name, std::move(args)), name); }
    std::string error(std::string name, json args) { return expect_error(call(name, std::move(args)), name); }

    // Root R reads [A, P, B]; P is the card asked about.
    void store_map() {
        model::Card root = card("r", "Root", "[A](card:a) [P](card:p) [B](card:b)");
        root.children = std::vector<std::string>{"a", "p", "b"};
        root.sequence = {"a", "p", "b"};
        model::Project project = pellumbrax::testing::map_of({root, card("a", "A", "Alpha."),
                                                              card("p", "Parsing", "Parsing turns text into a tree."),
                                                              card("b", "B", "Beta.")});
        app_.state->store.import(project);
    }
    const model::Card* stored_card(const std::string& id) {
        stored_ = app_.state->store.get("p").project;
        return stored_.card(id);
    }
    // What a failed call must leave alone.
    std::pair<std::string, std::size_t> state_of_project() {
        return {model::fingerprint(app_.state->store.get("p").project), app_.state->store.history("p").size()};
    }

    pellumbrax::testing::TempDir dir_{"pb-generation"};
    FakeProvider provider_;
    Channels channels_;
    Application app_;
    model::Project stored_;
};

INSTANTIATE_TEST_SUITE_P(Providers, GenerationCommands, ::testing::Values("openai", "kimi"));

TEST_P(GenerationCommands, AWholeCardQuestionIsPlacedAfterItsCard) {
    store_map();
    // A slow stream, so that the preview has several messages to send.
    const std::string text = answer_text("Parse trees", std::string(300, 'w') + " and the end.");
    provider_.queue(Turn::answer(text).in_pieces(40).in_chunks(200).paced(6ms));
    const json args = {
        {"id", "p"}, {"cardId", "p"}, {"selection", ""}, {"question", "Why a tree?"}, {"onPreview", channel(1)}};
    const json answer = ok("ask", args);
    const std::string id = answer["cardId"];
    EXPECT_TRUE(std::regex_match(id, std::regex("answer-[0-9a-f]{32}"))) << id;

    const model::Card* root = stored_card("r");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->sequence, (std::vector<std::string>{"a", "p", id, "b"}));
    EXPECT_EQ(root->children, (std::vector<std::string>{"a", "p", "b", id}));
    const model::Card* made = stored_.card(id);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->title, "Parse trees");
    EXPECT_EQ(made->layerTitle, "Пояснение");
    EXPECT_EQ(made->layerIcon, "explanation");
    EXPECT_EQ(made->dependsOn, std::vector<std::string>{"p"});
    ASSERT_TRUE(made->origin.has_value());
    EXPECT_EQ(made->origin->question, "Вопрос по карточке");
    EXPECT_EQ(answer["project"]["project"], json::parse(pellumbrax::json::to_text(stored_)));
    EXPECT_EQ(app_.state->store.cards_answering("p", "Why a tree?"), std::vector<std::string>{id});
    const auto history = app_.state->store.history("p");
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(json::parse(pellumbrax::json::to_text(history.front()))["kind"], "assistant");

    // One strict request for the card, with the context as its prompt.
    const auto requests = provider_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].path.ends_with(model_path())) << requests[0].path;
    const std::string body = requests[0].body;
    EXPECT_NE(body.find("sourceIndexes"), std::string::npos);  // the schema, named or in the prompt
    if (GetParam() == "openai") {
        EXPECT_NE(body.find("quorvane_card"), std::string::npos);
    } else {
        EXPECT_EQ(requests[0].body_json().value("stream", false), true);  // streamed for the preview
    }
    EXPECT_NE(body.find("Why a tree?"), std::string::npos);
    EXPECT_NE(body.find(R"(\"language\":\"Russian\")"), std::string::npos);

    // Previews: {"title","body"}, at least 32 ms apart, never the same twice.
    const auto previews = channels_.messages_of(1);
    ASSERT_GE(previews.size(), 2u);
    for (std::size_t i = 0; i < previews.size(); ++i) {
        const json message = json::parse(previews[i].text);
        EXPECT_EQ(previews[i].text.rfind(R"({"title":)", 0), 0u) << previews[i].text;
        EXPECT_TRUE(message["body"].is_string());
        EXPECT_EQ(message.size(), 2u);
        if (i == 0) continue;
        EXPECT_GE(previews[i].at - previews[i - 1].at, 32ms) << i;
        EXPECT_NE(previews[i].text, previews[i - 1].text);
    }

    // The same typed question again: the first answer, no model request, nothing saved.
    const auto before = state_of_project();
    const json again = ok("ask", args);
    EXPECT_EQ(again["cardId"], id);
    EXPECT_EQ(provider_.requests().size(), 1u);
    EXPECT_EQ(state_of_project(), before);
}

TEST_P(GenerationCommands, AnExplanationHasItsOwnIdAndIsAskedOnce) {
    store_map();
    provider_.queue(Turn::answer(answer_text("Trees", "A tree of tokens.")).in_pieces(3));
    const json args = {
        {"id", "p"},        {"cardId", "p"},          {"selection", "  a tree "}, {"selectionOccurrence", 0},
        {"language", "en"}, {"onPreview", channel(1)}};
    const json answer = ok("ask", args);
    model::Question record{"p", "a tree", std::nullopt, "Explain \u201Ca tree\u201D in the context of this card."};
    const std::string expected = "answer-" + model::fingerprint(record).substr(0, 24);
    EXPECT_EQ(answer["cardId"], expected);
    const model::Card* made = stored_card(expected);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->origin, record);
    EXPECT_EQ(made->layerTitle, "Explanation");
    // An answer about a selection is in no reading order.
    EXPECT_EQ(stored_.card("r")->sequence, (std::vector<std::string>{"a", "p", "b"}));
    EXPECT_TRUE(app_.state->store.card_prompts("p", expected).empty());

    const auto before = state_of_project();
    EXPECT_EQ(ok("ask", args)["cardId"], expected);
    EXPECT_EQ(provider_.requests().size(), 1u);
    EXPECT_EQ(state_of_project(), before);
}

// A typed question about a passage is remembered for that occurrence of it only.
TEST_P(GenerationCommands, TheSameQuestionAboutAnotherOccurrenceGetsItsOwnAnswer) {
    store_map();
    provider_.queue(Turn::answer(answer_text("First", "About the first one.")));
    provider_.queue(Turn::answer(answer_text("Second", "About the second one.")));
    auto asked = [&](int occurrence) {
        return ok("ask", {{"id", "p"},
                          {"cardId", "p"},
                          {"selection", "t"},
                          {"selectionOccurrence", occurrence},
                          {"question", "What is this letter?"},
                          {"onPreview", channel(1)}})["cardId"]
            .get<std::string>();
    };
    const std::string first = asked(1);
    const std::string second = asked(2);
    EXPECT_NE(first, second);
    EXPECT_EQ(provider_.requests().size(), 2u);
    EXPECT_EQ(stored_card(second)->origin->selectionOccurrence, 2u);
    EXPECT_EQ(asked(2), second) << "the same occurrence again is answered from the map";
    EXPECT_EQ(provider_.requests().size(), 2u);
}

TEST_P(GenerationCommands, TextsAreCheckedBeforeAnyModelCall) {
    store_map();
    auto ask = [&](json extra) {
        json args = {{"id", "p"}, {"selection", ""}, {"onPreview", channel(1)}};
        args.update(extra);
        return error("ask", args);
    };
    EXPECT_EQ(ask({{"cardId", "p"}, {"selection", std::string(1201, 's')}}), "Сократите вопрос или выделение");
    EXPECT_EQ(ask({{"cardId", "p"}, {"question", "   "}}), "Введите вопрос");
    EXPECT_EQ(ask({{"selection", "text"}}), "Карточка не найдена");
    EXPECT_EQ(ask({{"cardId", "nope"}, {"question", "Q"}}), "Карточка не найдена");
    EXPECT_EQ(ask({{"cardId", "p"}, {"question", std::string(262'145, 'q')}}),
              "Отправленное вами сообщение слишком длинное. Отредактируйте его и отправьте снова.");
    EXPECT_EQ(ask({{"id", "missing"}, {"question", "Q"}}), "Проект не найден");
    EXPECT_TRUE(provider_.requests().empty());

    // 1,200 characters between blanks are accepted.
    provider_.queue(Turn::answer(answer_text("T", "B")));
    ok("ask",
       {{"id", "p"}, {"cardId", "p"}, {"selection", "  " + std::string(1200, 's') + "\n"}, {"onPreview", channel(1)}});
}

TEST_P(GenerationCommands, AFailedOrCutCallSavesNothing) {
    store_map();
    const auto before = state_of_project();
    const json args = {
        {"id", "p"}, {"cardId", "p"}, {"selection", ""}, {"question", "Why?"}, {"onPreview", channel(1)}};
    provider_.queue(Turn::error(500, R"({"error":{"message":"down"}})"));
    EXPECT_FALSE(error("ask", args).empty());
    provider_.queue(Turn::answer(answer_text("Cut short", std::string(2000, 'x'))).in_pieces(20).cut(400));
    EXPECT_FALSE(error("ask", args).empty());
    provider_.queue(Turn::answer(R"({"title":"T"})"));
    EXPECT_THAT(error("ask", args), ::testing::HasSubstr("Модель вернула ответ вне формата карточ"));
    EXPECT_EQ(state_of_project(), before);
    EXPECT_TRUE(app_.state->store.cards_answering("p", "Why?").empty());
}

TEST_P(GenerationCommands, AStandaloneAnswerMayNotLinkCards) {
    store_map();
    provider_.queue(Turn::answer(answer_text("Alone", "See [A](card:a).")));
    const auto before = state_of_project();
    EXPECT_EQ(error("ask", {{"id", "p"}, {"selection", ""}, {"question", "Q"}, {"onPreview", channel(1)}}),
              "Ответ на отдельный вопрос должен быть самостоятельным");
    EXPECT_EQ(state_of_project(), before);

    provider_.queue(Turn::answer(answer_text("Alone", "No links.")));
    const json answer = ok("ask", {{"id", "p"}, {"selection", ""}, {"question", "Q"}, {"onPreview", channel(1)}});
    const model::Card* made = stored_card(answer["cardId"]);
    ASSERT_NE(made, nullptr);
    EXPECT_FALSE(made->origin.has_value());
    EXPECT_FALSE(made->layerTitle.has_value());
    EXPECT_TRUE(made->dependsOn.empty());
}

TEST_P(GenerationCommands, RefreshWithoutFoldersSaysSo) {
    store_map();
    const auto before = state_of_project();
    EXPECT_EQ(error("refresh_project", {{"id", "p"}, {"onProgress", channel(2)}}),
              "Привяжите папку репозитория, чтобы проверить исходники");
    const auto progress = channels_.of(2);
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0],
              (json{{"percent", 4}, {"message", "Проверяем исходники проекта"}, {"cards", 0}, {"files", 0}}));
    EXPECT_EQ(state_of_project(), before);
}

// A repository of four cited files: a.txt's fragment changes, c.txt's only moves, d.txt stays.
class RefreshCommand : public GenerationCommands {
protected:
    void store_repository_map() {
        const auto repo = dir_ / "repo";
        pellumbrax::testing::put_file(repo / "a.txt", "old alpha\n");
        pellumbrax::testing::put_file(repo / "c.txt", "x\ny\n");
        pellumbrax::testing::put_file(repo / "d.txt", "same\n");
        model::Card root = card("r", "Root", "[A](card:a) [B](card:b) [C](card:c) [D](card:d)");
        app_.state->store.import(pellumbrax::testing::map_of({card("r", "Root", "Root.")}));
        store::StoredProject stored = app_.state->store.add_repository("p", repo, "repo");
        const std::string folder = stored.folders.at(0).id;

        sources::SourceCache then = stored.source_cache();
        auto cite = [&](std::string path, std::uint64_t start, std::uint64_t end) {
            model::Source s;
            s.path = std::move(path);
            s.folderId = folder;
            s.startLine = start;
            s.endLine = end;
            s.fragmentSha256 = "x";
            s.excerpt = "";
            return then.current(s).source;
        };
        model::Card a = card("a", "Alpha", "About alpha.");
        a.sources = {cite("a.txt", 1, 1)};
        model::Card b = card("b", "Beta", "Builds on alpha.");
        b.dependsOn = {"a"};
        b.dependencyHashes = {{"a", a.content_hash()}};
        model::Card c = card("c", "Gamma", "Cites x and y.");
        c.sources = {cite("c.txt", 1, 2)};
        model::Card d = card("d", "Delta", "Same.");
        d.sources = {cite("d.txt", 1, 1)};
        stored.project.cards = {root, a, b, c, d};
        stored.stale = {"a", "c", "d"};
        app_.state->store.save(stored);

        pellumbrax::testing::put_file(repo / "a.txt", "new alpha\n");
        pellumbrax::testing::put_file(repo / "c.txt", "added\nx\ny\n");
    }
};

INSTANTIATE_TEST_SUITE_P(Providers, RefreshCommand, ::testing::Values("openai", "kimi"));

TEST_P(RefreshCommand, RewritesChangedCardsAndTheirDependentsAndReCitesMovedOnes) {
    store_repository_map();
    provider_.queue(Turn::answer(answer_text("Alpha anew", "About the new alpha.", "explanation")));
    provider_.queue(Turn::answer(answer_text("Beta anew", "Builds on the new alpha.", "explanation")));
    const json result = ok("refresh_project", {{"id", "p"}, {"language", "ru"}, {"onProgress", channel(2)}});
    EXPECT_EQ(result["updated"], 2) << result;
    EXPECT_EQ(result["relocated"], 1);
    EXPECT_EQ(result["checked"], 5);
    EXPECT_EQ(result["errors"], json::array());
    const std::vector<std::string> keys = {"project", "updated", "relocated", "checked", "errors"};
    std::vector<std::string> seen;
    const json again = json::parse(call("refresh_project", {{"id", "p"}, {"onProgress", channel(3)}}).body);
    for (const auto& [key, _] : again.items()) seen.push_back(key);
    EXPECT_THAT(seen, ::testing::UnorderedElementsAreArray(keys));

    const model::Card* a = stored_card("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->title, "Alpha anew");
    EXPECT_EQ(a->sources.at(0).excerpt, "new alpha");
    EXPECT_EQ(stored_.card("b")->title, "Beta anew");
    EXPECT_EQ(stored_.card("b")->dependencyHashes.at("a"), a->content_hash());
    const model::Card* c = stored_.card("c");
    EXPECT_EQ(c->body, "Cites x and y.");
    EXPECT_EQ(c->sources.at(0).startLine, 2u);
    EXPECT_EQ(c->sources.at(0).endLine, 3u);
    // Rewritten and re-cited cards leave the stale set; the untouched one stays in it.
    EXPECT_EQ(app_.state->store.get("p").stale, (std::set<std::string>{"d"}));

    const auto requests = provider_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].body.find("layerIcon"), std::string::npos);
    if (GetParam() == "openai") {
        EXPECT_NE(requests[0].body.find("quorvane_refresh_card"), std::string::npos);
    } else {
        EXPECT_EQ(requests[0].body_json().value("stream", false), false);  // no preview, no stream
    }
    EXPECT_NE(requests[0].body.find("Актуализируй объяснение: Alpha"), std::string::npos);

    std::vector<std::pair<int, std::string>> progress;
    for (const json& m : channels_.of(2)) progress.emplace_back(m["percent"], m["message"]);
    ASSERT_GE(progress.size(), 4u);
    EXPECT_EQ(progress.front(), (std::pair<int, std::string>{4, "Проверяем исходники проекта"}));
    EXPECT_THAT(progress, ::testing::Contains(std::pair<int, std::string>{10, "Проверяем карточку 1 из 5"}));
    std::set<std::string> rewriting;
    for (const auto& [percent, message] : progress)
        if (message.starts_with("Модель обновляет карточку ")) rewriting.insert(message);
    EXPECT_EQ(rewriting.size(), 2u);
    EXPECT_EQ(progress[progress.size() - 2], (std::pair<int, std::string>{95, "Сохраняем результаты актуализации"}));
    EXPECT_EQ(progress.back(), (std::pair<int, std::string>{100, "Проверка завершена"}));
    EXPECT_EQ(channels_.of(2).back()["cards"], 2);
}

TEST_P(RefreshCommand, AFailedCardIsALineAndItsDependentsWait) {
    store_repository_map();
    provider_.queue(Turn::error(500, R"({"error":{"message":"down"}})"));
    const json result = ok("refresh_project", {{"id", "p"}, {"onProgress", channel(2)}});
    EXPECT_EQ(result["updated"], 0);
    EXPECT_EQ(result["relocated"], 1);
    ASSERT_EQ(result["errors"].size(), 1u) << result["errors"];
    EXPECT_EQ(result["errors"][0].get<std::string>().rfind("Alpha: ", 0), 0u) << result["errors"][0];
    EXPECT_EQ(stored_card("a")->title, "Alpha");
    EXPECT_EQ(stored_.card("b")->title, "Beta");
    EXPECT_EQ(provider_.requests().size(), 1u);
}

// Root R reads [A, P, B]; P has the children C1 and C2, and C2 depends on C1.
class RegenerateCommand : public GenerationCommands {
protected:
    void store_branch(std::size_t children = 2) {
        model::Card root = card("r", "Root", "[A](card:a) [P](card:p) [B](card:b)");
        root.children = std::vector<std::string>{"a", "p", "b"};
        std::vector<model::Card> cards = {root, card("a", "A", "Alpha."), card("p", "Parsing", "Parsing: ")};
        std::vector<std::string> ids;
        for (std::size_t i = 1; i <= children; ++i) {
            const std::string id = "c" + std::to_string(i);
            ids.push_back(id);
            cards[2].body += " [Child " + std::to_string(i) + "](card:" + id + ")";
            cards.push_back(card(id, "Child " + std::to_string(i), "About child " + std::to_string(i) + "."));
        }
        cards[2].children = ids;
        cards.push_back(card("b", "B", "Beta."));
        if (children >= 2) {
            model::Card& second = cards[4];
            second.dependsOn = {"c1"};
            second.dependencyHashes = {{"c1", std::string(64, '0')}};
        }
        app_.state->store.import(pellumbrax::testing::map_of(cards));
        store::StoredProject stored = app_.state->store.get("p");
        stored.stale = {"p", "a"};
        app_.state->store.save(stored);
    }
    // The model's answer revising these cards; the body keeps whatever links it is given.
    static std::string revised(const std::vector<std::pair<std::string, std::string>>& cards) {
        json out = json::array();
        for (const auto& [id, body] : cards)
            out.push_back({{"id", id}, {"title", "New " + id}, {"body", body}, {"layerIcon", "explanation"}});
        return json{{"cards", out}}.dump();
    }
    // The request text a model request carried as its prompt, wherever the provider's body has it.
    json prompt_of(std::size_t request) {
        std::optional<json> found;
        std::function<void(const json&)> look = [&](const json& value) {
            if (value.is_string() && value.get<std::string>().starts_with(R"({"branchRevisionNote":)"))
                found = json::parse(value.get<std::string>());
            else if (value.is_structured())
                for (const json& item : value) look(item);
        };
        look(provider_.requests().at(request).body_json());
        EXPECT_TRUE(found.has_value()) << provider_.requests().at(request).body;
        return found.value_or(json::object());
    }
    std::vector<std::string> ids_of(std::size_t request) {
        std::vector<std::string> ids;
        const json prompt = prompt_of(request);
        for (const json& c : prompt["cards"]) ids.push_back(c["id"]);
        return ids;
    }
};

INSTANTIATE_TEST_SUITE_P(Providers, RegenerateCommand, ::testing::Values("openai", "kimi"));

TEST_P(RegenerateCommand, ACardAndItsChildrenGoInTwoBatchesAndOneSave) {
    store_branch();
    const std::size_t history_before = app_.state->store.history("p").size();
    provider_.queue(Turn::answer(revised({{"p", "Parsing anew: [Child 1](card:c1)"}})).in_chunks(50));
    provider_.queue(Turn::answer(revised({{"c2", "Second anew."}, {"c1", "First anew."}})).in_chunks(50));
    const json result = ok("regenerate", {{"id", "p"},
                                          {"cardId", "p"},
                                          {"note", "Shorter, please"},
                                          {"depth", 1},
                                          {"onProgress", channel(2)}});

    std::vector<std::pair<int, std::string>> progress;
    for (const json& m : channels_.of(2))
        if (progress.empty() || progress.back() != std::pair<int, std::string>{m["percent"], m["message"]})
            progress.emplace_back(m["percent"], m["message"]);
    EXPECT_EQ(progress, (std::vector<std::pair<int, std::string>>{
                            {6, "Собираем исходники и связанные карточки"},
                            {18, "Модель перегенерирует пакет 1 из 2"},
                            {42, "Модель перегенерирует пакет 2 из 2"},
                            {95, "Сохраняем новые версии карточек"},
                            {100, "Перегенерация завершена"}}));
    EXPECT_EQ(channels_.of(2).back()["cards"], 3);

    // Requests: the chosen card alone, then its children; the note with each.
    const auto requests = provider_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].path.ends_with(model_path())) << requests[0].path;
    if (GetParam() == "openai") {
        EXPECT_NE(requests[0].body.find("quorvane_branch_revision"), std::string::npos);
    }
    EXPECT_EQ(ids_of(0), std::vector<std::string>{"p"});
    EXPECT_EQ(ids_of(1), (std::vector<std::string>{"c1", "c2"}));
    const json first = prompt_of(0);
    EXPECT_EQ(first["branchRevisionNote"], "Shorter, please");
    EXPECT_EQ(first.dump().rfind(R"({"branchRevisionNote":)", 0), 0u);
    // P is linked from the root, outside the branch; C1 from P and from C2, which depends on it.
    EXPECT_EQ(first["cards"][0]["linkedFrom"][0]["title"], "Root");
    EXPECT_EQ(prompt_of(1)["cards"][0]["linkedFrom"].size(), 2u);  // P, and C2 which depends on it
    EXPECT_EQ(prompt_of(1)["cards"][0]["linkedFrom"][1]["title"], "Child 2");

    // One history entry; every branch card rewritten and edited, links kept, hashes recomputed.
    const model::Card* p = stored_card("p");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(result, json::parse(pellumbrax::json::to_text(app_.state->store.get("p"))));
    EXPECT_EQ(p->title, "New p");
    EXPECT_NE(p->body.find("(card:c2)"), std::string::npos) << p->body;  // the dropped link is put back
    EXPECT_TRUE(p->edited);
    EXPECT_EQ(stored_.card("c1")->title, "New c1");
    EXPECT_EQ(stored_.card("c2")->body, "Second anew.");
    EXPECT_EQ(stored_.card("c2")->dependencyHashes.at("c1"), stored_.card("c1")->content_hash());
    EXPECT_EQ(stored_.card("a")->title, "A");
    EXPECT_EQ(app_.state->store.get("p").stale, std::set<std::string>{"a"});
    const auto history = app_.state->store.history("p");
    ASSERT_EQ(history.size(), history_before + 1);
    EXPECT_EQ(json::parse(pellumbrax::json::to_text(history.front()))["kind"], "assistant");
    // The note belongs to the chosen card only.
    EXPECT_EQ(app_.state->store.card_prompts("p", "p").size(), 1u);
    EXPECT_TRUE(app_.state->store.card_prompts("p", "c1").empty());

    // The next regeneration of the card shows it the remembered note.
    provider_.queue(Turn::answer(revised({{"p", "Again."}})));
    ok("regenerate", {{"id", "p"}, {"cardId", "p"}, {"note", "   "}, {"onProgress", channel(3)}});
    EXPECT_EQ(prompt_of(2)["branchRevisionNote"], nullptr);
    EXPECT_EQ(prompt_of(2)["cards"][0]["revisionNote"], "Shorter, please");
    EXPECT_EQ(channels_.of(3).at(1)["message"], "Модель перегенерирует карточку");
    EXPECT_EQ(app_.state->store.card_prompts("p", "p").size(), 1u);
}

TEST_P(RegenerateCommand, TenSmallCardsGoInBatchesOfOneEightAndOne) {
    store_branch(9);
    provider_.queue(Turn::answer(revised({{"p", "P."}})));
    std::vector<std::pair<std::string, std::string>> eight, last = {{"c9", "9."}};
    for (int i = 1; i <= 8; ++i) eight.emplace_back("c" + std::to_string(i), std::to_string(i) + ".");
    provider_.queue(Turn::answer(revised(eight)));
    provider_.queue(Turn::answer(revised(last)));
    ok("regenerate", {{"id", "p"}, {"cardId", "p"}, {"depth", 4}, {"deepResearch", true}, {"onProgress", channel(2)}});
    ASSERT_EQ(provider_.requests().size(), 3u);
    EXPECT_EQ(ids_of(0).size(), 1u);
    EXPECT_EQ(ids_of(1).size(), 8u);
    EXPECT_EQ(ids_of(2), std::vector<std::string>{"c9"});
    EXPECT_NE(provider_.requests()[0].body.find("Deep revision"), std::string::npos);
}

TEST_P(RegenerateCommand, AnotherSetOfCardsSavesNothing) {
    store_branch();
    struct Case {
        const char* name;
        std::string second;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"one left out", revised({{"c1", "1."}}), "Модель вернула другой набор карточек"},
        {"one added", revised({{"c1", "1."}, {"c2", "2."}, {"a", "A."}}), "Модель вернула другой набор карточек"},
        {"one twice", revised({{"c1", "1."}, {"c2", "2."}, {"c1", "1."}}), "Модель вернула другой набор карточек"},
        // A chat-completions provider checks the answer against the schema itself.
        {"not the format", R"({"cards":[{"id":"c1"}]})",
         GetParam() == "kimi" ? "Модель вернула ответ вне формата карточек"
                              : "Модель вернула некорректный ответ для ветки: "},
    };
    for (const Case& c : cases) {
        const auto before = state_of_project();
        provider_.queue(Turn::answer(revised({{"p", "P."}})));
        provider_.queue(Turn::answer(c.second));
        const std::string message =
            error("regenerate", {{"id", "p"}, {"cardId", "p"}, {"depth", 1}, {"note", "n"}, {"onProgress", channel(2)}});
        EXPECT_EQ(message.rfind(c.error, 0), 0u) << c.name << ": " << message;
        EXPECT_EQ(state_of_project(), before) << c.name;
        EXPECT_TRUE(app_.state->store.card_prompts("p", "p").empty()) << c.name;
    }
    EXPECT_EQ(error("regenerate", {{"id", "p"}, {"cardId", "nope"}, {"onProgress", channel(2)}}),
              "Карточка не найдена");
    EXPECT_EQ(error("regenerate", {{"id", "p"}, {"cardId", "p"}, {"note", std::string(262'145, 'n')},
                                   {"onProgress", channel(2)}}),
              "Отправленное вами сообщение слишком длинное. Отредактируйте его и отправьте снова.");
    EXPECT_EQ(provider_.requests().size(), 8u);
}

}  // namespace
}  // namespace pellumbrax::app
