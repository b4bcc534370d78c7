/*
 * Checks how a phrase in a Markdown body becomes a card link, and that a refused link leaves the
 * body as it was. A table runs insert_link over prose, code, links, images, word boundaries,
 * Russian word forms and excluded ranges, comparing the whole resulting body and then the reported
 * position and growth with it. Further tests cover label escaping alone, exact byte numbers, and
 * several threads linking Russian text at once, each on its own copy of one shared body.
 */
#include "core/study_links/insert_link.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace pellumbrax::study_links {
namespace {

// The pair \r\n becomes two spaces, since each of its characters is replaced on its own, while
// emphasis marks and backticks pass through unescaped.
TEST(PlainLabel, EscapesBracketsAndBackslashesAndFlattensLines) {
    EXPECT_EQ(plain_label("a\\b[c]d\r\ne\nf\rg *h* `i`"), "a\\\\b\\[c\\]d  e f g *h* `i`");
    EXPECT_EQ(plain_label(""), "");
}

struct LinkCase {
    const char* name;
    std::string body;
    std::string phrase;
    std::optional<std::string> expected;  // nothing: no link, body unchanged
    // Byte offsets, not characters: in "Карточки и карточка" each letter takes two bytes, so
    // Range{20, 36} covers the second word and leaves only the earlier stem match.
    std::optional<Range> excluded = std::nullopt;
    std::string id = "x";
};

TEST(InsertLink, Table) {
    // Exactly at the limit; the 161-character case adds one more letter to both body and phrase
    // and expects nothing.
    const std::string long160(160, 'a');
    const LinkCase cases[] = {
        {"plain prose", "A study map is a tree.", "study map", "A [study map](card:x) is a tree."},
        {"only the first occurrence", "map and map", "map", "[map](card:x) and map"},
        {"phrase trimmed", "a map here", " \tmap\u00A0", "a [map](card:x) here"},
        {"empty phrase", "map", "", std::nullopt},
        {"blank phrase", "map", " \u3000 ", std::nullopt},
        {"phrase spanning lines", "study map", "study\nmap", std::nullopt},
        {"phrase with a carriage return", "study map", "study\rmap", std::nullopt},
        {"160 characters are searched", "x " + long160 + " y", long160, "x [" + long160 + "](card:x) y"},
        {"161 characters are not", "x " + long160 + "a y", long160 + "a", std::nullopt},
        {"whole words only", "maps roadmap map_x map2 map.", "map", "maps roadmap map_x map2 [map](card:x)."},
        {"punctuation is a boundary", "(map)", "map", "([map](card:x))"},
        {"comma after", "map, then", "map", "[map](card:x), then"},
        {"only the character before for 'Why?'", "xWhy? Why?!", "Why?", "xWhy? [Why?](card:x)!"},
        {"underscore emphasis by the inflected pass", "_Word_", "Word", "_[Word](card:x)_"},
        {"not inside a link's text", "[map](https://e.org) and map", "map", "[map](https://e.org) and [map](card:x)"},
        {"not inside an image's text", "![map](m.png) map", "map", "![map](m.png) [map](card:x)"},
        {"not inside an autolink", "<https://map.org> map", "map", "<https://map.org> [map](card:x)"},
        {"not in a fenced code block", "```\nmap\n```\n\nmap", "map", "```\nmap\n```\n\n[map](card:x)"},
        {"not in an indented code block", "    map\n\nmap", "map", "    map\n\n[map](card:x)"},
        {"not in an HTML block", "<div>\nmap\n</div>\n\nmap", "map", "<div>\nmap\n</div>\n\n[map](card:x)"},
        {"not in an inline tag", "<span title=\"map\">map</span>", "map", "<span title=\"map\">[map](card:x)</span>"},
        {"headings are prose", "# Map\n\nMap", "Map", "# [Map](card:x)\n\nMap"},
        {"list items are prose", "- one\n- the map", "map", "- one\n- the [map](card:x)"},
        {"inline code equal to the phrase", "Call `parse` now", "parse", "Call [`parse`](card:x) now"},
        {"inline code merely containing it", "Call `parse it` now", "parse", std::nullopt},
        {"exact pass is case-sensitive, inflected keeps the body's case", "A Study Map.", "study map",
         "A [Study Map](card:x)."},
        {"exact late wins over inflected early", "Map then map", "map", "Map then [map](card:x)"},
        {"Latin words are not stemmed", "Parsers parse", "parser", std::nullopt},
        {"Russian form by stem", "Доступ к хранилищу открыт.", "Хранилище", "Доступ к [хранилищу](card:x) открыт."},
        {"Russian capitals by stem", "ХРАНИЛИЩУ нужен ключ", "хранилище", "[ХРАНИЛИЩУ](card:x) нужен ключ"},
        {"case-only match beats an earlier stem match", "Карточки и карточка", "Карточка",
         "Карточки и [карточка](card:x)"},
        {"inflected candidates in the excluded range are skipped", "Карточки и карточка", "Карточка",
         "[Карточки](card:x) и карточка", Range{20, 36}},
        {"whitespace between words may differ", "Study map", "study  map", "[Study map](card:x)"},
        {"a hyphen must be the same", "study-map", "study map", std::nullopt},
        {"inline markup splits words", "**Study** map", "study map", std::nullopt},
        {"a line break splits words", "Study\nmap", "Study map", std::nullopt},
        {"second link to the same card", "[Map](card:x) and Map", "Map", "[Map](card:x) and [Map](card:x)"},
        {"after an exclamation mark nothing is tried further", "Wow!Map and Map", "Map", std::nullopt},
        {"invalid card id", "a map", "map", std::nullopt, std::nullopt, "a b"},
        {"ending where the excluded range starts", "map xyz", "map", "[map](card:x) xyz", Range{3, 7}},
        {"one byte into the excluded range", "map xyz", "map", std::nullopt, Range{2, 7}},
        {"next occurrence after the excluded range", "map map", "map", "map [map](card:x)", Range{0, 3}},
        {"excluded code span", "`map` map", "map", "`map` [map](card:x)", Range{0, 5}},
        {"empty body", "", "map", std::nullopt},
        {"no prose", "```\nmap\n```\n\n[map](card:y)", "map", std::nullopt},
        {"brackets in the occurrence are escaped", "see a[b] here", "a[b]", "see [a\\[b\\]](card:x) here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = c.body;
        const auto result = insert_link(body, c.phrase, c.id, c.excluded);
        if (!c.expected) {
            EXPECT_FALSE(result);
            EXPECT_EQ(body, c.body);
            continue;
        }
        // ASSERT, since the lines below dereference result; a failure here leaves the test
        // function, and the remaining rows do not run.
        ASSERT_TRUE(result);
        EXPECT_EQ(body, *c.expected);
        // Growth accounts for the whole change in length, and position ends a prefix common to
        // both bodies, so a caller can shift its own offsets by these two numbers.
        EXPECT_EQ(body.size(), c.body.size() + result->growth);
        EXPECT_EQ(c.body.substr(0, result->position), body.substr(0, result->position));
        EXPECT_EQ(body.compare(result->position, 1, "["), 0);
    }
}

TEST(InsertLink, ReportsPositionAndGrowth) {
    std::string body = "Use `parse` and parse";
    // The code span precedes the plain word and is taken. It starts after the four bytes of "Use
    // "; the id has 6 bytes, and "[", "](card:" and ")" add 1 + 7 + 1 = 9.
    EXPECT_EQ(insert_link(body, "parse", "card-7"), (Inserted{4, 6 + 9}));  // a code span grows by the id + 9
    body = "Доступ к хранилищу";
    // Доступ takes 12 bytes, к takes 2 and the two spaces 2, giving 16; the growth is 1 byte of id
    // plus 9.
    EXPECT_EQ(insert_link(body, "хранилище", "s"), (Inserted{16, 10}));
}

// Several threads stem and link Russian text at once; each must see exactly its own results.
TEST(InsertLink, RussianLinkingFromManyThreads) {
    const std::vector<std::pair<std::string, std::string>> work = {
        {"Хранилище", "Доступ к [хранилищу](card:t) открыт, а карточки лежат в лесу."},
        {"Карточка", "Доступ к хранилищу открыт, а [карточки](card:t) лежат в лесу."},
        {"Леса", "Доступ к хранилищу открыт, а карточки лежат в [лесу](card:t)."},
    };
    const std::string body = "Доступ к хранилищу открыт, а карточки лежат в лесу.";
    std::vector<std::thread> threads;
    // One counter per thread, sized before any thread starts, so the threads write to separate
    // elements without a lock and the vector never moves.
    std::vector<int> failures(8, 0);
    for (size_t t = 0; t < failures.size(); ++t) {
        // t is copied because the loop changes it while the thread runs; body, work and failures
        // are shared by reference and outlive the threads, which are joined before the test
        // returns.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                // The shift by t gives neighbouring threads different phrases in the same round:
                // in round 0 threads 0, 1 and 2 take Хранилище, Карточка and Леса, and thread 3
                // starts over.
                const auto& [phrase, expected] = work[(t + static_cast<size_t>(round)) % work.size()];
                std::string b = body;
                if (!insert_link(b, phrase, "t") || b != expected) ++failures[t];
            }
        });
    }
    // The counters may be read only after every thread has finished.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace pellumbrax::study_links
