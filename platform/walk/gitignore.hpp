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
    std::vector<Token> tokens_;
    std::vector<std::vector<bool>> classes_;  // 256 entries each
    bool broken_ = false;  // an unterminated class or a trailing "\": git never matches these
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
