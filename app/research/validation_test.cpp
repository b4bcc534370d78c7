// Validating a staged batch against the map: ids, parents and steps, layers, cited ranges that
// must lie inside what was read, links from parents, the fresh topic map, reach and depth.
#include "app/research/validation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/model/fingerprint.hpp"
#include "testing/cards.hpp"
#include "testing/failure.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::research {
namespace {

using testing::failure;
using ::testing::HasSubstr;

StagedCard staged(std::string id, std::optional<std::string> parent, std::string layer = "Layer") {
    StagedCard s;
    s.card = testing::card(id, "Title " + id, "Body of " + id);
    s.card.layerTitle = std::move(layer);
    s.parentId = std::move(parent);
    return s;
}

StagedCard citing(StagedCard s, std::string path, std::optional<uint64_t> start, std::optional<uint64_t> end) {
    model::Source source;
    source.path = std::move(path);
    source.startLine = start;
    source.endLine = end;
    s.card.sources.push_back(source);
    return s;
}

class CheckedMap : public ::testing::Test {
protected:
    CheckedMap() {
        std::string text;
        for (int i = 1; i <= 30; ++i) text += "line " + std::to_string(i) + "\n";
        testing::put_file(dir.path() / "src/a.cpp", text);
        snapshot.files = {"src/a.cpp"};
        snapshot.folder_id = "folder-1";
        ReadFile file{model::digest(text), {}};
        for (int i = 1; i <= 30; ++i) file.lines.push_back("line " + std::to_string(i));
        snapshot.contents["src/a.cpp"] = file;
        ranges["src/a.cpp"] = {{1, 10}, {12, 20}};

        model::Card root = testing::card("r", "Overview", "Intro to [A](card:a) and [B](card:b).");
        root.layerTitle = "Обзор";
        map = testing::map_of({root, testing::card("a", "A", "About a"), testing::card("b", "B", "About b")});
    }

    research::CheckedMap check(std::vector<StagedCard> batch, uint64_t limit = 5) {
        return checked_map(std::move(batch), map, snapshot, ranges, 2, limit, dir.path(), false);
    }
    std::string refusal(std::vector<StagedCard> batch, uint64_t limit = 5) {
        return failure([&] { check(std::move(batch), limit); });
    }
    StagedCard cited(std::string id, std::string parent) {
        return citing(staged(std::move(id), std::move(parent)), "src/a.cpp", 2, 3);
    }

    testing::TempDir dir{"pb-checked-map"};
    Snapshot snapshot;
    std::map<std::string, std::vector<LineRange>> ranges;
    model::Project map;
};

TEST_F(CheckedMap, RefusesABadBatchWithOneMessage) {
    StagedCard step0 = cited("x", "a");
    step0.step = 0;
    StagedCard step_no_parent = cited("r", "a");
    step_no_parent.parentId.reset();
    step_no_parent.step = 1;
    StagedCard blank = cited("x", "a");
    blank.card.body = " \n ";
    StagedCard cycle_x = cited("x", "y"), cycle_y = cited("y", "x");
    StagedCard odd_icon = cited("x", "a");
    odd_icon.card.layerIcon = "nonexistent-icon";
    StagedCard twice_1 = cited("x", "a"), twice_2 = cited("y", "a");
    twice_1.step = twice_2.step = 2;
    const struct {
        std::vector<StagedCard> batch;
        std::string message;
    } cases[] = {
        {{}, "В карте нет новых карточек"},
        {{cited("a", "r")}, "Используйте новый ID вместо a"},
        {{cited("r", "a")}, "Используйте новый ID вместо r"},
        {{cited("x", "a"), cited("x", "b")}, "Используйте новый ID вместо x"},
        {{citing(staged("x", std::nullopt), "src/a.cpp", 2, 3)},
         "Укажите родительскую карточку для x. Только обзор может быть без родителя."},
        {{step0}, "Номер шага допустим только у подэтапа и начинается с 1"},
        {{cited("x", "a"), cited("y", "zz")}, "Родительская карточка zz отсутствует в дереве"},
        {{citing(staged("x", "a", " "), "src/a.cpp", 2, 3)}, "Назовите слой карточки x"},
        {{odd_icon}, "Неизвестная иконка для карточки x"},
        {{blank}, "Модель вернула пустую карточку"},
        {{citing(staged("x", "a"), "src/b.cpp", 1, 2)}, "Модель сослалась на неизвестный файл src/b.cpp"},
        {{citing(staged("x", "a"), "src/a.cpp", 2, std::nullopt)}, "Модель не указала строки источника"},
        {{citing(staged("x", "a"), "src/a.cpp", 5, 3)}, "Строки src/a.cpp:5–3 вне предоставленного фрагмента"},
        {{citing(staged("x", "a"), "src/a.cpp", 0, 3)}, "Строки src/a.cpp:0–3 вне предоставленного фрагмента"},
        {{citing(staged("x", "a"), "src/a.cpp", 9, 13)}, "Строки src/a.cpp:9–13 вне предоставленного фрагмента"},
        {{citing(staged("x", "a"), "src/a.cpp", 25, 26)}, "Строки src/a.cpp:25–26 вне предоставленного фрагмента"},
        {{twice_1, twice_2}, "Повторяется номер шага 2 у карточки a"},
        {{cycle_x, cycle_y}, "В карте есть новые карточки без пути из обзора. Проверьте parentId."},
        {{staged("x", "a")}, "Модель не привязала новые карточки к исходникам"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.batch), c.message) << c.message;
    EXPECT_EQ(refusal({cited("x", "a"), cited("y", "x")}, 3), "Карта глубже заданного уровня");
    EXPECT_EQ(refusal({step_no_parent}), "Используйте новый ID вместо r");
}

TEST_F(CheckedMap, MergesCardsWithSourcesChildrenStepsAndLinks) {
    ranges["src/a.cpp"] = {{1, 20}};  // what two touching reads merge into
    StagedCard x = citing(cited("x", "a"), "src/a.cpp", 2, 3);  // the same range twice
    x.card.title = "  Spaced  ";
    x.card.body = "See [gone](card:nowhere) and [a `` b](card:missing) but [B](card:b).";
    x.step = 3;
    x.parentMention = "About";
    x.card.edited = true;
    x.card.dependencyHashes = {{"b", "old"}};
    StagedCard y = citing(staged("y", "a"), "src/a.cpp", 9, 14);
    y.step = 1;
    StagedCard z = cited("z", "b");
    const research::CheckedMap out = check({x, y, z});
    EXPECT_EQ(out.depth, 3u);

    const model::Card& a = *out.project.card("a");
    EXPECT_EQ(a.children, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(a.sequence, (std::vector<std::string>{"y", "x"}));
    EXPECT_THAT(a.body, HasSubstr("[About](card:x)"));
    EXPECT_THAT(a.body, HasSubstr("(card:y)"));

    const model::Card& nx = *out.project.card("x");
    EXPECT_EQ(nx.title, "Spaced");
    EXPECT_EQ(nx.body, "See ` [gone](card:nowhere) ` and ``` [a `` b](card:missing) ``` but [B](card:b).");
    EXPECT_EQ(nx.children, std::vector<std::string>{});
    EXPECT_FALSE(nx.edited);
    EXPECT_TRUE(nx.dependencyHashes.empty());
    ASSERT_EQ(nx.sources.size(), 1u);
    const model::Source& s = nx.sources[0];
    EXPECT_EQ(s.folderId, "folder-1");
    EXPECT_EQ(s.sha256, snapshot.contents["src/a.cpp"].digest);
    EXPECT_EQ(s.fragmentSha256, model::digest("line 2\nline 3"));
    EXPECT_EQ(s.fragmentAnchor, model::digest("line 2"));
    EXPECT_EQ(s.startLine, 2u);
    EXPECT_EQ(s.endLine, 3u);
    EXPECT_EQ(out.project.card("z")->sources, nx.sources);  // the same range on two cards is kept on both
    EXPECT_EQ(out.project.cards.back().id, "z");             // new cards follow the map's, in staged order
    EXPECT_EQ(map.card("a")->children, std::nullopt);        // the given project is untouched
}

TEST_F(CheckedMap, LimitsDirectBranchesOfAParentInBatchesOfTwoOrMore) {
    map.card("a")->children = std::vector<std::string>{};
    for (int i = 1; i <= 5; ++i) {
        const std::string id = "e" + std::to_string(i);
        map.cards.push_back(testing::card(id, id, id));
        map.card("a")->children->push_back(id);
    }
    const std::string limit =
        "У карточки a больше 6 прямых веток. Объедините новые темы в общие категории или углубите существующую ветку.";
    EXPECT_NO_THROW(check({cited("x", "a"), cited("g", "x")}));
    EXPECT_EQ(refusal({cited("x", "a"), cited("y", "a")}), limit);
    map.card("a")->children->push_back("e6");
    map.cards.push_back(testing::card("e6", "e6", "e6"));
    EXPECT_EQ(check({cited("x", "a")}).project.card("a")->children->size(), 7u);  // a batch of one is not limited
}

TEST_F(CheckedMap, AChangedFileIsRefused) {
    testing::put_file(dir.path() / "src/a.cpp", "other\ntext\n");
    EXPECT_EQ(refusal({cited("x", "a")}), "Файл src/a.cpp изменился во время исследования. Запустите его снова.");
}

TEST(CheckedTopicMap, AFreshMapIsRebuiltUnderTheRootIdWithANamedOverview) {
    model::Card root = testing::card("root", "New project", "Начните с вопроса");
    model::Card old = testing::card("old", "Old", "old");
    model::Card question = testing::card("q", "Q", "question");
    question.origin = model::Question{"root", "", std::nullopt, "why?"};
    const model::Project fresh = testing::map_of({root, old, question}, "New project");
    const Snapshot none;
    const auto check = [&](std::vector<StagedCard> batch, bool english) {
        return checked_map(std::move(batch), fresh, none, {}, 0, 3, std::nullopt, english);
    };
    EXPECT_EQ(failure([&] { check({staged("x", "root")}, false); }), "Родительская карточка отсутствует");
    EXPECT_EQ(failure([&] { check({staged("root", std::nullopt, "Новый проект")}, false); }),
              "Назовите обзор по теме исследования");
    EXPECT_EQ(failure([&] { check({staged("root", std::nullopt, "New project")}, true); }),
              "Give the overview a title that describes the research topic");

    const research::CheckedMap out =
        check({staged("root", std::nullopt, "Rust ownership"), staged("old", "root"), staged("b", "root")}, true);
    EXPECT_EQ(out.project.title, "Rust ownership");
    EXPECT_EQ(out.project.topic, "Rust ownership");
    EXPECT_EQ(out.depth, 2u);
    ASSERT_EQ(out.project.cards.size(), 4u);
    EXPECT_EQ(out.project.cards[0].id, "q");  // the question card stays, first
    EXPECT_THAT(out.project.card("root")->body, HasSubstr("Read more — "));
}

}  // namespace
}  // namespace pellumbrax::research
