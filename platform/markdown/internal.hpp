// Pieces shared by the block parser, the inline parser and the HTML renderer of platform/markdown.
#pragma once

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/markdown/markdown.hpp"
#include "platform/unicode/ascii.hpp"

namespace pellumbrax::markdown::detail {

// Entries of a page of about 4 KiB: pages that small leave little room unused at the end.
template <class T, unsigned FirstBits>
constexpr unsigned kPageBitsOf = std::max(FirstBits, unsigned(std::bit_width(4096 / sizeof(T))) - 1);

// A list that grows in pages that never move: no copy when it grows, and little room unused. The
// first page holds 2^FirstBits; pages double up to 2^PageBits.
template <class T, unsigned FirstBits = 6, unsigned PageBits = kPageBitsOf<T, FirstBits>>
class Paged {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    [[gnu::always_inline]] T& operator[](std::size_t i) {
        if (i < (std::size_t(1) << kFirstBits)) [[likely]]
            return first_[i];
        if (i < kSmall) {
            const unsigned k = unsigned(std::bit_width((i >> kFirstBits) + 1)) - 1;
            return pages_[k][i - ((std::size_t(1) << (k + kFirstBits)) - (std::size_t(1) << kFirstBits))];
        }
        const std::size_t j = i - kSmall;
        return pages_[kGrowing + (j >> kPageBits)][j & ((std::size_t(1) << kPageBits) - 1)];
    }
    const T& operator[](std::size_t i) const { return const_cast<Paged&>(*this)[i]; }
    T& back() { return (*this)[size_ - 1]; }
    [[gnu::always_inline]] T& emplace_back() {
        if (size_ == capacity_) [[unlikely]]
            grow();
        T& t = (*this)[size_];
        // An entry never used since its page was made is new already.
        if (size_ < used_) t = T{};
        else ++used_;
        ++size_;
        return t;
    }
    void push_back(const T& t) { emplace_back() = t; }
    void pop_back() { --size_; }
    // Keeps the first n entries.
    void truncate(std::size_t n) {
        if (n < size_) size_ = n;
    }
    void clear() { size_ = 0; }
    std::size_t capacity() const { return capacity_; }

private:
    void grow() {
        const std::size_t page = pages_.size() < kGrowing ? std::size_t(1) << (kFirstBits + pages_.size())
                                                          : std::size_t(1) << kPageBits;
        pages_.push_back(std::make_unique<T[]>(page));
        if (pages_.size() == 1) first_ = pages_.front().get();
        capacity_ += page;
    }

    static constexpr unsigned kFirstBits = FirstBits;
    static constexpr unsigned kPageBits = PageBits;
    static constexpr std::size_t kGrowing = kPageBits - kFirstBits + 1;
    static constexpr std::size_t kSmall = (std::size_t(1) << (kPageBits + 1)) - (std::size_t(1) << kFirstBits);

    std::vector<std::unique_ptr<T[]>> pages_;
    T* first_ = nullptr;
    std::size_t size_ = 0;
    std::size_t used_ = 0;  // entries that have been used
    std::size_t capacity_ = 0;
};

// The source offset of every byte of a leaf block's text, kept as runs of bytes that come from
// consecutive source offsets: a line of a paragraph is one run, so the map costs a few words a
// line instead of a word a byte. The runs of every leaf of a document are kept in one list, each
// leaf's together: only the leaf read last grows or shrinks, and its runs are the list's last.
class SourceMap {
public:
    struct Run {
        std::size_t content;  // the first content byte of the run
        std::size_t source;   // its source offset
    };
    using Runs = std::vector<Run>;

    // Before the first append: the list this map keeps its runs in.
    void keep_in(Runs& all) { all_ = &all; }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Runs of consecutive source offsets.
    std::size_t runs() const { return count_; }

    // The source offset of content byte i (i < size()).
    std::size_t operator[](std::size_t i) const {
        const Run* runs = all_->data() + first_;
        // Lookups come mostly in order: the run of the last one is tried first.
        const std::size_t h = hint_;
        if (h < count_ && runs[h].content <= i && (h + 1 == count_ || runs[h + 1].content > i))
            return runs[h].source + (i - runs[h].content);
        // The run that holds i: the last one that starts at or before it.
        std::size_t lo = 0, hi = count_;
        while (hi - lo > 1) {
            const std::size_t mid = (lo + hi) / 2;
            if (runs[mid].content <= i) lo = mid;
            else hi = mid;
        }
        hint_ = lo;
        return runs[lo].source + (i - runs[lo].content);
    }
    std::size_t front() const { return (*all_)[first_].source; }
    std::size_t back() const { return (*this)[size_ - 1]; }

    // Appends `n` bytes taken from consecutive source offsets starting at `at`.
    void append(std::size_t n, std::size_t at) {
        if (n == 0) return;
        if (count_ == 0) first_ = all_->size();
        assert(first_ + count_ == all_->size());
        const Run* last = count_ > 0 ? &(*all_)[first_ + count_ - 1] : nullptr;
        if (last == nullptr || last->source + (size_ - last->content) != at) {
            all_->push_back({size_, at});
            ++count_;
        }
        size_ += n;
    }
    // Drops the first n bytes.
    void erase_front(std::size_t n) {
        if (n >= size_) return clear();
        assert(first_ + count_ == all_->size());
        Run* runs = all_->data() + first_;
        std::size_t first = 0;
        while (first + 1 < count_ && runs[first + 1].content <= n) ++first;
        all_->erase(all_->begin() + std::ptrdiff_t(first_), all_->begin() + std::ptrdiff_t(first_ + first));
        count_ -= first;
        runs = all_->data() + first_;
        runs[0].source += n - runs[0].content;
        runs[0].content = n;
        for (std::size_t k = 0; k < count_; ++k) runs[k].content -= n;
        size_ -= n;
        hint_ = 0;
    }
    // Keeps the first n bytes.
    void truncate(std::size_t n) {
        if (n >= size_) return;
        assert(first_ + count_ == all_->size());
        while (count_ > 0 && (*all_)[first_ + count_ - 1].content >= n) {
            all_->pop_back();
            --count_;
        }
        size_ = n;
        hint_ = 0;
    }
    void clear() {
        assert(count_ == 0 || first_ + count_ == all_->size());
        if (count_ > 0) all_->resize(first_);
        count_ = 0;
        size_ = 0;
        hint_ = 0;
    }

private:
    Runs* all_ = nullptr;
    std::size_t first_ = 0;  // this map's first run in *all_
    std::size_t count_ = 0;
    std::size_t size_ = 0;
    mutable std::size_t hint_ = 0;
};

// The bytes of a leaf block's text. A text that is so far a piece of the source as it stands (a
// paragraph of lines without container markers or indentation, most of a document) is a view of
// the source. Any other is copied: like the source maps, the copied texts of every leaf of a
// document are kept in one string, each leaf's together, and only the leaf read last changes.
class LeafBytes {
public:
    // Before the first append: the string a copied text is kept in, and the source.
    void keep_in(std::string& all, const std::string_view& source) {
        all_ = &all;
        source_ = &source;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // With a line ending after the source, only the bytes before it.
    const char* data() const {
        if (viewing_) return source_->data() + first_;
        return all_ != nullptr ? all_->data() + first_ : "";
    }
    char operator[](std::size_t i) const { return ending_after_source_ && i + 1 == size_ ? '\n' : data()[i]; }
    const char* begin() const {
        assert(!ending_after_source_);
        return data();
    }
    const char* end() const { return begin() + size_; }
    operator std::string_view() const { return {begin(), size_}; }
    std::size_t find(char c, std::size_t from = 0) const { return std::string_view(*this).find(c, from); }
    std::size_t rfind(char c, std::size_t from) const { return std::string_view(*this).rfind(c, from); }

    // Appends `c`, which is the byte at source offset `at` unless it stands for another.
    void push_back(char c, std::size_t at) {
        if (goes_on_view(at, 1) && (*source_)[at] == c) {
            ++size_;
            return;
        }
        own(1);
        all_->push_back(c);
        ++size_;
    }
    // Appends the line ending of a last line that has none: a view goes on, as the paragraphs
    // that end a source are read only up to their trailing blanks, or else by settle().
    void push_ending_after_source() {
        if (viewing_ && !ending_after_source_) {
            ending_after_source_ = true;
            ++size_;
            return;
        }
        own(1);
        all_->push_back('\n');
        ++size_;
    }
    // Copies a text whose line ending is after the source, so that it can be read whole.
    void settle() {
        if (!ending_after_source_) return;
        ending_after_source_ = false;
        --size_;
        own(1);
        all_->push_back('\n');
        ++size_;
    }
    // Appends `s`, which is a piece of the source starting at offset `at`.
    void append(std::string_view s, std::size_t at) {
        if (goes_on_view(at, s.size()) && s.data() == source_->data() + at) {
            size_ += s.size();
            return;
        }
        own(s.size());
        all_->append(s);
        size_ += s.size();
    }
    // Drops the first n bytes.
    void erase_front(std::size_t n) {
        assert(n <= size_);
        if (ending_after_source_ && n == size_) ending_after_source_ = false;
        if (viewing_) {
            first_ += n;
        } else {
            assert(first_ + size_ == all_->size());
            all_->erase(first_, n);
        }
        size_ -= n;
    }
    // Keeps the first n bytes.
    void resize(std::size_t n) {
        assert(n <= size_);
        if (n < size_) ending_after_source_ = false;
        if (!viewing_) {
            assert(first_ + size_ == all_->size());
            all_->resize(first_ + n);
        }
        size_ = n;
    }
    void clear() {
        if (size_ > 0) resize(0);
        viewing_ = false;
    }

private:
    // Whether n source bytes at `at` can extend the view, starting one when the text is empty.
    bool goes_on_view(std::size_t at, std::size_t n) {
        assert(!ending_after_source_);
        if (at > source_->size() || source_->size() - at < n) return false;
        if (size_ == 0) {
            viewing_ = true;
            first_ = at;
            return true;
        }
        return viewing_ && first_ + size_ == at;
    }
    // Makes the text a copy, with room for n bytes more.
    void own(std::size_t n) {
        if (size_ == 0) viewing_ = false;
        if (!viewing_) {
            if (size_ == 0) first_ = all_->size();
            assert(first_ + size_ == all_->size());
            grow(n);
            return;
        }
        const std::string_view view(source_->data() + first_, size_);
        viewing_ = false;
        first_ = all_->size();
        grow(size_ + n);
        all_->append(view);
    }
    // By a quarter at a time: the copied texts are seldom much of a document.
    void grow(std::size_t n) {
        if (all_->capacity() - all_->size() >= n) return;
        all_->reserve(std::max(all_->size() + n, all_->capacity() + all_->capacity() / 4 + 256));
    }

    std::string* all_ = nullptr;
    const std::string_view* source_ = nullptr;  // lives as long as the leaves
    std::size_t first_ = 0;  // in the source when viewing_, else in *all_
    std::size_t size_ = 0;
    bool viewing_ = false;
    bool ending_after_source_ = false;  // the last byte is a line ending after the source's end
};

// Text of a leaf block as the inline parser sees it (lines joined with "\n", container markers
// removed), with the source offset of every byte so that inline ranges map back exactly.
struct Content {
    LeafBytes bytes;
    SourceMap src;  // src[i] is the source offset of bytes[i]

    void keep_in(std::string& all_bytes, SourceMap::Runs& all_runs, const std::string_view& source) {
        bytes.keep_in(all_bytes, source);
        src.keep_in(all_runs);
    }
    void push(char c, std::size_t at) {
        bytes.push_back(c, at);
        src.append(1, at);
    }
    // Appends bytes taken from consecutive source offsets starting at `at`.
    void append(std::string_view s, std::size_t at) {
        bytes.append(s, at);
        src.append(s.size(), at);
    }
    // The line ending of a paragraph's last line when the source ends without one; `at` is
    // the source's size.
    void push_ending_after_source(std::size_t at) {
        bytes.push_ending_after_source();
        src.append(1, at);
    }
};

// Texts the inline parser decodes before it knows where their events go (character references,
// code spans, link destinations and titles). They are written into blocks that never move, so
// that nodes can view them until the events are written; cleared for every paragraph.
class TextStore {
public:
    std::string_view add(std::string_view s) {
        if (s.empty()) return {};
        char* p = room(s.size());
        std::memcpy(p, s.data(), s.size());
        return {p, s.size()};
    }
    // `s` with every `from` replaced by `to`.
    std::string_view add_replacing(std::string_view s, char from, char to) {
        if (s.empty()) return {};
        char* p = room(s.size());
        for (std::size_t i = 0; i < s.size(); ++i) p[i] = s[i] == from ? to : s[i];
        return {p, s.size()};
    }
    // Forgets every text, keeping the first block for the next paragraph.
    void clear() {
        if (blocks_.size() > 1 || (!blocks_.empty() && block_size_ > kFirstBlock)) blocks_.clear();
        if (blocks_.empty()) {
            at_ = nullptr;
            left_ = 0;
        } else {
            at_ = blocks_.front().get();
            left_ = kFirstBlock;
        }
        block_size_ = kFirstBlock;
    }

private:
    static constexpr std::size_t kFirstBlock = 256;

    char* room(std::size_t n) {
        if (n > left_) {
            if (!blocks_.empty()) block_size_ = std::min<std::size_t>(block_size_ * 2, 1 << 18);
            const std::size_t size = std::max(n, blocks_.empty() ? kFirstBlock : block_size_);
            if (blocks_.empty() && size > kFirstBlock) block_size_ = size;
            blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
            at_ = blocks_.back().get();
            left_ = size;
        }
        char* p = at_;
        at_ += n;
        left_ -= n;
        return p;
    }

    std::vector<std::unique_ptr<char[]>> blocks_;
    char* at_ = nullptr;
    std::size_t left_ = 0;
    std::size_t block_size_ = kFirstBlock;
};

// Writes events into an Events, one record each. The event added last stays open, so that a run of
// text that goes on can still grow; its texts are views that must live until the next add() or
// finish().
class EventWriter {
public:
    EventWriter(Events& out, std::string_view source);
    EventWriter(const EventWriter&) = delete;
    EventWriter& operator=(const EventWriter&) = delete;

    // Only a Start, End or ThematicBreak has more than its range and text set, so only after one
    // are the other fields reset: most events are texts, one after another.
    Event& add(Kind kind) {
        if (open_) write();
        if (wide_) [[unlikely]] {
            // Field by field: assigning a whole new Event compiles to a slow string store.
            last_.tag = Tag::None;
            last_.link_kind = LinkKind::None;
            last_.ordered = last_.tight = last_.fenced = false;
            last_.level = 0;
            last_.list_start = 1;
            last_.destination = last_.title = last_.info = {};
        }
        wide_ = kind == Kind::Start || kind == Kind::End || kind == Kind::ThematicBreak;
        last_.kind = kind;
        last_.start = last_.end = 0;
        last_.text = {};
        open_ = true;
        return last_;
    }
    bool has_last() const { return open_; }
    Event& last() { return last_; }
    // The last event's text: `s` with NUL bytes as U+FFFD, as CommonMark asks for every text it
    // delivers. `s` must live until the event is written.
    void set_text(std::string_view s) {
        if (source_has_nul_) [[unlikely]]
            return set_decoded_text(s);
        last_.text = s;
        owned_ = false;
    }
    // `s` (decoded likewise) appended to the last event's text.
    void extend_text(std::string_view s);
    // Writes the last event and brings the Events up to date: at the end, and before the texts
    // the last event may view are reused.
    void finish() {
        if (open_) write();
        open_ = false;
        settle_chunk();
        out_.count_ = count_;
    }

private:
    void set_decoded_text(std::string_view s);
    void write();
    void write_flagged();
    // A record of n bytes is written at at_.
    void wrote(std::size_t n) {
        at_ += n;
        left_ -= n;
        ++count_;
        owned_ = false;
    }
    unsigned char* room(std::size_t n) { return n <= left_ ? at_ : new_chunk(n); }
    unsigned char* new_chunk(std::size_t n);
    // The bytes written into the last chunk are counted in it only here, not for every record.
    void settle_chunk() {
        if (!out_.chunks_.empty()) out_.chunks_.back().used = std::size_t(at_ - out_.chunks_.back().bytes.get());
    }

    Events& out_;
    std::size_t source_size_;
    std::size_t reached_ = 0;  // the furthest end of an event written so far
    Event last_;
    bool open_ = false;
    bool wide_ = false;   // last_ is of a kind whose other fields may be set
    bool owned_ = false;  // last_.text is in own_
    bool source_has_nul_;
    std::string own_;
    std::size_t start_ = 0;  // of the event written last
    unsigned char* at_ = nullptr;
    std::size_t left_ = 0;
    std::size_t next_chunk_;
    std::size_t written_ = 0;  // room in the chunks so far
    std::size_t count_ = 0;    // events written
};

// Source offset just past content byte i; a line ending of a CRLF line counts both bytes, and
// the line ending added after a last line without one is empty.
inline std::size_t source_end(const Content& c, std::size_t i, std::string_view src) {
    std::size_t at = c.src[i];
    if (at >= src.size()) return src.size();
    if (c.bytes[i] == '\n') {
        if (src[at] == '\r' && at + 1 < src.size() && src[at + 1] == '\n') return at + 2;
        if (src[at] != '\n' && src[at] != '\r') return at;
    }
    return at + 1;
}

struct Reference {
    std::string destination;
    std::string title;
};

using RefMap = std::unordered_map<std::string, Reference>;

inline bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }
// Blank in the sense of the inline rules: space, tab, line feed, vertical tab, form feed, CR.
inline bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool is_ascii_punct(char c) {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}
inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, std::uint32_t cp);
// Appends `s` to `out` with NUL bytes replaced by U+FFFD, as CommonMark asks for every text it
// delivers.
void append_decoded(std::string& out, std::string_view s);
// Backslash escapes and character references resolved; NUL replaced.
std::string unescape(std::string_view s);
// Tries to read a character reference at s[pos] == '&'; on success appends its text to `out` and
// returns its length in bytes, otherwise returns 0.
std::size_t read_entity(std::string_view s, std::size_t pos, std::string& out);

// Scanners over a subject; each returns the length matched at `pos`, or npos when it does not
// match. They are shared by link reference definitions and inline links.
constexpr std::size_t kNoMatch = static_cast<std::size_t>(-1);
std::size_t scan_link_label(std::string_view s, std::size_t pos);
std::size_t scan_link_destination(std::string_view s, std::size_t pos);
std::size_t scan_link_title(std::string_view s, std::size_t pos);
std::size_t scan_blanks(std::string_view s, std::size_t pos);
// The destination text without its pointy brackets, and the title text without its delimiters,
// escapes and references not yet resolved.
std::string_view destination_text(std::string_view raw);
std::string_view title_text(std::string_view raw);
// The destination text without its pointy brackets, escapes and references resolved.
std::string clean_destination(std::string_view raw);
// The title text without its delimiters, escapes and references resolved.
std::string clean_title(std::string_view raw);

// Parses link reference definitions at the start of `s` into `refs` (the first definition of a
// label wins) and returns the number of bytes they take.
std::size_t parse_reference_definitions(std::string_view s, RefMap& refs);

// Open/closing tag (the whole of a type-7 HTML block line, or an inline tag) at s[pos] == '<'.
std::size_t scan_open_tag(std::string_view s, std::size_t pos);
std::size_t scan_close_tag(std::string_view s, std::size_t pos);

// Runs the inline rules over one paragraph or heading and appends its events.
void parse_inlines(const Content& content, std::string_view source, const RefMap& refs, EventWriter& out);

}  // namespace pellumbrax::markdown::detail
