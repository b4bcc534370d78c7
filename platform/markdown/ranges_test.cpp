// Byte ranges of events: links of every kind in every container, across lines, with CRLF, tabs
// and NUL; the texts, code spans, breaks and blocks that callers search and rewrite.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/markdown/markdown.hpp"

namespace pellumbrax::markdown {
namespace {

using namespace std::string_view_literals;

// Parses short Markdown texts and checks the byte offsets that the events carry, mostly by cutting
// the source from start up to, but not including, end and comparing the slice with the expected
// text. Two helpers reduce the event stream: one keeps the Start events of a tag, the other the
// Text events, both in event order. Tests that need nesting, End events or block fields walk the
// events themselves. Offsets count bytes of the text handed to parse, so a slice must be cut from
// that same text.
struct Found {
    std::size_t start;
    std::size_t end;
    std::string destination;
    LinkKind kind;
};

// Copies each destination into a string of its own, because the parsed events last only as long as
// the loop while the result is used after it.
std::vector<Found> starts_of(std::string_view text, Tag tag) {
    std::vector<Found> out;
    for (const Event& e : parse(text)) {
        if (e.kind == Kind::Start && e.tag == tag) out.push_back({e.start, e.end, std::string(e.destination), e.link_kind});
    }
    return out;
}

struct LinkCase {
    std::string_view name;
    std::string_view text;
    std::string_view slice;  // the source text the first link's range must cover
    // Compared after decoding, so it may differ from the slice: `card:\_x` in the source gives
    // `card:_x`, and an email autolink gains `mailto:`.
    std::string_view destination;
    LinkKind kind;
};

// A reference whose label has `bytes` bytes: at most 999 make a label.
std::string reference_with_label(std::size_t bytes) {
    // One label serves the reference and its definition. Past the limit the definition is refused
    // too, so the reference has nothing to resolve to.
    const std::string label(bytes, 'a');
    return "x [" + label + "] y\n\n[" + label + "]: card:q";
}
// The table below holds string views, so these strings must live as long as it does and stand
// above it: objects in one file are initialised from top to bottom, and a view taken earlier would
// refer to a string not yet built.
const std::string kLongestLabel = reference_with_label(999);
const std::string kLongestLabelLink = "[" + std::string(999, 'a') + "]";
const std::string kOverlongLabel = reference_with_label(1000);

// Rows with a NUL need the `sv` suffix on text and slice. Without it the view is made from a plain
// char pointer and ends at the first NUL, so the row would test a shorter text, or an empty one.
const LinkCase kLinkCases[] = {
    {"inline", "See [a](card:x) here", "[a](card:x)", "card:x", LinkKind::Inline},
    {"inline with title", "x [a](card:x \"t\nu\") y", "[a](card:x \"t\nu\")", "card:x", LinkKind::Inline},
    {"spans lines in a paragraph", "One [two\nthree](card:y) four", "[two\nthree](card:y)", "card:y", LinkKind::Inline},
    {"spans lines in a block quote", "> a [b\n> c](card:z) d", "[b\n> c](card:z)", "card:z", LinkKind::Inline},
    {"spans lines in a list item", "- a [b\n  c](card:w)", "[b\n  c](card:w)", "card:w", LinkKind::Inline},
    {"lazy line of a list item", "- [a\nb](card:v)", "[a\nb](card:v)", "card:v", LinkKind::Inline},
    {"quote inside a list item", "- > [a\n  > b](c)", "[a\n  > b](c)", "c", LinkKind::Inline},
    {"CRLF line endings", "x\r\ny [a\r\nb](u)\r\n", "[a\r\nb](u)", "u", LinkKind::Inline},
    {"tab after a quote marker", ">\t[a](b)", "[a](b)", "b", LinkKind::Inline},
    {"tab-indented item paragraph", "- a\n\n\t[x](y)", "[x](y)", "y", LinkKind::Inline},
    {"NUL before and inside", "\0[a\0](b)"sv, "[a\0](b)"sv, "b", LinkKind::Inline},
    {"full reference", "[a][r] x\n\n[r]: card:q", "[a][r]", "card:q", LinkKind::Full},
    {"collapsed reference", "x [r][] y\n\n[r]: card:q", "[r][]", "card:q", LinkKind::Collapsed},
    {"shortcut reference", "x [r] y\n\n[r]: card:q", "[r]", "card:q", LinkKind::Shortcut},
    {"shortcut reference with a 999-byte label", kLongestLabel, kLongestLabelLink, "card:q", LinkKind::Shortcut},
    {"shortcut reference spanning lines", "x [r\ns] y\n\n[R S]: card:q", "[r\ns]", "card:q", LinkKind::Shortcut},
    {"reference defined later in a quote", "[r]\n\n> [r]: card:q", "[r]", "card:q", LinkKind::Shortcut},
    {"autolink", "a <card:abc> b", "<card:abc>", "card:abc", LinkKind::Autolink},
    {"email autolink", "a <me@x.org> b", "<me@x.org>", "mailto:me@x.org", LinkKind::EmailAutolink},
    {"escape in destination", "[a](card:\\_x)", "[a](card:\\_x)", "card:_x", LinkKind::Inline},
    {"entity in destination", "[a](card:&#x41;&amp;)", "[a](card:&#x41;&amp;)", "card:A&", LinkKind::Inline},
    {"pointy destination", "[a](<card:b c>)", "[a](<card:b c>)", "card:b c", LinkKind::Inline},
    {"in an ATX heading", "## x [a](b)", "[a](b)", "b", LinkKind::Inline},
    {"in a setext heading", "x [a\nb](c)\n===", "[a\nb](c)", "c", LinkKind::Inline},
    {"inside emphasis", "*[a](b)*", "[a](b)", "b", LinkKind::Inline},
    {"image inside a link", "[![i](p)](card:x)", "[![i](p)](card:x)", "card:x", LinkKind::Inline},
    {"after a long multi-byte prefix", "\xd0\x9a\xd0\xb0\xd1\x80\xd1\x82\xd0\xb0 [a](b)", "[a](b)", "b",
     LinkKind::Inline},
};

TEST(MarkdownRanges, LinkStartCoversTheWholeLink) {
    for (const LinkCase& c : kLinkCases) {
        // Adds the row's name to each failure message; the checks below would otherwise not tell
        // which row broke.
        SCOPED_TRACE(std::string(c.name));
        std::vector<Found> links = starts_of(c.text, Tag::Link);
        // Guards front(), which is undefined on an empty vector. A failure here leaves the whole
        // test, so the rows after it are not tried.
        ASSERT_FALSE(links.empty());
        const Found& f = links.front();
        // For "See [a](card:x) here" the range is 4 to 15, so 11 bytes are cut from offset 4. The
        // surrounding spaces must stay outside.
        EXPECT_EQ(c.text.substr(f.start, f.end - f.start), c.slice);
        EXPECT_EQ(f.destination, c.destination);
        EXPECT_EQ(f.kind, c.kind);
    }
}

TEST(MarkdownRanges, EndEventRepeatsTheRange) {
    const Events parsed = parse("a [b *c*](d) e");
    // Copied into a vector so that the inner loop can look ahead from a Start event by index.
    const std::vector<Event> events(parsed.begin(), parsed.end());
    std::size_t starts = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].kind != Kind::Start || events[i].tag != Tag::Link) continue;
        ++starts;
        // The first link End after a link Start is its partner, because links do not nest. The End
        // of the emphasis inside comes earlier but has another tag, so it is passed over.
        for (std::size_t j = i + 1; j < events.size(); ++j) {
            if (events[j].kind == Kind::End && events[j].tag == Tag::Link) {
                EXPECT_EQ(events[j].start, events[i].start);
                EXPECT_EQ(events[j].end, events[i].end);
                break;
            }
        }
    }
    // Without this count the loops would pass on a parse that found no link.
    EXPECT_EQ(starts, 1u);
}

TEST(MarkdownRanges, ImagesAndLinksInsideImages) {
    std::string_view text = "![a [b](card:c)](d) and [e](card:f)";
    std::vector<Found> images = starts_of(text, Tag::Image);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(text.substr(images[0].start, images[0].end - images[0].start), "![a [b](card:c)](d)");
    std::vector<Found> links = starts_of(text, Tag::Link);
    // A link may stand in an image description, so both links are expected, in source order. The
    // size is asserted first because the lines below index into the vector.
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(text.substr(links[0].start, links[0].end - links[0].start), "[b](card:c)");
    EXPECT_EQ(text.substr(links[1].start, links[1].end - links[1].start), "[e](card:f)");

    // The nesting of image events lets callers tell links in descriptions apart.
    int depth = 0;
    std::vector<int> depth_at_link;
    for (const Event& e : parse(text)) {
        if (e.tag == Tag::Image && e.kind == Kind::Start) ++depth;
        if (e.tag == Tag::Image && e.kind == Kind::End) --depth;
        if (e.tag == Tag::Link && e.kind == Kind::Start) depth_at_link.push_back(depth);
    }
    // The link [b] starts while the image is open, at depth 1; [e] starts after the image's End
    // has brought the depth back to 0.
    EXPECT_EQ(depth_at_link, (std::vector<int>{1, 0}));
}

TEST(MarkdownRanges, NoLinkWhereNoneIsWritten) {
    // Each text looks like a link but misses a condition or belongs to another construct: four
    // leading spaces make a code block, a space before `(` breaks the inline form, a quoted
    // attribute value belongs to its tag, and the last label is one byte over the limit.
    const std::string_view texts[] = {
        "`[a](b)`",    "    [a](b)", "```\n[a](b)\n```",    "<div>\n[a](b)\n</div>", "\\[a](b)", "[a] (b)",
        "[undefined]", "[a](b",      "<a href=\"[x](y)\">", kOverlongLabel,
    };
    for (std::string_view t : texts) EXPECT_TRUE(starts_of(t, Tag::Link).empty()) << t;
}

// The decoded text is a copy, but the source is a view into the caller's text, which must
// therefore outlive the runs.
struct TextRun {
    std::string text;
    std::string_view source;
};

std::vector<TextRun> texts_of(std::string_view text) {
    std::vector<TextRun> out;
    for (const Event& e : parse(text)) {
        if (e.kind == Kind::Text) out.push_back({std::string(e.text), text.substr(e.start, e.end - e.start)});
    }
    return out;
}

TEST(MarkdownRanges, TextEventsCarryDecodedTextAndSourceRange) {
    {
        auto runs = texts_of("**bold** and _it_ here");
        // The delimiters `**` and `_` belong to no text run, while the spaces around them stay
        // with the plain runs. That gives "bold", " and ", "it" and " here".
        ASSERT_EQ(runs.size(), 4u);
        EXPECT_EQ(runs[0].text, "bold");
        EXPECT_EQ(runs[0].source, "bold");
        EXPECT_EQ(runs[1].text, " and ");
        EXPECT_EQ(runs[2].source, "it");
        EXPECT_EQ(runs[3].source, " here");
    }
    {
        // Escapes and references: decoded text, the source keeps the markup; no backslash remains.
        auto runs = texts_of("a\\*b &amp; c");
        // The runs are joined because the test leaves open how the plain text is split. It does
        // fix that a run whose text differs from its source covers one escape or one reference and
        // nothing else: a run with the source `a\*b` would fail.
        std::string joined;
        for (const TextRun& r : runs) {
            joined += r.text;
            if (r.text != r.source) {
                EXPECT_TRUE(r.source == "\\*" || r.source == "&amp;") << r.source;
            }
        }
        EXPECT_EQ(joined, "a*b & c");
    }
    {
        // Unmatched delimiters and brackets are plain text, merged with their neighbours.
        auto runs = texts_of("a * b [c d");
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].text, "a * b [c d");
    }
    {
        // NUL becomes U+FFFD in the text; the range stays on the one original byte.
        auto runs = texts_of("x\0y"sv);
        // The source run has 3 bytes and the decoded text 5, so the end of a range cannot be
        // computed as start plus the length of the text.
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].text, "x\xEF\xBF\xBDy");
        EXPECT_EQ(runs[0].source, "x\0y"sv);
    }
    {
        // Trailing blanks before a line ending belong to the break, not the text.
        auto runs = texts_of("one  \r\ntwo\t\nthree");
        ASSERT_EQ(runs.size(), 3u);
        EXPECT_EQ(runs[0].source, "one");
        EXPECT_EQ(runs[1].source, "two");
        EXPECT_EQ(runs[2].source, "three");
    }
}

TEST(MarkdownRanges, BreaksCodeSpansAndInlineHtml) {
    // Holds the line endings side by side: two blanks with CRLF and a backslash with LF make hard
    // breaks, and the bare LF after `c` makes a soft one.
    std::string_view text = "a  \r\nb\\\nc\nd `` x`y `` <b class=\"q\">e</b>";
    const Events events = parse(text);
    std::vector<std::string_view> hard;
    std::vector<std::string_view> soft;
    std::vector<std::string_view> html;
    for (const Event& e : events) {
        std::string_view slice = text.substr(e.start, e.end - e.start);
        if (e.kind == Kind::HardBreak) hard.push_back(slice);
        if (e.kind == Kind::SoftBreak) soft.push_back(slice);
        if (e.kind == Kind::InlineHtml) html.push_back(slice);
        if (e.kind == Kind::Code) {
            // The double backticks let a single one stand inside. One space is stripped from each
            // side of the content, but the range still covers the spaces and both fences.
            EXPECT_EQ(e.text, "x`y");
            EXPECT_EQ(slice, "`` x`y ``");
        }
    }
    // A hard break's range takes in what causes it, the blanks or the backslash, and the full line
    // ending, both bytes of a CRLF. Replacing the range thus leaves no stray byte behind.
    EXPECT_EQ(hard, (std::vector<std::string_view>{"  \r\n", "\\\n"}));
    EXPECT_EQ(soft, (std::vector<std::string_view>{"\n"}));
    EXPECT_EQ(html, (std::vector<std::string_view>{"<b class=\"q\">", "</b>"}));
}

TEST(MarkdownRanges, Blocks) {
    std::string_view text = "# Title\n\n> quote\n\n- a\n- b\n\n```rust x\ncode\n```\n\n<div>\nhi\n</div>\n";
    // Kept in a variable because the events are walked twice, first for the blocks and then for
    // the code lines.
    const Events events = parse(text);
    auto slice = [&](const Event& e) { return text.substr(e.start, e.end - e.start); };
    bool saw_code = false;
    for (const Event& e : events) {
        // End events carry the tag of their block too and would run the same checks again. Html
        // events pass this filter for the check after the switch.
        if (e.kind != Kind::Start && e.kind != Kind::Html) continue;
        switch (e.tag) {
            case Tag::Heading:
                EXPECT_EQ(e.level, 1);
                // A block's range stops before its last line ending. The list and the fenced code
                // below follow the same rule, and the blank line after them is outside as well.
                EXPECT_EQ(slice(e), "# Title");
                break;
            case Tag::BlockQuote: EXPECT_EQ(slice(e), "> quote"); break;
            case Tag::List:
                EXPECT_FALSE(e.ordered);
                EXPECT_TRUE(e.tight);
                EXPECT_EQ(slice(e), "- a\n- b");
                break;
            case Tag::CodeBlock:
                saw_code = true;
                EXPECT_TRUE(e.fenced);
                EXPECT_EQ(e.info, "rust x");
                EXPECT_EQ(slice(e), "```rust x\ncode\n```");
                break;
            default: break;
        }
        if (e.kind == Kind::Html) {
            // Unlike the block ranges above, the text of an HTML block keeps its last line ending.
            EXPECT_EQ(e.text, "<div>\nhi\n</div>\n");
        }
    }
    EXPECT_TRUE(saw_code);
    // Code block lines are Text events whose ranges are the lines themselves.
    std::vector<std::string_view> code_lines;
    bool in_code = false;
    for (const Event& e : events) {
        // Start turns the flag on and any other event with this tag turns it off. This relies on
        // Text events inside the block not carrying the CodeBlock tag.
        if (e.tag == Tag::CodeBlock) in_code = e.kind == Kind::Start;
        if (in_code && e.kind == Kind::Text) code_lines.push_back(slice(e));
    }
    // The fences and the info string give no Text event, and the line keeps its line ending.
    EXPECT_EQ(code_lines, (std::vector<std::string_view>{"code\n"}));
}

TEST(MarkdownRanges, OrderedLooseListAndIndentedCode) {
    // The content of item 4 begins at column offset 3, so the 7 spaces before `code` are 3 for the
    // item and 4 for indented code. The blank line between the items makes the list loose, and the
    // first marker sets its start number.
    const Events events = parse("3. a\n\n4. b\n\n       code\n");
    bool saw_list = false;
    bool saw_code = false;
    for (const Event& e : events) {
        if (e.kind == Kind::Start && e.tag == Tag::List) {
            saw_list = true;
            EXPECT_TRUE(e.ordered);
            EXPECT_EQ(e.list_start, 3);
            EXPECT_FALSE(e.tight);
        }
        if (e.kind == Kind::Start && e.tag == Tag::CodeBlock) {
            saw_code = true;
            EXPECT_FALSE(e.fenced);
        }
    }
    EXPECT_TRUE(saw_list);
    EXPECT_TRUE(saw_code);
}

TEST(MarkdownRanges, EventsComeInDocumentOrder) {
    std::string_view text = "p [a](b)\n\n> [c][d]\n\n- <e:f>\n\n[d]: g\n";
    std::size_t last = 0;
    for (const Event& e : parse(text)) {
        // An End event repeats the start of its element, which lies before the content just seen:
        // the link in "p [a](b)" starts at 2 and its text at 3, so its End would step back to 2.
        if (e.kind == Kind::End) continue;
        // Equal starts are allowed because nested elements can begin at the same byte, as a list
        // and its first item do.
        EXPECT_GE(e.start, last);
        EXPECT_LE(e.end, text.size());
        EXPECT_LE(e.start, e.end);
        last = e.start;
    }
}

TEST(MarkdownRanges, LabelNormalisation) {
    // Blanks at both ends vanish and an inner run of them, line endings included, becomes one
    // space.
    EXPECT_EQ(normalize_label("  Foo \n\t BAR "), "foo bar");
    EXPECT_EQ(normalize_label("\xe1\xba\x9e"), "ss");  // capital sharp s folds to "ss"
    // Greek capitals become small letters, which needs Unicode folding; lowering ASCII letters
    // would leave them unchanged.
    EXPECT_EQ(normalize_label("\xce\x91\xce\x93\xce\xa9"), "\xce\xb1\xce\xb3\xcf\x89");
    // The reference is folded as Unicode and the definition's `SS` as plain ASCII. Both must
    // arrive at the key "ss" for the link to resolve.
    auto links = starts_of("[\xe1\xba\x9e]\n\n[SS]: card:s", Tag::Link);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].destination, "card:s");
}

}  // namespace
}  // namespace pellumbrax::markdown
