// Ignore files in git's format: one compiled glob per line, matched the way git matches them
// (last matching line wins, "!" re-includes, a trailing "/" matches folders only, a "/" at the
// start or in the middle anchors to the file's own folder, "**" spans folders).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellumbrax::walk {

// A glob in git's wildmatch dialect with path-name semantics: "*", "?" and "[...]" never match
// "/", "**" between slashes matches any number of folders. Matching simulates all positions at
// once, so its cost is bounded by pattern length times text length (no backtracking blow-up).
class Glob {
public:
    explicit Glob(std::string_view pattern);
    bool matches(std::string_view text) const;

private:
    enum class Op : uint8_t { literal, any, klass, star, star_star, dirs };
    struct Token {
        Op op;
        unsigned char byte = 0;  // literal
        uint32_t klass = 0;      // index into classes_
    };
    // Most ignore patterns are a plain name, "*.ext", "name*" or "name*.ext": those are matched
    // directly. Others are first checked for their longest literal run, which every match contains.
    enum class Shape : uint8_t { general, exact, suffix, prefix, prefix_suffix };
    void classify();
    bool matches_general(std::string_view text) const;

    std::vector<Token> tokens_;
    std::vector<std::vector<bool>> classes_;  // 256 entries each
    bool broken_ = false;  // an unterminated class or a trailing "\": git never matches these
    Shape shape_ = Shape::general;
    std::string literal_;  // the literal part of an exact, suffix or prefix shape; the prefix
    std::string suffix_;   // of prefix_suffix
    std::string required_;  // of a general pattern: its longest run of literals
};

enum class Match { none, ignore, whitelist };

// The patterns of one ignore file.
class IgnoreRules {
public:
    IgnoreRules() = default;
    // Parses the file's text: comments, blank lines, trailing spaces (unless escaped), a byte
    // order mark and carriage returns before line feeds are dropped as git drops them.
    static IgnoreRules parse(std::string_view text);

    bool empty() const { return patterns_.empty(); }

    // `path` is relative to the folder that holds the ignore file ("/"-separated).
    Match match(std::string_view path, bool is_dir) const;

private:
    struct Pattern {
        Glob glob;
        bool negated;
        bool dir_only;
        bool basename_only;  // no "/" in the pattern: it matches the last component anywhere
    };
    std::vector<Pattern> patterns_;
};

}  // namespace pellumbrax::walk
