// Git's ignore-file patterns: parsing as git parses them, matching by a position-set simulation.
#include "platform/walk/gitignore.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace pellumbrax::walk {

namespace {

// Uses explicit ASCII ranges, so the answer does not depend on the locale, and bytes from 0x80 up
// belong to no class. An unknown name also gives false, which is why parse_class asks known_class
// first.
bool in_named_class(std::string_view name, unsigned char c) {
    bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
    bool space = c == ' ' || (c >= '\t' && c <= '\r');
    bool print = c >= 0x20 && c < 0x7f;
    if (name == "alnum") return upper || lower || digit;
    if (name == "alpha") return upper || lower;
    if (name == "blank") return c == ' ' || c == '\t';
    if (name == "cntrl") return c < 0x20 || c == 0x7f;
    if (name == "digit") return digit;
    if (name == "graph") return print && c != ' ';
    if (name == "lower") return lower;
    if (name == "print") return print;
    if (name == "punct") return print && c != ' ' && !(upper || lower || digit);
    if (name == "space") return space;
    if (name == "upper") return upper;
    if (name == "xdigit") return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    return false;
}

bool known_class(std::string_view name) {
    // Must list the same names as in_named_class: a name missing here breaks its whole pattern,
    // and one listed only here would accept no byte.
    static const char* const names[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                        "lower", "print", "punct", "space", "upper", "xdigit"};
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

// Parses a bracket expression starting just after "[" at p[i]; fills `set` with the bytes the
// class accepts (before negation) and returns the index just past "]", or npos when the pattern
// is malformed in a way that makes git give up on the whole pattern.
size_t parse_class(std::string_view p, size_t i, std::vector<bool>& set, bool& negated) {
    constexpr size_t bad = std::string_view::npos;
    // Reads past the end give 0, so lookahead needs no bounds checks and an unclosed class shows
    // up as ch == 0.
    auto at = [&](size_t k) -> unsigned char { return k < p.size() ? static_cast<unsigned char>(p[k]) : 0; };
    unsigned char ch = at(i);
    if (ch == '^') ch = '!';
    negated = ch == '!';
    if (negated) ch = at(++i);
    unsigned char prev = 0;
    // The test for "]" comes after the body, so a "]" in first place is a member: "[]a]" accepts
    // "]" and "a".
    do {
        if (ch == 0) return bad;
        if (ch == '\\') {
            ch = at(++i);
            if (ch == 0) return bad;
            set[ch] = true;
        } else if (ch == '-' && prev && at(i + 1) && at(i + 1) != ']') {
            // A "-" makes a range only between two members; first in the class, after a range or
            // before "]" it is a member itself.
            ch = at(++i);
            if (ch == '\\') {
                ch = at(++i);
                if (ch == 0) return bad;
            }
            // The counter is wider than a byte, so a range ending at 0xFF still terminates.
            // Reversed ends add nothing here.
            for (unsigned c = prev; c <= ch; ++c) set[c] = true;
            ch = 0;  // a range cannot start another range
        } else if (ch == '[' && at(i + 1) == ':') {
            size_t s = i + 2, k = s;
            while (at(k) && at(k) != ']') ++k;
            if (at(k) == 0) return bad;
            if (k < s + 1 || at(k - 1) != ':') {
                // No ":]": the "[" is an ordinary member.
                set['['] = true;
                // i stays on the "[", so the ":" and what follows are read as ordinary members
                // next.
                ch = '[';
            } else {
                std::string_view name = p.substr(s, k - 1 - s);
                if (!known_class(name)) return bad;
                for (unsigned c = 0; c < 256; ++c)
                    if (in_named_class(name, static_cast<unsigned char>(c))) set[c] = true;
                // Moves to the inner "]", which the step at the end of the loop passes, so it does
                // not close the outer class.
                i = k;
                ch = 0;
            }
        } else {
            set[ch] = true;
        }
        prev = ch;
        ch = at(++i);
    } while (ch != ']');
    return i + 1;
}

}  // namespace

// Compiles the pattern to tokens in one pass. A trailing backslash or a bad class sets broken_ and
// returns before classify; matches then refuses any text.
Glob::Glob(std::string_view p) {
    size_t i = 0;
    while (i < p.size()) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '\\') {
            if (i + 1 >= p.size()) {
                broken_ = true;
                return;
            }
            tokens_.push_back({Op::literal, static_cast<unsigned char>(p[i + 1])});
            i += 2;
        } else if (c == '?') {
            tokens_.push_back({Op::any});
            ++i;
        } else if (c == '*') {
            size_t start = i;
            while (i < p.size() && p[i] == '*') ++i;
            bool at_boundary_before = start == 0 || p[start - 1] == '/';
            bool slash_after = i < p.size() && p[i] == '/';
            bool escaped_slash_after = i + 1 < p.size() && p[i] == '\\' && p[i + 1] == '/';
            if (i - start >= 2 && at_boundary_before && (i == p.size() || slash_after || escaped_slash_after)) {
                if (i == p.size()) {
                    tokens_.push_back({Op::star_star});
                } else {
                    tokens_.push_back({Op::dirs});  // "**/": no folders, or any run ending in "/"
                    i += slash_after ? 1 : 2;
                }
            } else {
                tokens_.push_back({Op::star});
            }
        } else if (c == '[') {
            std::vector<bool> set(256, false);
            bool negated = false;
            size_t end = parse_class(p, i + 1, set, negated);
            if (end == std::string_view::npos) {
                broken_ = true;
                return;
            }
            if (negated) set.flip();
            // Must follow the flip, or "[!a]" would accept "/" and cross into another folder.
            set['/'] = false;
            // The index is taken before the push below, so it is the place the set will get.
            tokens_.push_back({Op::klass, 0, static_cast<uint32_t>(classes_.size())});
            classes_.push_back(std::move(set));
            i = end;
        } else {
            tokens_.push_back({Op::literal, c});
            ++i;
        }
    }
    classify();
}

void Glob::classify() {
    auto literal = [](const Token& t) { return t.op == Op::literal; };
    const size_t n = tokens_.size();
    size_t stars = 0, star_at = 0;
    bool simple = true;
    std::string run;
    for (size_t i = 0; i < n; ++i) {
        const Token& t = tokens_[i];
        if (literal(t)) {
            run += static_cast<char>(t.byte);
            // Adjacent literals must appear together in a match, so matches can reject a text that
            // lacks the longest run: "a*bcd?" gives "bcd".
            if (run.size() > required_.size()) required_ = run;
            continue;
        }
        run.clear();
        if (t.op == Op::star) {
            ++stars;
            star_at = i;
        } else {
            simple = false;
        }
    }
    if (!simple || stars > 1) return;
    std::string all;
    for (const Token& t : tokens_)
        if (literal(t)) all += static_cast<char>(t.byte);
    if (stars == 0) shape_ = Shape::exact;
    else if (star_at == 0) shape_ = Shape::suffix;
    else if (star_at == n - 1) shape_ = Shape::prefix;
    else {
        shape_ = Shape::prefix_suffix;
        // Tokens before the lone star are one byte each, so its token index is also the place to
        // cut.
        suffix_ = all.substr(star_at);
        all.resize(star_at);
    }
    literal_ = std::move(all);
    required_.clear();
}

bool Glob::matches(std::string_view text) const {
    if (broken_) return false;
    switch (shape_) {
    case Shape::exact: return text == literal_;
    case Shape::suffix:
        return text.size() >= literal_.size() && text.substr(text.size() - literal_.size()) == literal_ &&
               text.substr(0, text.size() - literal_.size()).find('/') == std::string_view::npos;
    case Shape::prefix:
        return text.substr(0, literal_.size()) == literal_ &&
               text.find('/', literal_.size()) == std::string_view::npos;
    case Shape::prefix_suffix:
        // The length check keeps the two ends from sharing bytes: "ab*ba" must not match "aba".
        return text.size() >= literal_.size() + suffix_.size() && text.substr(0, literal_.size()) == literal_ &&
               text.substr(text.size() - suffix_.size()) == suffix_ &&
               text.substr(literal_.size(), text.size() - literal_.size() - suffix_.size()).find('/') ==
                   std::string_view::npos;
    case Shape::general: break;
    }
    if (!required_.empty() && text.find(required_) == std::string_view::npos) return false;
    return matches_general(text);
}

bool Glob::matches_general(std::string_view text) const {
    const size_t n = tokens_.size();
    // States 0..n: "before token i"; states n+1+i: inside the folder run of a "**/" token i.
    // Short patterns keep their state sets on the stack.
    const size_t states = 2 * n + 1;
    char small[2][128];
    std::vector<char> large;
    char* cur_set = small[0];
    char* next_set = small[1];
    // The stack arrays hold patterns of up to 63 tokens, as 2 * 63 + 1 = 127; longer ones share
    // one zeroed vector, half for each set.
    if (states > sizeof small[0]) {
        large.assign(2 * states, 0);
        cur_set = large.data();
        next_set = large.data() + states;
    } else {
        std::fill(cur_set, cur_set + states, 0);
    }
    struct Set {
        char* p;
        char& operator[](size_t i) const { return p[i]; }
    };
    Set cur{cur_set}, next{next_set};
    auto add = [&](Set set, size_t state) {
        while (!set[state]) {
            set[state] = 1;
            // State n has no token behind it, so stop before tokens_ is read.
            if (state >= n) return;
            Op op = tokens_[state].op;
            if (op != Op::star && op != Op::star_star && op != Op::dirs) return;
            ++state;  // these may match nothing
        }
    };
    add(cur, 0);
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        std::fill(next.p, next.p + states, 0);
        bool any = false;
        for (size_t i = 0; i < n; ++i) {
            if (cur[i]) {
                const Token& t = tokens_[i];
                switch (t.op) {
                case Op::literal: if (c == t.byte) add(next, i + 1); break;
                case Op::any: if (c != '/') add(next, i + 1); break;
                case Op::klass: if (classes_[t.klass][c]) add(next, i + 1); break;
                case Op::star: if (c != '/') add(next, i); break;
                case Op::star_star: add(next, i); break;
                case Op::dirs:
                    next[n + 1 + i] = 1;
                    if (c == '/') add(next, i + 1);
                    break;
                }
            }
            if (cur[n + 1 + i]) {
                // The run also goes on past a "/", so it can span several folders.
                next[n + 1 + i] = 1;
                if (c == '/') add(next, i + 1);
            }
        }
        for (size_t i = 0; i < states; ++i) any = any || next[i];
        if (!any) return false;
        std::swap(cur, next);
    }
    return cur[n] != 0;
}

namespace {

// Git drops trailing spaces unless the last one is escaped with "\".
std::string_view trim_trailing_spaces(std::string_view line) {
    size_t last_space = std::string_view::npos;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == ' ') {
            if (last_space == std::string_view::npos) last_space = i;
            continue;
        }
        if (c == '\\') {
            // Skips the escaped character, so an escaped space does not start a run.
            if (++i >= line.size()) return line;
        }
        last_space = std::string_view::npos;
    }
    return last_space == std::string_view::npos ? line : line.substr(0, last_space);
}

}  // namespace

IgnoreRules IgnoreRules::parse(std::string_view text) {
    IgnoreRules rules;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Tested before escapes are read, so "\#x" is no comment and Glob turns it into a literal
        // "#x".
        if (line.empty() || line.front() == '#') continue;
        // Must come before the trim, as spaces in front of a "\r" would not be trailing.
        if (line.back() == '\r') line.remove_suffix(1);
        line = trim_trailing_spaces(line);
        bool negated = false;
        if (!line.empty() && line.front() == '!') {
            negated = true;
            line.remove_prefix(1);
        }
        bool dir_only = false;
        // Taken off before the slash search below, so "build/" still matches by base name at any
        // depth.
        if (!line.empty() && line.back() == '/') {
            dir_only = true;
            line.remove_suffix(1);
        }
        if (line.empty()) continue;
        bool basename_only = line.find('/') == std::string_view::npos;
        // basename_only is settled first, so "/build" stays tied to the full path: it matches
        // "build" but not "src/build".
        if (!basename_only && line.front() == '/') line.remove_prefix(1);
        rules.patterns_.push_back({Glob(line), negated, dir_only, basename_only});
    }
    return rules;
}

// The last matching rule wins, so the scan runs backwards and stops at the first hit: "!keep.log"
// after "*.log" makes keep.log whitelist. Only the given path is tested, not the folders above it:
// with the rule "build/", the file build/x.o gives none.
Match IgnoreRules::match(std::string_view path, bool is_dir) const {
    size_t slash = path.rfind('/');
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
        if (it->dir_only && !is_dir) continue;
        if (it->glob.matches(it->basename_only ? base : path))
            return it->negated ? Match::whitelist : Match::ignore;
    }
    return Match::none;
}

}  // namespace pellumbrax::walk
