// Rendering of an event stream to the reference HTML of CommonMark, byte for byte as the
// reference implementation writes it (raw HTML is passed through).
#include "platform/markdown/internal.hpp"

namespace pellumbrax::markdown {
namespace {

void escape_html(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
}

bool href_safe(unsigned char c) {
    if (detail::is_alnum(char(c))) return true;
    return c < 0x80 && std::string_view("-_.+!*(),%#@?=;:/$~").find(char(c)) != std::string_view::npos;
}

void escape_href(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (href_safe(c)) {
            out.push_back(ch);
        } else if (c == '&') {
            out += "&amp;";
        } else if (c == '\'') {
            out += "&#x27;";
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
}

void cr(std::string& out) {
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
}

}  // namespace

std::string to_html(const Events& events) {
    std::string out;
    std::vector<Tag> open;         // open containers
    std::vector<bool> list_tight;  // per open list
    std::vector<std::string_view> image_titles;
    bool paragraph_hidden = false;  // a paragraph of a tight list item prints no <p>
    int plain = 0;                  // inside an image description: text only
    std::string code_info;
    for (const Event& e : events) {
        if (plain > 0) {
            switch (e.kind) {
                case Kind::Text:
                case Kind::Code:
                case Kind::InlineHtml: escape_html(out, e.text); break;
                case Kind::SoftBreak:
                case Kind::HardBreak: out.push_back(' '); break;
                case Kind::Start:
                    if (e.tag == Tag::Image) ++plain;
                    break;
                case Kind::End:
                    if (e.tag == Tag::Image && --plain == 0) {
                        out += "\"";
                        if (!image_titles.back().empty()) {
                            out += " title=\"";
                            escape_html(out, image_titles.back());
                            out += "\"";
                        }
                        out += " />";
                        image_titles.pop_back();
                    }
                    break;
                default: break;
            }
            continue;
        }
        switch (e.kind) {
            case Kind::Start:
                switch (e.tag) {
                    case Tag::Paragraph:
                        paragraph_hidden =
                            open.size() >= 2 && open.back() == Tag::Item && !list_tight.empty() && list_tight.back();
                        if (!paragraph_hidden) {
                            cr(out);
                            out += "<p>";
                        }
                        break;
                    case Tag::Heading:
                        cr(out);
                        out += "<h" + std::to_string(e.level) + ">";
                        break;
                    case Tag::BlockQuote:
                        cr(out);
                        out += "<blockquote>\n";
                        break;
                    case Tag::List:
                        cr(out);
                        if (!e.ordered) {
                            out += "<ul>\n";
                        } else if (e.list_start == 1) {
                            out += "<ol>\n";
                        } else {
                            out += "<ol start=\"" + std::to_string(e.list_start) + "\">\n";
                        }
                        list_tight.push_back(e.tight);
                        break;
                    case Tag::Item:
                        cr(out);
                        out += "<li>";
                        break;
                    case Tag::CodeBlock: {
                        cr(out);
                        out += "<pre><code";
                        std::string_view info = e.info;
                        std::size_t word = 0;
                        while (word < info.size() && !detail::is_blank(info[word])) ++word;
                        if (word > 0) {
                            out += " class=\"language-";
                            escape_html(out, info.substr(0, word));
                            out += "\"";
                        }
                        out += ">";
                        break;
                    }
                    case Tag::HtmlBlock: cr(out); break;
                    case Tag::Emphasis: out += "<em>"; break;
                    case Tag::Strong: out += "<strong>"; break;
                    case Tag::Link:
                        out += "<a href=\"";
                        escape_href(out, e.destination);
                        out += "\"";
                        if (!e.title.empty()) {
                            out += " title=\"";
                            escape_html(out, e.title);
                            out += "\"";
                        }
                        out += ">";
                        break;
                    case Tag::Image:
                        out += "<img src=\"";
                        escape_href(out, e.destination);
                        out += "\" alt=\"";
                        image_titles.push_back(e.title);
                        plain = 1;
                        break;
                    case Tag::None: break;
                }
                if (e.tag != Tag::Image) open.push_back(e.tag);
                break;
            case Kind::End:
                if (!open.empty()) open.pop_back();
                switch (e.tag) {
                    case Tag::Paragraph:
                        if (!paragraph_hidden) out += "</p>\n";
                        paragraph_hidden = false;
                        break;
                    case Tag::Heading: out += "</h" + std::to_string(e.level) + ">\n"; break;
                    case Tag::BlockQuote:
                        cr(out);
                        out += "</blockquote>\n";
                        break;
                    case Tag::List:
                        cr(out);
                        out += e.ordered ? "</ol>\n" : "</ul>\n";
                        if (!list_tight.empty()) list_tight.pop_back();
                        break;
                    case Tag::Item: out += "</li>\n"; break;
                    case Tag::CodeBlock: out += "</code></pre>\n"; break;
                    case Tag::HtmlBlock: cr(out); break;
                    case Tag::Emphasis: out += "</em>"; break;
                    case Tag::Strong: out += "</strong>"; break;
                    case Tag::Link: out += "</a>"; break;
                    default: break;
                }
                break;
            case Kind::Text:
            case Kind::Code:
                if (e.kind == Kind::Code) {
                    out += "<code>";
                    escape_html(out, e.text);
                    out += "</code>";
                } else {
                    escape_html(out, e.text);
                }
                break;
            case Kind::Html:
            case Kind::InlineHtml: out += e.text; break;
            case Kind::SoftBreak: out += "\n"; break;
            case Kind::HardBreak: out += "<br />\n"; break;
            case Kind::ThematicBreak:
                cr(out);
                out += "<hr />\n";
                break;
        }
    }
    return out;
}

}  // namespace pellumbrax::markdown
