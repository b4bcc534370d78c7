// Text-level rules shared by blocks and inlines: escapes, character references, link pieces,
// reference definitions, raw HTML tags and label normalisation.
#include <unicode/unistr.h>

#include <cstring>

#include "platform/markdown/entities.hpp"
#include "platform/markdown/internal.hpp"

namespace pellumbrax::markdown {
namespace detail {

// Recognises small pieces of Markdown at an offset in a string view and turns raw source into
// decoded UTF-8. The public scan functions change nothing and give the length matched from pos, or
// kNoMatch, so a caller can try one and fall back; the static helpers mostly give offsets instead.
// Reference definitions chain these scans, decode the destination and title, and store them under
// a normalised label, so a lookup has to normalise its label the same way. The encoder here does
// not check its code point; read_entity replaces invalid ones before calling it.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

// Copies the stretches between NULs in bulk and writes U+FFFD for each NUL. Escapes and character
// references pass through as written, unlike in unescape.
void append_decoded(std::string& out, std::string_view s) {
    while (!s.empty()) {
        const void* nul = std::memchr(s.data(), '\0', s.size());
        if (nul == nullptr) {
            out.append(s);
            return;
        }
        std::size_t at = std::size_t(static_cast<const char*>(nul) - s.data());
        out.append(s.data(), at);
        out += "\xEF\xBF\xBD";
        s.remove_prefix(at + 1);
    }
}

// Expects `&` at pos without checking it. Returns the bytes consumed, `&` and `;` included, or 0
// with out untouched when this is no reference: "&#x41;" appends "A" and returns 6.
std::size_t read_entity(std::string_view s, std::size_t pos, std::string& out) {
    std::size_t n = s.size();
    std::size_t i = pos + 1;
    if (i < n && s[i] == '#') {
        ++i;
        bool hex = i < n && (s[i] == 'x' || s[i] == 'X');
        if (hex) ++i;
        std::size_t digits_start = i;
        std::uint32_t cp = 0;
        // The limits also keep cp far from overflowing 32 bits: at most 0xFFFFFF or 9999999. One
        // digit more stops the loop on something other than `;`, and the reference is refused.
        std::size_t max_digits = hex ? 6 : 7;
        while (i < n && i - digits_start < max_digits) {
            char c = s[i];
            int d;
            if (is_digit(c)) {
                d = c - '0';
            } else if (hex && c >= 'a' && c <= 'f') {
                d = c - 'a' + 10;
            } else if (hex && c >= 'A' && c <= 'F') {
                d = c - 'A' + 10;
            } else {
                break;
            }
            cp = cp * (hex ? 16 : 10) + std::uint32_t(d);
            ++i;
        }
        if (i == digits_start || i >= n || s[i] != ';') return 0;
        // Zero, surrogates and values past the Unicode range still count as a reference but give
        // U+FFFD, because append_utf8 would otherwise write invalid UTF-8 or a NUL.
        if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
        append_utf8(out, cp);
        return i + 1 - pos;
    }
    std::size_t name_start = i;
    if (i >= n || !is_alpha(s[i])) return 0;
    while (i < n && is_alnum(s[i]) && i - name_start < 32) ++i;
    // The loop stops after 32 characters, so a longer name ends here on a letter or digit instead
    // of `;`.
    if (i >= n || s[i] != ';') return 0;
    auto value = lookup_entity(s.substr(name_start, i - name_start));
    if (!value) return 0;
    out += *value;
    return i + 1 - pos;
}

// Works in one pass from left to right, so decoded output is never decoded again: `\&amp;` gives
// `&amp;`, since the escape uses up the `&` before it can start a reference.
std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char c = s[i];
        // A backslash at the end, or before anything but ASCII punctuation, falls through to the
        // last branch and is kept.
        if (c == '\\' && i + 1 < s.size() && is_ascii_punct(s[i + 1])) {
            out.push_back(s[i + 1]);
            i += 2;
        } else if (c == '&') {
            std::size_t len = read_entity(s, i, out);
            if (len == 0) {
                out.push_back('&');
                ++i;
            } else {
                i += len;
            }
        } else if (c == '\0') {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

// The length includes both brackets: "[ab]" gives 4. An escaped bracket is part of the label,
// while an unescaped `[` inside refuses it. Labels that are empty or blank pass here, and the
// definition parser rejects them by their key.
std::size_t scan_link_label(std::string_view s, std::size_t pos) {
    if (pos >= s.size() || s[pos] != '[') return kNoMatch;
    std::size_t i = pos + 1;
    while (i < s.size()) {
        char c = s[i];
        if (c == '\\' && i + 1 < s.size() && is_ascii_punct(s[i + 1])) {
            i += 2;
        } else if (c == '[') {
            return kNoMatch;
        } else if (c == ']') {
            if (i - pos - 1 > 999) return kNoMatch;
            return i + 1 - pos;
        } else {
            ++i;
        }
        // Counts the bytes after the opening bracket, not characters. Checking at each step also
        // bounds the work on a `[` that is never closed.
        if (i - pos - 1 > 999) return kNoMatch;
    }
    return kNoMatch;
}

// Bytes of multi-byte UTF-8 characters are not controls whether char is signed or not: as negative
// values they fail the first test, as large ones the second.
static bool is_control(char c) {
    // NUL counts as U+FFFD, which is an ordinary character.
    return (c > 0 && c < 0x20) || c == 0x7F;
}

// The pointy form counts its angle brackets in the length, and if it is not closed on its line it
// fails without trying the plain form. The plain form may match nothing and return 0, which
// differs from kNoMatch; the caller decides whether an empty destination is allowed.
std::size_t scan_link_destination(std::string_view s, std::size_t pos) {
    std::size_t n = s.size();
    std::size_t i = pos;
    if (i < n && s[i] == '<') {
        ++i;
        while (i < n) {
            char c = s[i];
            if (c == '>') return i + 1 - pos;
            if (c == '\\' && i + 1 < n && is_ascii_punct(s[i + 1])) {
                i += 2;
            } else if (c == '\n' || c == '\r' || c == '<') {
                return kNoMatch;
            } else {
                ++i;
            }
        }
        return kNoMatch;
    }
    // The nesting limit keeps repeated unclosed "(" from costing quadratic time.
    int parens = 0;
    while (i < n) {
        char c = s[i];
        if (c == '\\' && i + 1 < n && is_ascii_punct(s[i + 1])) {
            i += 2;
        } else if (c == '(') {
            ++parens;
            if (parens > 32) return kNoMatch;
            ++i;
        } else if (c == ')') {
            // A `)` without a partner belongs to the surrounding link. In `a(b)c)` the scan stops
            // at the last one and returns 5.
            if (parens == 0) break;
            --parens;
            ++i;
        } else if (c == ' ' || is_control(c)) {
            break;
        } else {
            ++i;
        }
    }
    if (parens != 0) return kNoMatch;
    return i - pos;
}

// The length includes both delimiters. Line endings count as ordinary characters, so a title may
// span lines. In the parenthesised form an unescaped `(` refuses the title.
std::size_t scan_link_title(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return kNoMatch;
    char open = s[pos];
    char close;
    if (open == '"' || open == '\'') {
        close = open;
    } else if (open == '(') {
        close = ')';
    } else {
        return kNoMatch;
    }
    std::size_t i = pos + 1;
    while (i < s.size()) {
        char c = s[i];
        if (c == '\\' && i + 1 < s.size() && is_ascii_punct(s[i + 1])) {
            i += 2;
        } else if (c == close) {
            return i + 1 - pos;
        } else if (open == '(' && c == '(') {
            return kNoMatch;
        } else {
            ++i;
        }
    }
    return kNoMatch;
}

std::size_t scan_blanks(std::string_view s, std::size_t pos) {
    std::size_t i = pos;
    while (i < s.size() && is_blank(s[i])) ++i;
    return i - pos;
}

// Expects a slice from scan_link_destination, whose plain form cannot begin with `<`, so the
// brackets removed here are delimiters. A match has at least two characters, and `<>` gives an
// empty view.
std::string_view destination_text(std::string_view raw) {
    if (!raw.empty() && raw.front() == '<' && raw.back() == '>') raw = raw.substr(1, raw.size() - 2);
    return raw;
}

std::string_view title_text(std::string_view raw) {
    // Covers a missing title, and keeps size() - 2 from wrapping round below zero.
    if (raw.size() < 2) return {};
    return raw.substr(1, raw.size() - 2);
}

// The brackets must go before decoding. The other way round, `&lt;a&gt;` would become `<a>` and
// then lose characters that belong to the destination.
std::string clean_destination(std::string_view raw) { return unescape(destination_text(raw)); }

std::string clean_title(std::string_view raw) { return unescape(title_text(raw)); }

// Spaces and tabs up to the end of the line; gives the offset after the line ending, or npos.
static std::size_t line_end_after(std::string_view s, std::size_t i) {
    while (i < s.size() && is_space_or_tab(s[i])) ++i;
    // The end of the text ends a line too, so a last definition needs no line ending.
    if (i >= s.size()) return i;
    if (s[i] == '\n') return i + 1;
    return kNoMatch;
}

// Returns the length of the definition with its line ending, or 0. The map is touched only after
// the whole definition has been accepted, so a failed attempt leaves no trace.
static std::size_t parse_one_definition(std::string_view s, std::size_t p, RefMap& refs) {
    std::size_t label_len = scan_link_label(s, p);
    if (label_len == kNoMatch) return 0;
    std::size_t i = p + label_len;
    if (i >= s.size() || s[i] != ':') return 0;
    ++i;
    i += scan_blanks(s, i);
    std::size_t dest_len = scan_link_destination(s, i);
    // A plain destination must have at least one byte, but `<>` has length 2 and is accepted as an
    // empty one.
    if (dest_len == kNoMatch || dest_len == 0) return 0;
    std::string_view dest_raw = s.substr(i, dest_len);
    i += dest_len;
    std::size_t before_title = i;
    std::size_t j = i + scan_blanks(s, i);
    std::string_view title_raw;
    std::size_t end = kNoMatch;
    // Without a blank after the destination there can be no title.
    if (j != before_title) {
        std::size_t title_len = scan_link_title(s, j);
        if (title_len != kNoMatch) {
            end = line_end_after(s, j + title_len);
            if (end != kNoMatch) title_raw = s.substr(j, title_len);
        }
    }
    // Reached when there is no usable title, and tries to end the definition after the
    // destination. In "[a]: b\n\"t\" x" the title is followed by text, so the definition stops
    // after "b\n" and the next line stays text. With the title on the destination's own line, the
    // whole definition fails.
    if (end == kNoMatch) end = line_end_after(s, before_title);
    if (end == kNoMatch) return 0;
    std::string key = normalize_label(s.substr(p + 1, label_len - 2));
    // A label of nothing but blanks normalises to an empty key and defines nothing.
    if (key.empty()) return 0;
    // The first definition of a label wins. A later duplicate is still consumed, so it does not
    // show up as text.
    if (!refs.count(key)) {
        refs.emplace(std::move(key), Reference{clean_destination(dest_raw),
                                               title_raw.empty() ? std::string() : clean_title(title_raw)});
    }
    return end - p;
}

// Returns the offset where ordinary text begins: for "[a]: b\n[c]: d\ntext" that is 14. A result
// equal to the size means the text held nothing but definitions.
std::size_t parse_reference_definitions(std::string_view s, RefMap& refs) {
    std::size_t pos = 0;
    while (pos < s.size() && s[pos] == '[') {
        std::size_t len = parse_one_definition(s, pos, refs);
        if (len == 0) break;
        pos += len;
    }
    return pos;
}

// Gives the offset after the blanks, whereas scan_blanks gives their number.
static std::size_t skip_tag_blanks(std::string_view s, std::size_t i) {
    while (i < s.size() && is_blank(s[i])) ++i;
    return i;
}

static std::size_t scan_tag_name(std::string_view s, std::size_t i) {
    if (i >= s.size() || !is_alpha(s[i])) return kNoMatch;
    ++i;
    while (i < s.size() && (is_alnum(s[i]) || s[i] == '-')) ++i;
    return i;
}

// Expects `<` at pos without checking it. Each pass of the loop takes one attribute with its
// optional value; i marks the end of what has been accepted, and the tag must then close from
// there.
std::size_t scan_open_tag(std::string_view s, std::size_t pos) {
    std::size_t n = s.size();
    std::size_t i = scan_tag_name(s, pos + 1);
    if (i == kNoMatch) return kNoMatch;
    for (;;) {
        std::size_t after_ws = skip_tag_blanks(s, i);
        // An attribute needs a blank before it. In `<a b="c"d>` the loop ends at `d`, and the tag
        // is refused below for want of `>`.
        if (after_ws == i || after_ws >= n) break;
        char c = s[after_ws];
        if (!(is_alpha(c) || c == '_' || c == ':')) break;
        std::size_t k = after_ws + 1;
        while (k < n && (is_alnum(s[k]) || s[k] == '_' || s[k] == '.' || s[k] == ':' || s[k] == '-')) ++k;
        // Set before looking for `=`, so that without a value the blanks after the name are not
        // used up. In `<a b c>` they are what separates `c` from `b`.
        i = k;
        std::size_t v = skip_tag_blanks(s, k);
        if (v < n && s[v] == '=') {
            v = skip_tag_blanks(s, v + 1);
            if (v >= n) return kNoMatch;
            char q = s[v];
            if (q == '"' || q == '\'') {
                // A quoted value runs to the same quote character and may contain `>`, line
                // endings or link syntax.
                std::size_t close = s.find(q, v + 1);
                if (close == std::string_view::npos) return kNoMatch;
                i = close + 1;
            } else {
                std::size_t u = v;
                while (u < n) {
                    char d = s[u];
                    if (d == '"' || d == '\'' || d == '=' || d == '<' || d == '>' || d == '`' || (d > 0 && d <= 0x20))
                        break;
                    ++u;
                }
                // An `=` must be followed by a value, so `<a b=>` is no tag.
                if (u == v) return kNoMatch;
                i = u;
            }
        }
    }
    i = skip_tag_blanks(s, i);
    if (i < n && s[i] == '/') ++i;
    if (i < n && s[i] == '>') return i + 1 - pos;
    return kNoMatch;
}

// Takes a name and trailing blanks but no attributes: `</b >` matches, `</b c>` does not.
std::size_t scan_close_tag(std::string_view s, std::size_t pos) {
    if (pos + 1 >= s.size() || s[pos + 1] != '/') return kNoMatch;
    std::size_t i = scan_tag_name(s, pos + 2);
    if (i == kNoMatch) return kNoMatch;
    i = skip_tag_blanks(s, i);
    if (i < s.size() && s[i] == '>') return i + 1 - pos;
    return kNoMatch;
}

}  // namespace detail

std::string normalize_label(std::string_view label) {
    std::string collapsed;
    collapsed.reserve(label.size());
    bool pending_space = false;
    for (char c : label) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            // Blanks are remembered, not written. A leading run is dropped because nothing has
            // been collected yet, and a trailing one because no character follows to write the
            // space.
            pending_space = !collapsed.empty();
        } else {
            if (pending_space) collapsed.push_back(' ');
            pending_space = false;
            collapsed.push_back(c);
        }
    }
    bool ascii = true;
    for (char c : collapsed) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        // The local variable `ascii` does not hide the namespace here, because a name before `::`
        // is looked up among namespaces and types only.
        for (char& c : collapsed) c = ascii::lower(c);
        return collapsed;
    }
    std::string out;
    // Full case folding can change the length, as when capital sharp s becomes "ss", so it builds
    // a new string instead of changing characters in place.
    icu::UnicodeString::fromUTF8(collapsed).foldCase().toUTF8String(out);
    return out;
}

}  // namespace pellumbrax::markdown
