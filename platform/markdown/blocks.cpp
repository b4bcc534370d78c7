// The block phase: lines are read one at a time into a tree of open containers, then the finished
// tree is walked (without recursion) into events, running the inline phase on paragraphs and
// headings once every reference definition of the document is known.
#include <memory>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/markdown/internal.hpp"

namespace pellumbrax::markdown {
namespace {

using detail::Content;
using detail::is_space_or_tab;

// How deep block quotes, lists and items may nest.
constexpr std::size_t max_container_depth = 256;

enum class BType : std::uint8_t { Document, BlockQuote, List, Item, Paragraph, Heading, ThematicBreak, CodeBlock, HtmlBlock };

// Ordered by size, so that a block, of which a document has many, takes no padding.
struct Block {
    Block* parent = nullptr;
    // Children, as a list through the blocks themselves: most containers have a few.
    Block* first = nullptr;
    Block* last = nullptr;
    Block* prev = nullptr;  // siblings
    Block* next = nullptr;
    struct Leaf* leaf = nullptr;  // the leaf data of paragraphs, headings, code and HTML blocks
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t start_line = 0;
    std::size_t fence_length = 0;  // code block
    // Small by the rules: nesting is limited, and markers and fences are indented less than four.
    std::uint32_t depth = 0;  // blocks above it, the document excluded
    std::uint32_t marker_offset = 0;  // list item
    std::uint32_t padding = 0;        // list item
    std::uint32_t fence_offset = 0;   // code block
    int list_start = 1;               // list and item
    std::int8_t ends_blank = -1;  // memo of ends_with_blank_line once the block is closed
    std::int8_t level = 0;        // heading
    std::int8_t html_type = 0;    // HTML block
    BType type = BType::Document;
    bool open = true;
    bool last_line_blank = false;
    // List and item.
    bool ordered = false;
    bool tight = true;
    char bullet = 0;
    char delimiter = 0;
    // Code block.
    bool fenced = false;
    char fence_char = 0;
};

// What only leaf blocks carry, kept apart so that deeply nested containers stay small.
struct Leaf {
    Content content;
    std::unique_ptr<std::string> info;  // a fenced code block's, when it has one
};

// Index of the last byte that is neither space nor tab, npos for none.
std::size_t last_not_blank(std::string_view s) {
    std::size_t i = s.size();
    while (i > 0 && is_space_or_tab(s[i - 1])) --i;
    return i == 0 ? std::string_view::npos : i - 1;
}

bool accepts_lines(BType t) { return t == BType::Paragraph || t == BType::CodeBlock || t == BType::HtmlBlock; }

bool can_contain(BType parent, BType child) {
    switch (parent) {
        case BType::Document:
        case BType::BlockQuote:
        case BType::Item: return child != BType::Item;
        case BType::List: return child == BType::Item;
        default: return false;
    }
}

bool iequals_prefix(std::string_view s, std::size_t pos, std::string_view word) {
    return s.size() - pos >= word.size() && ascii::equal_ignoring_case(s.substr(pos, word.size()), word);
}

bool contains_ci(std::string_view s, std::string_view needle) {
    if (needle.size() > s.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= s.size(); ++i) {
        if (iequals_prefix(s, i, needle)) return true;
    }
    return false;
}

constexpr std::string_view kBlockTags[] = {
    "address",  "article",    "aside",  "base",    "basefont", "blockquote", "body",     "caption",  "center",
    "col",      "colgroup",   "dd",     "details", "dialog",   "dir",        "div",      "dl",       "dt",
    "fieldset", "figcaption", "figure", "footer",  "form",     "frame",      "frameset", "h1",       "h2",
    "h3",       "h4",         "h5",     "h6",      "head",     "header",     "hr",       "html",     "iframe",
    "legend",   "li",         "link",   "main",    "menu",     "menuitem",   "nav",      "noframes", "ol",
    "optgroup", "option",     "p",      "param",   "search",   "section",    "summary",  "table",    "tbody",
    "td",       "tfoot",      "th",     "thead",   "title",    "tr",         "track",    "ul"};

// Which kind of HTML block (1..7) line `s` starts, 0 for none.
int html_block_start(std::string_view s, bool can_be_type7) {
    if (s.size() < 2 || s[0] != '<') return 0;
    auto name_end_ok = [&](std::size_t i, bool allow_slash) {
        if (i >= s.size()) return true;
        char c = s[i];
        if (is_space_or_tab(c) || c == '>') return true;
        if (allow_slash && c == '/' && i + 1 < s.size() && s[i + 1] == '>') return true;
        return false;
    };
    for (std::string_view tag : {"script", "pre", "textarea", "style"}) {
        if (iequals_prefix(s, 1, tag) && name_end_ok(1 + tag.size(), false)) return 1;
    }
    if (s.substr(0, 4) == "<!--") return 2;
    if (s[1] == '?') return 3;
    if (s.substr(0, 9) == "<![CDATA[") return 5;
    if (s[1] == '!' && s.size() > 2 && detail::is_alpha(s[2])) return 4;
    std::size_t name_pos = s[1] == '/' ? 2 : 1;
    std::size_t name_end = name_pos;
    while (name_end < s.size() && detail::is_alnum(s[name_end])) ++name_end;
    if (name_end > name_pos) {
        std::string name;
        for (std::size_t i = name_pos; i < name_end; ++i) name.push_back(ascii::lower(s[i]));
        for (std::string_view tag : kBlockTags) {
            if (tag == name && name_end_ok(name_end, true)) return 6;
        }
    }
    if (can_be_type7) {
        std::size_t len = detail::scan_open_tag(s, 0);
        if (len == detail::kNoMatch) len = detail::scan_close_tag(s, 0);
        if (len != detail::kNoMatch) {
            std::size_t i = len;
            while (i < s.size() && is_space_or_tab(s[i])) ++i;
            if (i == s.size()) return 7;
        }
    }
    return 0;
}

bool html_block_ends(int type, std::string_view s) {
    switch (type) {
        case 1:
            return contains_ci(s, "</script>") || contains_ci(s, "</pre>") || contains_ci(s, "</style>") ||
                   contains_ci(s, "</textarea>");
        case 2: return s.find("-->") != std::string_view::npos;
        case 3: return s.find("?>") != std::string_view::npos;
        case 4: return s.find('>') != std::string_view::npos;
        case 5: return s.find("]]>") != std::string_view::npos;
        default: return false;
    }
}

class BlockParser {
public:
    explicit BlockParser(std::string_view src) : src_(src) {
        doc_ = make(BType::Document, 0);
        tip_ = doc_;
    }

    void run() {
        std::size_t pos = 0;
        while (pos < src_.size()) {
            const std::size_t le = line_end(pos);
            std::size_t next;
            if (le == src_.size()) {
                next = le;
            } else if (src_[le] == '\r' && le + 1 < src_.size() && src_[le + 1] == '\n') {
                next = le + 2;
            } else {
                next = le + 1;
            }
            line_start_ = pos;
            line_ = src_.substr(pos, le - pos);
            process_line();
            std::size_t last = last_not_blank(line_);
            if (last != std::string_view::npos) last_content_end_ = line_start_ + last + 1;
            pos = next;
        }
        while (tip_ != nullptr) finalize(tip_, true);
    }

    void emit(detail::EventWriter& out) const;

private:
    // Where the line that starts at `pos` ends: its "\n" or "\r", or the end of the source.
    // Sixteen bytes are looked at a time (find_first_of with a set calls memchr once per byte).
    std::size_t line_end(std::size_t pos) const {
#if defined(__SSE2__)
        const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
        for (; pos + 16 <= src_.size(); pos += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src_.data() + pos));
            if (const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr))))
                return pos + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        }
#endif
        while (pos < src_.size() && src_[pos] != '\n' && src_[pos] != '\r') ++pos;
        return pos;
    }

    Leaf& leaf_of(Block* b) {
        if (b->leaf == nullptr) {
            b->leaf = &leaves_.emplace_back();
            b->leaf->content.keep_in(texts_, runs_, src_);
        }
        return *b->leaf;
    }
    Content& content_of(Block* b) { return leaf_of(b).content; }

    // A run of blank lines below deeply nested lists would otherwise walk every open container
    // for every line. A blank line that changed nothing leaves a state in which the next blank line
    // changes nothing either, unless it must be added to a code or HTML block.
    void process_line() {
        bool line_blank = true;
        for (char ch : line_) {
            if (!is_space_or_tab(ch)) {
                line_blank = false;
                break;
            }
        }
        if (line_blank && blank_line_settled_) {
            ++line_no_;
            return;
        }
        std::size_t changes_before = changes_;
        Block* container = incorporate_line();
        blank_line_settled_ = line_blank && container != nullptr && changes_ == changes_before && tip_ == container &&
                              !accepts_lines(container->type);
    }

    Block* make(BType type, std::size_t start) {
        ++changes_;
        Block& b = arena_.emplace_back();
        b.type = type;
        b.start = start;
        b.start_line = line_no_;
        return &b;
    }

    char peek(std::size_t i) const { return i < line_.size() ? line_[i] : '\0'; }
    bool at_end(std::size_t i) const { return i >= line_.size(); }

    void find_next_nonspace() {
        std::size_t i = offset_;
        std::size_t cols = column_;
        while (i < line_.size()) {
            char c = line_[i];
            if (c == ' ') {
                ++i;
                ++cols;
            } else if (c == '\t') {
                ++i;
                cols += 4 - (cols % 4);
            } else {
                break;
            }
        }
        blank_ = i >= line_.size();
        next_nonspace_ = i;
        next_nonspace_column_ = cols;
        indent_ = cols - column_;
        indented_ = indent_ >= 4;
    }

    void advance_next_nonspace() {
        offset_ = next_nonspace_;
        column_ = next_nonspace_column_;
        partially_consumed_tab_ = false;
    }

    void advance_offset(std::size_t count, bool columns) {
        while (count > 0 && offset_ < line_.size()) {
            if (line_[offset_] == '\t') {
                std::size_t to_tab = 4 - (column_ % 4);
                if (columns) {
                    partially_consumed_tab_ = to_tab > count;
                    std::size_t adv = to_tab > count ? count : to_tab;
                    column_ += adv;
                    offset_ += partially_consumed_tab_ ? 0 : 1;
                    count -= adv;
                } else {
                    partially_consumed_tab_ = false;
                    column_ += to_tab;
                    offset_ += 1;
                    count -= 1;
                }
            } else {
                partially_consumed_tab_ = false;
                ++offset_;
                ++column_;
                --count;
            }
        }
    }

    void add_line() {
        Content& c = content_of(tip_);
        if (partially_consumed_tab_) {
            std::size_t tab_at = line_start_ + offset_;
            offset_ += 1;
            std::size_t to_tab = 4 - (column_ % 4);
            for (std::size_t k = 0; k < to_tab; ++k) c.push(' ', tab_at);
        }
        if (offset_ < line_.size()) c.append(line_.substr(offset_), line_start_ + offset_);
        if (tip_->type == BType::Paragraph && line_start_ + line_.size() == src_.size()) {
            c.push_ending_after_source(src_.size());
        } else {
            c.push('\n', line_start_ + line_.size());
        }
    }

    Block* add_child(BType type, std::size_t at) {
        while (!can_contain(tip_->type, type)) finalize(tip_, false);
        Block* b = make(type, line_start_ + at);
        b->parent = tip_;
        b->depth = tip_->depth + 1;
        b->prev = tip_->last;
        (tip_->last != nullptr ? tip_->last->next : tip_->first) = b;
        tip_->last = b;
        tip_ = b;
        return b;
    }

    void close_unmatched_blocks() {
        if (all_closed_) return;
        while (oldtip_ != last_matched_) {
            Block* parent = oldtip_->parent;
            finalize(oldtip_, false);
            oldtip_ = parent;
        }
        all_closed_ = true;
    }

    // 0: matched, keep going; 1: not matched; 2: the line is done (closing fence).
    int continue_block(Block* c) {
        switch (c->type) {
            case BType::BlockQuote:
                if (!indented_ && peek(next_nonspace_) == '>') {
                    advance_next_nonspace();
                    advance_offset(1, false);
                    if (is_space_or_tab(peek(offset_)) && !at_end(offset_)) advance_offset(1, true);
                    return 0;
                }
                return 1;
            case BType::Item:
                if (blank_) {
                    if (c->first == nullptr) return 1;
                    // Blanks beyond the item's indentation stay, for code blocks in the item.
                    if (indent_ >= c->marker_offset + c->padding) {
                        advance_offset(c->marker_offset + c->padding, true);
                    } else {
                        advance_next_nonspace();
                    }
                } else if (indent_ >= c->marker_offset + c->padding) {
                    advance_offset(c->marker_offset + c->padding, true);
                } else {
                    return 1;
                }
                return 0;
            case BType::CodeBlock:
                if (c->fenced) {
                    if (indent_ <= 3 && peek(next_nonspace_) == c->fence_char) {
                        std::size_t i = next_nonspace_;
                        while (i < line_.size() && line_[i] == c->fence_char) ++i;
                        std::size_t len = i - next_nonspace_;
                        while (i < line_.size() && is_space_or_tab(line_[i])) ++i;
                        if (len >= c->fence_length && i == line_.size()) {
                            finalize(c, true);
                            return 2;
                        }
                    }
                    std::size_t i = c->fence_offset;
                    while (i > 0 && is_space_or_tab(peek(offset_)) && !at_end(offset_)) {
                        advance_offset(1, true);
                        --i;
                    }
                    return 0;
                }
                if (indent_ >= 4) {
                    advance_offset(4, true);
                } else if (blank_) {
                    advance_next_nonspace();
                } else {
                    return 1;
                }
                return 0;
            case BType::HtmlBlock: return blank_ && (c->html_type == 6 || c->html_type == 7) ? 1 : 0;
            case BType::Paragraph: return blank_ ? 1 : 0;
            case BType::Heading:
            case BType::ThematicBreak: return 1;
            default: return 0;  // document, list
        }
    }

    // Reads a list marker at next_nonspace_; fills `out` and advances on success.
    bool parse_list_marker(Block* container, Block& out) {
        if (indent_ >= 4) return false;
        std::size_t p = next_nonspace_;
        char c = peek(p);
        std::size_t marker_len;
        if ((c == '*' || c == '+' || c == '-') && !at_end(p)) {
            out.ordered = false;
            out.bullet = c;
            marker_len = 1;
        } else if (detail::is_digit(c)) {
            std::size_t i = p;
            int value = 0;
            while (i < line_.size() && detail::is_digit(line_[i]) && i - p < 9) {
                value = value * 10 + (line_[i] - '0');
                ++i;
            }
            char d = peek(i);
            if (at_end(i) || (d != '.' && d != ')')) return false;
            if (container->type == BType::Paragraph && value != 1) return false;
            out.ordered = true;
            out.list_start = value;
            out.delimiter = d;
            marker_len = i + 1 - p;
        } else {
            return false;
        }
        std::size_t after = p + marker_len;
        if (!at_end(after) && !is_space_or_tab(line_[after])) return false;
        if (container->type == BType::Paragraph) {
            bool rest_blank = true;
            for (std::size_t i = after; i < line_.size(); ++i) {
                if (!is_space_or_tab(line_[i])) {
                    rest_blank = false;
                    break;
                }
            }
            if (rest_blank) return false;
        }
        out.marker_offset = indent_;
        advance_next_nonspace();
        advance_offset(marker_len, true);
        std::size_t spaces_start_col = column_;
        std::size_t spaces_start_offset = offset_;
        do {
            advance_offset(1, true);
        } while (column_ - spaces_start_col < 5 && !at_end(offset_) && is_space_or_tab(line_[offset_]));
        bool blank_item = at_end(offset_);
        std::size_t spaces_after = column_ - spaces_start_col;
        if (spaces_after >= 5 || spaces_after < 1 || blank_item) {
            out.padding = marker_len + 1;
            column_ = spaces_start_col;
            offset_ = spaces_start_offset;
            partially_consumed_tab_ = false;
            if (!at_end(offset_) && is_space_or_tab(line_[offset_])) advance_offset(1, true);
        } else {
            out.padding = marker_len + spaces_after;
        }
        return true;
    }

    // 0: no start; 1: a container started; 2: a leaf started.
    int try_starts(Block*& container) {
        std::size_t nn = next_nonspace_;
        char c = peek(nn);
        bool at_line_end = at_end(nn);
        // Below the deepest container a marker is text: nesting costs memory and time per level,
        // and no document written to be read nests this deep.
        const bool room = container->depth < max_container_depth;
        // Block quote.
        if (!indented_ && room && c == '>' && !at_line_end) {
            advance_next_nonspace();
            advance_offset(1, false);
            if (!at_end(offset_) && is_space_or_tab(line_[offset_])) advance_offset(1, true);
            close_unmatched_blocks();
            container = add_child(BType::BlockQuote, nn);
            return 1;
        }
        // ATX heading.
        if (!indented_ && c == '#' && !at_line_end) {
            std::size_t i = nn;
            while (i < line_.size() && line_[i] == '#' && i - nn < 7) ++i;
            std::size_t level = i - nn;
            if (level <= 6 && (at_end(i) || is_space_or_tab(line_[i]))) {
                advance_next_nonspace();
                advance_offset(level, false);
                while (!at_end(offset_) && is_space_or_tab(line_[offset_])) advance_offset(1, false);
                close_unmatched_blocks();
                container = add_child(BType::Heading, nn);
                container->level = int(level);
                // Drop the optional closing sequence.
                std::size_t b = offset_;
                std::size_t e = line_.size();
                while (e > b && is_space_or_tab(line_[e - 1])) --e;
                std::size_t h = e;
                while (h > b && line_[h - 1] == '#') --h;
                if (h < e) {
                    if (h == b) {
                        e = b;
                    } else if (is_space_or_tab(line_[h - 1])) {
                        e = h;
                    }
                }
                Content& content = content_of(container);
                if (e > b) content.append(line_.substr(b, e - b), line_start_ + b);
                offset_ = line_.size();
                return 2;
            }
        }
        // Fenced code block.
        if (!indented_ && (c == '`' || c == '~')) {
            std::size_t i = nn;
            while (i < line_.size() && line_[i] == c) ++i;
            std::size_t len = i - nn;
            if (len >= 3 && (c == '~' || line_.find('`', i) == std::string_view::npos)) {
                close_unmatched_blocks();
                container = add_child(BType::CodeBlock, nn);
                container->fenced = true;
                container->fence_char = c;
                container->fence_length = len;
                container->fence_offset = indent_;
                advance_next_nonspace();
                advance_offset(len, false);
                return 2;
            }
        }
        // HTML block.
        if (!indented_ && c == '<') {
            bool lazy_paragraph = !all_closed_ && !blank_ && tip_->type == BType::Paragraph;
            bool type7_ok = container->type != BType::Paragraph && !lazy_paragraph;
            int type = html_block_start(line_.substr(nn), type7_ok);
            if (type != 0) {
                close_unmatched_blocks();
                Block* b = add_child(BType::HtmlBlock, nn);
                b->html_type = type;
                container = b;
                return 2;
            }
        }
        // Setext heading underline.
        if (!indented_ && container->type == BType::Paragraph && (c == '=' || c == '-')) {
            std::size_t i = nn;
            while (i < line_.size() && line_[i] == c) ++i;
            while (i < line_.size() && is_space_or_tab(line_[i])) ++i;
            if (i == line_.size()) {
                close_unmatched_blocks();
                Content& content = content_of(container);
                strip_reference_definitions(content);
                if (!content.bytes.empty()) {
                    container->type = BType::Heading;
                    container->level = c == '=' ? 1 : 2;
                    advance_offset(line_.size() - offset_, false);
                    return 2;
                }
            }
        }
        // Thematic break.
        // The first offending byte found is remembered for the line, so that "- - - - x" does not
        // rescan the rest of the line at every level of nesting.
        if (!indented_ && (c == '*' || c == '_' || c == '-') &&
            !(rule_fail_line_ == line_no_ && rule_fail_char_ == c && nn <= rule_fail_at_)) {
            std::size_t count = 0;
            bool ok = true;
            for (std::size_t i = nn; i < line_.size(); ++i) {
                if (line_[i] == c) {
                    ++count;
                } else if (!is_space_or_tab(line_[i])) {
                    ok = false;
                    rule_fail_line_ = line_no_;
                    rule_fail_char_ = c;
                    rule_fail_at_ = i;
                    break;
                }
            }
            if (ok && count >= 3) {
                close_unmatched_blocks();
                container = add_child(BType::ThematicBreak, nn);
                advance_offset(line_.size() - offset_, false);
                return 2;
            }
        }
        // List item.
        if (room && (!indented_ || container->type == BType::List)) {
            Block data;
            if (parse_list_marker(container, data)) {
                close_unmatched_blocks();
                if (tip_->type != BType::List || tip_->ordered != data.ordered || tip_->bullet != data.bullet ||
                    tip_->delimiter != data.delimiter) {
                    Block* list = add_child(BType::List, nn);
                    copy_list_data(data, *list);
                }
                container = add_child(BType::Item, nn);
                copy_list_data(data, *container);
                return 1;
            }
        }
        // Indented code block.
        if (indented_ && tip_->type != BType::Paragraph && !blank_) {
            advance_offset(4, true);
            close_unmatched_blocks();
            container = add_child(BType::CodeBlock, offset_);
            return 2;
        }
        return 0;
    }

    static void copy_list_data(const Block& from, Block& to) {
        to.ordered = from.ordered;
        to.bullet = from.bullet;
        to.delimiter = from.delimiter;
        to.list_start = from.list_start;
        to.marker_offset = from.marker_offset;
        to.padding = from.padding;
    }

    void strip_reference_definitions(Content& content) {
        if (content.bytes.empty() || content.bytes[0] != '[') return;
        content.bytes.settle();
        std::size_t n = detail::parse_reference_definitions(content.bytes, refs_);
        if (n == 0) return;
        content.bytes.erase_front(n);
        content.src.erase_front(n);
        bool all_blank = true;
        for (char ch : content.bytes) {
            if (!detail::is_blank(ch)) {
                all_blank = false;
                break;
            }
        }
        if (all_blank) {
            content.bytes.clear();
            content.src.clear();
        }
    }

    static bool maybe_special(char c) {
        switch (c) {
            case '#':
            case '`':
            case '~':
            case '*':
            case '+':
            case '_':
            case '=':
            case '<':
            case '>':
            case '-': return true;
            default: return detail::is_digit(c);
        }
    }

    // Gives the container that took the line, or nothing when a closing fence ended it early.
    Block* incorporate_line() {
        Block* container = doc_;
        oldtip_ = tip_;
        offset_ = 0;
        column_ = 0;
        blank_ = false;
        partially_consumed_tab_ = false;
        ++line_no_;

        while (container->last != nullptr && container->last->open) {
            container = container->last;
            find_next_nonspace();
            int r = continue_block(container);
            if (r == 2) return nullptr;
            if (r == 1) {
                container = container->parent;
                break;
            }
        }
        all_closed_ = container == oldtip_;
        last_matched_ = container;

        bool matched_leaf = container->type != BType::Paragraph && accepts_lines(container->type);
        while (!matched_leaf) {
            find_next_nonspace();
            if (!indented_ && !maybe_special(peek(next_nonspace_))) {
                advance_next_nonspace();
                break;
            }
            int res = try_starts(container);
            if (res == 0) {
                advance_next_nonspace();
                break;
            }
            if (res == 2) matched_leaf = true;
        }

        // Blank-line bookkeeping that decides loose and tight lists.
        if (blank_ && container->last != nullptr) container->last->last_line_blank = true;
        BType t = container->type;
        bool llb = blank_ && t != BType::BlockQuote && t != BType::Heading && t != BType::ThematicBreak &&
                   !(t == BType::CodeBlock && container->fenced) &&
                   !(t == BType::Item && container->first == nullptr && container->start_line == line_no_);
        container->last_line_blank = llb;
        for (Block* b = container; b->parent != nullptr; b = b->parent) b->parent->last_line_blank = false;

        if (!all_closed_ && !blank_ && tip_->type == BType::Paragraph) {
            add_line();  // lazy continuation
            return nullptr;
        }
        close_unmatched_blocks();
        if (accepts_lines(container->type)) {
            add_line();
            if (container->type == BType::HtmlBlock && container->html_type >= 1 && container->html_type <= 5 &&
                html_block_ends(container->html_type, line_.substr(std::min(offset_, line_.size())))) {
                finalize(container, true);
            }
        } else if (offset_ < line_.size() && !blank_) {
            container = add_child(BType::Paragraph, offset_);
            advance_next_nonspace();
            add_line();
        }
        return container;
    }

    // Whether a block ends with a blank line, looking into the last child of lists and items.
    // Answers are remembered, so nested lists are walked once in all.
    static bool ends_with_blank_line(Block* b) {
        auto below = [](const Block* at) -> Block* {
            return (at->type == BType::List || at->type == BType::Item) ? at->last : nullptr;
        };
        bool result = false;
        for (Block* at = b; at != nullptr; at = below(at)) {
            if (at->ends_blank >= 0) {
                result = at->ends_blank == 1;
                break;
            }
            if (at->last_line_blank) {
                result = true;
                break;
            }
        }
        // The walk again, remembering the answer on the way down.
        for (Block* at = b; at != nullptr && at->ends_blank < 0; at = below(at)) {
            at->ends_blank = result ? 1 : 0;
            if (at->last_line_blank) break;
        }
        return result;
    }

    void finalize(Block* b, bool through_current_line) {
        ++changes_;
        Block* above = b->parent;
        b->open = false;
        // Blocks end after the last non-blank byte of their last non-blank line.
        std::size_t end = last_content_end_;
        if (through_current_line) {
            std::size_t last = last_not_blank(line_);
            if (last != std::string_view::npos) end = line_start_ + last + 1;
        }
        b->end = std::max(end, b->start);
        switch (b->type) {
            case BType::Paragraph: {
                Content& c = content_of(b);
                strip_reference_definitions(c);
                if (c.bytes.empty() && above != nullptr) {
                    Block* gone = above->last;
                    above->last = gone->prev;
                    (gone->prev != nullptr ? gone->prev->next : above->first) = nullptr;
                }
                break;
            }
            case BType::CodeBlock: {
                Leaf& leaf = leaf_of(b);
                Content& c = leaf.content;
                if (b->fenced) {
                    std::size_t nl = c.bytes.find('\n');
                    if (nl == std::string::npos) nl = c.bytes.size();
                    std::string_view first(c.bytes.data(), nl);
                    while (!first.empty() && detail::is_blank(first.front())) first.remove_prefix(1);
                    while (!first.empty() && detail::is_blank(first.back())) first.remove_suffix(1);
                    std::string info = detail::unescape(first);
                    if (!info.empty()) leaf.info = std::make_unique<std::string>(std::move(info));
                    std::size_t cut = std::min(nl + 1, c.bytes.size());
                    c.bytes.erase_front(cut);
                    c.src.erase_front(cut);
                } else {
                    // Trailing blank lines are not part of an indented code block.
                    std::size_t keep = c.bytes.size();
                    while (keep > 0) {
                        std::size_t line_begin = c.bytes.rfind('\n', keep >= 2 ? keep - 2 : 0);
                        line_begin = (line_begin == std::string::npos || keep < 2) ? 0 : line_begin + 1;
                        bool is_blank_line = true;
                        for (std::size_t i = line_begin; i + 1 < keep; ++i) {
                            if (!is_space_or_tab(c.bytes[i])) {
                                is_blank_line = false;
                                break;
                            }
                        }
                        if (!is_blank_line) break;
                        keep = line_begin;
                    }
                    c.bytes.resize(keep);
                    c.src.truncate(keep);
                }
                break;
            }
            case BType::List: {
                b->tight = true;
                for (Block* item = b->first; item != nullptr && b->tight; item = item->next) {
                    bool has_next = item->next != nullptr;
                    if (item->last_line_blank && has_next) {
                        b->tight = false;
                        break;
                    }
                    for (Block* sub = item->first; sub != nullptr; sub = sub->next) {
                        if ((has_next || sub->next != nullptr) && ends_with_blank_line(sub)) {
                            b->tight = false;
                            break;
                        }
                    }
                }
                break;
            }
            default: break;
        }
        tip_ = above;
    }

    std::string_view src_;
    detail::Paged<Block, 3, 6> arena_;
    std::string texts_;             // of every leaf
    detail::SourceMap::Runs runs_;  // of every leaf's source map
    detail::Paged<Leaf, 3, 6> leaves_;  // pages of 8 to 64: a short document makes few
    Block* doc_ = nullptr;
    Block* tip_ = nullptr;
    Block* oldtip_ = nullptr;
    Block* last_matched_ = nullptr;
    detail::RefMap refs_;

    std::string_view line_;
    std::size_t line_start_ = 0;
    std::size_t last_content_end_ = 0;
    std::size_t line_no_ = 0;
    std::size_t offset_ = 0;
    std::size_t column_ = 0;
    std::size_t next_nonspace_ = 0;
    std::size_t next_nonspace_column_ = 0;
    std::size_t indent_ = 0;
    bool indented_ = false;
    bool blank_ = false;
    bool partially_consumed_tab_ = false;
    bool all_closed_ = true;
    std::size_t changes_ = 0;  // blocks made or closed so far
    bool blank_line_settled_ = false;
    std::size_t rule_fail_line_ = 0;
    char rule_fail_char_ = 0;
    std::size_t rule_fail_at_ = 0;
};

Tag tag_of(BType t) {
    switch (t) {
        case BType::BlockQuote: return Tag::BlockQuote;
        case BType::List: return Tag::List;
        case BType::Item: return Tag::Item;
        case BType::Paragraph: return Tag::Paragraph;
        case BType::Heading: return Tag::Heading;
        case BType::CodeBlock: return Tag::CodeBlock;
        case BType::HtmlBlock: return Tag::HtmlBlock;
        default: return Tag::None;
    }
}

void BlockParser::emit(detail::EventWriter& out) const {
    struct Frame {
        const Block* block;
        const Block* next_child;
    };
    // Kept from one parse to the next on a thread: it holds a frame per level of nesting at most.
    thread_local std::vector<Frame> stack;
    stack.clear();
    auto block_event = [&](Kind kind, const Block* b) -> Event& {
        Event& e = out.add(kind);
        e.tag = tag_of(b->type);
        e.start = b->start;
        e.end = b->end;
        e.level = b->level;
        e.ordered = b->ordered;
        e.list_start = b->list_start;
        e.tight = b->tight;
        e.fenced = b->fenced;
        if (b->leaf != nullptr && b->leaf->info != nullptr) e.info = *b->leaf->info;
        return e;
    };
    auto open_block = [&](const Block* b) {
        if (b->type == BType::ThematicBreak) {
            block_event(Kind::ThematicBreak, b).tag = Tag::None;
            return false;
        }
        block_event(Kind::Start, b);
        static const Content kEmpty;
        const Content& c = b->leaf != nullptr ? b->leaf->content : kEmpty;
        switch (b->type) {
            case BType::Paragraph:
            case BType::Heading: detail::parse_inlines(c, src_, refs_, out); break;
            case BType::CodeBlock: {
                std::size_t i = 0;
                while (i < c.bytes.size()) {
                    std::size_t nl = c.bytes.find('\n', i);
                    std::size_t j = nl == std::string::npos ? c.bytes.size() : nl + 1;
                    Event& e = out.add(Kind::Text);
                    out.set_text(std::string_view(c.bytes).substr(i, j - i));
                    e.start = c.src[i];
                    e.end = detail::source_end(c, j - 1, src_);
                    i = j;
                }
                break;
            }
            case BType::HtmlBlock: {
                if (!c.bytes.empty()) {
                    Event& e = out.add(Kind::Html);
                    out.set_text(c.bytes);
                    e.start = c.src.front();
                    e.end = detail::source_end(c, c.bytes.size() - 1, src_);
                }
                break;
            }
            default: return true;  // containers: children follow
        }
        block_event(Kind::End, b);
        return false;
    };
    stack.push_back({doc_, doc_->first});
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next_child != nullptr) {
            const Block* child = f.next_child;
            f.next_child = child->next;
            if (open_block(child)) stack.push_back({child, child->first});
        } else {
            if (f.block != doc_) block_event(Kind::End, f.block);
            stack.pop_back();
        }
    }
}

}  // namespace

Events parse(std::string_view text) {
    BlockParser parser(text);
    parser.run();
    Events events;
    detail::EventWriter out(events, text);
    parser.emit(out);
    out.finish();
    return events;
}

}  // namespace pellumbrax::markdown
