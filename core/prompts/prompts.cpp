// The embedded prompt library: section table, lookup and field filling.
#include "core/prompts/prompts.hpp"

#include <algorithm>

#include "embedded/prompts.hpp"
#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::prompts {
namespace {

const std::vector<Section>& table() {
    // A function-local static is initialised exactly once; concurrent first callers wait.
    static const std::vector<Section> sections = parse_document(embedded::prompts());
    return sections;
}

}  // namespace

std::vector<Section> parse_document(std::string_view document) {
    static constexpr std::string_view kCut = "\n## ";
    std::vector<Section> sections;
    size_t at = document.find(kCut);
    while (at != std::string_view::npos) {
        const size_t start = at + kCut.size();
        const size_t next = document.find(kCut, start);
        const std::string_view piece =
            document.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
        const size_t line_end = piece.find('\n');
        if (line_end == std::string_view::npos) throw Bug("prompt section needs a body");
        sections.push_back({unicode::trim(piece.substr(0, line_end)), unicode::trim(piece.substr(line_end + 1))});
        at = next;
    }
    std::stable_sort(sections.begin(), sections.end(),
                     [](const Section& a, const Section& b) { return a.key < b.key; });
    const auto dup = std::adjacent_find(sections.begin(), sections.end(),
                                        [](const Section& a, const Section& b) { return a.key == b.key; });
    if (dup != sections.end()) throw Bug("duplicate prompt section: " + std::string(dup->key));
    return sections;
}

std::span<const Section> sections() { return table(); }

std::string_view text(std::string_view key) {
    const auto& sections = table();
    const auto it = std::lower_bound(sections.begin(), sections.end(), key,
                                     [](const Section& s, std::string_view k) { return s.key < k; });
    if (it == sections.end() || it->key != key) throw Bug("missing prompt section: " + std::string(key));
    return it->body;
}

std::string fill_fields(std::string_view key, std::string_view body, std::span<const Field> fields) {
    std::string out;
    out.reserve(body.size());
    std::string_view rest = body;
    for (;;) {
        const size_t open = rest.find("{{");
        if (open == std::string_view::npos) {
            out += rest;
            return out;
        }
        const size_t close = rest.find("}}", open + 2);
        if (close == std::string_view::npos) throw Bug("unclosed prompt field");
        const std::string_view name = rest.substr(open + 2, close - open - 2);
        const auto pair = std::find_if(fields.begin(), fields.end(),
                                       [&](const Field& f) { return f.first == name; });
        if (pair == fields.end())
            throw Bug("missing field " + std::string(name) + " in prompt " + std::string(key));
        out += rest.substr(0, open);
        out += pair->second;
        rest = rest.substr(close + 2);
    }
}

std::string render(std::string_view key, std::span<const Field> fields) {
    return fill_fields(key, text(key), fields);
}

std::string render(std::string_view key, std::initializer_list<Field> fields) {
    return render(key, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace pellumbrax::prompts
