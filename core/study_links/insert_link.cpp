// The exact pass reads the body's prose text runs (outside code, links and images) and looks for
// the phrase byte for byte at word boundaries; only when that finds nothing does the inflected
// pass compare the words of those runs with the phrase's words by lower case and stem.
#include "core/study_links/insert_link.hpp"

#include <set>
#include <vector>

#include "core/model/card_links.hpp"
#include "platform/markdown/markdown.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::study_links {

namespace {

constexpr size_t max_phrase_characters = 160;

// Ranges are half-open, so touching is not overlapping: {0, 3} against {3, 7} fails the second
// test, while against {2, 7} both hold. Without an excluded range nothing overlaps.
bool overlaps(const Range& r, const std::optional<Range>& excluded) {
    return excluded && r.start < excluded->end && excluded->start < r.end;
}

// The character that ends just before byte `pos`; U+FFFD when the bytes there are not well formed.
char32_t character_before(std::string_view text, size_t pos) {
    size_t start = pos;
    // Steps back over continuation bytes to the lead byte, at most four bytes because no UTF-8
    // sequence is longer. Before position 2 in the bytes D1 8F it passes 8F and stops on D1.
    while (start > 0 && pos - start < 4) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
    }
    const auto d = unicode::decode(text, start);
    // The decoded character must end exactly at pos: for an 'a' followed by a stray continuation
    // byte the decoder covers only the 'a', so the result is U+FFFD rather than 'a'.
    return d.valid && start + d.length == pos ? d.code_point : unicode::replacement_character;
}

bool word_before(std::string_view text, size_t pos) {
    return pos > 0 && is_word_character(character_before(text, pos));
}

bool word_at(std::string_view text, size_t pos) {
    if (pos >= text.size()) return false;
    const auto d = unicode::decode(text, pos);
    return d.valid && is_word_character(d.code_point);
}

std::set<std::string> linked_ids(std::string_view text) {
    std::set<std::string> out;
    model::for_each_card_link(text, [&](const model::LinkSpan& s) {
        out.insert(s.id);
        return true;
    });
    return out;
}

struct Occurrence {
    Range range;
    bool code_span = false;
};

// The exact pass; remembers the prose runs without an acceptable occurrence for the inflected pass.
std::optional<Occurrence> exact_occurrence(std::string_view body, std::string_view phrase,
                                           const std::optional<Range>& excluded, std::vector<Range>& runs) {
    // A boundary is demanded only on a side where the phrase itself has a word character. "Why?"
    // ends in a question mark, so it matches in "Why?!" but not in "xWhy?". Decoding at 0 relies
    // on the caller having rejected an empty phrase.
    const bool word_first = is_word_character(unicode::decode(phrase, 0).code_point);
    const bool word_last = word_before(phrase, phrase.size());
    int depth = 0;  // open code blocks, links and images
    for (const auto& e : markdown::parse(body)) {
        using markdown::Kind;
        using markdown::Tag;
        if ((e.kind == Kind::Start || e.kind == Kind::End) &&
            (e.tag == Tag::CodeBlock || e.tag == Tag::Link || e.tag == Tag::Image)) {
            depth += e.kind == Kind::Start ? 1 : -1;
            continue;
        }
        if (depth > 0) continue;
        if (e.kind == Kind::Code) {
            const Range r{e.start, e.end};
            if (!overlaps(r, excluded) && e.text == phrase) return Occurrence{r, true};
            continue;
        }
        if (e.kind != Kind::Text) continue;
        // Cut from the start of the body, not of the run, so find returns body offsets and no
        // match can reach past the run's end.
        const std::string_view run = body.substr(0, e.end);
        for (size_t at = run.find(phrase, e.start); at != std::string_view::npos; at = run.find(phrase, at + phrase.size())) {
            const Range r{at, at + phrase.size()};
            // Neighbours are read from the body, beyond the run: in "_Word_" the emphasis
            // underscores count as word characters, so Word is rejected here and left to the
            // inflected pass, which is given the run alone.
            if (word_first && word_before(body, r.start)) continue;
            if (word_last && word_at(body, r.end)) continue;
            if (overlaps(r, excluded)) continue;
            return Occurrence{r, false};
        }
        runs.push_back({e.start, e.end});
    }
    return std::nullopt;
}

std::optional<Occurrence> inflected_occurrence(std::string_view body, std::string_view phrase,
                                               const std::optional<Range>& excluded, const std::vector<Range>& runs) {
    const std::string lower_phrase = unicode::to_lower(phrase);
    std::optional<Range> earliest;
    for (const auto& run : runs) {
        for (const auto& found : inflected_spans(body.substr(run.start, run.end - run.start), phrase)) {
            const Range r{run.start + found.start, run.start + found.end};
            if (overlaps(r, excluded)) continue;
            // A match differing only in case wins at once over an earlier stem match: for
            // "Карточка" in "Карточки и карточка" the second word is taken.
            if (unicode::to_lower(body.substr(r.start, r.end - r.start)) == lower_phrase) return Occurrence{r, false};
            if (!earliest) earliest = r;
        }
    }
    if (!earliest) return std::nullopt;
    return Occurrence{*earliest, false};
}

bool has_line_break(std::string_view text) { return text.find_first_of("\n\r") != std::string_view::npos; }

}  // namespace

std::string plain_label(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '[': out += "\\["; break;
            case ']': out += "\\]"; break;
            case '\n':
            case '\r': out += ' '; break;
            default: out += c;
        }
    }
    return out;
}

std::optional<Inserted> insert_link(std::string& body, std::string_view phrase, std::string_view card_id,
                                    std::optional<Range> excluded) {
    phrase = unicode::trim(phrase);
    if (phrase.empty() || has_line_break(phrase) || unicode::scalar_count(phrase) > max_phrase_characters)
        return std::nullopt;

    std::vector<Range> runs;
    auto chosen = exact_occurrence(body, phrase, excluded, runs);
    if (!chosen) chosen = inflected_occurrence(body, phrase, excluded, runs);
    if (!chosen) return std::nullopt;

    const Range r = chosen->range;
    const std::string_view source = std::string_view(body).substr(r.start, r.end - r.start);
    std::string link = "[";
    // Backslashes are literal inside inline code, so a code span goes in as it stands, backticks
    // included.
    link += chosen->code_span ? std::string(source) : plain_label(source);
    link += "](card:";
    link += card_id;
    link += ')';

    std::string copy;
    copy.reserve(body.size() + link.size());
    copy.append(body, 0, r.start);
    copy += link;
    copy.append(body, r.end);

    // Both texts are parsed again and their card ids compared as sets. The id "a b" does not read
    // back as a link, and after "!" the brackets form an image, so for a card not linked before
    // the expected id is then missing. Linking an already linked card again leaves the set equal
    // and passes.
    auto expected = linked_ids(body);
    expected.emplace(card_id);
    if (linked_ids(copy) != expected) return std::nullopt;
    body = std::move(copy);
    return Inserted{r.start, link.size() - source.size()};
}

}  // namespace pellumbrax::study_links
