// The revision of one card of a branch: its context within the budget, the answer schema, the
// answer read strictly, and a revised card applied with its links kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/generation/revision.hpp"
#include "core/model/card_links.hpp"
#include "platform/json/json.hpp"
#include "testing/cards.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace pellumbrax::app::generation {
namespace {

using pellumbrax::testing::card;
using pellumbrax::testing::map_of;
using Json = nlohmann::json;

std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

class RevisionContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 1; i <= 4; ++i)
            pellumbrax::testing::put_file(dir_ / ("f" + std::to_string(i) + ".txt"),
                                          "line " + std::to_string(i) + "\n");
        sources::SourceCache first = sources::SourceCache::create(dir_.path());
        for (int i = 1; i <= 4; ++i) {
            model::Source s;
            s.path = "f" + std::to_string(i) + ".txt";
            s.startLine = 1;
            s.endLine = 1;
            s.fragmentSha256 = "x";
            s = first.current(s).source;
            if (i == 3) {
                s.sha256 = "old";
                s.fragmentSha256 = "old";
            } else {
                s.sha256 = "old";  // the file changed, the fragment did not: shown refreshed
            }
            card_.sources.push_back(s);
        }
    }
    pellumbrax::testing::TempDir dir_{"pb-revision"};
    model::Card card_ = card("c", "Card", "Body [A](card:a) [A again](card:a) [B](card:b)");
};

TEST_F(RevisionContextTest, ChangedSourcesFirstAtMostThree) {
    sources::SourceCache cache = sources::SourceCache::create(dir_.path());
    const RevisionContext out = revision_context(card_, {}, std::nullopt, cache, false);
    const Json& shown = out.context["sources"];
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0]["path"], "f3.txt");
    EXPECT_EQ(shown[1]["path"], "f1.txt");
    EXPECT_EQ(shown[2]["path"], "f2.txt");
    EXPECT_EQ(shown[0], (Json{{"code", "line 3"}, {"path", "f3.txt"}, {"startLine", 1}}));
    EXPECT_NE(out.sources[0], card_.sources[0]);
    EXPECT_NE(out.sources[2], card_.sources[2]);
    EXPECT_EQ(out.sources[3], card_.sources[3]);  // neither shown nor refreshed
    EXPECT_EQ(out.context["keepLinks"], Json::array({"a", "b"}));
    EXPECT_EQ(out.context["layer"], nullptr);
    EXPECT_EQ(out.context["layerIcon"], nullptr);
    EXPECT_EQ(out.context["revisionNote"], nullptr);

    sources::SourceCache deep = sources::SourceCache::create(dir_.path());
    EXPECT_EQ(revision_context(card_, {}, std::nullopt, deep, true).context["sources"].size(), 4u);
}

TEST(RevisionContext, BodyWholeWhenItFitsAndTheNoteChosen) {
    sources::SourceCache cache = sources::SourceCache::create(std::nullopt);
    model::Card long_card = card("c", "T", std::string(20'000, '\x01'));
    long_card.editorialNote = "editorial";
    const model::Card linking = card("l", "Linking", std::string(400, 'l'));
    const RevisionContext cut = revision_context(long_card, {&linking}, std::nullopt, cache, false);
    EXPECT_EQ(cut.context["body"], std::string(1400, '\x01'));
    EXPECT_EQ(cut.context["revisionNote"], "editorial");
    EXPECT_EQ(cut.context["linkedFrom"], Json::array({{{"body", std::string(280, 'l')}, {"title", "Linking"}}}));

    model::Card fits = card("c", "T", std::string(3000, 'b'));
    fits.layerTitle = "Layer";
    fits.layerIcon = "explanation";
    const RevisionContext whole = revision_context(fits, {}, std::string("previous"), cache, false);
    EXPECT_EQ(whole.context["body"], std::string(3000, 'b'));
    EXPECT_EQ(whole.context["revisionNote"], "previous");
    EXPECT_EQ(whole.context["layer"], "Layer");
    EXPECT_EQ(whole.context["layerIcon"], "explanation");
    EXPECT_TRUE(whole.context["sources"].empty());
    EXPECT_TRUE(whole.sources.empty());
}

TEST(RevisionSchema, StrictAndReadStrictly) {
    const Json schema = json::parse(revision_schema());
    EXPECT_EQ(schema["required"], Json::array({"cards"}));
    EXPECT_EQ(schema["additionalProperties"], false);
    const Json& item = schema["properties"]["cards"]["items"];
    EXPECT_EQ(item["required"], Json::array({"id", "title", "body", "layerIcon"}));
    EXPECT_EQ(item["properties"]["layerIcon"]["enum"].size(), 64u);

    const Revisions read =
        json::from_text<Revisions>(R"({"cards":[{"id":"a","title":"T","body":"B","layerIcon":"x"}]})");
    EXPECT_EQ(read.cards.at(0).body, "B");
    EXPECT_NE(failure([] { json::from_text<Revisions>(R"({"cards":[],"more":1})"); }), "no error");
    EXPECT_NE(failure([] {
                  json::from_text<Revisions>(R"({"cards":[{"id":"a","title":"T","body":"B","layerIcon":"x","e":1}]})");
              }),
              "no error");
    EXPECT_NE(failure([] { json::from_text<Revisions>(R"({"cards":[]} x)"); }), "no error");
}

class ApplyRevision : public ::testing::Test {
protected:
    model::Project project_ = map_of(
        {card("c", "Card", "See [Alpha](card:a) and [Beta](card:b)."), card("a", "Alpha", ""), card("b", "Beta", "")});
    Revision revision(std::string body, std::string title = "New title") { return {"c", title, body, "explanation"}; }
    model::Card card_ = project_.cards[0];
};

TEST_F(ApplyRevision, TitleAndBodyLimits) {
    EXPECT_EQ(failure([&] { apply_revision(project_, card_, revision("x", "   "), false); }),
              "Некорректный заголовок карточки c");
    EXPECT_EQ(failure([&] { apply_revision(project_, card_, revision("x", std::string(161, 't')), false); }),
              "Некорректный заголовок карточки c");
    EXPECT_EQ(failure([&] { apply_revision(project_, card_, revision(std::string(11'999, 'b') + "  "), false); }),
              "Некорректный текст карточки c");
    Revision bad_icon = revision("x");
    bad_icon.layerIcon = "nope";
    EXPECT_EQ(failure([&] { apply_revision(project_, card_, bad_icon, false); }), "Неизвестная иконка для карточки c");
    EXPECT_EQ(card_, project_.cards[0]);
    apply_revision(project_, card_, revision("[Alpha](card:a) [Beta](card:b)", " " + std::string(160, 't') + " "),
                   false);
    EXPECT_EQ(card_.title, std::string(160, 't'));
}

TEST_F(ApplyRevision, DroppedLinksComeBackNewOnesAreRefused) {
    apply_revision(project_, card_, revision("Only Alpha is named: [Alpha](card:a)."), true);
    EXPECT_EQ(model::links(card_), (std::vector<std::string>{"a", "b"}));
    EXPECT_NE(card_.body.find("Related cards"), std::string::npos) << card_.body;
    EXPECT_EQ(card_.layerIcon, "explanation");

    model::Card other = project_.cards[0];
    EXPECT_EQ(failure([&] {
                  apply_revision(project_, other, revision("[Alpha](card:a) [Beta](card:b) [C](card:c)"), false);
              }),
              "В карточке c появились новые ссылки");

    model::Project without_b = project_;
    without_b.cards.pop_back();
    EXPECT_EQ(failure([&] { apply_revision(without_b, other, revision("[Alpha](card:a)"), false); }),
              "Не удалось сохранить ссылки карточки c");
    EXPECT_EQ(other, project_.cards[0]);
}

}  // namespace
}  // namespace pellumbrax::app::generation
