// How a parse's events read back: in order, across the chunks they are kept in, with texts that
// outlive the iterator that showed them.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/markdown/markdown.hpp"

namespace pellumbrax::markdown {
namespace {

// An Event with its texts copied, so that it can be compared after its Events is gone.
struct Owned {
    Kind kind;
    Tag tag;
    LinkKind link_kind;
    bool ordered, tight, fenced;
    int level, list_start;
    std::size_t start, end;
    std::string text, destination, title, info;

    bool operator==(const Owned&) const = default;
};

Owned own(const Event& e, std::size_t shift = 0) {
    return {e.kind,         e.tag,        e.link_kind,
            e.ordered,      e.tight,      e.fenced,
            e.level,        e.list_start, e.start - shift,
            e.end - shift,  std::string(e.text), std::string(e.destination),
            std::string(e.title), std::string(e.info)};
}

Owned own_shifted(Owned o, std::size_t shift) {
    o.start += shift;
    o.end += shift;
    return o;
}

std::vector<Owned> owned(const Events& events) {
    std::vector<Owned> out;
    for (const Event& e : events) out.push_back(own(e));
    return out;
}

TEST(MarkdownEvents, ALongDocumentReadsBackUnitByUnit) {
    // Every kind of event and field, repeated until the records fill many chunks.
    const std::string unit =
        std::string("# Head *em*\n\n"
        "Some **strong** [link](/u \"t\") `co de` <b>x</b> &amp; a\\*b\\\nc  \nd ![i](p.png) <a@b.c>\n\n"
        "7. loose\n\n8. list\n\n"
        "> - [ref]\n\n") +
        "```info \\*x\ncode" + std::string(1, '\0') + "here\n```\n\n" +
        "<div>\nraw\n</div>\n\n"
        "***\n\n"
        "[ref]: /target 'title'\n\n";
    std::vector<Owned> one = owned(parse(unit));
    ASSERT_GT(one.size(), 40u);
    constexpr std::size_t kUnits = 12000;  // about 2 MB of source
    std::string text;
    for (std::size_t i = 0; i < kUnits; ++i) text += unit;
    const Events events = parse(text);
    ASSERT_EQ(events.size(), one.size() * kUnits);
    std::size_t i = 0;
    for (const Event& e : events) {
        const std::size_t u = i / one.size();
        ASSERT_EQ(own(e, u * unit.size()), one[i % one.size()]) << "event " << i;
        ++i;
    }
    EXPECT_EQ(i, events.size());
}

void read_back_unit_by_unit(const std::string& unit) {
    const std::string definition = "\n[r]: /t\n";
    // Two units give the events of one: the paragraph's last line ending is no soft break.
    const std::vector<Owned> two = owned(parse(unit + unit + definition));
    ASSERT_EQ(two.size() % 2, 1u);
    const std::size_t per_unit = (two.size() - 1) / 2;
    ASSERT_GT(per_unit, 15u);
    constexpr std::size_t kUnits = 20000;
    std::string text;
    for (std::size_t i = 0; i < kUnits; ++i) text += unit;
    text += definition;
    const std::vector<Owned> all = owned(parse(text));
    ASSERT_EQ(all.size(), 1 + per_unit * kUnits);
    for (std::size_t i = 1; i + 1 < all.size(); ++i) {
        const std::size_t u = (i - 1) / per_unit;
        ASSERT_EQ(all[i], own_shifted(two[1 + (i - 1) % per_unit], u * unit.size())) << "event " << i;
    }
    EXPECT_EQ(all.back().kind, Kind::End);
    EXPECT_EQ(all.back().end, kUnits * unit.size() - 1);
}

TEST(MarkdownEvents, AParagraphOfManyInlinesReadsBackUnitByUnit) {
    // One paragraph whose emphasis, links, brackets and code spans each read as in a short one:
    // with a bracket left open, and with everything closed at the end of each unit, so that the
    // paragraph is written out piece by piece, texts that go on across the pieces included.
    for (const std::string unit : {"*a* **[b](c)** [x `d` e\\*f &amp; _g_ ![i][r]\n",
                                   "*a* **[b](c)** `d` e\\*f &amp; _g_ ![i][r] x! a**b*a**b*a**b* t\n",
                                   "[a *b](c) d* x_y_z <http://u> t! u *v* `w` **s**\n"}) {
        SCOPED_TRACE(unit);
        read_back_unit_by_unit(unit);
    }
}

TEST(MarkdownEvents, ATextLongerThanAChunk) {
    const std::string line(3 << 20, 'x');
    const Events events = parse("```\n" + line + "\n```\n");
    std::vector<Owned> got = owned(events);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].kind, Kind::Text);
    EXPECT_EQ(got[1].text, line + "\n");
    EXPECT_EQ(got[1].start, 4u);
    EXPECT_EQ(got[1].end, 4u + line.size() + 1);
}

TEST(MarkdownEvents, TextsOutliveTheIteratorAndTheMove) {
    Events events = parse("a *b* [c](/d \"e\")\n\n```f\ng\n```\n");
    const std::vector<Event> copies(events.begin(), events.end());
    ASSERT_EQ(copies.size(), events.size());
    const Events moved = std::move(events);
    std::vector<std::string> texts;
    for (const Event& e : copies) {
        if (!e.text.empty()) texts.emplace_back(e.text);
        if (!e.destination.empty()) texts.emplace_back(e.destination);
        if (!e.title.empty()) texts.emplace_back(e.title);
        if (!e.info.empty()) texts.emplace_back(e.info);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"a ", "b", " ", "/d", "e", "c", "f", "g\n", "f"}));
    EXPECT_EQ(owned(moved).size(), copies.size());
}

TEST(MarkdownEvents, EmptyInputAndLargeNumbers) {
    const Events none = parse("");
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.begin(), none.end());
    const std::vector<Owned> got = owned(parse("999999999. a\n"));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].tag, Tag::List);
    EXPECT_EQ(got[0].list_start, 999999999);
    EXPECT_EQ(got.back().list_start, 999999999);
}

}  // namespace
}  // namespace pellumbrax::markdown
