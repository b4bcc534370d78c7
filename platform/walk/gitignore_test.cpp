/*
 * Tests the matcher at two levels. A table compiles one glob per row and matches it against one
 * text, to fix what a single pattern accepts. A small ignore file is then parsed and asked about
 * paths, to fix what the order of lines, a trailing slash and the position of slashes add.
 */
#include "platform/walk/gitignore.hpp"

#include <gtest/gtest.h>

namespace pellumbrax::walk {
namespace {

struct GlobCase {
    const char* pattern;
    const char* text;
    bool matches;
};

TEST(Glob, WildmatchWithPathNames) {
    const GlobCase cases[] = {
        {"*.c", "a.c", true},          {"*.c", "a/b.c", false},       {"a?c", "abc", true},
        {"a?c", "a/c", false},         {"**", "a/b/c", true},         {"**/b", "b", true},
        {"**/b", "a/x/b", true},       {"a/**/b", "a/b", true},       {"a/**/b", "a/x/y/b", true},
        {"a/**/b", "a/xb", false},     {"a/**", "a/x/y", true},       {"a/**", "b/x", false},
        {"a**b", "axxb", true},        {"a**b", "a/b", false},        {"[a-c]x", "bx", true},
        {"[a-c]x", "dx", false},       {"[!a-c]x", "dx", true},       {"[^a]x", "ax", false},
        {"[!a]x", "/x", false},        {"[]a]", "]", true},           {"[a-]", "-", true},
        {"[[:digit:]]z", "7z", true},  {"[[:alpha:]]z", "7z", false}, {"[[:bogus:]]", "b", false},
        {"[abc", "[abc", false},       {"foo\\", "foo", false},       {"\\*", "*", true},
        {"\\*", "x", false},           {"[\\]]", "]", true},          {"x[[]y", "x[y", true},
        {"a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {"**/**/**/**/**/**/z", "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t/u/v/w/x/y", false},
        {"", "", true},                {"", "a", false},
        // The shapes matched without the automaton: name, "*x", "x*", "x*y", and a literal run.
        {"build", "build", true},      {"build", "builds", false},    {"gen*", "generated", true},
        {"gen*", "gen", true},         {"gen*", "gen/x", false},      {"gen*", "agen", false},
        {"a*.md", "a.md", true},       {"a*.md", "abc.md", true},     {"a*.md", "a/b.md", false},
        {"ab*ba", "aba", false},       {"ab*ba", "abba", true},       {"*.c", ".c", true},
        {"*", "", true},               {"*", "a/b", false},           {"x/**/tmp/*", "x/a/tmp/f", true},
        {"x/**/tmp/*", "x/a/tmpf", false}, {"\\*", "\\z", false},
    };
    // Rows fail independently, because EXPECT_EQ goes on after a failure; the streamed text names
    // the row.
    for (const auto& c : cases)
        EXPECT_EQ(Glob(c.pattern).matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
}

TEST(IgnoreRules, LastMatchingLineDecides) {
    IgnoreRules rules = IgnoreRules::parse("*.log\n!keep.log\nbuild/\n/anchored\nsub/file\n#c\n\n");
    EXPECT_EQ(rules.match("x/a.log", false), Match::ignore);
    // The first two patterns both match here. The later one is negated, so the answer is whitelist
    // and not none, which lets callers tell a re-included path from one that no line speaks of.
    EXPECT_EQ(rules.match("x/keep.log", false), Match::whitelist);
    EXPECT_EQ(rules.match("x/build", true), Match::ignore);
    // The same path as a file: build/ asks for a folder, so no line applies.
    EXPECT_EQ(rules.match("x/build", false), Match::none);
    EXPECT_EQ(rules.match("anchored", false), Match::ignore);
    EXPECT_EQ(rules.match("x/anchored", false), Match::none);
    EXPECT_EQ(rules.match("sub/file", false), Match::ignore);
    // The slash inside sub/file anchors it, so the same ending below x does not count.
    EXPECT_EQ(rules.match("x/sub/file", false), Match::none);
    EXPECT_EQ(rules.match("#c", false), Match::none);
    // The line of three spaces loses them in parsing and leaves no pattern.
    EXPECT_TRUE(IgnoreRules::parse("# only a comment\n\n   \n").empty());
}

}  // namespace
}  // namespace pellumbrax::walk
