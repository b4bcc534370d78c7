// Recognising the text dump writes, checked as the strict reader checks it, and laying it out
// again as dump_pretty does.
#include "platform/json/dump_text.hpp"

#include <algorithm>

#include "platform/json/read.hpp"
#include "platform/json/write.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::json {

namespace {

// From just after a string's opening quote: just past its closing quote when every escape in it
// is the one dump writes for its byte, else null. `escaped` tells whether there was any.
const char* past_written_string(const char* p, const char* end, bool& escaped) {
    for (;;) {
        p = detail::find_special_write(p, end);
        if (p >= end) return nullptr;
        if (*p == '"') return p + 1;
        if (*p != '\\') return nullptr;  // a control byte: not JSON
        escaped = true;
        if (end - p < 2) return nullptr;
        switch (p[1]) {
            case '"':
            case '\\':
            case 'b':
            case 't':
            case 'n':
            case 'f':
            case 'r': p += 2; continue;
            case 'u': break;
            default: return nullptr;  // "\/"
        }
        // Only control characters without a letter of their own come as \u00xx, in lower case.
        if (end - p < 6 || p[2] != '0' || p[3] != '0' || (p[4] != '0' && p[4] != '1')) return nullptr;
        const char low = p[5];
        int c = p[4] == '1' ? 16 : 0;
        if (low >= '0' && low <= '9') c += low - '0';
        else if (low >= 'a' && low <= 'f') c += low - 'a' + 10;
        else return nullptr;
        if (c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') return nullptr;
        p += 6;
    }
}

// The text of a string written as dump writes it (escapes as past_written_string allows).
void decode_written(std::string_view s, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out.push_back(s[i]);
            continue;
        }
        const char e = s[++i];
        switch (e) {
            case 'b': out.push_back('\b'); break;
            case 't': out.push_back('\t'); break;
            case 'n': out.push_back('\n'); break;
            case 'f': out.push_back('\f'); break;
            case 'r': out.push_back('\r'); break;
            case 'u': {
                const char low = s[i + 4];
                const int c = (s[i + 3] == '1' ? 16 : 0) + (low <= '9' ? low - '0' : low - 'a' + 10);
                out.push_back(static_cast<char>(c));
                i += 4;
                break;
            }
            default: out.push_back(e);  // '"' or '\\'
        }
    }
}

// Whether a number's text is one the reader reads and the writer writes back as it is.
bool number_as_written(std::string_view token) {
    // Digits alone, fewer than twenty and no leading zero: an unsigned integer, written back
    // digit for digit.
    if (!token.empty() && token.size() < 20 && (token[0] != '0' || token.size() == 1) &&
        token.find_first_not_of("0123456789") == std::string_view::npos)
        return true;
    TextSource source(token);
    Number n;
    try {
        n = source.read_number({});
    } catch (const ReadError&) {
        return false;
    }
    std::string written;
    Writer<std::string> w(written);
    switch (n.type) {
        case Number::unsigned_integer: w.unsigned_integer(n.u); break;
        case Number::negative_integer: w.signed_integer(n.i); break;
        case Number::floating: w.floating(n.f); break;
    }
    return written == token;
}

bool is_number_byte(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// A value written as dump writes it, looked at from its first byte: checked as the strict reader
// checks it, but for the UTF-8 of its strings, and refused at the first byte dump would not have
// written. Nests from `depth` levels.
class DumpScan {
public:
    DumpScan(const char* p, const char* end, int depth) : p_(p), end_(end), depth_(depth) {}
    bool value() {
        if (p_ >= end_) return false;
        switch (*p_) {
            case '"': {
                bool escaped = false;
                return string(escaped);
            }
            case '{': return object();
            case '[': return array();
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }
    const char* at() const { return p_; }

private:
    bool string(bool& escaped) {
        const char* past = past_written_string(p_ + 1, end_, escaped);
        if (!past) return false;
        p_ = past;
        return true;
    }
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }
    bool number() {
        const char* start = p_;
        while (p_ < end_ && is_number_byte(*p_)) ++p_;
        return number_as_written(std::string_view(start, static_cast<std::size_t>(p_ - start)));
    }
    bool enter() {
        ++p_;
        return ++depth_ < TextSource::max_depth;  // deeper, the reader refuses it
    }
    bool array() {
        if (!enter()) return false;
        if (p_ < end_ && *p_ == ']') return ++p_, --depth_, true;
        for (;;) {
            if (!value() || p_ >= end_) return false;
            if (*p_ == ']') return ++p_, --depth_, true;
            if (*p_++ != ',') return false;
        }
    }
    bool object() {
        if (!enter()) return false;
        if (p_ < end_ && *p_ == '}') return ++p_, --depth_, true;
        std::string_view last;         // the key before, as decoded
        std::string last_room, room;   // decoded keys that had escapes
        for (bool first = true;; first = false) {
            if (p_ >= end_ || *p_ != '"') return false;
            const char* start = p_ + 1;
            bool escaped = false;
            if (!string(escaped)) return false;
            std::string_view key(start, static_cast<std::size_t>(p_ - 1 - start));
            if (escaped) {
                decode_written(key, room);
                key = room;
            }
            // A generic value's keys are unique and come out in byte-wise order.
            if (!first && !(last < key)) return false;
            if (escaped) {
                last_room.swap(room);
                last = last_room;
            } else {
                last = key;
            }
            if (p_ >= end_ || *p_++ != ':') return false;
            if (!value() || p_ >= end_) return false;
            if (*p_ == '}') return ++p_, --depth_, true;
            if (*p_++ != ',') return false;
        }
    }

    const char* p_;
    const char* const end_;
    int depth_;
};

}  // namespace

std::optional<std::string_view> TextSource::read_dump_text() {
    skip_ws();
    DumpScan scan(p_, end_, depth_);
    if (!scan.value()) return std::nullopt;
    const std::string_view text(p_, static_cast<std::size_t>(scan.at() - p_));
    if (!utf8_ && !unicode::is_valid_utf8(text)) return std::nullopt;
    p_ = scan.at();
    return text;
}

bool is_dump_text(std::string_view text) {
    TextSource source(text);
    const std::optional<std::string_view> read = source.read_dump_text();
    return read && read->size() == text.size();
}

std::string pretty_dump_text(std::string_view text, int indent, std::size_t enough) {
    std::string out;
    out.reserve(std::min(text.size() + text.size() / 4, enough) + 64);
    std::size_t level = 0;
    const std::size_t step = static_cast<std::size_t>(indent);
    auto newline = [&] {
        if (!step) return;
        out.push_back('\n');
        out.append(level * step, ' ');
    };
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end && out.size() < enough) {
        const char c = *p;
        switch (c) {
            case '{':
            case '[': {
                out.push_back(c);
                ++p;
                const char close = c == '{' ? '}' : ']';
                if (p < end && *p == close) {
                    out.push_back(close);
                    ++p;
                    break;
                }
                ++level;
                newline();
                break;
            }
            case '}':
            case ']':
                --level;
                newline();
                out.push_back(c);
                ++p;
                break;
            case ',':
                out.push_back(',');
                ++p;
                newline();
                break;
            case ':':
                if (step) out.append(": ", 2);
                else out.push_back(':');
                ++p;
                break;
            case '"': {
                const char* q = p + 1;
                for (;;) {
                    q = detail::find_special_write(q, end);
                    if (q >= end || *q == '"') break;
                    q += 2;  // an escape; \u00xx goes on with hex digits, which need no care
                }
                q = std::min(q + 1, end);
                out.append(p, static_cast<std::size_t>(q - p));
                p = q;
                break;
            }
            default: {
                const char* q = p;
                while (q < end && *q != ',' && *q != ':' && *q != '}' && *q != ']') ++q;
                out.append(p, static_cast<std::size_t>(q - p));
                p = q;
            }
        }
    }
    return out;
}

}  // namespace pellumbrax::json
