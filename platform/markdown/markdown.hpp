// A CommonMark parser (no extensions) that reports every block and inline as events in document
// order, each with the exact half-open byte range [start, end) of its source in the UTF-8 input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pellumbrax::markdown {

enum class Kind : std::uint8_t {
    Start,          // a container opens; `tag` says which
    End,            // the matching container closes; same `tag` and range as its Start
    Text,           // literal text; `text` is decoded (escapes, character references, NUL -> U+FFFD)
    Code,           // an inline code span; `text` is its content, the range includes the backticks
    Html,           // the raw text of an HTML block (inside Start/End of Tag::HtmlBlock)
    InlineHtml,     // a raw inline HTML tag, comment, declaration, ...; `text` is the raw source
    SoftBreak,      // a line ending inside a paragraph
    HardBreak,      // two or more spaces, or a backslash, before a line ending
    ThematicBreak,  // a horizontal rule
};

enum class Tag : std::uint8_t {
    None,
    Paragraph,
    Heading,  // `level` 1..6
    BlockQuote,
    List,  // `ordered`, `list_start`, `tight`
    Item,
    CodeBlock,  // `fenced`, `info`; its lines come as Text events
    HtmlBlock,  // its text comes as one Html event
    Emphasis,
    Strong,
    Link,   // `link_kind`, `destination`, `title`
    Image,  // `link_kind`, `destination`, `title`; the description comes as inner events
};

enum class LinkKind : std::uint8_t {
    None,
    Inline,        // [text](dest "title")
    Full,          // [text][label]
    Collapsed,     // [label][]
    Shortcut,      // [label]
    Autolink,      // <scheme:...>
    EmailAutolink  // <user@host>; destination carries "mailto:"
};

// One parse event. Start and End of a container carry the same range: the whole construct, with
// its markers. For a link that is from its "[" (or "<" of an autolink) to just past the closing ")"
// of an inline link, the last "]" of a reference link, or the ">" of an autolink; for an image it
// starts at the "!". Block ranges run from the first byte of the block's marker or content to the
// end of its last line, line endings and trailing blanks excluded. Text events never contain
// emphasis delimiters or escaping backslashes; a run of text may be split into several events.
// Ranges always refer to the original bytes (CRLF, tabs and NUL are never rewritten in ranges).
// The texts are views into the storage of the Events that hold the event.
struct Event {
    Kind kind = Kind::Text;
    Tag tag = Tag::None;
    LinkKind link_kind = LinkKind::None;
    bool ordered = false;  // List
    bool tight = false;    // List
    bool fenced = false;   // CodeBlock
    int level = 0;         // Heading
    int list_start = 1;    // List, ordered only
    std::size_t start = 0;
    std::size_t end = 0;
    std::string_view text;         // Text, Code, Html, InlineHtml
    std::string_view destination;  // Link, Image: after backslash-escape and character-reference processing
    std::string_view title;        // Link, Image: likewise
    std::string_view info;         // CodeBlock: the fenced info string, likewise
};

namespace detail {
class EventWriter;
}

// The events of one parse in document order, with their texts. A document yields about one event
// per two bytes at worst, so each is kept as a few bytes (small numbers as variable-length
// integers, texts inline) and decoded into an Event as it is read: an event's texts live as long as
// the Events it came in, but the Event an iterator shows lasts only until it moves on. Read in
// order only; moved, never copied.
class Events {
    struct Chunk {
        std::unique_ptr<unsigned char[]> bytes;
        std::size_t used = 0;
    };

public:
    class const_iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Event;
        using difference_type = std::ptrdiff_t;
        using pointer = const Event*;
        using reference = const Event&;

        const_iterator() = default;
        reference operator*() const { return event_; }
        pointer operator->() const { return &event_; }
        const_iterator& operator++() {
            load();
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            load();
            return before;
        }
        bool operator==(const const_iterator& other) const { return here_ == other.here_; }

    private:
        friend class Events;
        explicit const_iterator(const Events* events);
        // Decodes the record at next_ into event_, or becomes the end.
        void load();

        const std::vector<Chunk>* chunks_ = nullptr;
        std::size_t chunk_ = 0;
        const unsigned char* here_ = nullptr;  // the record shown; null at the end
        const unsigned char* next_ = nullptr;
        Event event_;
    };

    Events();
    Events(Events&&) noexcept;
    Events& operator=(Events&&) noexcept;
    ~Events();

    const_iterator begin() const { return const_iterator(this); }
    const_iterator end() const { return const_iterator(); }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

private:
    friend class detail::EventWriter;
    std::vector<Chunk> chunks_;
    std::size_t count_ = 0;
};

// Parses `text` and gives its events in document order. Never fails: any input is Markdown.
// Time and memory are linear in the input, and nesting uses no recursion. Block quotes, lists and
// items nest at most 256 deep; the markers of deeper ones read as the text of a paragraph.
Events parse(std::string_view text);

// Renders an event stream to the reference HTML of CommonMark (raw HTML passed through).
std::string to_html(const Events& events);

// Normalises a link label for matching: Unicode case fold, blanks trimmed and collapsed.
std::string normalize_label(std::string_view label);

}  // namespace pellumbrax::markdown
