// The inline phase: one paragraph or heading is read into a flat list of nodes with a delimiter
// stack and a bracket stack; links and emphasis then regroup nodes, and the finished tree is
// walked into events whose ranges map back to the source through the content's offsets.
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <bit>
#include <iterator>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/markdown/internal.hpp"

namespace pellumbrax::markdown::detail {
namespace {

enum class IType : std::uint8_t { Root, Text, SoftBreak, HardBreak, Code, Html, Emph, Strong, Link, Image };

// The nodes of a paragraph form one list in document order, from node 0 on: an emphasis or a link
// is a node that opens it and a node that closes it, with what it holds between them. A node that
// is used up (delimiters all matched, a bracket that became a link) is left as an empty text.
// The plain text after a delimiter run is in the run's node until the run is matched: a paragraph
// of unmatched openers has a node per run, not two.
// Offsets into the subject are `Off`: 32 bits for any subject shorter than 4 GiB. A paragraph of
// nothing but delimiters has about a node per byte, so nodes are packed, unaligned, to thirteen
// bytes.
template <class Off>
struct [[gnu::packed]] INode {
    IType type : 4 = IType::Text;
    bool plain : 1 = true;     // a text whose literal is exactly subject[cs, ce)
    bool closing : 1 = false;  // Emph, Strong, Link, Image: the node that closes it; same range
    bool held : 1 = false;     // a delimiter run or a bracket, which later steps change
    bool carries : 1 = false;  // a delimiter run's node that holds the plain text after the run too
    int next = -1;
    Off cs = 0;  // range in the subject
    Off ce = 0;

    // A text whose literal is not its source, a code span, or the node that opens a link: the
    // nodes with an Extra.
    bool has_extra() const {
        return (type == IType::Text && !plain) || type == IType::Code ||
               ((type == IType::Link || type == IType::Image) && !closing);
    }
};
static_assert(sizeof(INode<std::uint32_t>) == 13);

// What only some nodes carry, kept apart so that nodes stay small, in the order of their nodes.
// The texts are views into the subject, the reference definitions or the paragraph's scratch
// store. Packed: a paragraph of links has one per few bytes.
template <class Off>
struct [[gnu::packed]] Extra {
    const char* text_data;  // a text's or code span's literal, or a link's destination
    const char* title_data;
    Off text_size;
    Off title_size;
    int node;
    LinkKind link_kind;

    std::string_view text() const { return {text_data, std::size_t(text_size)}; }
    std::string_view title() const { return {title_data, std::size_t(title_size)}; }
    void set_text(std::string_view s) {
        text_data = s.data();
        text_size = Off(s.size());
    }
    void set_title(std::string_view s) {
        title_data = s.data();
        title_size = Off(s.size());
    }
};

// The delimiter stack is a list in document order: an entry that can no longer match is marked,
// and each entry links to the one below it that still can; the marked ones at the top are dropped.
template <class Off>
struct [[gnu::packed]] Delim {
    bool star : 1;  // a run of "*", else of "_"
    bool can_open : 1;
    bool can_close : 1;
    std::uint8_t orig_mod3 : 2;  // the run's original length, modulo 3 (the "rule of three")
    bool gone : 1;               // removed from the stack
    int node;                    // its text holds the delimiters not used yet
    int prev;
};
static_assert(sizeof(Delim<std::uint32_t>) == 9);
static_assert(sizeof(Extra<std::uint32_t>) == 29);

// A "[" or "![" not closed yet. Its bytes are part of a plain text, `node`, which is split where
// the bracket is if it becomes a link.
template <class Off>
struct Bracket {
    Off at;  // the "[", or the "!" of an image
    int node;
    int prev_delim;
    bool image;
    bool active;
    bool bracket_after;

    std::size_t after() const { return std::size_t(at) + (image ? 2 : 1); }
};

// Brackets kept on the stack: "[" that follow one another in one text, with no delimiter
// between, share one entry, so that a paragraph of nothing but "[" costs little; an image is
// alone in its entry. Whether a bracket is active follows from its depth in the stack. Packed, as
// a paragraph of unclosed "[x" has one run per few bytes.
template <class Off>
struct [[gnu::packed]] BracketRun {
    Off at;     // the first bracket's "[", or the "!" of an image
    Off count;  // brackets in the run
    int node;
    int prev_delim;
    bool image;
    bool bracket_after;  // of the run's last bracket
};
static_assert(sizeof(BracketRun<std::uint32_t>) == 18);

std::uint32_t decode_at(std::string_view s, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0) return 0xFFFD;
    if (c < 0x80) return c;
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0xFFFD;
    }
    if (i + len > s.size()) return 0xFFFD;
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (d & 0x3F);
    }
    return cp;
}

std::uint32_t decode_before(std::string_view s, std::size_t i) {
    std::size_t k = i;
    std::size_t steps = 0;
    while (k > 0 && steps < 4) {
        --k;
        ++steps;
        if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) break;
    }
    return decode_at(s, k);
}

bool is_unicode_whitespace(std::uint32_t cp) {
    if (cp == ' ' || cp == '\t' || cp == '\n' || cp == '\f' || cp == '\r') return true;
    return cp >= 0x80 && u_charType(UChar32(cp)) == U_SPACE_SEPARATOR;
}

bool is_unicode_punctuation(std::uint32_t cp) {
    if (cp < 0x80) return is_ascii_punct(char(cp));
    switch (u_charType(UChar32(cp))) {
        case U_CONNECTOR_PUNCTUATION:
        case U_DASH_PUNCTUATION:
        case U_START_PUNCTUATION:
        case U_END_PUNCTUATION:
        case U_INITIAL_PUNCTUATION:
        case U_FINAL_PUNCTUATION:
        case U_OTHER_PUNCTUATION:
        case U_MATH_SYMBOL:
        case U_CURRENCY_SYMBOL:
        case U_MODIFIER_SYMBOL:
        case U_OTHER_SYMBOL: return true;
        default: return false;
    }
}

bool is_special(char c) {
    switch (c) {
        case '\n':
        case '`':
        case '[':
        case ']':
        case '\\':
        case '!':
        case '<':
        case '&':
        case '*':
        case '_': return true;
        default: return false;
    }
}

#if defined(__SSE2__)
// A bit for each of the sixteen bytes at p that is_special.
unsigned special_mask(const char* p) {
    const char specials[] = {'\n', '`', '[', ']', '\\', '!', '<', '&', '*', '_'};
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_cmpeq_epi8(v, _mm_set1_epi8(specials[0]));
    for (std::size_t k = 1; k < std::size(specials); ++k)
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(specials[k])));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// The first byte at or after `i` that is_special, or the end. Ordinary text is most of a card, so
// sixteen bytes are compared with the ten special ones at a time; the last sixteen of a text
// that long are looked at together too, those before `i` left out, rather than one at a time.
std::size_t next_special(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
    const std::size_t n = s.size();
    if (n >= 16) {
        for (; i + 16 <= n; i += 16) {
            if (const unsigned mask = special_mask(s.data() + i)) return i + std::size_t(std::countr_zero(mask));
        }
        if (i >= n) return n;
        const unsigned mask = special_mask(s.data() + n - 16) >> (16 - (n - i));
        return mask != 0 ? i + std::size_t(std::countr_zero(mask)) : n;
    }
#endif
    while (i < s.size() && !is_special(s[i])) ++i;
    return i;
}

std::string decode_entities_only(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == '&') {
            std::size_t len = read_entity(s, i, out);
            if (len > 0) {
                i += len;
                continue;
            }
        }
        if (s[i] == '\0') {
            out += "\xEF\xBF\xBD";
        } else {
            out.push_back(s[i]);
        }
        ++i;
    }
    return out;
}

// Finds a fixed terminator, remembering the last answer: openers come in increasing order, so
// repeated unclosed "<!--" and the like are answered without scanning the rest again.
struct TerminatorCache {
    bool valid = false;
    std::size_t from = 0;
    std::size_t found = 0;

    std::size_t find(std::string_view s, std::string_view term, std::size_t at) {
        if (valid && at >= from && (found == std::string_view::npos || at <= found)) return found;
        valid = true;
        from = at;
        found = s.find(term, at);
        return found;
    }
};

// The working lists of the inline parser, kept from one paragraph to the next so that each
// paragraph does not allocate them anew.
template <class Off>
struct Scratch {
    Paged<INode<Off>> nodes;
    Paged<Extra<Off>, 4> extras;  // first pages of 16: most paragraphs have a few links at most
    // Pages of 2 KiB: a paragraph of unmatched runs keeps them all, and they are written in order.
    Paged<Delim<Off>, 6, kPageBitsOf<Delim<Off>, 6> - 1> delims;
    Paged<BracketRun<Off>, 4> brackets;
    std::vector<std::pair<std::size_t, std::size_t>> runs;  // (length, start) of backtick runs
    TextStore texts;

    void clear() {
        texts.clear();
        nodes.clear();
        extras.clear();
        delims.clear();
        brackets.clear();
        runs.clear();
    }
    // A huge paragraph should not keep its memory for the rest of the thread's life.
    void trim() {
        constexpr std::size_t kKeep = 1 << 14;
        if (nodes.capacity() > kKeep || extras.capacity() > kKeep || delims.capacity() > kKeep ||
            brackets.capacity() > kKeep || runs.capacity() > kKeep) {
            *this = Scratch();
        }
    }
};

template <class Off>
class InlineParser {
    using INode = detail::INode<Off>;
    using Delim = detail::Delim<Off>;
    using Bracket = detail::Bracket<Off>;
    using BracketRun = detail::BracketRun<Off>;
    using Extra = detail::Extra<Off>;

public:
    InlineParser(const Content& content, std::string_view source, const RefMap& refs, Scratch<Off>& scratch)
        : content_(content),
          source_(source),
          refs_(refs),
          texts_(scratch.texts),
          nodes_(scratch.nodes),
          extras_(scratch.extras),
          delims_(scratch.delims),
          brackets_(scratch.brackets),
          runs_(scratch.runs) {
        scratch.clear();
        std::size_t n = content.bytes.size();
        while (n > 0 && is_blank(content.bytes[n - 1])) --n;
        s_ = std::string_view(content.bytes.data(), n);
        if (content.src.runs() == 1 && content.bytes.data() == source.data() + content.src.front()) {
            flat_ = true;
            base_ = content.src.front();
        }
        nodes_.emplace_back().type = IType::Root;
        tail_ = 0;
    }

    void run(EventWriter& out) {
        while (pos_ < s_.size()) {
            parse_inline();
            if (delim_top_ < 0 && (brackets_.empty() || (bracket_count_ <= inactive_below_ && images_ == 0)))
                [[unlikely]]
                settle(out);
        }
        // Closers all matched as they were read are matched again to no effect.
        if (!resolved_) process_emphasis(-1);
        // What only finding the links and emphasis needed goes before the events are written,
        // when it is big enough to matter.
        constexpr std::size_t kBig = 1 << 12;  // bytes
        if (delims_.capacity() * sizeof(Delim) > kBig) delims_ = {};
        if (brackets_.capacity() * sizeof(BracketRun) > kBig) brackets_ = {};
        if (runs_.capacity() * sizeof(runs_[0]) > kBig) runs_ = {};
        emit(out);
    }

private:
    int new_node(IType type, std::size_t cs, std::size_t ce) {
        INode& n = nodes_.emplace_back();
        n.type = type;
        n.cs = Off(cs);
        n.ce = Off(ce);
        return int(nodes_.size() - 1);
    }

    void append(int id) {
        nodes_[std::size_t(tail_)].next = id;
        tail_ = id;
    }

    void insert_after(int at, int id) {
        INode& a = nodes_[std::size_t(at)];
        nodes_[std::size_t(id)].next = a.next;
        a.next = id;
        if (tail_ == at) tail_ = id;
    }

    // Puts `node` where `at` is, and what was there just after it, which then has the index
    // returned: the list has no links backwards.
    int insert_before(int at, const INode& node) {
        assert(!nodes_[std::size_t(at)].has_extra());
        const int moved = new_node(IType::Text, 0, 0);
        nodes_[std::size_t(moved)] = nodes_[std::size_t(at)];
        nodes_[std::size_t(at)] = node;
        nodes_[std::size_t(at)].next = moved;
        if (tail_ == at) tail_ = moved;
        return moved;
    }

    // Puts `node` in the place of node `at`, which is no longer needed.
    void replace(int at, const INode& node) {
        assert(!nodes_[std::size_t(at)].has_extra() && !node.has_extra());
        const int next = nodes_[std::size_t(at)].next;
        nodes_[std::size_t(at)] = node;
        nodes_[std::size_t(at)].next = next;
    }

    // The node that closes the container `open`.
    static INode closing_of(const INode& open) {
        INode n = open;
        n.closing = true;
        n.next = -1;
        return n;
    }

    // A plain text; it extends the text before it when the two would be one event anyway, a
    // delimiter run's included.
    int add_text(std::size_t cs, std::size_t ce) {
        INode& t = nodes_[std::size_t(tail_)];
        if (t.type == IType::Text && t.plain && t.ce == cs && tail_ != 0 && src_end(t.cs, t.ce) == src_start(cs)) {
            if (t.held) [[unlikely]]
                t.carries = true;
            t.ce = Off(ce);
            return tail_;
        }
        int id = new_node(IType::Text, cs, ce);
        append(id);
        return id;
    }

    // The text of a delimiter run or a bracket.
    int add_held(std::size_t cs, std::size_t ce) {
        int id = new_node(IType::Text, cs, ce);
        nodes_[std::size_t(id)].held = true;
        append(id);
        return id;
    }

    // Before a delimiter run is matched: the text its node holds after the run gets a node of its
    // own, just after it. The run is its node's first bytes, and the text does not start with the
    // run's character.
    void detach_text(int id) {
        INode& n = nodes_[std::size_t(id)];
        if (!n.carries) return;
        n.carries = false;
        const char c = s_[n.cs];
        Off end = n.cs;
        while (end < n.ce && s_[end] == c) ++end;
        if (end == n.ce) return;
        const int text = new_node(IType::Text, end, n.ce);
        n.ce = end;
        insert_after(id, text);
    }

    // The extra of node `id`, the newest one with an extra.
    Extra& extra_of(int id) {
        assert(nodes_[std::size_t(id)].has_extra());
        if (extras_.empty() || extras_.back().node != id) {
            assert(extras_.empty() || extras_.back().node < id);
            Extra& x = extras_.emplace_back();
            x.node = id;
            x.link_kind = LinkKind::None;
        }
        return extras_.back();
    }

    // Extras are in the order of their nodes' indices: a node's is found by bisection.
    const Extra& find_extra(int id) const {
        std::size_t lo = 0, hi = extras_.size();
        while (hi - lo > 1) {
            const std::size_t mid = (lo + hi) / 2;
            if (extras_[mid].node <= id) lo = mid;
            else hi = mid;
        }
        assert(extras_[lo].node == id);
        return extras_[lo];
    }

    // A text whose literal is not its source.
    int add_literal(std::size_t cs, std::size_t ce, std::string_view literal) {
        int id = new_node(IType::Text, cs, ce);
        nodes_[std::size_t(id)].plain = false;
        extra_of(id).set_text(literal);
        append(id);
        return id;
    }

    void parse_inline() {
        char c = s_[pos_];
        switch (c) {
            case '\n': parse_newline(); return;
            case '\\': parse_backslash(); return;
            case '`': parse_backticks(); return;
            case '*':
            case '_': parse_delims(c); return;
            case '[':
                add_bracket(pos_, false);
                ++pos_;
                return;
            case '!':
                if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '[') {
                    add_bracket(pos_, true);
                    pos_ += 2;
                } else {
                    add_text(pos_, pos_ + 1);
                    ++pos_;
                }
                return;
            case ']': parse_close_bracket(); return;
            case '<':
                if (!parse_autolink() && !parse_html()) {
                    add_text(pos_, pos_ + 1);
                    ++pos_;
                }
                return;
            case '&': {
                std::string decoded;
                std::size_t len = read_entity(s_, pos_, decoded);
                if (len > 0) {
                    add_literal(pos_, pos_ + len, texts_.add(decoded));
                    pos_ += len;
                } else {
                    add_text(pos_, pos_ + 1);
                    ++pos_;
                }
                return;
            }
            default: parse_string(); return;
        }
    }

    void parse_string() {
        std::size_t start = pos_;
        const std::size_t i = next_special(s_, pos_);
        pos_ = i;
        std::size_t end = i;
        if (i < s_.size() && s_[i] == '\n') {
            while (end > start && is_space_or_tab(s_[end - 1])) --end;
        }
        if (end > start) add_text(start, end);
    }

    void parse_newline() {
        std::size_t nl = pos_;
        ++pos_;
        while (pos_ < s_.size() && is_space_or_tab(s_[pos_])) ++pos_;
        bool hard = nl >= 2 && s_[nl - 1] == ' ' && s_[nl - 2] == ' ';
        std::size_t ws = nl;
        while (ws > 0 && is_space_or_tab(s_[ws - 1])) --ws;
        append(new_node(hard ? IType::HardBreak : IType::SoftBreak, ws, nl + 1));
    }

    void parse_backslash() {
        std::size_t at = pos_;
        ++pos_;
        if (pos_ < s_.size() && s_[pos_] == '\n') {
            append(new_node(IType::HardBreak, at, pos_ + 1));
            ++pos_;
            while (pos_ < s_.size() && is_space_or_tab(s_[pos_])) ++pos_;
        } else if (pos_ < s_.size() && is_ascii_punct(s_[pos_])) {
            add_literal(at, pos_ + 1, s_.substr(pos_, 1));
            ++pos_;
        } else {
            add_text(at, at + 1);
        }
    }

    // Start offsets of every maximal backtick run, by run length; built on first need, so
    // unmatched runs never cause rescans.
    std::size_t find_closing_ticks(std::size_t length, std::size_t from) {
        if (!runs_built_) {
            runs_built_ = true;
            std::size_t i = 0;
            while (i < s_.size()) {
                const void* tick = std::memchr(s_.data() + i, '`', s_.size() - i);
                if (tick == nullptr) break;
                i = std::size_t(static_cast<const char*>(tick) - s_.data());
                std::size_t j = i;
                while (j < s_.size() && s_[j] == '`') ++j;
                runs_.emplace_back(j - i, i);
                i = j;
            }
            std::sort(runs_.begin(), runs_.end());
        }
        auto p = std::lower_bound(runs_.begin(), runs_.end(), std::make_pair(length, from));
        if (p == runs_.end() || p->first != length) return std::string_view::npos;
        return p->second;
    }

    void parse_backticks() {
        std::size_t start = pos_;
        std::size_t i = pos_;
        while (i < s_.size() && s_[i] == '`') ++i;
        std::size_t len = i - start;
        std::size_t close = find_closing_ticks(len, i);
        if (close == std::string_view::npos) {
            add_text(start, i);
            pos_ = i;
            return;
        }
        // Line endings read as spaces; one space is stripped from each end unless all are spaces.
        std::string_view code = s_.substr(i, close - i);
        auto space = [](char ch) { return ch == ' ' || ch == '\n'; };
        if (code.size() >= 2 && space(code.front()) && space(code.back()) &&
            code.find_first_not_of(" \n") != std::string_view::npos) {
            code = code.substr(1, code.size() - 2);
        }
        int id = new_node(IType::Code, start, close + len);
        extra_of(id).set_text(code.find('\n') == std::string_view::npos ? code : texts_.add_replacing(code, '\n', ' '));
        append(id);
        pos_ = close + len;
    }

    void parse_delims(char cc) {
        std::size_t start = pos_;
        std::size_t i = pos_;
        while (i < s_.size() && s_[i] == cc) ++i;
        std::size_t num = i - start;
        std::uint32_t before = start == 0 ? '\n' : decode_before(s_, start);
        std::uint32_t after = i >= s_.size() ? '\n' : decode_at(s_, i);
        bool after_ws = is_unicode_whitespace(after);
        bool after_p = is_unicode_punctuation(after);
        bool before_ws = is_unicode_whitespace(before);
        bool before_p = is_unicode_punctuation(before);
        bool left = !after_ws && (!after_p || before_ws || before_p);
        bool right = !before_ws && (!before_p || after_ws || after_p);
        bool can_open;
        bool can_close;
        if (cc == '_') {
            can_open = left && (!right || before_p);
            can_close = right && (!left || after_p);
        } else {
            can_open = left;
            can_close = right;
        }
        // A run that can only close, with no run of its kind below it that can open, can never
        // match: it is left as text, and the stack stays short.
        const bool delim = can_open || (can_close && openers_[cc == '*'] > 0);
        int node = delim ? add_held(start, i) : add_text(start, i);
        pos_ = i;
        if (delim) {
            assert(delims_.size() == std::size_t(delim_top_ + 1));
            delims_.push_back(Delim{cc == '*', can_open, can_close, std::uint8_t(num % 3), false, node, delim_top_});
            const int id = int(delims_.size() - 1);
            delim_top_ = id;
            if (can_open) ++openers_[cc == '*'];
            // Outside brackets, a closer is matched as soon as it is read: what it matches lies
            // before it, and a run used up need not be kept. Inside brackets the link, if any,
            // bounds its emphasis, so the closers wait.
            if (!brackets_.empty()) resolved_ = false;
            else if (resolved_ && can_close) resolve(id, -1, early_bottom_);
        }
    }

    // With no delimiter left open and no bracket that can still become a link, the nodes so far
    // are final, but for the last text growing: they are written out and their room reused, so
    // that a long paragraph whose emphasis closes as it goes keeps only a little of itself. The
    // brackets left are text that a "]" only pops: they are kept as a count.
    void settle(EventWriter& out) {
        brackets_.clear();
        delims_.clear();
        if (!resolved_ || openers_[0] > 0 || openers_[1] > 0) {
            early_bottom_.fill(-1);
            bound_high_ = -1;
            openers_ = {0, 0};
            resolved_ = true;
        }
        constexpr std::size_t kSettleNodes = 1 << 10;
        if (nodes_.size() < kSettleNodes) return;
        emit(out);
        nodes_.clear();
        nodes_.emplace_back().type = IType::Root;
        tail_ = 0;
        extras_.clear();
    }

    // The entry on the stack just above `id`, or -1. Entries above the top are dropped, so this
    // passes only over entries gone between two that are not.
    int above(int id) const {
        for (std::size_t i = std::size_t(id) + 1; i < delims_.size(); ++i)
            if (!delims_[i].gone) return int(i);
        return -1;
    }

    // Removes `id`, whose entry just above on the stack is `up` (-1 for none).
    void remove_delim(int id, int up) {
        Delim& d = delims_[std::size_t(id)];
        if (d.can_open) --openers_[d.star];
        d.gone = true;
        if (up >= 0) {
            delims_[std::size_t(up)].prev = d.prev;
            return;
        }
        delim_top_ = d.prev;
        drop_above_top();
    }

    // The entries above the top are all gone: they are dropped, and no bound on where an opener
    // is looked for stays above the top, as their places are used anew.
    void drop_above_top() {
        delims_.truncate(std::size_t(delim_top_ + 1));
        if (bound_high_ > delim_top_) {
            for (int& b : early_bottom_) b = std::min(b, delim_top_);
            bound_high_ = delim_top_;
        }
    }

    void process_emphasis(int bottom) {
        if (delim_top_ <= bottom) return;
        std::array<int, 12> openers_bottom;
        openers_bottom.fill(bottom);
        // The first delimiter above `bottom`; none when `bottom` is the top, without walking the
        // rest of the stack, which a link after each of many unmatched delimiters would do anew.
        int closer = delim_top_ > bottom ? delim_top_ : -1;
        while (closer >= 0 && delims_[std::size_t(closer)].prev > bottom) closer = delims_[std::size_t(closer)].prev;
        resolve(closer, bottom, openers_bottom);
        int top = delim_top_;
        for (; top > bottom; top = delims_[std::size_t(top)].prev)
            if (delims_[std::size_t(top)].can_open) --openers_[delims_[std::size_t(top)].star];
        delim_top_ = top;
        drop_above_top();
    }

    // Matches the closers from `closer` on with openers above `bottom`. A closer left unmatched
    // finds nothing again later, as fewer openers are left below it: the closers matched early
    // are matched again at the end to no effect.
    void resolve(int closer, int bottom, std::array<int, 12>& openers_bottom) {
        while (closer >= 0) {
            Delim& cl = delims_[std::size_t(closer)];
            if (!cl.can_close) {
                closer = above(closer);
                continue;
            }
            std::size_t idx = (cl.star ? 6 : 0) + (cl.can_open ? 3 : 0) + cl.orig_mod3;
            // The stack's entries only link downwards, to lower places: an opener is looked for
            // above both bounds.
            const int stop = std::max(bottom, openers_bottom[idx]);
            int opener = cl.prev;
            bool found = false;
            while (opener > stop) {
                const Delim& op = delims_[std::size_t(opener)];
                bool odd_match =
                    (cl.can_open || op.can_close) && cl.orig_mod3 != 0 && (op.orig_mod3 + cl.orig_mod3) % 3 == 0;
                if (op.star == cl.star && op.can_open && !odd_match) {
                    found = true;
                    break;
                }
                opener = op.prev;
            }
            if (!found) {
                const int up = above(closer);
                openers_bottom[idx] = cl.prev;
                bound_high_ = std::max(bound_high_, cl.prev);
                if (!cl.can_open) remove_delim(closer, up);
                closer = up;
                continue;
            }
            Delim& op = delims_[std::size_t(opener)];
            const int opener_node = op.node;
            int closer_node = cl.node;
            detach_text(opener_node);
            detach_text(closer_node);
            Off use = (delims_left(closer_node) >= 2 && delims_left(opener_node) >= 2) ? 2 : 1;
            nodes_[std::size_t(opener_node)].ce -= use;
            nodes_[std::size_t(closer_node)].cs += use;
            const bool opener_used_up = delims_left(opener_node) == 0;
            const bool closer_used_up = delims_left(closer_node) == 0;
            INode open;
            open.type = use == 1 ? IType::Emph : IType::Strong;
            open.plain = false;
            open.cs = nodes_[std::size_t(opener_node)].ce;
            open.ce = nodes_[std::size_t(closer_node)].cs;
            // A run used up becomes the node that opens or closes the emphasis: an empty text in
            // its place would give no event.
            if (opener_used_up) {
                replace(opener_node, open);
            } else {
                const int emph = new_node(IType::Text, 0, 0);
                nodes_[std::size_t(emph)] = open;
                insert_after(opener_node, emph);
            }
            if (closer_used_up) {
                replace(closer_node, closing_of(open));
            } else {
                closer_node = insert_before(closer_node, closing_of(open));
                delims_[std::size_t(closer)].node = closer_node;
            }
            // Delimiters between opener and closer can no longer match.
            for (int d = cl.prev; d != opener; d = delims_[std::size_t(d)].prev) delims_[std::size_t(d)].gone = true;
            cl.prev = opener;
            if (opener_used_up) remove_delim(opener, closer);
            if (closer_used_up) {
                const int up = above(closer);
                remove_delim(closer, up);
                closer = up;
            }
        }
    }

    Off delims_left(int node) const { return nodes_[std::size_t(node)].ce - nodes_[std::size_t(node)].cs; }

    void add_bracket(std::size_t at, bool image) {
        const int node = add_text(at, at + (image ? 2 : 1));
        ++bracket_count_;
        if (!brackets_.empty()) {
            BracketRun& top = brackets_.back();
            top.bracket_after = true;
            if (!image && !top.image && std::size_t(top.at) + top.count == at && top.node == node &&
                top.prev_delim == delim_top_) {
                ++top.count;
                top.bracket_after = false;
                return;
            }
        }
        brackets_.push_back(BracketRun{Off(at), 1, node, delim_top_, image, false});
        images_ += image;
    }

    // The last bracket opened.
    Bracket top_bracket() const {
        const BracketRun& r = brackets_.back();
        const bool active = r.image || bracket_count_ > inactive_below_;
        return Bracket{Off(r.at + (r.count - 1)), r.node, r.prev_delim, r.image, active, r.bracket_after};
    }

    void pop_bracket() {
        BracketRun& r = brackets_.back();
        if (--r.count == 0) {
            images_ -= r.image;
            brackets_.pop_back();
        } else {
            r.bracket_after = true;  // the bracket popped came after the one now on top
        }
        --bracket_count_;
        if (inactive_below_ > bracket_count_) inactive_below_ = bracket_count_;
    }

    // `s` with escapes and character references resolved: a view of the subject when it has none.
    std::string_view unescaped(std::string_view s) {
        for (const char c : s)
            if (c == '\\' || c == '&' || c == '\0') return texts_.add(unescape(s));
        return s;
    }

    void parse_close_bracket() {
        ++pos_;
        std::size_t startpos = pos_;
        if (brackets_.empty()) {
            add_text(startpos - 1, startpos);
            // A bracket settled as text, if any, is popped.
            if (bracket_count_ > 0) --bracket_count_;
            if (inactive_below_ > bracket_count_) inactive_below_ = bracket_count_;
            return;
        }
        const Bracket op = top_bracket();
        if (!op.active) {
            add_text(startpos - 1, startpos);
            pop_bracket();
            return;
        }
        bool matched = false;
        std::string_view dest;  // in the store
        std::string_view title;
        LinkKind kind = LinkKind::None;
        if (pos_ < s_.size() && s_[pos_] == '(') {
            std::size_t i = pos_ + 1;
            i += scan_blanks(s_, i);
            std::size_t dl = scan_link_destination(s_, i);
            if (dl != kNoMatch) {
                std::size_t end_url = i + dl;
                std::size_t st = end_url + scan_blanks(s_, end_url);
                std::size_t et = st;
                std::string_view title_raw;
                if (st != end_url) {
                    std::size_t tl = scan_link_title(s_, st);
                    if (tl != kNoMatch) {
                        title_raw = s_.substr(st, tl);
                        et = st + tl;
                    }
                }
                std::size_t end_all = et + scan_blanks(s_, et);
                if (end_all < s_.size() && s_[end_all] == ')') {
                    dest = unescaped(destination_text(s_.substr(i, dl)));
                    title = unescaped(title_text(title_raw));
                    kind = LinkKind::Inline;
                    pos_ = end_all + 1;
                    matched = true;
                }
            }
        }
        if (!matched) {
            std::size_t before_label = pos_;
            std::size_t ll = scan_link_label(s_, pos_);
            std::string_view label;
            bool have_label = false;
            if (ll != kNoMatch && ll > 2) {
                label = s_.substr(before_label + 1, ll - 2);
                have_label = true;
                kind = LinkKind::Full;
            } else if (!op.bracket_after) {
                label = s_.substr(op.after(), startpos - 1 - op.after());
                have_label = true;
                kind = ll == 2 ? LinkKind::Collapsed : LinkKind::Shortcut;
            }
            pos_ = ll == kNoMatch ? startpos : before_label + ll;
            if (have_label && label.size() <= 999) {
                auto it = refs_.find(normalize_label(label));
                if (it != refs_.end()) {
                    dest = it->second.destination;
                    title = it->second.title;
                    matched = true;
                }
            }
        }
        if (!matched) {
            pop_bracket();
            pos_ = startpos;
            add_text(startpos - 1, startpos);
            return;
        }
        // The text that holds the bracket is split there: before it, the node that opens the
        // link, and what follows, the link's text up to the node that closes it.
        const int held = op.node;
        const int rest = new_node(IType::Text, op.after(), nodes_[std::size_t(held)].ce);
        INode open;
        open.type = op.image ? IType::Image : IType::Link;
        open.plain = false;
        open.cs = Off(op.at);
        open.ce = Off(pos_);
        int link;
        // A bracket that starts its text leaves nothing before it, and the text's node becomes
        // the link's; unless a later node has an extra already, as extras are kept in node order.
        if (nodes_[std::size_t(held)].cs == op.at && (extras_.empty() || extras_.back().node < held)) {
            link = held;
            const int next = nodes_[std::size_t(held)].next;
            nodes_[std::size_t(held)] = open;
            nodes_[std::size_t(held)].next = next;
        } else {
            link = new_node(IType::Text, 0, 0);
            nodes_[std::size_t(link)] = open;
            nodes_[std::size_t(held)].ce = op.at;
            insert_after(held, link);
        }
        insert_after(link, rest);
        Extra& ln = extra_of(link);
        ln.set_text(dest);
        ln.set_title(title);
        ln.link_kind = kind;
        append(new_node(IType::Text, 0, 0));
        nodes_[std::size_t(tail_)] = closing_of(nodes_[std::size_t(link)]);
        process_emphasis(op.prev_delim);
        pop_bracket();
        if (!op.image) {
            // No links inside links: every earlier "[" opener is now dead.
            inactive_below_ = bracket_count_;
        }
    }

    bool parse_autolink() {
        std::size_t i = pos_ + 1;
        std::size_t n = s_.size();
        // Email address.
        {
            std::size_t k = i;
            auto local_ok = [](char c) {
                return is_alnum(c) ||
                       (c != '\0' && std::string_view(".!#$%&'*+/=?^_`{|}~-").find(c) != std::string_view::npos);
            };
            while (k < n && local_ok(s_[k])) ++k;
            if (k > i && k < n && s_[k] == '@') {
                ++k;
                bool ok = true;
                for (;;) {
                    std::size_t label_start = k;
                    while (k < n && (is_alnum(s_[k]) || s_[k] == '-') && k - label_start < 63) ++k;
                    std::size_t len = k - label_start;
                    if (len == 0 || !is_alnum(s_[label_start]) || !is_alnum(s_[k - 1])) {
                        ok = false;
                        break;
                    }
                    if (k < n && s_[k] == '.') {
                        ++k;
                        continue;
                    }
                    break;
                }
                if (ok && k < n && s_[k] == '>') {
                    std::string addr = decode_entities_only(s_.substr(i, k - i));
                    add_autolink(k + 1, "mailto:" + addr, addr, LinkKind::EmailAutolink);
                    return true;
                }
            }
        }
        // URI.
        if (i < n && is_alpha(s_[i])) {
            std::size_t k = i + 1;
            while (k < n && (is_alnum(s_[k]) || s_[k] == '.' || s_[k] == '+' || s_[k] == '-') && k - i <= 32) ++k;
            std::size_t scheme_len = k - i;
            if (scheme_len >= 2 && scheme_len <= 32 && k < n && s_[k] == ':') {
                ++k;
                while (k < n) {
                    unsigned char c = static_cast<unsigned char>(s_[k]);
                    if (c == '<' || c == '>' || (c != 0 && c <= 0x20)) break;
                    ++k;
                }
                if (k < n && s_[k] == '>') {
                    std::string uri = decode_entities_only(s_.substr(i, k - i));
                    add_autolink(k + 1, uri, uri, LinkKind::Autolink);
                    return true;
                }
            }
        }
        return false;
    }

    void add_autolink(std::size_t end, const std::string& dest, const std::string& text, LinkKind kind) {
        int link = new_node(IType::Link, pos_, end);
        nodes_[std::size_t(link)].plain = false;
        Extra& ln = extra_of(link);
        ln.set_text(texts_.add(dest));
        ln.set_title({});
        ln.link_kind = kind;
        append(link);
        int t = new_node(IType::Text, pos_ + 1, end - 1);
        nodes_[std::size_t(t)].plain = false;
        extra_of(t).set_text(texts_.add(text));
        append(t);
        append(new_node(IType::Text, 0, 0));
        nodes_[std::size_t(tail_)] = closing_of(nodes_[std::size_t(link)]);
        pos_ = end;
    }

    bool parse_html() {
        std::size_t p = pos_;
        std::size_t n = s_.size();
        std::size_t end = kNoMatch;
        if (p + 1 >= n) return false;
        char c = s_[p + 1];
        if (c == '!') {
            if (s_.substr(p, 4) == "<!--") {
                std::size_t f = comment_.find(s_, "-->", p + 2);
                if (f != std::string_view::npos) end = f + 3;
            } else if (s_.substr(p, 9) == "<![CDATA[") {
                std::size_t f = cdata_.find(s_, "]]>", p + 9);
                if (f != std::string_view::npos) end = f + 3;
            } else if (p + 2 < n && is_alpha(s_[p + 2])) {
                std::size_t f = declaration_.find(s_, ">", p + 2);
                if (f != std::string_view::npos) end = f + 1;
            }
        } else if (c == '?') {
            std::size_t f = instruction_.find(s_, "?>", p + 2);
            if (f != std::string_view::npos) end = f + 2;
        } else if (c == '/') {
            std::size_t len = scan_close_tag(s_, p);
            if (len != kNoMatch) end = p + len;
        } else {
            std::size_t len = scan_open_tag(s_, p);
            if (len != kNoMatch) end = p + len;
        }
        if (end == kNoMatch) return false;
        append(new_node(IType::Html, p, end));
        pos_ = end;
        return true;
    }

    std::size_t src_start(std::size_t cs) const {
        if (flat_) [[likely]]
            return base_ + std::min(cs, content_.src.size() - 1);
        if (cs < content_.src.size()) return content_.src[cs];
        return content_.src.empty() ? 0 : content_.src.back();
    }

    std::size_t src_end(std::size_t cs, std::size_t ce) const {
        if (ce <= cs) return src_start(cs);
        // In a view every byte is its source byte, a line ending a single "\n".
        if (flat_) [[likely]]
            return std::min(base_ + ce, source_.size());
        return source_end(content_, ce - 1, source_);
    }

    Event& add_event(EventWriter& out, Kind kind, const INode& n) const {
        Event& e = out.add(kind);
        e.start = src_start(n.cs);
        e.end = src_end(n.cs, n.ce);
        return e;
    }

    static Tag tag_of(IType t) {
        switch (t) {
            case IType::Emph: return Tag::Emphasis;
            case IType::Strong: return Tag::Strong;
            case IType::Link: return Tag::Link;
            case IType::Image: return Tag::Image;
            default: return Tag::None;
        }
    }

    // Writes the nodes so far as events; the texts of the events are written into the parse's store.
    void emit(EventWriter& out) {
        bool& merge_open = merge_open_;
        std::size_t& merge_ce = merge_ce_;
        for (int cur = nodes_[0].next; cur >= 0; cur = nodes_[std::size_t(cur)].next) {
            const INode& n = nodes_[std::size_t(cur)];
            bool container =
                n.type == IType::Emph || n.type == IType::Strong || n.type == IType::Link || n.type == IType::Image;
            if (container && n.closing) {
                add_event(out, Kind::End, n).tag = tag_of(n.type);
                merge_open = false;
            } else if (container) {
                Event& e = add_event(out, Kind::Start, n);
                e.tag = tag_of(n.type);
                if (n.has_extra()) {
                    const Extra& x = find_extra(cur);
                    e.destination = x.text();
                    e.title = x.title();
                    e.link_kind = x.link_kind;
                }
                merge_open = false;
            } else {
                switch (n.type) {
                    case IType::Text: {
                        if (n.plain && merge_open && merge_ce == n.cs && out.has_last() &&
                            out.last().end == src_start(n.cs)) {
                            out.extend_text(s_.substr(n.cs, n.ce - n.cs));
                            out.last().end = src_end(n.cs, n.ce);
                            merge_ce = n.ce;
                            break;
                        }
                        if (n.ce <= n.cs && n.plain) break;
                        add_event(out, Kind::Text, n);
                        if (n.plain) {
                            out.set_text(std::string_view(s_.data() + n.cs, n.ce - n.cs));
                        } else {
                            out.last().text = find_extra(cur).text();
                        }
                        merge_open = n.plain;
                        merge_ce = n.ce;
                        break;
                    }
                    case IType::Code: {
                        add_event(out, Kind::Code, n);
                        out.set_text(find_extra(cur).text());
                        merge_open = false;
                        break;
                    }
                    case IType::Html: {
                        add_event(out, Kind::InlineHtml, n);
                        out.set_text(s_.substr(n.cs, n.ce - n.cs));
                        merge_open = false;
                        break;
                    }
                    case IType::SoftBreak:
                    case IType::HardBreak:
                        add_event(out, n.type == IType::SoftBreak ? Kind::SoftBreak : Kind::HardBreak, n);
                        merge_open = false;
                        break;
                    default: break;
                }
            }
        }
    }

    const Content& content_;
    std::string_view source_;
    const RefMap& refs_;
    TextStore& texts_;
    std::string_view s_;
    // The text is a view of the source in one piece, from base_ on: most paragraphs are.
    bool flat_ = false;
    std::size_t base_ = 0;
    std::size_t pos_ = 0;
    decltype(Scratch<Off>::nodes)& nodes_;
    decltype(Scratch<Off>::extras)& extras_;
    decltype(Scratch<Off>::delims)& delims_;
    int delim_top_ = -1;
    int tail_ = 0;  // the last node of the list
    decltype(Scratch<Off>::brackets)& brackets_;
    std::size_t bracket_count_ = 0;  // brackets on the stack: those of brackets_, below them those settled
    std::size_t images_ = 0;  // runs of brackets_ that are images
    std::size_t inactive_below_ = 0;  // the brackets this far down the stack are inactive, images excepted
    bool runs_built_ = false;
    // Runs that can open on the stack, of "_" and of "*"; those dropped between an opener and its
    // closer stay counted, which only keeps more closers than needed.
    std::array<std::size_t, 2> openers_ = {0, 0};
    bool resolved_ = true;  // every closer read so far has been matched as far as it can be
    std::array<int, 12> early_bottom_ = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    int bound_high_ = -1;  // no bound of early_bottom_ is above it
    bool merge_open_ = false;  // the last event is a text that a contiguous plain text may extend
    std::size_t merge_ce_ = 0;
    std::vector<std::pair<std::size_t, std::size_t>>& runs_;
    TerminatorCache comment_;
    TerminatorCache cdata_;
    TerminatorCache declaration_;
    TerminatorCache instruction_;
};

}  // namespace

void parse_inlines(const Content& content, std::string_view source, const RefMap& refs, EventWriter& out) {
    // The last event may view the scratch texts: it is written before they are reused.
    if (content.bytes.size() <= UINT32_MAX) {
        thread_local Scratch<std::uint32_t> scratch;
        InlineParser<std::uint32_t>(content, source, refs, scratch).run(out);
        out.finish();
        scratch.trim();
    } else {
        thread_local Scratch<std::size_t> scratch;
        InlineParser<std::size_t>(content, source, refs, scratch).run(out);
        out.finish();
        scratch.trim();
    }
}

}  // namespace pellumbrax::markdown::detail
