/*
 * Checks how the difference between two project versions is built, written as JSON and applied
 * again, and how replies and conflicts are read from JSON. Delta::between compares a base with a
 * current version, Patch::create joins that delta with a cursor and with fingerprints of the base
 * parts it changes, and apply rebuilds a project from a base and a delta. In a delta's cards a
 * null removes the card, while in beforeCards it says that the card did not exist before. Expected
 * JSON is compared as whole text, so key order and left-out fields count too.
 */
#include "core/sync/records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/model/fingerprint.hpp"
#include "testing/cards.hpp"
#include "testing/failure.hpp"

namespace pellumbrax::sync {
namespace {

using testing::failure_message;

model::Card card(std::string id, std::string body = "b") { return testing::card(std::move(id), "t", std::move(body)); }

// Every map here is rooted at the card "root", first or not.
model::Project project(std::vector<model::Card> cards = {card("root")}) {
    model::Project p = testing::map_of(std::move(cards), "P");
    p.rootCardId = "root";
    return p;
}

TEST(DeltaTest, WithoutABaseEverythingIsNewAndNothingIsFingerprinted) {
    const model::Project current = project({card("root"), card("a")});
    // Without a base there is no beforeHeader, and both cards get a null in beforeCards. The cards
    // come out by id, "a" before "root", although the project lists "root" first.
    const Patch patch = Patch::create(nullptr, current, {}, 7);
    EXPECT_EQ(json::to_text(patch),
              R"({"projectId":"p","baseCursor":7,"beforeCards":{"a":null,"root":null},)"
              R"("delta":{"header":{"schemaVersion":1,"title":"P","rootCardId":"root"},)"
              R"("cards":{"a":{"id":"a","title":"t","body":"b"},"root":{"id":"root","title":"t","body":"b"}}}})");
}

TEST(DeltaTest, AVersionAgainstItselfIsEmpty) {
    model::Project p = project({card("root"), card("a")});
    p.topic = "x";
    EXPECT_EQ(json::to_text(Delta::between(&p, p)), "{}");
    // A patch may carry resolved conflict ids with nothing else to say, so an empty delta must not
    // drop "c1".
    EXPECT_EQ(json::to_text(Patch::create(&p, p, {"c1"}, 0)),
              R"({"projectId":"p","baseCursor":0,"beforeCards":{},"delta":{},"resolves":["c1"]})");
    // Card order is not part of a delta.
    model::Project reordered = p;
    // The header names the root by id and not by position, so the swap leaves the header equal as
    // well.
    std::swap(reordered.cards[0], reordered.cards[1]);
    EXPECT_TRUE(Delta::between(&p, reordered).empty());
}

TEST(DeltaTest, ChangedHeaderAndCards) {
    model::Project base = project({card("root"), card("gone"), card("moved")});
    base.topic = "topic";
    model::Project current = base;
    // Clearing one optional field changes the header, and the delta then carries the new header
    // whole. The topic is gone because the new header lacks it; no null is written for it.
    current.topic.reset();
    // "moved" is at index 2 until the erase below shifts it to 1, so its position has to be set
    // first.
    current.cards[2].position = model::Position{3, 4};
    current.cards.erase(current.cards.begin() + 1);
    current.cards.push_back(card("added"));

    const Patch patch = Patch::create(&base, current, {}, 2);
    // Fingerprints are taken from the base, never from the current version, because beforeCards
    // states what the edit started from. "gone" therefore has a fingerprint there and a null in
    // the delta, and "added" has the reverse: a null there and a full card in the delta.
    const std::string fp_gone = model::fingerprint(base.cards[1]);
    const std::string fp_moved = model::fingerprint(base.cards[2]);
    EXPECT_EQ(json::to_text(patch),
              R"({"projectId":"p","baseCursor":2,"beforeHeader":")" + model::fingerprint(base.header()) +
                  R"(","beforeCards":{"added":null,"gone":")" + fp_gone + R"(","moved":")" + fp_moved +
                  R"("},"delta":{"header":{"schemaVersion":1,"title":"P","rootCardId":"root"},)"
                  R"("cards":{"added":{"id":"added","title":"t","body":"b"},"gone":null,)"
                  R"("moved":{"id":"moved","title":"t","body":"b","position":{"x":3,"y":4}}}}})");
}

TEST(DeltaTest, ApplyKeepsTheBaseOrderAndAppendsNewCardsInIdOrder) {
    const model::Project b = project({card("root"), card("z"), card("m")});
    model::Project c = project({card("root", "changed"), card("m"), card("y"), card("c")});
    // A delta has no project id. The result keeps the base's "p", so neither this id nor the
    // "ignored" argument may show up in it.
    c.projectId = "other";
    c.title = "New";
    const model::Project result = Delta::between(&b, c).apply("ignored", &b);
    EXPECT_EQ(result.projectId, "p");
    EXPECT_EQ(result.header(), c.header());
    std::vector<std::string> ids;
    for (const auto& x : result.cards) ids.push_back(x.id);
    // Base order root, z, m loses z and gives root, m. The new cards follow by id, c before y,
    // although the current version lists y first.
    EXPECT_THAT(ids, ::testing::ElementsAre("root", "m", "c", "y"));
    EXPECT_EQ(result.cards[0].body, "changed");
}

TEST(DeltaTest, ApplyFailures) {
    const model::Project base = project({card("root"), card("a")});
    // With neither a header in the delta nor a base to take one from, there is nothing to build
    // the project on.
    Delta no_header;
    no_header.cards["root"] = card("root");
    EXPECT_EQ(failure_message([&] { no_header.apply("p", nullptr); }), "Нет заголовка проекта");

    // A header without cards builds a project that breaks the document rules.
    Delta header_only;
    header_only.header = base.header();
    EXPECT_THAT(failure_message([&] { header_only.apply("p", nullptr); }), ::testing::StartsWith("Некорректная карта"));

    Delta wrong_key;
    wrong_key.cards["a"] = card("a", "fine");
    // The entry under "a" is sound, so the failure has to come from "b", whose card carries the id
    // "x". One bad entry fails the whole delta.
    wrong_key.cards["b"] = card("x");
    EXPECT_EQ(failure_message([&] { wrong_key.apply("p", &base); }), "ID карточки не совпадает с ключом");

    // Removing an id the base does not hold changes nothing.
    Delta remove_missing;
    remove_missing.cards["nope"] = std::nullopt;
    EXPECT_EQ(remove_missing.apply("p", &base), base);

    // An empty delta gives a copy, but only of a base that passes the rules.
    EXPECT_EQ(Delta{}.apply("p", &base), base);
    model::Project broken = base;
    // A link in a body must name a card of the project. The rules are checked on the result, so a
    // broken base is refused even when the delta changes nothing.
    broken.cards[1].body = "[x](card:missing)";
    EXPECT_EQ(failure_message([&] { Delta{}.apply("p", &broken); }),
              "Карточка a ссылается на отсутствующую карточку missing");
}

// Random versions of one project: cards are changed in place, removed or added; added cards are
// appended in id order, which is where applying a delta puts them.
TEST(DeltaTest, ApplyingTheDifferenceOfTwoVersionsToTheFirstGivesTheSecond) {
    // The seed is fixed so that a failing round can be run again.
    std::mt19937 random(20261219);
    // The draw is 0 to 99, so chance(25) holds for the 25 values 0 to 24.
    auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
    int next_id = 0;
    auto fresh = [&] {
        // The random part makes id order differ from creation order. The counter keeps ids unique
        // when that part repeats, as in c17-4 and c17-9.
        model::Card c = card("c" + std::to_string(random() % 1000) + "-" + std::to_string(next_id++),
                             "body " + std::to_string(random() % 5));
        if (chance(50)) c.position = model::Position{static_cast<int32_t>(random() % 100), 0};
        return c;
    };
    for (int round = 0; round < 200; ++round) {
        model::Project a = project();
        if (chance(50)) a.topic = "topic";
        for (int i = static_cast<int>(random() % 8); i > 0; --i) a.cards.push_back(fresh());

        model::Project b = a;
        if (chance(30)) b.title = "Renamed";
        if (chance(30)) b.topic = chance(50) ? std::optional<std::string>() : std::optional<std::string>("other");
        std::vector<model::Card> kept;
        for (model::Card c : b.cards) {
            // The root stays, since the header names it and a project without its root card would
            // fail the rules in apply.
            if (c.id != "root" && chance(25)) continue;
            if (chance(30)) c.body += " edited";
            if (chance(20)) c.position = model::Position{1, 2};
            kept.push_back(std::move(c));
        }
        std::vector<model::Card> added;
        for (int i = static_cast<int>(random() % 4); i > 0; --i) added.push_back(fresh());
        std::sort(added.begin(), added.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
        kept.insert(kept.end(), added.begin(), added.end());
        b.cards = std::move(kept);

        // Through its JSON form, as the service would send it.
        const Delta delta = json::from_text<Delta>(json::to_text(Delta::between(&a, b)));
        ASSERT_EQ(delta.apply("p", &a), b) << "round " << round;
        // Just the number of cards is compared: without a base they come out in id order, while b
        // starts with "root".
        ASSERT_EQ(Delta::between(nullptr, b).apply("p", nullptr).cards.size(), b.cards.size());
    }
}

TEST(SyncRecordsTest, EventsReadHistoryAndAccessAsGiven) {
    const SyncReply reply = read_reply(
        R"({"cursor":9,"events":[)"
        R"({"revision":3,"projectId":"p","delta":{},"conflicts":[],"resolved":["c"],"unknown":[1,{"x":null}]},)"
        R"({"revision":4,"projectId":"p","delta":{"header":null},"conflicts":[],"resolved":[],"history":[],"access":"view"},)"
        R"({"revision":5,"projectId":"p","delta":{"cards":{"a":null}},"conflicts":[)"
        R"({"id":"k","projectId":"p","label":"L","alternative":{}}],"resolved":[],"history":null,"access":null}]})"
        " \t\r\n");
    ASSERT_EQ(reply.events.size(), 3u);
    EXPECT_EQ(reply.cursor, 9u);
    // A missing history and a null one (third event) both read as no value, while an empty list
    // (second event) stays a value. apply_sync depends on the difference: it makes its own entry
    // just when there is no value.
    EXPECT_FALSE(reply.events[0].history.has_value());
    EXPECT_FALSE(reply.events[0].access.has_value());
    EXPECT_EQ(reply.events[0].resolved, std::vector<std::string>{"c"});
    ASSERT_TRUE(reply.events[1].history.has_value());
    EXPECT_TRUE(reply.events[1].history->empty());
    EXPECT_EQ(reply.events[1].access, ProjectAccess::view);
    // A null header reads as an unchanged header, so this delta counts as empty.
    EXPECT_TRUE(reply.events[1].delta.empty());
    EXPECT_FALSE(reply.events[2].history.has_value());
    // at() throws when the key is absent, so this passes only if the null was kept as a removal.
    EXPECT_EQ(reply.events[2].delta.cards.at("a"), std::nullopt);
    EXPECT_EQ(reply.events[2].conflicts.at(0).label, "L");
    EXPECT_EQ(json::to_text(reply.events[2].conflicts.at(0)),
              R"({"id":"k","projectId":"p","label":"L","alternative":{}})");
}

TEST(SyncRecordsTest, BadRepliesAndConflictsAreRefused) {
    const std::string event_rest = R"("projectId":"p","delta":{},"conflicts":[],"resolved":[])";
    struct Case {
        std::string text;
        std::string error;
    };
    // Columns count from 1 and name the last character read. A missing field is noticed at the
    // closing brace of its object. For the cursor -1, ten characters run up to the colon and the
    // number takes 11 and 12, hence column 12.
    const Case cases[] = {
        {R"({"cursor":1,"events":[{"revision":1,"projectId":"p","conflicts":[],"resolved":[]}]})",
         "missing field `delta` at line 1 column 81"},
        {R"({"cursor":1,"events":[{"revision":1,"projectId":"p","delta":{},"resolved":[]}]})",
         "missing field `conflicts` at line 1 column 77"},
        {R"({"cursor":1,"events":[{"revision":1,"projectId":"p","delta":{},"conflicts":[]}]})",
         "missing field `resolved` at line 1 column 78"},
        {R"({"cursor":1,"events":[{"revision":1,"projectId":"p","delta":{"cards":null},"conflicts":[],"resolved":[]}]})",
         "invalid type: null, expected a map at line 1 column 73"},
        {R"({"cursor":-1,"events":[]})", "invalid value: integer `-1`, expected u64 at line 1 column 12"},
        {R"({"cursor":1.5,"events":[]})", "invalid type: floating point `1.5`, expected u64 at line 1 column 13"},
        {R"({"cursor":1,"cursor":2,"events":[]})", "duplicate field `cursor` at line 1 column 20"},
        {R"({"cursor":1,"events":[]} x)", "trailing characters at line 1 column 26"},
        {R"({"cursor":1,"events":[{"revision":1,)" + event_rest + R"(,"access":"admin"}]})",
         "unknown variant `admin`, expected one of `owner`, `edit`, `view`, `revoked` at line 1 column 108"},
        {R"({"cursor":1})", "missing field `events` at line 1 column 12"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure_message([&] { read_reply(c.text); }), c.error) << c.text;

    EXPECT_EQ(failure_message([] { read_conflict(R"({"id":"k","projectId":"p","alternative":{}})"); }),
              "missing field `label` at line 1 column 43");
    // The object itself is complete and ends at column 55; the single letter after it is enough to
    // refuse the text.
    EXPECT_EQ(failure_message([] { read_conflict(R"({"id":"k","projectId":"p","label":"L","alternative":{}}x)"); }),
              "trailing characters at line 1 column 56");
}

}  // namespace
}  // namespace pellumbrax::sync
