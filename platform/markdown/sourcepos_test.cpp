// Link and image ranges compared with the source positions that the real cmark program reports
// (`cmark -t xml --sourcepos`) on a few hundred generated documents mixing links, emphasis, code,
// quotes, lists and headings. cmark counts lines from 1 and byte columns from 1, end inclusive.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/markdown/markdown.hpp"
#include "platform/os/process.hpp"

namespace pellumbrax::markdown {
namespace {

// Generates random Markdown documents from a fixed seed, sends each through this external program
// and through parse, and compares where both place links and images. The program's XML is scanned
// for source positions, and our byte offsets are converted to the same line and column form. Both
// lists are in document order and are paired by index, so their sizes must agree first. Links that
// the program reports over several lines count towards the sizes, but their positions are not
// compared.
constexpr const char* kCmark = "/usr/bin/cmark";

struct Pos {
    int line = 0, col = 0, end_line = 0, end_col = 0;
    bool autolink = false;  // ours only
    // Leaves out autolink, which stays false in positions read from cmark's XML.
    bool operator==(const Pos& o) const {
        return line == o.line && col == o.col && end_line == o.end_line && end_col == o.end_col;
    }
};

// GoogleTest finds this operator and prints a mismatch as, say, 2:3-2:12 instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Pos& p) {
    return os << p.line << ':' << p.col << '-' << p.end_line << ':' << p.end_col;
}

// Deterministic on every standard library, unlike the std distributions.
class Gen {
public:
    explicit Gen(std::uint32_t seed) : rng_(seed) {}
    // Gives 0 to n - 1, so n must not be 0. The output of mt19937 for a given seed is fixed by the
    // C++ standard.
    std::size_t below(std::size_t n) { return std::size_t(rng_() % n); }
    // Draws from 0 to 99, so chance(30) holds for the 30 values 0 to 29.
    bool chance(int percent) { return int(below(100)) < percent; }
    template <std::size_t N>
    std::string_view pick(const std::string_view (&items)[N]) {
        return items[below(N)];
    }

private:
    std::mt19937 rng_;
};

// Cyrillic words make byte columns differ from character columns: "карта" has 5 letters but 10
// bytes. The words with `_`, `*`, `&` and backslashes put possible markup next to real links.
constexpr std::string_view kWords[] = {
    "alpha",   "beta",  "gamma",  "карта", "связь", "узел",  "x",    "под_черк", "snake_case", "a*b",       "end.",
    "(paren)", "&amp;", "&copy;", "\\*",   "\\[",   "3 < 4", "Ёжик", "foo_bar_", "q\"t\"",     "tab\there",
};
constexpr std::string_view kDestinations[] = {
    "card:one", "https://example.com/a?b=c", "<card:with space>", "/path/to", "card:%D0%BA", "x\\)y", "", "card:&amp;",
};
// A title carries its own leading space, since a blank must separate it from the destination. The
// empty entry means no title.
constexpr std::string_view kTitles[] = {"", " \"title\"", " 'single'", " (paren)", " \"&quot;q\""};
constexpr std::string_view kLabels[] = {"ref", "Ref Two", "карта"};

std::string words(Gen& g, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ' ';
        out += g.pick(kWords);
    }
    return out;
}

std::string inline_piece(Gen& g, int depth) {
    // Goes one level deeper in 30 of 100 draws while depth is below 2, so the recursion ends at
    // depth 2; otherwise it gives one or two words.
    auto inner = [&] { return depth < 2 && g.chance(30) ? inline_piece(g, depth + 1) : words(g, 1 + g.below(2)); };
    switch (g.below(13)) {
        case 0: return "*" + inner() + "*";
        case 1: return "**" + inner() + "**";
        case 2: return "_" + words(g, 1) + "_";
        case 3: return "`" + words(g, 1 + g.below(2)) + "`";
        case 4: return "``a ` b``";
        // The inner piece may hold a link itself. Links do not nest, so the inner one then wins
        // and the outer brackets are text, a case where both parsers must agree.
        case 5: return "[" + inner() + "](" + std::string(g.pick(kDestinations)) + std::string(g.pick(kTitles)) + ")";
        case 6: return "[" + inner() + "][" + std::string(g.pick(kLabels)) + "]";
        // An added `[]` makes a collapsed reference, its absence a shortcut one.
        case 7: return "[" + std::string(g.pick(kLabels)) + "]" + (g.chance(50) ? "[]" : "");
        case 8: return "<https://example.org/" + std::string(1, char('a' + g.below(26))) + ">";
        case 9: return "<someone@example.com>";
        case 10: return "![" + words(g, 1) + "](pic.png)";
        case 11: return "[not a link]";
        default: return words(g, 1 + g.below(3));
    }
}

// One paragraph's text: pieces with spaces, sometimes broken over lines.
std::string paragraph(Gen& g, std::string_view continuation) {
    std::string out;
    std::size_t pieces = 1 + g.below(6);
    for (std::size_t i = 0; i < pieces; ++i) {
        // A new line must repeat the container's prefix to stay in it: under "> - " the
        // continuation ">   " is the quote marker with its space, then two columns for the item.
        if (i) out += g.chance(20) ? "\n" + std::string(continuation) : " ";
        out += inline_piece(g, 0);
    }
    return out + "\n";
}

std::string document(Gen& g) {
    std::string out;
    std::size_t blocks = 1 + g.below(5);
    for (std::size_t i = 0; i < blocks; ++i) {
        switch (g.below(8)) {
            case 0: out += "# " + words(g, 1) + " " + inline_piece(g, 0) + "\n"; break;
            case 1: out += "> " + paragraph(g, "> "); break;
            case 2:
                // The count n is drawn once, in the loop's initialiser. Drawing it in the
                // condition would use up random numbers on each pass and change the length as it
                // goes.
                for (std::size_t k = 0, n = 1 + g.below(3); k < n; ++k) out += "- " + paragraph(g, "  ");
                break;
            case 3:
                // At most three items, so the number has one digit and three spaces of
                // continuation match the width of "1. ".
                for (std::size_t k = 0, n = 1 + g.below(3); k < n; ++k)
                    out += std::to_string(k + 1) + ". " + paragraph(g, "   ");
                break;
            // Link-like text in a code fence, for which neither side may report a position.
            case 4: out += "```\n[a](b) *c*\n```\n"; break;
            case 5: out += "> - " + paragraph(g, ">   "); break;
            default: out += paragraph(g, ""); break;
        }
        // The blank line ends the block; without it a following paragraph could continue the one
        // before.
        out += "\n";
    }
    // In about 30 of 100 documents the definitions are missing and the references stay plain text.
    // The labels differ in case from their uses, "КАРТА" against "карта", so matching needs
    // Unicode case folding.
    if (g.chance(70)) out += "[ref]: card:ref \"T\"\n[Ref Two]: <card:two>\n[КАРТА]: card:karta\n";
    return out;
}

// Link and image positions from cmark's XML, in document order.
std::vector<Pos> cmark_positions(const std::string& xml) {
    std::vector<Pos> out;
    std::size_t at = 0;
    while ((at = xml.find('<', at)) != std::string::npos) {
        ++at;
        std::string_view rest(xml.data() + at, xml.size() - at);
        // The number is the length of the matched prefix, 16 or 17, and thus the offset of the
        // first digit; 0 means another tag. Closing tags begin with a slash and never match.
        std::size_t name = rest.starts_with("link sourcepos=\"") ? 16 : rest.starts_with("image sourcepos=\"") ? 17 : 0;
        if (!name) continue;
        Pos p;
        // sscanf needs a terminating NUL. It finds one because the view points into a std::string,
        // even though a view does not promise it.
        if (std::sscanf(rest.data() + name, "%d:%d-%d:%d", &p.line, &p.col, &p.end_line, &p.end_col) == 4)
            out.push_back(p);
    }
    return out;
}

// Our link and image ranges as cmark writes them.
std::vector<Pos> our_positions(std::string_view text) {
    std::vector<std::size_t> line_starts{0};
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') line_starts.push_back(i + 1);
    auto at = [&](std::size_t offset, int& line, int& col) {
        std::size_t l = 0;
        while (l + 1 < line_starts.size() && line_starts[l + 1] <= offset) ++l;
        line = int(l + 1);
        col = int(offset - line_starts[l] + 1);
    };
    std::vector<Pos> out;
    for (const Event& e : parse(text)) {
        if (e.kind != Kind::Start || (e.tag != Tag::Link && e.tag != Tag::Image)) continue;
        Pos p;
        p.autolink = e.link_kind == LinkKind::Autolink || e.link_kind == LinkKind::EmailAutolink;
        at(e.start, p.line, p.col);
        // Our end is exclusive and cmark's inclusive, hence the last byte is looked up. With end
        // itself, a link that closes a line would point at the line ending.
        at(e.end - 1, p.end_line, p.end_col);
        out.push_back(p);
    }
    return out;
}

TEST(MarkdownSourcepos, LinkRangesMatchCmark) {
    ASSERT_EQ(access(kCmark, X_OK), 0) << "cmark is needed as the reference";
    Gen g(20260419);
    std::size_t compared = 0;
    for (int n = 0; n < 300; ++n) {
        std::string text = document(g);
        if (n % 3 == 2) {  // the same with CRLF line endings
            std::string crlf;
            for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
            text = crlf;
        }
        os::Command command;
        command.program = kCmark;
        command.args = {"-t", "xml", "--sourcepos"};
        command.input = text;
        const os::RunResult result = os::run(command);
        ASSERT_TRUE(result.status.success()) << result.err;
        const std::vector<Pos> theirs = cmark_positions(result.out);
        const std::vector<Pos> ours = our_positions(text);
        // A link missing on one side would shift the pairs after it, so the sizes must match
        // before positions are compared by index.
        ASSERT_EQ(ours.size(), theirs.size()) << "input: " << ::testing::PrintToString(text);
        for (std::size_t i = 0; i < ours.size(); ++i) {
            if (theirs[i].line != theirs[i].end_line) continue;
            ++compared;
            if (ours[i].autolink) {
                // cmark 0.30 misplaces the columns of autolinks (it counts from the start of the
                // paragraph's inline text, without the line breaks' and container markers' offsets),
                // so only their line and width are compared.
                EXPECT_EQ(ours[i].line, theirs[i].line)
                    << "autolink " << i << " of input: " << ::testing::PrintToString(text);
                // Equal differences mean equal widths, whatever offset the columns have.
                EXPECT_EQ(ours[i].end_col - ours[i].col, theirs[i].end_col - theirs[i].col)
                    << "autolink " << i << " of input: " << ::testing::PrintToString(text);
                continue;
            }
            EXPECT_EQ(ours[i], theirs[i]) << "link " << i << " of input: " << ::testing::PrintToString(text);
        }
    }
    // Keeps the filter above from emptying the test unnoticed. Autolinks count here too.
    EXPECT_GT(compared, 500u) << "the generator should produce many one-line links";
}

}  // namespace
}  // namespace pellumbrax::markdown
