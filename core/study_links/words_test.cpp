#include "core/study_links/words.hpp"

#include <gtest/gtest.h>

namespace pellumbrax::study_links {
namespace {

TEST(WordSpans, RunsOfLettersNumbersAndLowLines) {
    EXPECT_EQ(word_spans("Hello, мир_2 ½!"), (std::vector<Range>{{0, 5}, {7, 15}, {16, 18}}));
    EXPECT_EQ(word_spans("map-x (y)"), (std::vector<Range>{{0, 3}, {4, 5}, {7, 8}}));
    EXPECT_TRUE(word_spans(" *-- ").empty());
    EXPECT_TRUE(word_spans("").empty());
    EXPECT_EQ(word_spans("a\xFF" "b"), (std::vector<Range>{{0, 1}, {2, 3}}));  // ill-formed bytes split words
}

TEST(ComparableWord, StemsOnlyRussianWordsWithLongEnoughStems) {
    struct Case {
        const char* word;
        const char* lower;
        std::optional<std::string> stem;
    };
    const Case cases[] = {
        {"Хранилище", "хранилище", "хранилищ"},
        {"ХРАНИЛИЩУ", "хранилищу", "хранилищ"},
        {"карточки", "карточки", "карточк"},
        {"ёлки", "ёлки", "елк"},          // the stemmer folds ё to е
        {"хранилищ", "хранилищ", std::nullopt},  // the stem equals the word
        {"его", "его", std::nullopt},     // a stem of two characters is too short
        {"Parsers", "parsers", std::nullopt},
        {"карта2", "карта2", std::nullopt},
        {"карта_x", "карта_x", std::nullopt},
        {"їжак", "їжак", std::nullopt},   // outside the Russian alphabet
        {"İ", "i\u0307", std::nullopt},   // full lower case changes the length
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        const auto key = comparable_word(c.word);
        EXPECT_EQ(key.lower, c.lower);
        EXPECT_EQ(key.stem, c.stem);
        EXPECT_EQ(key.key(), c.stem ? *c.stem : std::string(c.lower));
    }
}

TEST(InflectedSpans, MatchesWordsByFormOrStemAndSeparators) {
    struct Case {
        const char* text;
        const char* phrase;
        std::vector<Range> expected;
    };
    const Case cases[] = {
        {"map map map", "map map", {{0, 7}, {4, 11}}},  // windows advance one word at a time
        {"Study  map", "study map", {{0, 10}}},         // any whitespace matches any other
        {"Study\tmap", "study\u00A0map", {{0, 9}}},
        {"study-map", "study map", {}},                 // punctuation must be the same
        {"study-map", "Study-Map", {{0, 9}}},
        {"Доступ к хранилищу открыт", "Хранилище", {{16, 34}}},
        {"в лесу и в лес", "леса", {{3, 11}, {18, 24}}},  // key against lower case
        {"Parsers", "parser", {}},
        {"map", "?map", {}},                            // a phrase must begin and end with a word
        {"map", "map!", {}},
        {"map", "", {}},
        {"", "map", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.phrase);
        EXPECT_EQ(inflected_spans(c.text, c.phrase), c.expected);
    }
}

}  // namespace
}  // namespace pellumbrax::study_links
