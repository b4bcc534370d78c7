// The generation context: related cards and sources collected, the bounded JSON text, and a
// model's draft applied back onto the card.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/generation/context.hpp"
#include "core/model/card_links.hpp"
#include "platform/error/error.hpp"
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

model::Source cited(std::string path, std::optional<std::uint64_t> start = std::nullopt,
                    std::optional<std::uint64_t> end = std::nullopt, std::optional<std::string> excerpt = "code") {
    model::Source s;
    s.path = std::move(path);
    s.startLine = start;
    s.endLine = end;
    s.excerpt = std::move(excerpt);
    return s;
}

std::vector<std::string> ids_of(const std::vector<model::Card>& cards) {
    std::vector<std::string> ids;
    for (const model::Card& c : cards) ids.push_back(c.id);
    return ids;
}

model::Question question(std::string parent = "root") {
    model::Question q;
    q.parentId = std::move(parent);
    q.question = "Why?";
    return q;
}

TEST(CollectContext, DependenciesFirstThenBodyLinksUpToEight) {
    std::vector<model::Card> cards{card("root", "Root", "")};
    std::string body;
    for (int i = 0; i < 12; ++i) {
        cards.push_back(card("c" + std::to_string(i), "C" + std::to_string(i), ""));
        body += "[x](card:c" + std::to_string(i) + ") ";
    }
    body = "[self](card:root) [gone](card:missing) " + body;
    cards[0].body = body;
    cards[0].dependsOn = {"c5", "c9"};
    const model::Project project = map_of(cards);
    sources::SourceCache cache = sources::SourceCache::create(std::nullopt);
    const ContextData context = ContextData::collect(project, project.cards[0], nullptr, cache);
    EXPECT_EQ(ids_of(context.cards), (std::vector<std::string>{"c5", "c9", "c0", "c1", "c2", "c3", "c4", "c6"}));

    // The extra card goes first.
    const ContextData with_extra = ContextData::collect(project, project.cards[0], &project.cards[11], cache);
    EXPECT_EQ(ids_of(with_extra.cards).front(), "c10");
}

TEST(CollectContext, OneSourcePerCitationChangedOnesFirst) {
    pellumbrax::testing::TempDir dir("pb-context");
    pellumbrax::testing::put_file(dir / "a.txt", "one\ntwo\nthree\n");
    pellumbrax::testing::put_file(dir / "b.txt", "alpha\nbeta\n");
    sources::SourceCache first = sources::SourceCache::create(dir.path());
    model::Source stale = cited("b.txt", 1, 1);
    stale.sha256 = "old";
    stale.fragmentSha256 = "old";  // the fragment is gone
    // A source read from the file as it is now is unchanged.
    model::Source fresh = cited("a.txt", 2, 2);
    fresh.fragmentSha256 = "x";
    fresh = first.current(fresh).source;

    model::Card root = card("root", "Root", "[A](card:a) [B](card:b)");
    root.sources = {fresh};
    model::Card a = card("a", "A", "");
    a.sources = {fresh, stale};
    model::Card b = card("b", "B", "");
    b.sources = {cited("a.txt", 2, 2, "other excerpt")};  // the same key as `fresh`
    const model::Project project = map_of({root, a, b});
    sources::SourceCache cache = sources::SourceCache::create(dir.path());
    const ContextData context = ContextData::collect(project, project.cards[0], nullptr, cache);
    ASSERT_EQ(context.sources.size(), 2u);
    EXPECT_EQ(context.sources[0].source.path, "b.txt");
    EXPECT_TRUE(context.sources[0].changed);
    EXPECT_EQ(context.sources[1].source.path, "a.txt");
    EXPECT_EQ(context.sources[1].text, "two");
    EXPECT_EQ(context.source_updates.size(), 2u);
}

TEST(ContextPrompt, KeysInByteOrderAndNullsWhereNothingApplies) {
    model::Project project = map_of({card("root", "Root", "[A](card:a)"), card("a", "A", std::string(700, 'a'))});
    project.topic = "Topic";
    ContextData context;
    context.cards = {project.cards[1]};
    const Json standalone = context.prompt(project, nullptr, question(""), std::nullopt);
    EXPECT_EQ(
        json::dump(standalone),
        R"({"allowedLinks":["a"],"cards":[{"body":")" + std::string(650, 'a') +
            R"(","id":"a","title":"A"}],"existingCard":null,"project":null,"question":"Why?","revisionNote":null,"selection":"","sources":[],"topic":null})");

    model::Card existing = project.cards[0];
    existing.layerIcon = "not-an-icon";
    const Json about = context.prompt(project, &existing, question(), std::string("note"));
    EXPECT_EQ(about["project"], "Map");
    EXPECT_EQ(about["topic"], "Topic");
    EXPECT_EQ(about["revisionNote"], "note");
    EXPECT_EQ(about["existingCard"], (Json{{"body", "[A](card:a)"}, {"layerIcon", nullptr}, {"title", "Root"}}));
    EXPECT_EQ(about["allowedLinks"], Json::array({"a"}));
}

TEST(ContextPrompt, TheBaseOverTheBudgetFails) {
    // Control characters are written as six-byte escapes: 8 cut bodies and titles pass 32,768 bytes.
    std::vector<model::Card> cards{card("root", "Root", "")};
    ContextData context;
    for (int i = 0; i < 8; ++i) {
        cards.push_back(card("c" + std::to_string(i), std::string(60, '\x01'), std::string(700, '\x01')));
        context.cards.push_back(cards.back());
    }
    const model::Project project = map_of(cards);
    EXPECT_EQ(failure([&] { context.prompt(project, nullptr, question(), std::nullopt); }),
              "Контекст превышает лимит запроса");
}

TEST(ContextPrompt, SourcesWhileTheyFitAndTheWholeExistingBodyWhenItFits) {
    std::vector<model::Card> cards{card("root", "Root", std::string(2000, 'r'))};
    ContextData context;
    for (int i = 0; i < 6; ++i) {
        cards.push_back(card("c" + std::to_string(i), "C", std::string(650, '\x01')));
        context.cards.push_back(cards.back());
    }
    const model::Project project = map_of(cards);
    auto source = [](std::string path, std::string text, bool changed) {
        sources::CurrentSource s;
        s.source = cited(std::move(path), 1, 2);
        s.text = std::move(text);
        s.changed = changed;
        return s;
    };
    // The base is about 25 KB with the whole existing body: the 7.5 KB source does not fit, and
    // the short one after it is left out too.
    context.sources = {source("small.txt", "x", true), source("big.txt", std::string(1300, '\x01'), false),
                       source("tiny.txt", "y", false)};
    const Json prompt = context.prompt(project, &project.cards[0], question(), std::nullopt);
    EXPECT_EQ(prompt["existingCard"]["body"], std::string(2000, 'r'));
    ASSERT_EQ(prompt["sources"].size(), 1u) << prompt["sources"];
    EXPECT_EQ(prompt["sources"][0],
              (Json{{"changed", true}, {"code", "x"}, {"endLine", 2}, {"path", "small.txt"}, {"startLine", 1}}));
    EXPECT_LE(json::dump(prompt).size(), request_budget + 64);

    // With less around it, the long source is cut to 1,250 characters.
    context.cards.clear();
    const Json roomy = context.prompt(project, &project.cards[0], question(), std::nullopt);
    ASSERT_EQ(roomy["sources"].size(), 3u);
    EXPECT_EQ(roomy["sources"][1]["code"], std::string(1250, '\x01'));
}

class ApplyDraft : public ::testing::Test {
protected:
    void SetUp() override {
        model::Card root = card("root", "Root", "See [Child](card:child) and [Other](card:other).");
        root.children = std::vector<std::string>{"child", "other"};
        root.sources = {cited("a.txt", 1, 2, "old")};
        project_ = map_of({root, card("child", "Child", ""), card("other", "Other", ""), card("dep", "Dep", "")});
        project_.cards[0].dependsOn = {"dep"};
        context_.cards = {project_.cards[3], project_.cards[1]};
        sources::CurrentSource a;
        a.source = cited("a.txt", 3, 4, "moved");
        sources::CurrentSource b;
        b.source = cited("b.txt", 1, 1, "b");
        context_.sources = {a, b};
        context_.source_updates = {{source_key(project_.cards[0].sources[0]), a.source},
                                   {source_key(b.source), b.source}};
    }
    ai::Draft draft(std::string body) {
        ai::Draft d;
        d.title = "New";
        d.body = std::move(body);
        return d;
    }
    model::Project project_;
    ContextData context_;
};

TEST_F(ApplyDraft, IndexesBeyondWhatWasShownFail) {
    ai::Draft d = draft("Body");
    d.sourceIndexes = {1};
    d.cardIndexes = {5};
    EXPECT_EQ(failure([&] { context_.apply_draft(project_, project_.cards[0], d, 1, false); }),
              "Модель сослалась на неизвестный исходник");
    d.sourceIndexes = {0};
    d.cardIndexes = {2};
    EXPECT_EQ(failure([&] { context_.apply_draft(project_, project_.cards[0], d, 1, false); }),
              "Модель сослалась на неизвестную карточку");
}

TEST_F(ApplyDraft, SourcesDependenciesAndChildrenFollowTheDraft) {
    ai::Draft d = draft("Only the Child here, and nothing else.");
    d.sourceIndexes = {1, 1, 0};
    d.cardIndexes = {1, 0};
    const model::Card out = context_.apply_draft(project_, project_.cards[0], d, 2, true);
    ASSERT_EQ(out.sources.size(), 2u);
    EXPECT_EQ(out.sources[0].excerpt, "moved");  // the old citation brought up to date
    EXPECT_EQ(out.sources[1].path, "b.txt");
    EXPECT_EQ(out.dependsOn, (std::vector<std::string>{"child", "dep"}));
    EXPECT_EQ(out.dependencyHashes.at("dep"), project_.cards[3].content_hash());
    EXPECT_EQ(out.dependencyHashes.at("child"), project_.cards[1].content_hash());
    // Both explicit children stay linked: one inline, one in the "Read more" line.
    EXPECT_EQ(model::links(out), (std::vector<std::string>{"child", "other"}));
    EXPECT_NE(out.body.find("Read more"), std::string::npos) << out.body;
    EXPECT_EQ(out.title, "New");
}

TEST_F(ApplyDraft, TheIconMustBeInTheCatalogue) {
    ai::Draft d = draft("Body [Child](card:child) [Other](card:other)");
    d.layerIcon = "no-such-icon";
    EXPECT_EQ(failure([&] { context_.apply_draft(project_, project_.cards[0], d, 0, false); }),
              "Неизвестная иконка для карточки root");
    d.layerIcon = "explanation";
    EXPECT_EQ(context_.apply_draft(project_, project_.cards[0], d, 0, false).layerIcon, "explanation");
}

TEST_F(ApplyDraft, TheProjectWithTheCardMustStayValid) {
    ai::Draft d = draft("A link to [nowhere](card:nowhere)");
    EXPECT_NE(failure([&] { context_.apply_draft(project_, project_.cards[0], d, 0, false); }), "no error");
}

TEST(LayerIconField, ListsEveryKeyInByteOrder) {
    const Json field = layer_icon_field();
    EXPECT_EQ(field["type"], "string");
    ASSERT_EQ(field["enum"].size(), 64u);
    EXPECT_TRUE(std::is_sorted(field["enum"].begin(), field["enum"].end()));
}

}  // namespace
}  // namespace pellumbrax::app::generation
