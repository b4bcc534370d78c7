#include "platform/json_schema/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/error/error.hpp"

namespace pellumbrax::json_schema {
namespace {

struct MatchCase {
    std::string pattern;
    std::string text;
    bool matches;
};

TEST(Regex, MatchTable) {
    const std::vector<MatchCase> cases = {
        // unanchored search, anchors at the ends of the whole input
        {"abc", "xxabcxx", true},
        {"^abc", "xabc", false},
        {"abc$", "abc\n", false},
        {"^abc$", "abc", true},
        {"^$", "", true},
        {"", "anything", true},
        {"a^b", "ab", false},
        // the id pattern
        {"^[A-Za-z0-9][A-Za-z0-9_.-]*$", "card-1.b_c", true},
        {"^[A-Za-z0-9][A-Za-z0-9_.-]*$", "_card", false},
        {"^[A-Za-z0-9][A-Za-z0-9_.-]*$", "card 1", false},
        {"^[A-Za-z0-9][A-Za-z0-9_.-]*$", "карта", false},
        {"^[A-Za-z0-9][A-Za-z0-9_.-]*$", "a\n", false},
        // counted repetition
        {"^[a-f0-9]{64}$", std::string(64, 'a'), true},
        {"^[a-f0-9]{64}$", std::string(63, 'a'), false},
        {"^[a-f0-9]{64}$", std::string(65, 'a'), false},
        {"^[a-z][a-z0-9-]{0,31}$", "a" + std::string(31, '-'), true},
        {"^[a-z][a-z0-9-]{0,31}$", "a" + std::string(32, '-'), false},
        {"^x{2,}$", "xx", true},
        {"^x{2,}$", "x", false},
        {"^(ab){2}$", "abab", true},
        // alternation, groups, optional parts, laziness
        {"^(cat|dog)s?$", "dogs", true},
        {"^(cat|dog)s?$", "cow", false},
        {"^(?:a|b)+$", "abba", true},
        {"^(?<word>\\w+)-\\d+$", "item-42", true},
        {"^a+?b*?$", "aab", true},
        // classes and escapes
        {"^[^0-9]+$", "abc", true},
        {"^[^0-9]+$", "ab1", false},
        {"^[\\d\\s]+$", "1 2\t3", true},
        {"^\\D\\W\\S$", "a-b", true},
        {"^[-a]+$", "-a-", true},
        {"^[a-]+$", "a-", true},
        {"^\\.\\*\\+\\?\\(\\)\\[\\]\\{\\}\\|\\/\\^\\$\\\\$", ".*+?()[]{}|/^$\\", true},
        {"^\\x41\\u0042\\u{1F600}$", "AB\xF0\x9F\x98\x80", true},
        {"^\\uD83D\\uDE00$", "\xF0\x9F\x98\x80", true},
        {"^[\\u0400-\\u04FF]+$", "Привет", true},
        {"^\\s$", "\xC2\xA0", true},  // no-break space is white space
        {"^[\\b]$", "\b", true},
        {"^\\cJ$", "\n", true},
        // dot: any character but a line terminator, a whole UTF-8 character at a time
        {"^.$", "\xF0\x9F\x98\x80", true},
        {"^.$", "\n", false},
        {"^...$", "жжж", true},
        // word boundaries
        {"\\bcat\\b", "a cat sat", true},
        {"\\bcat\\b", "concatenate", false},
        {"\\Bcat\\B", "concatenate", true},
        // empty loops terminate
        {"^(a*)*$", "aaa", true},
        {"^(a*)*b$", "aaa", false},
        {"^(|a)+$", "aa", true},
    };
    for (const auto& c : cases) {
        const Regex re = Regex::compile(c.pattern);
        EXPECT_EQ(re.search(c.text), c.matches) << "pattern " << c.pattern << " on \"" << c.text << "\"";
    }
}

TEST(Regex, OutsideTheSubsetDoesNotCompile) {
    const std::vector<std::string> patterns = {
        "(a)\\1",      // backreference
        "a(?=b)",      // lookahead
        "a(?!b)",      // negative lookahead
        "(?<=a)b",     // lookbehind
        "(?<!a)b",     // negative lookbehind
        "(?i)abc",     // inline flags
        "\\p{L}",      // property escape
        "\\q",         // unknown escape
        "\\01",        // octal
        "(abc",        // unbalanced
        "abc)",        // unbalanced
        "[abc",        // unterminated class
        "[z-a]",       // range out of order
        "[\\d-z]",     // class escape as a range bound
        "*a",          // nothing to repeat
        "a**",         // nothing to repeat
        "a{2,1}",      // range out of order
        "a{",          // lone brace
        "a}",          // lone brace
        "]",           // lone bracket
        "^*",          // repeated assertion
        "\\bx+\\b{2}",  // repeated assertion
        "a{1000000}",  // count too large
        "(a{1000}){1000}",  // program too large
        "\\u{110000}", // beyond Unicode
        "\xFF",        // not UTF-8
    };
    for (const auto& p : patterns) EXPECT_THROW(Regex::compile(p), Bug) << p;
}

TEST(Regex, NestedQuantifiersRunInLinearTime) {
    // Each of these takes exponential time on a backtracking engine.
    const std::string hostile = std::string(30, 'a') + "!";
    for (const char* p : {"^(a+)+$", "(a+)+$", "^(a|aa)+$", "^(a|a?)+$", "^(\\w*)*$"}) {
        const Regex re = Regex::compile(p);
        EXPECT_FALSE(re.search(hostile)) << p;
        EXPECT_FALSE(re.search(std::string(5000, 'a') + "!")) << p;
        EXPECT_TRUE(re.search(std::string(5000, 'a'))) << p;
    }
}

TEST(Regex, IllFormedInputReadsAsReplacementCharacter) {
    EXPECT_TRUE(Regex::compile("^a.b$").search("a\xFF" "b"));
    EXPECT_TRUE(Regex::compile("^a\\uFFFDb$").search("a\xC3" "b"));
    EXPECT_FALSE(Regex::compile("^[a-z]+$").search("ab\xFF"));
}

}  // namespace
}  // namespace pellumbrax::json_schema
