// The answer preview: reading string values out of partial JSON and throttling the messages.
#include "app/generation/answer_preview.hpp"

#include <cstring>

#include "platform/json/json.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::app {
namespace {

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The four bytes after a "\u" as a number, or none when one is not a hexadecimal digit.
std::optional<unsigned> hex4(std::string_view digits) {
    unsigned value = 0;
    for (const char c : digits) {
        if (!hex_digit(c)) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return value;
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && json_space(text[at])) ++at;
    return at;
}

std::optional<std::string> decode(std::string_view literal) {
    try {
        nlohmann::json value = json::parse(literal);
        if (!value.is_string()) return std::nullopt;
        return value.get<std::string>();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

StringEnd string_end(std::string_view text) {
    if (text.size() < 2) return {1, false};
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* p = begin + 1;
    while (p < end) {
        // Only a quote or a backslash matters; everything between them is skipped at once.
        const char* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        const char* const stop = quote ? quote : end;
        const char* slash = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(stop - p)));
        if (slash == nullptr) {
            if (quote != nullptr) return {static_cast<std::size_t>(quote - begin), true};
            break;
        }
        const auto at = static_cast<std::size_t>(slash - begin);
        if (slash + 1 == end) return {at, false};
        if (slash[1] != 'u') {
            p = slash + 2;
            continue;
        }
        if (end - slash < 6) return {at, false};
        const std::optional<unsigned> code = hex4(std::string_view(slash + 2, 4));
        if (!code) return {at, false};
        if (*code >= 0xD800 && *code <= 0xDBFF) {
            if (end - slash < 12) return {at, false};
            p = slash + 12;
        } else {
            p = slash + 6;
        }
    }
    return {text.size(), false};
}

std::optional<std::string> string_field(std::string_view text, std::string_view key, std::size_t& from) {
    while (true) {
        const std::size_t open = text.find('"', from);
        if (open == std::string_view::npos) {
            from = text.size();
            return std::nullopt;
        }
        from = open;
        const StringEnd literal = string_end(text.substr(open));
        if (!literal.complete) return std::nullopt;
        const std::size_t close = open + literal.position;
        if (text.substr(open + 1, close - open - 1) != key) {
            from = close + 1;
            continue;
        }
        std::size_t at = skip_space(text, close + 1);
        if (at >= text.size()) return std::nullopt;  // more text may bring the colon
        if (text[at] != ':') {
            from = close + 1;
            continue;
        }
        at = skip_space(text, at + 1);
        if (at >= text.size()) return std::nullopt;
        if (text[at] != '"') {
            from = close + 1;
            continue;
        }
        const std::string_view rest = text.substr(at);
        const StringEnd value = string_end(rest);
        if (value.complete) return decode(rest.substr(0, value.position + 1));
        std::string cut(rest.substr(0, value.position));
        cut.push_back('"');
        return decode(cut);
    }
}

std::optional<std::string> string_field(std::string_view text, std::string_view key) {
    std::size_t from = 0;
    return string_field(text, key, from);
}

void AnswerPreview::push(std::string_view delta) {
    if (buffer.size() + delta.size() > max_buffer) return;
    buffer.append(delta);
    if (last_sent && now() - last_sent_at < interval) return;
    flush();
}

void AnswerPreview::flush() {
    std::optional<std::string> body = string_field(buffer, field, field_from);
    if (!body || unicode::trim(*body).empty()) return;
    AnswerText message{string_field(buffer, "title", title_from), std::move(*body)};
    if (last_sent && *last_sent == message) return;
    if (channel != nullptr) {
        try {
            channel->send_raw(json::to_text(message));
        } catch (...) {
            // The preview only shows progress; the operation's own answer is what counts.
        }
    }
    last_sent_at = now();
    last_sent = std::move(message);
}

void AnswerPreview::reset() {
    buffer.clear();
    last_sent.reset();
    field_from = 0;
    title_from = 0;
}

}  // namespace pellumbrax::app
