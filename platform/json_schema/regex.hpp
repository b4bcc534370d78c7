// The regular expressions of schema `pattern` keywords: the ECMA-262 subset schemas use (with the
// u flag's strict syntax), compiled to a Pike VM so that matching is linear in the input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellumbrax::json_schema {

// Supported: literals; `.` (any character but a line terminator); `^` and `$` (start and end of the
// whole input: `$` does not accept a trailing line feed); `\b` `\B`; classes `[...]` and `[^...]`
// with ranges; `\d \D \w \W \s \S`; escapes `\f \n \r \t \v \0 \cX \xHH \uHHHH \u{H...}` and of
// syntax characters; groups `(...)`, `(?:...)`, `(?<name>...)`; alternation; quantifiers
// `* + ? {n} {n,} {n,m}`, also lazy. Anything else (backreferences, lookaround, `\p{...}`, flags)
// does not compile. Input is UTF-8; ill-formed bytes read as U+FFFD.
class Regex {
public:
    // Throws Bug when the pattern is outside the subset or malformed.
    static Regex compile(std::string_view pattern);

    // True when the pattern matches somewhere in `text` (ECMA-262 `test`, unanchored).
    bool search(std::string_view text) const;

    const std::string& source() const { return source_; }

    enum class Op : uint8_t { Class, Any, Split, Jump, Begin, End, WordBoundary, NotWordBoundary, Match };
    struct Inst {
        Op op = Op::Match;
        uint32_t x = 0;  // Class: index into classes_; Split, Jump: target
        uint32_t y = 0;  // Split: second target
    };
    struct CharClass {
        std::vector<std::pair<char32_t, char32_t>> ranges;  // sorted, merged, inclusive
        bool negated = false;
        bool matches(char32_t c) const;
    };

private:
    std::string source_;
    std::vector<Inst> program_;
    std::vector<CharClass> classes_;
    bool anchored_ = false;  // every match starts at the beginning of the input

    friend class RegexCompiler;
};

}  // namespace pellumbrax::json_schema
