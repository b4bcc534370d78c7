/*
 * Runs merge_import on pairs of small projects and compares the result by card order and title, by
 * whole cards, and by the error when the merged project is invalid. Titles begin with "Incoming"
 * or "Stored", so a listing shows which version of a card won. The helpers edited and question
 * make the stored cards that a merge starts from; other stored cards come along only when a
 * carried card refers to them and the import lacks them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/model/records.hpp"
#include "platform/error/error.hpp"
#include "testing/cards.hpp"

namespace pellumbrax::model {
namespace {

Card card(std::string id, std::string body = "") { return testing::card(id, "Incoming " + id, std::move(body)); }

Card stored_card(std::string id, std::string body = "") {
    Card c = card(std::move(id), std::move(body));
    // Reads c.id because id has already been moved from.
    c.title = "Stored " + c.id;
    return c;
}

Card edited(Card c) {
    c.edited = true;
    return c;
}

Card question(std::string id, std::string parent) {
    Card c = stored_card(std::move(id));
    c.origin = Question{std::move(parent), "", std::nullopt, "Why?"};
    return c;
}

Project project(std::vector<Card> cards) {
    Project p = testing::map_of(std::move(cards));
    p.projectId = "proj";
    p.rootCardId = "root";
    return p;
}

// "id:title" of each card, in order.
std::vector<std::string> listing(const Project& p) {
    std::vector<std::string> out;
    for (const auto& c : p.cards) out.push_back(c.id + ":" + c.title);
    return out;
}

using List = std::vector<std::string>;

TEST(MergeImport, CarriesEditedAndQuestionCardsWithWhatTheyNeed) {
    // In the second case the queue starts as q, e. Taking q appends it and queues its missing
    // parent p behind e, which gives root, q, e, p. In the fifth, taking x queues y a second time
    // because y is not merged yet; the handled set drops the repeat, so y is carried once.
    const struct {
        const char* name;
        std::vector<Card> incoming;
        std::vector<Card> stored;
        List merged;
    } cases[] = {
        {"an edited card replaces the incoming one in its place",
         {card("root", "[a](card:a) [b](card:b)"), card("a"), card("b")},
         {stored_card("root"), edited(stored_card("a")), stored_card("b")},
         {"root:Incoming root", "a:Stored a", "b:Incoming b"}},
        {"a question card brings its missing parent along, appended after the seeds",
         {card("root")},
         {stored_card("root"), question("q", "p"), stored_card("p"), edited(stored_card("e"))},
         {"root:Incoming root", "q:Stored q", "e:Stored e", "p:Stored p"}},
        {"an incoming parent stays as it is",
         {card("root"), card("p")},
         {stored_card("root"), stored_card("p"), question("q", "p")},
         {"root:Incoming root", "p:Incoming p", "q:Stored q"}},
        {"cards nobody carried refers to are dropped",
         {card("root")},
         {stored_card("root"), stored_card("old"), stored_card("older", "[old](card:old)")},
         {"root:Incoming root"}},
        {"seeds referring to each other are carried once",
         {card("root")},
         {stored_card("root"), edited(stored_card("x", "[y](card:y)")), edited(stored_card("y", "[x](card:x)"))},
         {"root:Incoming root", "x:Stored x", "y:Stored y"}},
        {"references are followed transitively, in queue order",
         {card("root")},
         {stored_card("root"), stored_card("c"), stored_card("b", "[c](card:c)"),
          edited(stored_card("a", "[b](card:b)"))},
         {"root:Incoming root", "a:Stored a", "b:Stored b", "c:Stored c"}},
    };
    for (const auto& c : cases) {
        const Project stored = project(c.stored);
        const Project stored_before = stored;
        // merge_import is callable only on an rvalue, since it moves the incoming project into the
        // result; a temporary fits that. The stored project is only read, which the copy taken
        // before confirms.
        const Project merged = project(c.incoming).merge_import(stored);
        EXPECT_EQ(listing(merged), c.merged) << c.name;
        EXPECT_EQ(stored, stored_before) << c.name;
    }
}

TEST(MergeImport, CarriedCardsKeepEveryStoredField) {
    Card kept = edited(stored_card("a", "[root](card:root)"));
    kept.dependsOn = {"root"};
    // Deliberately not the content hash of root: a carried card keeps what it remembered, and the
    // merge does not recompute it.
    kept.dependencyHashes = {{"root", std::string(64, 'e')}};
    kept.position = Position{3, 4, true};
    kept.editorialNote = "mine";
    const Project merged = project({card("root"), card("a")}).merge_import(project({stored_card("root"), kept}));
    ASSERT_EQ(merged.cards.size(), 2u);
    EXPECT_EQ(merged.cards[1], kept);
    EXPECT_EQ(merged.cards[0], card("root"));
}

TEST(MergeImport, TheMergedProjectMustPassTheChecks) {
    // The card "gone" is in neither project, so the merge has nothing to bring along for the link
    // and goes on; validate at its end is what throws.
    const Project stored = project({stored_card("root"), edited(stored_card("a", "[gone](card:gone)"))});
    try {
        (void)project({card("root")}).merge_import(stored);
        ADD_FAILURE() << "merged a dangling reference";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Карточка a ссылается на отсутствующую карточку gone");
    }
}

}  // namespace
}  // namespace pellumbrax::model
