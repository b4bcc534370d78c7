// Parser, compiler and Pike VM of the schema regular expressions. The VM keeps one set of live
// program counters per input position and never backtracks, so any pattern runs in
// O(input length x program size).
#include "platform/json_schema/regex.hpp"

#include <algorithm>
#include <memory>

#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::json_schema {

namespace {

// Limit on instructions once counted repeats are unrolled. Nested counts multiply: (x{1000}){1000}
// asks for a million instructions and is refused by push().
constexpr size_t max_program_size = 100000;
// Bounds the recursion of the parser, of emit() and of the tree's destruction, all of which follow
// the nesting of groups. Depth 200 is accepted, 201 fails.
constexpr int max_nesting = 200;
constexpr uint32_t max_count = 100000;
// Marks a repeat without an upper limit. No written count can equal it, since number() stops at
// max_count, and as the largest uint32_t it passes the max < min check for every min.
constexpr uint32_t unbounded = UINT32_MAX;

using Ranges = std::vector<std::pair<char32_t, char32_t>>;

// Syntax tree handed from Parser to RegexCompiler. cls matters only for Class, min and max only
// for Repeat, which has exactly one child. Concat and Alt keep their children in pattern order.
// Groups leave no node of their own.
struct Node {
    enum class Kind { Empty, Class, Any, Begin, End, WordBoundary, NotWordBoundary, Concat, Alt, Repeat };
    Kind kind = Kind::Empty;
    Regex::CharClass cls;
    std::vector<std::unique_ptr<Node>> children;
    uint32_t min = 0;
    uint32_t max = 0;
};
using NodePtr = std::unique_ptr<Node>;

NodePtr make(Node::Kind kind) {
    auto n = std::make_unique<Node>();
    n->kind = kind;
    return n;
}

// Leaves the ranges ascending, disjoint and not adjacent, as the binary search in
// CharClass::matches() requires. The + 1 joins neighbours: a-c and d-f become a-f, while a-c and
// e-f stay apart.
void normalize(Ranges& ranges) {
    std::sort(ranges.begin(), ranges.end());
    Ranges merged;
    for (const auto& r : ranges) {
        if (!merged.empty() && r.first <= merged.back().second + 1)
            merged.back().second = std::max(merged.back().second, r.second);
        else
            merged.push_back(r);
    }
    ranges = std::move(merged);
}

// Collects the gaps, so the input must be ascending and disjoint. For the digits it yields 0 to
// '/', then ':' to 0x10FFFF. A range ending at 0x10FFFF pushes next past the limit and leaves no
// tail.
Ranges complement(const Ranges& sorted) {
    Ranges out;
    char32_t next = 0;
    for (const auto& r : sorted) {
        if (r.first > next) out.emplace_back(next, r.first - 1);
        next = r.second + 1;
    }
    if (next <= 0x10FFFF) out.emplace_back(next, 0x10FFFF);
    return out;
}

const Ranges& digit_ranges() {
    static const Ranges r = {{'0', '9'}};
    return r;
}
const Ranges& word_ranges() {
    // Has to be in code point order for complement(): '_' (0x5F) lies between 'Z' (0x5A) and 'a'
    // (0x61).
    static const Ranges r = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
    return r;
}
// WhiteSpace and LineTerminator of ECMA-262.
const Ranges& space_ranges() {
    static const Ranges r = {{0x09, 0x0D}, {0x20, 0x20},     {0xA0, 0xA0},     {0x1680, 0x1680},
                             {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F},
                             {0x3000, 0x3000}, {0xFEFF, 0xFEFF}};
    return r;
}

// These are the characters '.' refuses. They mean nothing to $, which holds only at the very end
// of the text.
bool is_line_terminator(char32_t c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }
// Must agree with word_ranges(): this one serves \b, \B and group names, the other \w and \W. Both
// are ASCII only, so a Cyrillic letter is not a word character.
bool is_word(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
// Characters that a backslash turns into themselves. '-' is absent, so \- is accepted only inside
// a class, through its own case in class_escape().
bool is_syntax_character(char32_t c) {
    return std::u32string_view(U"^$\\.*+?()[]{}|/").find(c) != std::u32string_view::npos;
}
int hex_value(char32_t c) {
    if (c >= '0' && c <= '9') return int(c - '0');
    if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
    return -1;
}

// A class escape (\d, \w, \s and their negations) or a single character.
struct ClassAtom {
    // Tells which field holds the atom: set when true, c when false. char_class() also uses it to
    // refuse a set as a range bound, as in [\d-x].
    bool is_set = false;
    Ranges set;
    char32_t c = 0;
};

// Recursive descent: alternation() calls sequence(), then quantified(), then atom(), which comes
// back to alternation() through group(). They share the cursor i_, and each leaves it just past
// what it consumed. Errors throw through fail(), so no partial tree gets out.
class Parser {
public:
    // Decodes the whole pattern first, so i_ counts characters and a quantifier after a multi-byte
    // letter applies to the whole letter. pattern_ remains a view for error messages, so the
    // caller's text must outlive the parser.
    explicit Parser(std::string_view pattern) : pattern_(pattern) {
        for (size_t pos = 0; pos < pattern.size();) {
            const auto d = unicode::decode(pattern, pos);
            if (!d.valid) fail("the pattern is not valid UTF-8");
            chars_.push_back(d.code_point);
            pos += d.length;
        }
    }

    NodePtr parse() {
        auto n = alternation(0);
        // alternation() stops at the end or at a ')'. At depth 0 no group is open to claim it, so
        // "a)" fails here.
        if (!at_end()) fail(peek() == ')' ? "unmatched ')'" : "unexpected character");
        return n;
    }

private:
    std::string_view pattern_;
    std::u32string chars_;
    size_t i_ = 0;

    [[noreturn]] void fail(const std::string& why) const {
        throw Bug("regular expression \"" + std::string(pattern_) + "\" is not supported: " + why);
    }
    bool at_end() const { return i_ >= chars_.size(); }
    // Past the end this gives 0, the same as a real U+0000 in the pattern. Callers that need the
    // difference ask has() or let next() throw.
    char32_t peek(size_t ahead = 0) const { return i_ + ahead < chars_.size() ? chars_[i_ + ahead] : 0; }
    bool has(size_t ahead = 0) const { return i_ + ahead < chars_.size(); }
    char32_t next() {
        if (at_end()) fail("unexpected end of pattern");
        return chars_[i_++];
    }

    NodePtr alternation(int depth) {
        if (depth > max_nesting) fail("groups nested too deeply");
        auto first = sequence(depth);
        if (at_end() || peek() != '|') return first;
        auto alt = make(Node::Kind::Alt);
        alt->children.push_back(std::move(first));
        while (has() && peek() == '|') {
            ++i_;
            alt->children.push_back(sequence(depth));
        }
        return alt;
    }

    // An empty sequence becomes a Concat without children, which emits nothing, so "a|" and "()"
    // accept the empty string. The closing ')' is left unread for group() or parse().
    NodePtr sequence(int depth) {
        auto seq = make(Node::Kind::Concat);
        while (has() && peek() != '|' && peek() != ')') seq->children.push_back(quantified(depth));
        if (seq->children.size() == 1) return std::move(seq->children.front());
        return seq;
    }

    // Reads one atom and at most one quantifier. a{2} gives min and max 2, a{2,} gives 2 and
    // unbounded, a{2,5} gives 2 and 5. A '{' must open a well-formed count: a{,5} is an error, not
    // literal text.
    NodePtr quantified(int depth) {
        bool assertion = false;
        auto atom = this->atom(depth, assertion);
        if (at_end()) return atom;
        uint32_t min = 0, max = 0;
        const char32_t c = peek();
        if (c == '*') {
            min = 0, max = unbounded, ++i_;
        } else if (c == '+') {
            min = 1, max = unbounded, ++i_;
        } else if (c == '?') {
            min = 0, max = 1, ++i_;
        } else if (c == '{') {
            ++i_;
            min = number();
            max = min;
            if (has() && peek() == ',') {
                ++i_;
                max = has() && peek() == '}' ? unbounded : number();
            }
            if (next() != '}') fail("malformed quantifier");
            if (max < min) fail("quantifier range out of order");
        } else {
            return atom;
        }
        // atom() raises the flag for ^, $, \b and \B, so ^* fails. A group hides it: (^)*
        // compiles, and PcSet ends the empty loop at run time.
        if (assertion) fail("an assertion cannot be repeated");
        if (has() && peek() == '?') ++i_;  // laziness does not change whether a match exists
        // a** and a+?* stop here, whereas (a*)* is fine because the group is an atom.
        if (has() && (peek() == '*' || peek() == '+' || peek() == '?' || peek() == '{'))
            fail("nothing to repeat");
        auto rep = make(Node::Kind::Repeat);
        rep->min = min;
        rep->max = max;
        rep->children.push_back(std::move(atom));
        return rep;
    }

    uint32_t number() {
        if (!has() || peek() < '0' || peek() > '9') fail("malformed quantifier");
        uint32_t n = 0;
        while (has() && peek() >= '0' && peek() <= '9') {
            n = n * 10 + uint32_t(next() - '0');
            // Tested after each digit, so n is at most 100000 before the next multiplication and
            // cannot overflow uint32_t.
            if (n > max_count) fail("repetition count too large");
        }
        return n;
    }

    NodePtr atom(int depth, bool& assertion) {
        const char32_t c = next();
        switch (c) {
            case '^': assertion = true; return make(Node::Kind::Begin);
            case '$': assertion = true; return make(Node::Kind::End);
            case '.': return make(Node::Kind::Any);
            case '[': return char_class();
            case '(': return group(depth);
            case '\\': return escape(assertion);
            case '*': case '+': case '?': fail("nothing to repeat");
            // A bare brace or ']' is an error and needs a backslash. fail() does not return, so
            // control cannot fall through into the default case.
            case '{': case '}': case ']': fail("lone '" + unicode::encode_utf8(c) + "'");
            default: return literal(c);
        }
    }

    static NodePtr literal(char32_t c) {
        auto n = make(Node::Kind::Class);
        n->cls.ranges = {{c, c}};
        return n;
    }

    static NodePtr set(Ranges ranges) {
        auto n = make(Node::Kind::Class);
        n->cls.ranges = std::move(ranges);
        return n;
    }

    // Returns the inner tree itself: search() reports only whether a match exists, so captures
    // need not be kept. (x), (?:x) and (?<n>x) all give the tree of x.
    NodePtr group(int depth) {
        if (has() && peek() == '?') {
            ++i_;
            const char32_t kind = next();
            if (kind == ':') {
                // non-capturing
            } else if (kind == '<' && has() && peek() != '=' && peek() != '!') {
                const char32_t first = next();
                if (!(is_word(first) && !(first >= '0' && first <= '9')) && first != '$') fail("bad group name");
                // At the end peek() gives 0, not '>', so an unclosed name runs on into next(),
                // which throws.
                while (peek() != '>') {
                    const char32_t n = next();
                    if (!is_word(n) && n != '$') fail("bad group name");
                }
                ++i_;
            } else {
                fail("lookaround assertions and group modifiers are not supported");
            }
        }
        auto inner = alternation(depth + 1);
        if (next() != ')') fail("missing ')'");
        return inner;
    }

    NodePtr escape(bool& assertion) {
        const char32_t c = next();
        // b and B are taken here because outside a class they are assertions, while inside one
        // class_escape() reads b as backspace.
        if (c == 'b') {
            assertion = true;
            return make(Node::Kind::WordBoundary);
        }
        if (c == 'B') {
            assertion = true;
            return make(Node::Kind::NotWordBoundary);
        }
        const ClassAtom a = class_escape(c, false);
        return a.is_set ? set(a.set) : literal(a.c);
    }

    // The escape after a backslash, in a class or outside one.
    ClassAtom class_escape(char32_t c, bool in_class) {
        ClassAtom a;
        auto as_set = [&](const Ranges& r, bool negate) {
            a.is_set = true;
            // A negated set is expanded into plain ranges so it can be joined with others in a
            // class. [\D5] is a single list, which the negated flag of the class could not
            // express.
            a.set = negate ? complement(r) : r;
            return a;
        };
        switch (c) {
            case 'd': return as_set(digit_ranges(), false);
            case 'D': return as_set(digit_ranges(), true);
            case 'w': return as_set(word_ranges(), false);
            case 'W': return as_set(word_ranges(), true);
            case 's': return as_set(space_ranges(), false);
            case 'S': return as_set(space_ranges(), true);
            case 'f': a.c = 0x0C; return a;
            case 'n': a.c = 0x0A; return a;
            case 'r': a.c = 0x0D; return a;
            case 't': a.c = 0x09; return a;
            case 'v': a.c = 0x0B; return a;
            case 'b':
                if (in_class) { a.c = 0x08; return a; }
                break;
            case '-':
                if (in_class) { a.c = '-'; return a; }
                break;
            case '0':
                if (has() && peek() >= '0' && peek() <= '9') fail("octal escapes are not supported");
                a.c = 0;
                return a;
            case 'c': {
                const char32_t l = next();
                if (!((l >= 'a' && l <= 'z') || (l >= 'A' && l <= 'Z'))) fail("bad control escape");
                // Drops the case difference: 'J' is 74 and 'j' is 106, and both leave 10, the line
                // feed.
                a.c = l % 32;
                return a;
            }
            case 'x': a.c = hex_digits(2); return a;
            case 'u': a.c = unicode_escape(); return a;
            default: break;
        }
        if (is_syntax_character(c)) {
            a.c = c;
            return a;
        }
        if (c >= '1' && c <= '9') fail("backreferences are not supported");
        if (c == 'p' || c == 'P') fail("property escapes are not supported");
        fail("unknown escape \\" + unicode::encode_utf8(c));
    }

    char32_t hex_digits(int count) {
        char32_t v = 0;
        for (int k = 0; k < count; ++k) {
            const int h = hex_value(next());
            if (h < 0) fail("bad hexadecimal escape");
            v = v * 16 + char32_t(h);
        }
        return v;
    }

    char32_t unicode_escape() {
        if (has() && peek() == '{') {
            ++i_;
            char32_t v = 0;
            int digits = 0;
            while (peek() != '}') {
                const int h = hex_value(next());
                if (h < 0) fail("bad unicode escape");
                v = v * 16 + char32_t(h);
                // Tested after every digit, so v * 16 + 15 fits in 32 bits however many leading
                // zeros are written.
                if (v > 0x10FFFF) fail("unicode escape out of range");
                ++digits;
            }
            ++i_;
            if (digits == 0) fail("bad unicode escape");
            return v;
        }
        const char32_t v = hex_digits(4);
        // A surrogate pair written as two escapes is one character.
        if (v >= 0xD800 && v <= 0xDBFF && peek() == '\\' && peek(1) == 'u') {
            const size_t save = i_;
            i_ += 2;
            bool ok = true;
            char32_t lo = 0;
            for (int k = 0; k < 4 && ok; ++k) {
                // Uses peek() so that a malformed second escape does not throw here. The cursor
                // goes back to save, and that escape is then read, and reported if bad, on its
                // own.
                const int h = has() ? hex_value(peek()) : -1;
                if (h < 0) ok = false; else { lo = lo * 16 + char32_t(h); ++i_; }
            }
            if (ok && lo >= 0xDC00 && lo <= 0xDFFF) return 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
            i_ = save;
        }
        return v;
    }

    ClassAtom class_atom() {
        const char32_t c = next();
        if (c == '\\') return class_escape(next(), true);
        ClassAtom a;
        a.c = c;
        return a;
    }

    // A ']' closes the class even in first place, so [] matches nothing and [^] matches any
    // character, line breaks included.
    NodePtr char_class() {
        auto n = make(Node::Kind::Class);
        if (has() && peek() == '^') {
            ++i_;
            n->cls.negated = true;
        }
        Ranges& ranges = n->cls.ranges;
        while (true) {
            if (at_end()) fail("missing ']'");
            if (peek() == ']') {
                ++i_;
                break;
            }
            const ClassAtom lo = class_atom();
            // A '-' right before the closing bracket is an ordinary character: [a-] holds a and
            // '-'.
            if (has() && peek() == '-' && has(1) && peek(1) != ']') {
                ++i_;
                const ClassAtom hi = class_atom();
                if (lo.is_set || hi.is_set) fail("a class escape cannot bound a range");
                if (lo.c > hi.c) fail("class range out of order");
                ranges.emplace_back(lo.c, hi.c);
            } else if (lo.is_set) {
                ranges.insert(ranges.end(), lo.set.begin(), lo.set.end());
            } else {
                ranges.emplace_back(lo.c, lo.c);
            }
        }
        // Parts arrive in written order and may overlap, as in [x-za-f\d], but matches() needs
        // them sorted and disjoint. Negation stays a flag, applied after the lookup.
        normalize(ranges);
        return n;
    }
};

}  // namespace

// Flattens the tree into a linear program in which control goes on to the next instruction unless
// a Split or Jump names another. Jump targets are indexes, filled in once the code they refer to
// has been placed.
class RegexCompiler {
public:
    explicit RegexCompiler(Regex& re) : re_(re) {}

    void compile(const Node& root) {
        emit(root);
        // With Match last, every instruction that consumes or asserts has a p + 1 for search() to
        // move to.
        push({Regex::Op::Match, 0, 0});
        // Follows first children to find a leading ^. ^a and (^a)b count as anchored; ^a|b has an
        // Alt at the root and does not, since b may start anywhere. Missing an anchor costs only
        // time, because Begin still tests the position.
        const Node* first = &root;
        while (first->kind == Node::Kind::Concat && !first->children.empty()) first = first->children.front().get();
        re_.anchored_ = first->kind == Node::Kind::Begin;
    }

private:
    Regex& re_;

    uint32_t pc() const { return uint32_t(re_.program_.size()); }
    // Callers keep the returned index rather than a reference, because later pushes may reallocate
    // program_.
    uint32_t push(Regex::Inst inst) {
        if (re_.program_.size() >= max_program_size)
            throw Bug("regular expression \"" + re_.source_ + "\" is not supported: it compiles too large");
        re_.program_.push_back(inst);
        return pc() - 1;
    }

    void emit(const Node& n) {
        using K = Node::Kind;
        using Op = Regex::Op;
        switch (n.kind) {
            case K::Empty: break;
            case K::Class:
                // Copied because the tree is destroyed when Regex::compile() returns. Each
                // unrolled copy of a repeat adds its own entry.
                re_.classes_.push_back(n.cls);
                push({Op::Class, uint32_t(re_.classes_.size() - 1), 0});
                break;
            case K::Any: push({Op::Any, 0, 0}); break;
            case K::Begin: push({Op::Begin, 0, 0}); break;
            case K::End: push({Op::End, 0, 0}); break;
            case K::WordBoundary: push({Op::WordBoundary, 0, 0}); break;
            case K::NotWordBoundary: push({Op::NotWordBoundary, 0, 0}); break;
            case K::Concat:
                for (const auto& c : n.children) emit(*c);
                break;
            case K::Alt: {
                // split L1, next; L1: a; jmp end; next: split L2, ... ; last alternative
                std::vector<uint32_t> jumps;
                // a|b|c becomes 0 Split 1,3; 1 a; 2 Jump 7; 3 Split 4,6; 4 b; 5 Jump 7; 6 c. The
                // jumps wait in a list because 7 is unknown until the last alternative is placed.
                for (size_t k = 0; k + 1 < n.children.size(); ++k) {
                    const uint32_t split = push({Op::Split, 0, 0});
                    re_.program_[split].x = pc();
                    emit(*n.children[k]);
                    jumps.push_back(push({Op::Jump, 0, 0}));
                    re_.program_[split].y = pc();
                }
                emit(*n.children.back());
                for (uint32_t j : jumps) re_.program_[j].x = pc();
                break;
            }
            case K::Repeat: {
                const Node& body = *n.children.front();
                // The mandatory copies come first. a+ then gives 0 a; 1 Split 2,4; 2 a; 3 Jump 1,
                // with the loop leaving to 4.
                for (uint32_t k = 0; k < n.min; ++k) emit(body);
                if (n.max == unbounded) {
                    const uint32_t split = push({Op::Split, 0, 0});
                    re_.program_[split].x = pc();
                    emit(body);
                    push({Op::Jump, split, 0});
                    re_.program_[split].y = pc();
                } else {
                    // Each optional copy gets a Split that can leave the whole repeat. a{1,3}
                    // gives 0 a; 1 Split 2,5; 2 a; 3 Split 4,5; 4 a. With {0,0} nothing is
                    // emitted.
                    std::vector<uint32_t> splits;
                    for (uint32_t k = n.min; k < n.max; ++k) {
                        const uint32_t split = push({Op::Split, 0, 0});
                        re_.program_[split].x = pc();
                        splits.push_back(split);
                        emit(body);
                    }
                    for (uint32_t s : splits) re_.program_[s].y = pc();
                }
                break;
            }
        }
    }
};

// Finds the last range starting at or before c and checks its end. In [a-cx], 'b' lands on a-c and
// is inside; 'd' lands there too but lies past 'c'. With no ranges the answer is just negated.
bool Regex::CharClass::matches(char32_t c) const {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                               [](char32_t v, const std::pair<char32_t, char32_t>& r) { return v < r.first; });
    const bool inside = it != ranges.begin() && c <= std::prev(it)->second;
    return inside != negated;
}

Regex Regex::compile(std::string_view pattern) {
    Regex re;
    // Set before compiling, because push() quotes it when the program grows too large.
    re.source_ = std::string(pattern);
    Parser parser(pattern);
    const NodePtr root = parser.parse();
    RegexCompiler(re).compile(*root);
    return re;
}

namespace {

// A set of program counters with insertion order, cleared in O(1) by generation stamps.
class PcSet {
public:
    // Stamps start at 0 and generation_ at 1, so a new set is empty. Each pc enters at most once
    // between clears, so the reserved order_ does not have to grow.
    explicit PcSet(size_t n) : stamp_(n, 0) { order_.reserve(n); }
    void clear() {
        ++generation_;
        order_.clear();
    }
    bool insert(uint32_t pc) {
        if (stamp_[pc] == generation_) return false;
        stamp_[pc] = generation_;
        order_.push_back(pc);
        return true;
    }
    const std::vector<uint32_t>& items() const { return order_; }

private:
    std::vector<uint64_t> stamp_;
    std::vector<uint32_t> order_;
    uint64_t generation_ = 1;
};

// What the zero-width assertions see at one input position.
struct Position {
    bool at_begin = false;
    bool at_end = false;
    bool word_before = false;
    bool word_after = false;
};

}  // namespace

// Looks for a match anywhere in the text, so a pattern has to carry ^ and $ to cover all of it.
// current holds the threads alive before the character at pos, next those that survive it.
bool Regex::search(std::string_view text) const {
    const size_t n = program_.size();
    PcSet current(n), next(n);
    std::vector<uint32_t> stack;
    stack.reserve(n);

    // Follows the zero-width instructions from `start`; true when Match is reached.
    auto add = [&](PcSet& set, uint32_t start, const Position& at) {
        stack.push_back(start);
        while (!stack.empty()) {
            const uint32_t p = stack.back();
            stack.pop_back();
            // Keeps the work per position within the program size, and ends loops that consume
            // nothing, such as the one in (a*)*.
            if (!set.insert(p)) continue;
            const Inst& inst = program_[p];
            switch (inst.op) {
                case Op::Match: stack.clear(); return true;
                case Op::Jump: stack.push_back(inst.x); break;
                // x is popped first, so the preferred branch is followed first. The order has no
                // effect on a yes or no answer.
                case Op::Split: stack.push_back(inst.y); stack.push_back(inst.x); break;
                case Op::Begin: if (at.at_begin) stack.push_back(p + 1); break;
                case Op::End: if (at.at_end) stack.push_back(p + 1); break;
                case Op::WordBoundary: if (at.word_before != at.word_after) stack.push_back(p + 1); break;
                case Op::NotWordBoundary: if (at.word_before == at.word_after) stack.push_back(p + 1); break;
                case Op::Class: case Op::Any: break;
            }
        }
        return false;
    };

    size_t pos = 0;
    char32_t c = 0;
    size_t len = 0;
    if (!text.empty()) {
        const auto d = unicode::decode(text, 0);
        c = d.code_point, len = d.length;
    }
    Position at{true, text.empty(), false, !text.empty() && is_word(c)};
    current.clear();
    while (true) {
        // An unanchored search starts a new thread at every position, the end included, since this
        // runs before the end check. That lets $ or an empty pattern match there.
        if ((pos == 0 || !anchored_) && add(current, 0, at)) return true;
        if (pos >= text.size()) return false;
        // No new thread starts after position 0, so once the set is empty nothing can match. ^a
        // gives up on "bcd" after one character.
        if (anchored_ && current.items().empty()) return false;

        const size_t after = pos + len;
        char32_t c2 = 0;
        size_t len2 = 0;
        if (after < text.size()) {
            const auto d = unicode::decode(text, after);
            c2 = d.code_point, len2 = d.length;
        }
        // Describes the position after c: c is now the character before it and c2 the one after,
        // which is what \b compares.
        const Position next_at{false, after >= text.size(), is_word(c), after < text.size() && is_word(c2)};
        next.clear();
        for (uint32_t p : current.items()) {
            const Inst& inst = program_[p];
            const bool step = (inst.op == Op::Class && classes_[inst.x].matches(c)) ||
                              (inst.op == Op::Any && !is_line_terminator(c));
            if (step && add(next, p + 1, next_at)) return true;
        }
        // Swapping reuses both buffers. Each set's stamps travel with its generation, so the clear
        // at the next step still empties the right one.
        std::swap(current, next);
        pos = after, c = c2, len = len2, at = next_at;
    }
}

}  // namespace pellumbrax::json_schema
