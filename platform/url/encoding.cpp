// Percent-encoding sets and the application/x-www-form-urlencoded serialiser and parser.
#include "platform/unicode/unicode.hpp"
#include "platform/url/url.hpp"

namespace pellumbrax::url {

namespace {

bool in_set(unsigned char b, EncodeSet set) {
    if (b < 0x20 || b > 0x7E) return true;
    auto any_of = [b](std::string_view chars) { return chars.find(static_cast<char>(b)) != std::string_view::npos; };
    switch (set) {
    case EncodeSet::c0_control:
        return false;
    case EncodeSet::fragment:
        return any_of(" \"<>`");
    case EncodeSet::query:
        return any_of(" \"#<>");
    case EncodeSet::special_query:
        return any_of(" \"#<>'");
    case EncodeSet::path:
        return any_of(" \"#<>?`{}");
    case EncodeSet::userinfo:
        return any_of(" \"#<>?`{}/:;=@[\\]^|");
    case EncodeSet::component:
        return any_of(" \"#<>?`{}/:;=@[\\]^|$%&+,");
    case EncodeSet::form:
        return any_of(" \"#<>?`{}/:;=@[\\]^|$%&+,!'()~");
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_escape(std::string& out, unsigned char b) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[b >> 4];
    out += digits[b & 0xF];
}

std::string form_encode_text(std::string_view text) {
    std::string out;
    for (char ch : text) {
        auto b = static_cast<unsigned char>(ch);
        if (b == ' ') {
            out += '+';
        } else if (in_set(b, EncodeSet::form)) {
            append_escape(out, b);
        } else {
            out += ch;
        }
    }
    return out;
}

std::string form_decode_text(std::string_view text) {
    std::string plus_as_space(text);
    for (char& c : plus_as_space) {
        if (c == '+') c = ' ';
    }
    return unicode::to_utf8_lossy(percent_decode(plus_as_space));
}

}  // namespace

std::string percent_encode(std::string_view bytes, EncodeSet set) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        if (in_set(b, set)) {
            append_escape(out, b);
        } else {
            out += ch;
        }
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string form_encode(const Pairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += form_encode_text(name);
        out += '=';
        out += form_encode_text(value);
    }
    return out;
}

Pairs form_decode(std::string_view text) {
    Pairs pairs;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view sequence = text.substr(start, end - start);
        if (!sequence.empty()) {
            std::size_t eq = sequence.find('=');
            std::string_view name = sequence.substr(0, eq);
            std::string_view value = eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
            pairs.emplace_back(form_decode_text(name), form_decode_text(value));
        }
        start = end + 1;
    }
    return pairs;
}

}  // namespace pellumbrax::url
