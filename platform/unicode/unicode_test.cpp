#include "platform/unicode/unicode.hpp"

#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <random>

#include <string>
#include <vector>

namespace pellumbrax::unicode {
namespace {

const std::string fffd = "\xEF\xBF\xBD";

std::string times(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(UnicodeProperties, Table) {
    struct Case { char32_t c; bool white, alpha, numeric; };
    const std::vector<Case> cases = {
        {U' ', true, false, false},      {U'\t', true, false, false},
        {U'\n', true, false, false},     {U'\v', true, false, false},
        {U'\f', true, false, false},     {U'\r', true, false, false},
        {0x85, true, false, false},      {0xA0, true, false, false},
        {0x1680, true, false, false},    {0x2003, true, false, false},
        {0x2028, true, false, false},    {0x2029, true, false, false},
        {0x202F, true, false, false},    {0x205F, true, false, false},
        {0x3000, true, false, false},    {0x200B, false, false, false},  // zero width space
        {0xFEFF, false, false, false},   {U'a', false, true, false},
        {U'Z', false, true, false},      {U'ж', false, true, false},
        {U'中', false, true, false},      {0x0345, false, true, false},  // combining ypogegrammeni
        {0x2160, false, true, true},     // Roman numeral one: Alphabetic and Nl
        {U'5', false, false, true},      {0x0663, false, false, true},  // Arabic-Indic three
        {0xB2, false, false, true},      {U'_', false, false, false},
        {U'-', false, false, false},     {0x1F600, false, false, false},
        {0xD800, false, false, false},   {0x110000, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<uint32_t>(c.c));
        EXPECT_EQ(is_white_space(c.c), c.white);
        EXPECT_EQ(is_alphabetic(c.c), c.alpha);
        EXPECT_EQ(is_numeric(c.c), c.numeric);
        EXPECT_EQ(is_alphanumeric(c.c), c.alpha || c.numeric);
    }
    EXPECT_TRUE(is_lowercase(U'ß'));
    EXPECT_TRUE(is_uppercase(U'Ж'));
    EXPECT_FALSE(is_uppercase(U'ж'));
    EXPECT_FALSE(is_lowercase(U'1'));
}

TEST(UnicodeDecode, WellFormedAndMaximalSubparts) {
    struct Case { std::string bytes; char32_t cp; size_t length; bool valid; };
    const std::vector<Case> cases = {
        {"A", U'A', 1, true},
        {"\xC2\x80", 0x80, 2, true},
        {"\xD0\xB6", U'ж', 2, true},
        {"\xE0\xA0\x80", 0x800, 3, true},
        {"\xED\x9F\xBF", 0xD7FF, 3, true},
        {"\xEF\xBF\xBF", 0xFFFF, 3, true},
        {"\xF0\x90\x80\x80", 0x10000, 4, true},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
        {"\x80", replacement_character, 1, false},
        {"\xC0\xAF", replacement_character, 1, false},
        {"\xC1\xBF", replacement_character, 1, false},
        {"\xE0\x80\x80", replacement_character, 1, false},  // overlong
        {"\xED\xA0\x80", replacement_character, 1, false},  // surrogate
        {"\xF0\x80\x80\x80", replacement_character, 1, false},
        {"\xF4\x90\x80\x80", replacement_character, 1, false},  // above U+10FFFF
        {"\xF5\x80", replacement_character, 1, false},
        {"\xFF", replacement_character, 1, false},
        {"\xF0\x9F\x98", replacement_character, 3, false},  // truncated
        {"\xF0\x9F\x98" "A", replacement_character, 3, false},
        {"\xE2\x82", replacement_character, 2, false},
        {"\xC3", replacement_character, 1, false},
        {"\xE2\x28\xA1", replacement_character, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        Decoded d = decode(c.bytes);
        EXPECT_EQ(d.code_point, c.cp);
        EXPECT_EQ(d.length, c.length);
        EXPECT_EQ(d.valid, c.valid);
    }
    EXPECT_EQ(decode("a\xD0\xB6", 1).code_point, U'ж');
}

TEST(UnicodeEncode, RoundTripsEveryScalarAndReplacesTheRest) {
    for (char32_t c = 0; c <= 0x10FFFF; c += (c < 0x3000 ? 1 : 97)) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        std::string bytes = encode_utf8(c);
        Decoded d = decode(bytes);
        ASSERT_TRUE(d.valid) << static_cast<uint32_t>(c);
        ASSERT_EQ(d.code_point, c);
        ASSERT_EQ(d.length, bytes.size());
    }
    EXPECT_EQ(encode_utf8(0x10FFFF), "\xF4\x8F\xBF\xBF");
    EXPECT_EQ(encode_utf8(0xD800), fffd);
    EXPECT_EQ(encode_utf8(0x110000), fffd);
}

TEST(UnicodeLossy, OneReplacementPerMaximalSubpart) {
    struct Case { std::string in, out; };
    const std::vector<Case> cases = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"жёлтый 😀", "жёлтый 😀"},
        {"\xF0\x9F\x98", fffd},
        {"\xC0\xAF", fffd + fffd},
        {"a\xF0\x9F\x98z", "a" + fffd + "z"},
        {"\xED\xA0\x80", fffd + fffd + fffd},
        {"\xE2\x82\xE2\x82\xAC", fffd + "€"},
        {"\x80\x80", fffd + fffd},
        {"\xF4\x90\x80\x80", times(fffd, 4)},
        // Faults after, inside and at the end of long ASCII runs.
        {std::string(40, 'a') + "\x80" + std::string(40, 'b'), std::string(40, 'a') + fffd + std::string(40, 'b')},
        {std::string(31, 'a') + "\xC3\xA9" + std::string(33, 'b'), std::string(31, 'a') + "é" + std::string(33, 'b')},
        {std::string(64, 'a') + "\xE2\x82", std::string(64, 'a') + fffd},
        // The example of the Unicode Standard's U+FFFD substitution practice.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(to_utf8_lossy(c.in), c.out);
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
        EXPECT_TRUE(is_valid_utf8(to_utf8_lossy(c.in)));
    }
}

// ICU's converter follows the same substitution practice; random byte strings drawn mostly from
// lead and continuation bytes exercise every kind of broken sequence.
TEST(UnicodeLossy, AgreesWithIcuOnRandomBytes) {
    std::mt19937 random(12345);
    const unsigned char pool[] = {0x41, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0,
                                  0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
    for (int round = 0; round < 20000; ++round) {
        std::string bytes;
        size_t length = random() % 9;
        for (size_t i = 0; i < length; ++i) bytes.push_back(static_cast<char>(pool[random() % sizeof pool]));

        std::u16string utf16(bytes.size() + 1, u'\0');
        int32_t utf16_length = 0;
        UErrorCode status = U_ZERO_ERROR;
        u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &utf16_length, bytes.data(),
                             static_cast<int32_t>(bytes.size()), 0xFFFD, nullptr, &status);
        ASSERT_TRUE(U_SUCCESS(status));
        std::string expected(utf16_length * 3 + 1, '\0');
        int32_t expected_length = 0;
        u_strToUTF8(expected.data(), static_cast<int32_t>(expected.size()), &expected_length, utf16.data(),
                    utf16_length, &status);
        ASSERT_TRUE(U_SUCCESS(status));
        expected.resize(static_cast<size_t>(expected_length));
        ASSERT_EQ(to_utf8_lossy(bytes), expected) << testing::PrintToString(bytes);
        // The same bytes inside ASCII runs at every offset of the check's 32-byte blocks.
        const std::string padded = std::string(round % 40, 'a') + bytes + std::string(33, 'b');
        ASSERT_EQ(is_valid_utf8(padded), expected == bytes) << testing::PrintToString(padded);
    }
}

TEST(UnicodeTrim, WhiteSpaceProperty) {
    struct Case { std::string in, both, start, end; };
    const std::vector<Case> cases = {
        {"", "", "", ""},
        {"   ", "", "", ""},
        {" a b ", "a b", "a b ", " a b"},
        {"\t\r\n x\n", "x", "x\n", "\t\r\n x"},
        {"\u3000\u00A0слово\u2029\u0085", "слово", "слово\u2029\u0085", "\u3000\u00A0слово"},
        {"\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B", "\u200Bx\u200B"},  // not White_Space
        {"x\xA0", "x\xA0", "x\xA0", "x\xA0"},  // a stray continuation byte is not a space
        {"\xC2", "\xC2", "\xC2", "\xC2"},
        {" \x80 ", "\x80", "\x80 ", " \x80"},
        {"\xE3\x80\x80\xE3\x80\x80", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(trim(c.in), c.both);
        EXPECT_EQ(trim_start(c.in), c.start);
        EXPECT_EQ(trim_end(c.in), c.end);
    }
}

TEST(UnicodeScalars, CountAndCut) {
    EXPECT_EQ(scalar_count(""), 0u);
    EXPECT_EQ(scalar_count("abc"), 3u);
    EXPECT_EQ(scalar_count("жёлтый"), 6u);
    EXPECT_EQ(scalar_count("😀a"), 2u);
    EXPECT_EQ(scalar_count("e\u0301"), 2u);  // a combining mark is its own scalar value
    EXPECT_EQ(scalar_count("\xC0\xAF"), 2u);
    EXPECT_EQ(scalar_count("\xF0\x9F\x98"), 1u);

    struct Case { std::string in; size_t n; std::string out; };
    const std::vector<Case> cases = {
        {"abcdef", 3, "abc"},
        {"abc", 10, "abc"},
        {"abc", 0, ""},
        {"жёлтый", 2, "жё"},
        {"a😀b", 2, "a😀"},
        {"a😀b", 1, "a"},
        {"\xF0\x9F\x98" "x", 1, "\xF0\x9F\x98"},
        {"", 5, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(take_scalars(c.in, c.n), c.out);
    }
}

TEST(UnicodeCase, FullLowerCaseWithRootLocale) {
    struct Case { std::string in, out; };
    const std::vector<Case> cases = {
        {"", ""},
        {"Hello, WORLD 42", "hello, world 42"},
        {"\u0130", "i\u0307"},          // İ: full mapping, not the Turkish one
        {"I", "i"},                     // no Turkish dotless i
        {"\u1E9E", "\u00DF"},           // ẞ -> ß
        {"ПРИВЕТ Ёж", "привет ёж"},
        {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C2"},  // final sigma in context
        {"\u2160", "\u2170"},           // Roman numeral
        {"ß", "ß"},
        {"A\xC0Z", "a" + fffd + "z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(to_lower(c.in), c.out);
    }
}

TEST(UnicodeCase, FullCaseFolding) {
    struct Case { std::string in, out; };
    const std::vector<Case> cases = {
        {"MiXeD", "mixed"},
        {"Straße", "strasse"},
        {"\u1E9E", "ss"},
        {"\uFB01", "fi"},
        {"\u0130", "i\u0307"},
        {"\u03C2", "\u03C3"},  // final sigma folds to sigma
        {"ЁЖИК", "ёжик"},
        {"\xFF", fffd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(fold_case(c.in), c.out);
    }
    EXPECT_EQ(fold_case("STRASSE"), fold_case("straße"));
}

}  // namespace
}  // namespace pellumbrax::unicode
