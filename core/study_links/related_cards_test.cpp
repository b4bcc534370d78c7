/*
 * Checks that child cards get linked from a parent's body, that related-cards blocks dissolve into
 * the prose, and that hashes stored by dependent cards follow such edits. Two tables compare whole
 * bodies before and after, so blank lines and separators count as much as the links. The hash
 * tests build a small project, keep a copy of a card from before the edit, and look at which
 * dependencyHashes entries move to the new hash.
 */
#include "core/study_links/related_cards.hpp"

#include <gtest/gtest.h>

#include "platform/error/error.hpp"
#include "testing/cards.hpp"

namespace pellumbrax::study_links {
namespace {

using testing::card;

struct ChildrenCase {
    const char* name;
    std::string body;
    std::vector<ChildLink> children;
    std::string expected;
    // Given without the dash: the function appends " — " itself.
    std::string lead_in = "Подробнее";
};

TEST(LinkChildrenWithLabel, Table) {
    // Blank lines follow from appending "\n\n" and the block to whatever the body holds: an empty
    // body begins with two line feeds, and one ending in a line feed gets three. Behind the
    // unclosed fence the appended block would be read as code, so its links are missing and the
    // block goes first instead.
    const ChildrenCase cases[] = {
        {"no children: the body is only relocated", "Intro.", {}, "Intro."},
        {"an empty body gets the block after a blank line", "", {{"b", "Beta", std::nullopt}},
         "\n\nПодробнее — [Beta](card:b)"},
        {"a child already linked adds nothing", "See [it](card:b).", {{"b", "Beta", std::nullopt}}, "See [it](card:b)."},
        {"the phrase is linked inline", "The Parser and the reader.", {{"p", "Reading", "Parser"}},
         "The [Parser](card:p) and the reader."},
        {"the label when the phrase is not found", "The Parser and the reader.", {{"r", "reader", "Lexer"}},
         "The Parser and the [reader](card:r)."},
        {"children found nowhere go into one block in order", "Body about the Parser.",
         {{"a", "Alpha", std::nullopt}, {"p", "Parser", std::nullopt}, {"b", "Beta [1]", "Gamma"}},
         "Body about the [Parser](card:p).\n\nRead more — [Alpha](card:a) · [Beta \\[1\\]](card:b)", "Read more"},
        {"inline in Russian by stem, the rest in the block", "Ключи лежат в хранилище.\n",
         {{"s", "Хранилищу", std::nullopt}, {"k", "Карточка", std::nullopt}},
         "Ключи лежат в [хранилище](card:s).\n\n\nПодробнее — [Карточка](card:k)"},
        {"behind an unclosed fence the block goes first", "```\ncode", {{"a", "Alpha", std::nullopt}},
         "Подробнее — [Alpha](card:a)\n\n```\ncode"},
        {"an existing block is relocated first", "The Parser.\n\nПодробнее — [Parser](card:p)",
         {{"n", "New", std::nullopt}}, "The [Parser](card:p).\n\nПодробнее — [New](card:n)"},
        {"a block that cannot relocate stays; a second one follows", "Text.\n\nRelated cards — [Old](card:o)",
         {{"n", "New", std::nullopt}}, "Text.\n\nRelated cards — [Old](card:o)\n\nRelated cards — [New](card:n)",
         "Related cards"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model::Card parent = card("root", "Root", c.body);
        link_children_with_label(parent, c.children, c.lead_in);
        EXPECT_EQ(parent.body, c.expected);
    }
}

// Alpha is not in the text. Beta is, but a link with the id "b c" does not read back, so
// insert_link refuses it and both become block items. The block fails to link "b c" at the end and
// again at the start, and the last check then throws.
TEST(LinkChildrenWithLabel, FailsWhenAChildCannotBeLinked) {
    model::Card parent = card("root", "Корень", "Text about Beta.");
    try {
        link_children_with_label(parent, {{"a", "Alpha", std::nullopt}, {"b c", "Beta", std::nullopt}}, "Подробнее");
        // FAIL leaves the test function, so the body is checked only after the expected error.
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Не удалось связать новые карточки с «Корень»");
    }
    // The changes made stay: the block was put first, since at the end it did not link every child.
    EXPECT_EQ(parent.body, "Подробнее — [Alpha](card:a) · [Beta](card:b c)\n\nText about Beta.");
}

struct RelocateCase {
    const char* name;
    std::string body;
    // Nothing stands for a body left as it was; otherwise this is the whole new body, also when
    // several passes were needed.
    std::optional<std::string> expected;
};

TEST(RelocateFallbackLinks, Table) {
    // A block must equal its card links joined by the separator and end at a blank line or the end
    // of the body, so a trailing space, a web link or a single line feed keeps it in place. With
    // two blocks, each pass relocates one, searching in the order of LEAD_INS. A removed block
    // takes one neighbouring blank line along, so the paragraphs around it stay separated by one.
    const RelocateCase cases[] = {
        {"a block at the end goes with the blank line before it", "Intro about Parser.\n\nПодробнее — [Parser](card:p)",
         "Intro about [Parser](card:p)."},
        {"a block at the start goes with the blank line after it", "Read more — [Parser](card:p)\n\nThe Parser works.",
         "The [Parser](card:p) works."},
        {"a block in the middle", "Parser here.\n\nПодробнее — [Parser](card:p)\n\nTail.", "[Parser](card:p) here.\n\nTail."},
        {"a heading paragraph with its line of links",
         "Хранилище держит данные.\n\nСвязанные карточки\n\n[Хранилище](card:s)", "[Хранилище](card:s) держит данные."},
        {"Russian lead-in with a dash, another word form",
         "Данные лежат в хранилищу.\n\nСвязанные карточки — [Хранилище](card:s)", "Данные лежат в [хранилищу](card:s)."},
        {"English heading form", "The Lexer.\n\nRelated cards\n\n[Lexer](card:l)", "The [Lexer](card:l)."},
        {"one item placed, the other stays unformatted",
         "The Parser reads.\n\nПодробнее — [Parser](card:p) · [*Lexer*](card:l)",
         "The [Parser](card:p) reads.\n\nПодробнее — [*Lexer*](card:l)"},
        {"an item already linked in the prose is dropped", "See [the parser](card:p).\n\nПодробнее — [Parser](card:p)",
         "See [the parser](card:p)."},
        {"two blocks in two passes", "Parser and Lexer.\n\nПодробнее — [Parser](card:p)\n\nRead more — [Lexer](card:l)",
         "[Parser](card:p) and [Lexer](card:l)."},
        {"the item text is plain text of the link", "Use `parse` often.\n\nПодробнее — [`parse`](card:p)",
         "Use [`parse`](card:p) often."},
        {"nothing to place", "Text.\n\nПодробнее — [Parser](card:p)", std::nullopt},
        {"a single line feed and more text", "Parser here.\n\nПодробнее — [Parser](card:p)\nmore", std::nullopt},
        {"a single line feed at the end", "Parser here.\n\nПодробнее — [Parser](card:p)\n", std::nullopt},
        {"another link in the block", "Parser here.\n\nПодробнее — [Parser](card:p) · [web](https://e.org)", std::nullopt},
        {"a trailing space", "Parser here.\n\nПодробнее — [Parser](card:p) ", std::nullopt},
        {"a lead-in inside a paragraph", "Parser here. Подробнее — [Parser](card:p)", std::nullopt},
        {"a lead-in after one line feed", "Parser here.\nПодробнее — [Parser](card:p)", std::nullopt},
        {"a phrase only inside the block is not linked there", "Related cards\n\n[Related](card:r)", std::nullopt},
        {"no block at all", "Plain text.\n\nMore — [x](card:x)", std::nullopt},
        {"empty body", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(relocate_fallback_links(c.body), c.expected);
    }
}

TEST(RelocateSavedLinks, RekeysCurrentDependentsOnly) {
    model::Project p;
    p.cards.push_back(card("p", "Parser", "The Parser.\n\nПодробнее — [Parser](card:p)"));
    // A copy, because relocation changes p.cards[0] and the push_back calls below may move the
    // cards.
    const model::Card before = p.cards[0];
    p.cards.push_back(card("fresh", "Fresh", "x"));
    // Both entries hold the same hash, but only the one under "p" names the relocated card; an
    // entry moves when id and old hash both match.
    p.cards.back().dependencyHashes = {{"p", before.content_hash()}, {"q", before.content_hash()}};
    p.cards.push_back(card("stale", "Stale", "y"));
    p.cards.back().dependencyHashes = {{"p", "0123"}};
    // "Nothing — " is not among LEAD_INS, so this line is ordinary prose and the card is left
    // alone.
    p.cards.push_back(card("plain", "Plain", "Nothing — [p](card:p)"));

    relocate_saved_links(p);
    EXPECT_EQ(p.cards[0].body, "The [Parser](card:p).");
    EXPECT_EQ(p.cards[1].dependencyHashes.at("p"), p.cards[0].content_hash());
    EXPECT_EQ(p.cards[1].dependencyHashes.at("q"), before.content_hash());  // another card's entry
    EXPECT_EQ(p.cards[2].dependencyHashes.at("p"), "0123");                 // already stale
    EXPECT_EQ(p.cards[3].body, "Nothing — [p](card:p)");

    // A second run finds no block left and must change neither bodies nor hashes.
    const model::Project again = p;
    relocate_saved_links(p);
    EXPECT_EQ(p, again);
}

TEST(UpdateLinkOnlyHashes, IgnoresTitleOnlyChangesAndTakesAnyRange) {
    model::Project p;
    p.cards.push_back(card("a", "Old", "body"));
    const model::Card before = p.cards[0];
    p.cards.push_back(card("d", "D", ""));
    p.cards.back().dependencyHashes = {{"a", before.content_hash()}};

    p.cards[0].title = "New";  // a title alone does not count
    // The bodies are compared first, so the card is skipped before its hashes come into play.
    update_link_only_hashes(std::vector<model::Card>{before}, p);
    EXPECT_EQ(p.cards[1].dependencyHashes.at("a"), before.content_hash());

    p.cards[0].body = "body [a](card:a)";
    const std::map<std::string, model::Card> earlier = {{"a", before}};
    // The overload keeps pointers to the given cards for the length of the call, so the range must
    // yield references to stored cards, as the values view of this map does.
    update_link_only_hashes(earlier | std::views::values, p);
    EXPECT_EQ(p.cards[1].dependencyHashes.at("a"), p.cards[0].content_hash());

    const std::string current = p.cards[0].content_hash();
    update_link_only_hashes(std::optional<model::Card>{}, p);
    update_link_only_hashes(std::optional<model::Card>{p.cards[0]}, p);  // unchanged body: nothing
    EXPECT_EQ(p.cards[1].dependencyHashes.at("a"), current);
}

}  // namespace
}  // namespace pellumbrax::study_links
