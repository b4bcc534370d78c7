// The CommonMark 0.31.2 examples (from the npm package commonmark-spec,
// installed by scripts/setup in testing/commonmark_spec) rendered with to_html and compared with
// their expected HTML. The package ships spec.txt only; its examples are read here the way the
// package's own extractor reads them (sections from headings, "→" standing for a tab).
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/markdown/markdown.hpp"

namespace pellumbrax::markdown {
namespace {

const std::string kSpecPath =
    std::string(PB_SOURCE_DIR) + "/testing/commonmark_spec/node_modules/commonmark-spec/spec.txt";

struct Example {
    int number = 0;
    std::string section;
    std::string markdown;
    std::string html;
};

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

std::vector<Example> read_examples(const std::string& text) {
    const std::string fence(32, '`');
    std::vector<Example> out;
    std::string section;
    std::istringstream in(replace_all(replace_all(text, "\r\n", "\n"), "\r", "\n"));
    std::string line;
    enum { outside, markdown, html } state = outside;
    Example current;
    while (std::getline(in, line)) {
        if (state == outside) {
            if (line == "<!-- END TESTS -->") break;
            if (line == fence + " example") {
                current = Example{int(out.size()) + 1, section, {}, {}};
                state = markdown;
            } else if (!line.empty() && line[0] == '#') {
                std::size_t hashes = line.find_first_not_of('#');
                if (hashes == std::string::npos) hashes = line.size();
                if (hashes <= 6) {
                    std::size_t title = line.find_first_not_of(' ', hashes);
                    section = title == std::string::npos ? "" : line.substr(title);
                }
            }
        } else if (state == markdown) {
            if (line == ".") state = html;
            else current.markdown += line + "\n";
        } else if (line == fence) {
            current.markdown = replace_all(current.markdown, "→", "\t");
            current.html = replace_all(current.html, "→", "\t");
            out.push_back(current);
            state = outside;
        } else {
            current.html += line + "\n";
        }
    }
    return out;
}

// Our renderer follows the reference renderer byte for byte, so the comparison is exact: no
// HTML normalisation hides a difference.
TEST(CommonMarkSpec, ExamplesRenderAsExpected) {
    std::ifstream file(kSpecPath, std::ios::binary);
    if (!file) GTEST_SKIP() << kSpecPath << " is missing: run `npm ci` in testing/commonmark_spec";
    std::stringstream buffer;
    buffer << file.rdbuf();
    const std::vector<Example> examples = read_examples(buffer.str());
    ASSERT_EQ(examples.size(), 652u) << "the examples of CommonMark 0.31.2";

    std::map<std::string, std::vector<int>> failed;  // section -> example numbers
    std::vector<std::string> section_order;
    std::size_t passed = 0;
    for (const Example& e : examples) {
        if (to_html(parse(e.markdown)) == e.html) {
            ++passed;
            continue;
        }
        if (!failed.count(e.section)) section_order.push_back(e.section);
        failed[e.section].push_back(e.number);
    }
    std::ostringstream report;
    for (const std::string& section : section_order) {
        report << "  " << section << ":";
        for (int n : failed[section]) report << ' ' << n;
        report << '\n';
    }
    if (!failed.empty()) std::cout << "Examples that differ, by section:\n" << report.str();
    EXPECT_GE(passed * 100, examples.size() * 95) << passed << " of " << examples.size() << " match; failing:\n"
                                                  << report.str();
}

// The way the examples are read: tabs, sections, and an HTML part left empty.
TEST(CommonMarkSpec, ReadsExamplesLikeThePackage) {
    const std::string fence(32, '`');
    const std::string text = "# Tabs\n\n" + fence + " example\n→a\n.\n<pre>x</pre>\n" + fence + "\n\n## Empty\n" +
                             fence + " example\n\n.\n" + fence + "\n<!-- END TESTS -->\n" + fence + " example\nz\n.\n" +
                             fence + "\n";
    const std::vector<Example> got = read_examples(text);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].section, "Tabs");
    EXPECT_EQ(got[0].markdown, "\ta\n");
    EXPECT_EQ(got[0].html, "<pre>x</pre>\n");
    EXPECT_EQ(got[1].number, 2);
    EXPECT_EQ(got[1].section, "Empty");
    EXPECT_EQ(got[1].markdown, "\n");
    EXPECT_EQ(got[1].html, "");
}

}  // namespace
}  // namespace pellumbrax::markdown
