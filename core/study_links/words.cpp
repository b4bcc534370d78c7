// Word spans and comparable words. The Russian stemmer is the Snowball one; its C object keeps
// its working state inside, so every thread gets its own, made on first use and freed when the
// thread ends, and no lock is ever taken on the way to a stem.
#include "core/study_links/words.hpp"

#include <libstemmer.h>

#include <memory>

#include "platform/error/error.hpp"
#include "platform/unicode/unicode.hpp"

namespace pellumbrax::study_links {

namespace {

struct StemmerDeleter {
    void operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }
};

// The pointer stays owned by the thread_local, so callers must neither delete it nor hand it to
// another thread. If creation throws, the variable counts as uninitialised and the next call on
// this thread tries again.
sb_stemmer* russian() {
    thread_local const std::unique_ptr<sb_stemmer, StemmerDeleter> stemmer = [] {
        sb_stemmer* s = sb_stemmer_new("russian", "UTF_8");
        if (!s) throw Bug("the Snowball stemmer for Russian could not be created");
        return std::unique_ptr<sb_stemmer, StemmerDeleter>(s);
    }();
    return stemmer.get();
}

// Whether every character is one of а..я or ё (the 33 letters of the Russian alphabet in lower case).
bool russian_lower_only(std::string_view text) {
    // Without this an empty word would pass, since the loop below would find nothing to reject.
    if (text.empty()) return false;
    for (size_t i = 0; i < text.size();) {
        const auto d = unicode::decode(text, i);
        if (!d.valid || !((d.code_point >= U'\u0430' && d.code_point <= U'\u044F') || d.code_point == U'\u0451'))
            return false;
        i += d.length;
    }
    return true;
}

// Empty text gives true here, which is why separators_match tests for emptiness itself.
bool all_white_space(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const auto d = unicode::decode(text, i);
        if (!d.valid || !unicode::is_white_space(d.code_point)) return false;
        i += d.length;
    }
    return true;
}

// Separators match when their bytes are equal or when both are non-empty runs of white space. Two
// spaces or a tab therefore match one space, while "-" matches neither a space nor " - ".
bool separators_match(std::string_view text_separator, std::string_view phrase_separator) {
    if (text_separator == phrase_separator) return true;
    return !text_separator.empty() && !phrase_separator.empty() && all_white_space(text_separator) &&
           all_white_space(phrase_separator);
}

// key() falls back to the lower-case form, so comparing the keys covers stem against stem and stem
// against a word that has none. The last two tests add the case where the stem of one word equals
// the full form of the other, although that form is itself stemmed further.
bool words_match(const WordKey& text_word, const WordKey& phrase_word) {
    return text_word.lower == phrase_word.lower || text_word.key() == phrase_word.key() ||
           text_word.key() == phrase_word.lower || text_word.lower == phrase_word.key();
}

}  // namespace

bool is_word_character(char32_t c) { return c == U'_' || unicode::is_alphabetic(c) || unicode::is_numeric(c); }

// A single pass opens a span as {i, i} at the first word character and fills in its end at the
// next character that is not one. In "map-x" the hyphen at byte 3 closes {0, 3}, and x opens {4,
// 4}, which is closed after the loop.
std::vector<Range> word_spans(std::string_view text) {
    std::vector<Range> out;
    bool in_word = false;
    for (size_t i = 0; i < text.size();) {
        const auto d = unicode::decode(text, i);
        const bool word = d.valid && is_word_character(d.code_point);
        if (word && !in_word) out.push_back({i, i});
        if (!word && in_word) out.back().end = i;
        in_word = word;
        // The loop ends only if decode gives a length above zero, for ill-formed bytes too.
        i += d.length;
    }
    // A word that touches the end of the text meets no closing character, so its end is still its
    // start here.
    if (in_word) out.back().end = text.size();
    return out;
}

WordKey comparable_word(std::string_view word) {
    WordKey key{unicode::to_lower(word), std::nullopt};
    // The test runs on the lowered text, so capitals do not keep a Russian word from being
    // stemmed. One digit, low line or foreign letter is enough to leave the whole word without a
    // stem.
    if (!russian_lower_only(key.lower)) return key;
    sb_stemmer* stemmer = russian();
    const sb_symbol* stem =
        sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(key.lower.data()), static_cast<int>(key.lower.size()));
    if (!stem) return key;  // out of memory inside the stemmer: compare by form alone
    // The stem's buffer belongs to the stemmer and is overwritten by its next call, so the bytes
    // are copied out at once.
    std::string s(reinterpret_cast<const char*>(stem), static_cast<size_t>(sb_stemmer_length(stemmer)));
    // The minimum is counted in characters because a two-letter Cyrillic stem already takes four
    // bytes.
    if (s != key.lower && unicode::scalar_count(s) >= 3) key.stem = std::move(s);
    return key;
}

std::vector<Range> inflected_spans(std::string_view text, std::string_view phrase) {
    const auto phrase_spans = word_spans(phrase);
    // Word comparison alone would ignore punctuation at the edges of the phrase: "?map" has its
    // first span at 1, not 0, and so finds nothing. Past this line n is at least 1, which the
    // indexing by n - 1 below needs.
    if (phrase_spans.empty() || phrase_spans.front().start != 0 || phrase_spans.back().end != phrase.size()) return {};
    const auto text_spans = word_spans(text);
    const size_t n = phrase_spans.size();
    if (text_spans.size() < n) return {};

    auto slice = [](std::string_view s, size_t from, size_t to) { return s.substr(from, to - from); };
    std::vector<WordKey> phrase_keys;
    for (const auto& r : phrase_spans) phrase_keys.push_back(comparable_word(slice(phrase, r.start, r.end)));
    // Keys are made once per text word, because a word can fall into as many as n windows.
    std::vector<WordKey> text_keys;
    for (const auto& r : text_spans) text_keys.push_back(comparable_word(slice(text, r.start, r.end)));

    std::vector<Range> out;
    // Each window starts one word after the last, even after a match. For "map map" in "map map
    // map", i = 0 gives {0, 7}, i = 1 gives {4, 11}, and i = 2 stops the loop because 2 + 2 > 3.
    // Adding n on the left avoids an unsigned subtraction.
    for (size_t i = 0; i + n <= text_spans.size(); ++i) {
        bool match = true;
        for (size_t k = 0; k < n && match; ++k) {
            match = words_match(text_keys[i + k], phrase_keys[k]);
            // A separator is compared only between two words of the phrase, so whatever follows
            // the last matched word has no influence.
            if (match && k + 1 < n)
                match = separators_match(slice(text, text_spans[i + k].end, text_spans[i + k + 1].start),
                                         slice(phrase, phrase_spans[k].end, phrase_spans[k + 1].start));
        }
        if (match) out.push_back({text_spans[i].start, text_spans[i + n - 1].end});
    }
    return out;
}

}  // namespace pellumbrax::study_links
