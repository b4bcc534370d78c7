// Recognising the text dump writes, and laying it out again as dump_pretty does.
#include "platform/json/dump_text.hpp"

#include <algorithm>
#include <vector>

#include "platform/json/read.hpp"
#include "platform/json/write.hpp"

namespace pellumbrax::json {

namespace {

// From just after a string's opening quote: just past its closing quote when every escape in it
// is the one dump writes for its byte, else null. `escaped` tells whether there was any.
const char* past_written_string(const char* p, const char* end, bool& escaped) {
    for (;;) {
        // The text is valid, so the first of '"', '\\' or a control byte is a quote or a backslash.
        p = detail::find_special_write(p, end);
        if (p >= end) return nullptr;
        if (*p == '"') return p + 1;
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

// Whether a number's text is what the writer writes for the number the reader reads from it.
bool number_as_written(std::string_view token) {
    // Digits alone, fewer than twenty: an unsigned integer, which the reader refuses with a
    // leading zero, written back digit for digit.
    if (token.size() < 20 && token.find_first_not_of("0123456789") == std::string_view::npos) return true;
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

}  // namespace

bool is_dump_text(std::string_view text) {
    struct Frame {
        bool object = false;
        bool keyed = false;  // a key was seen; `key` holds the last one
        std::string key;
    };
    std::vector<Frame> frames;
    std::size_t depth = 0;  // frames in use; those beyond keep their room
    bool at_key = false;    // the next string is an object's key
    std::string decoded;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        switch (*p) {
            case '{':
            case '[':
                if (depth == frames.size()) frames.emplace_back();
                frames[depth].object = *p == '{';
                frames[depth].keyed = false;
                ++depth;
                at_key = *p == '{';
                ++p;
                break;
            case '}':
            case ']':
                --depth;
                at_key = false;
                ++p;
                break;
            case ',':
                at_key = frames[depth - 1].object;
                ++p;
                break;
            case ':':
                at_key = false;
                ++p;
                break;
            case '"': {
                bool escaped = false;
                const char* past = past_written_string(p + 1, end, escaped);
                if (!past) return false;
                if (at_key) {
                    std::string_view key(p + 1, static_cast<std::size_t>(past - 1 - (p + 1)));
                    if (escaped) {
                        decode_written(key, decoded);
                        key = decoded;
                    }
                    // A generic value's keys are unique and come out in byte-wise order.
                    Frame& f = frames[depth - 1];
                    if (f.keyed && !(std::string_view(f.key) < key)) return false;
                    f.key.assign(key);
                    f.keyed = true;
                    at_key = false;
                }
                p = past;
                break;
            }
            case 't':
            case 'n': p += 4; break;
            case 'f': p += 5; break;
            default: {
                if (*p != '-' && (*p < '0' || *p > '9')) return false;  // white space
                const char* start = p;
                while (p < end && is_number_byte(*p)) ++p;
                if (!number_as_written(std::string_view(start, static_cast<std::size_t>(p - start)))) return false;
            }
        }
    }
    return true;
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
