// Pathological inputs of 100 KB and more: each must simply finish (speed is measured by the
// benchmark) with well-formed events and no deep recursion.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/markdown/markdown.hpp"

namespace pellumbrax::markdown {
namespace {

// Feeds parse() and to_html() long, repetitive inputs and checks the shape of the result rather
// than its exact content. make_cases() builds the texts from repeated units, cases() keeps them
// for the whole run, and the parameterised test receives an index into that list. For each input
// it checks the event ranges, the balance of Starts and Ends, and that events render to some HTML.
// A separate test pins the 256-level nesting limit with exact container counts and leftover text.
std::string repeat(std::string_view unit, std::size_t times) {
    std::string out;
    out.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

// `name` ends up in the test's name and is also the key by which make_cases() finds the text it
// fills in later.
struct Case {
    std::string name;
    std::string text;
};

std::vector<Case> make_cases() {
    // Above 100000 because the divisions below round down: 100000 / 12 units of 12 bytes give only
    // 99996, under the minimum the test asserts, while 104000 gives 103992.
    const std::size_t n = 104000;
    std::vector<Case> out = {
        {"open brackets", repeat("[", n)},
        {"nested brackets closed", repeat("[", n / 2) + "a" + repeat("]", n / 2)},
        {"bracket then many links", repeat("[", n / 4) + repeat("[a](b) ", n / 8)},
        {"links among unmatched closers", repeat("[b](c)** [x\n", n / 12)},
        {"image openers", repeat("![", n / 2)},
        {"unclosed inline links", repeat("[a](", n / 4)},
        {"unclosed pointy destinations", repeat("[a](<b", n / 6)},
        {"open parentheses", "[a](" + repeat("(", n)},
        {"unclosed titles", repeat("[a](b \"c ", n / 9)},
        {"nested block quotes", repeat(">", n / 2) + " a\n" + repeat(">", n / 2) + " b\n"},
        {"block quote lines", repeat("> a\n", n / 4)},
        {"nested lists", repeat("- ", n / 2) + "a\n"},
        {"nested ordered lists", repeat("1. ", n / 3) + "a\n"},
        {"blank lines below nested lists", repeat("- ", n / 4) + "a\n" + repeat("\n", n / 2)},
        {"blank lines in nested quotes", repeat(">", n / 2) + " a\n" + repeat(">\n", n / 4)},
        {"asterisk run", repeat("*", n)},
        {"underscore run", repeat("_", n)},
        {"alternating openers", repeat("*a ", n / 3)},
        {"alternating closers", repeat("a* ", n / 3)},
        {"mixed delimiters", repeat("*a _b ", n / 6)},
        {"rule of three", repeat("a**b*", n / 5)},
        {"nested emphasis", repeat("*a ", n / 6) + repeat(" b*", n / 6)},
        {"unclosed less-than", repeat("<", n)},
        {"unclosed tags", repeat("<a ", n / 3)},
        {"unclosed attributes", repeat("<a b=\"", n / 6)},
        {"unclosed comments", repeat("<!--", n / 4)},
        {"unclosed instructions", repeat("<?", n / 2)},
        {"unclosed declarations", repeat("<!A", n / 3)},
        {"unclosed cdata", repeat("<![CDATA[", n / 9)},
        {"unclosed autolinks", repeat("<a:", n / 3)},
        {"backtick runs", ""},
        {"single backticks", repeat("`a", n / 2)},
        {"entities", repeat("&#", n / 4) + repeat("&amp", n / 8)},
        {"backslashes", repeat("\\", n)},
        {"hard breaks", repeat("a  \n", n / 4)},
        {"definitions", repeat("[a]: b\n", n / 14) + repeat("[a] ", n / 8)},
        {"shortcut candidates", repeat("[a b c] ", n / 8)},
        {"long label", "[" + repeat("a", n / 2) + "]\n\n[" + repeat("a", n / 2) + "]: b\n"},
        {"tabs", repeat("\t", n / 2) + "a\n" + repeat(">\t", n / 4) + "b\n"},
        {"fences", repeat("```\n", n / 4)},
        {"setext candidates", repeat("a\n=\n", n / 4)},
        {"html blocks", repeat("<div>\n\n", n / 7)},
        {"nul bytes", std::string(n, '\0')},
    };
    for (Case& c : out) {
        if (c.name == "backtick runs") {
            // Each run is one backtick longer than the one before, so no run has an equal to close
            // it as a code span. After k rounds the text has k(k + 3) / 2 bytes: 103739 at 454, so
            // the loop ends at 455 with 104195.
            for (std::size_t i = 1; c.text.size() < n; ++i) c.text += repeat("`", i) + "a";
        }
    }
    return out;
}

// Built once: the names are needed while registering tests, the texts while running them.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = make_cases();
    return all;
}

// The parameter is an index into cases(), so the large texts are not copied into the test
// parameters.
class MarkdownPathological : public ::testing::TestWithParam<std::size_t> {};

TEST_P(MarkdownPathological, FinishesWithSaneEvents) {
    const Case& c = cases()[GetParam()];
    // A failure would otherwise show only the index.
    SCOPED_TRACE(c.name);
    ASSERT_GE(c.text.size(), 100000u);
    const Events events = parse(c.text);
    int depth = 0;
    for (const Event& e : events) {
        ASSERT_LE(e.start, e.end);
        ASSERT_LE(e.end, c.text.size());
        if (e.kind == Kind::Start) ++depth;
        if (e.kind == Kind::End) --depth;
        // Checked after every event: an End ahead of its Start would still sum to zero at the
        // finish.
        ASSERT_GE(depth, 0);
    }
    EXPECT_EQ(depth, 0);
    // Empty HTML is accepted only when there are no events.
    EXPECT_FALSE(to_html(events).empty() && !events.empty());
}

TEST(MarkdownNesting, ContainersBelow256LevelsAreText) {
    struct Row {
        std::string text;
        Tag tag;
        std::size_t opened;  // containers of that tag
        std::string tail;    // the text the paragraph begins with
    };
    // Each ">" opens one container, so 300 leave 44 as text. Each "- " opens a List and an Item,
    // so 256 levels hold 128 items and 172 of 300 markers are left.
    const Row rows[] = {
        {repeat(">", 256) + " a\n", Tag::BlockQuote, 256, "a"},
        {repeat(">", 300) + " a\n" + repeat(">", 300) + " b\n", Tag::BlockQuote, 256, repeat(">", 44) + " a"},
        {repeat("- ", 300) + "a\n", Tag::Item, 128, repeat("- ", 172) + "a"},
    };
    for (const Row& row : rows) {
        const Events events = parse(row.text);
        std::size_t opened = 0;
        for (const Event& e : events) opened += e.kind == Kind::Start && e.tag == row.tag;
        EXPECT_EQ(opened, row.opened);
        // The iterator returned holds its own decoded Event, whose text views the storage of
        // `events`.
        const auto text =
            std::find_if(events.begin(), events.end(), [](const Event& e) { return e.kind == Kind::Text; });
        ASSERT_NE(text, events.end());
        EXPECT_EQ(text->text, row.tail);
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, MarkdownPathological, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             std::string name;
                             // GoogleTest takes only letters, digits and underscores here, and
                             // names must stay distinct after the replacement: "unclosed
                             // less-than" becomes "unclosed_less_than".
                             for (char ch : cases()[info.param].name)
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

}  // namespace
}  // namespace pellumbrax::markdown
