/*
 * Tests the JSON reader and writer with declared records, generic values and raw text. The types
 * at the top are tied to JSON by their json_describe overloads, and error_of and value_error turn
 * a refusal into its message, so that tests compare whole strings. The larger tests feed input
 * from small generators with fixed starting states to the block-wise code and compare it with
 * plain byte-by-byte references or with nlohmann::json. Counters at the end of some of them make
 * sure that enough of the wanted cases came up.
 */
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "testing/failure.hpp"

namespace pellumbrax::json_test {
namespace json = pellumbrax::json;
using testing::failure_message;

// Two variants, so an unknown one is answered with "expected `en` or `ru`"; the three of Shade
// below bring out the "one of" wording.
enum class Lang { en, ru };
constexpr auto json_describe(json::Tag<Lang>) {
    return json::enumeration<Lang>("enum Lang", {{"en", Lang::en}, {"ru", Lang::ru}});
}

enum class Shade { light, dark, dim };
constexpr auto json_describe(json::Tag<Shade>) {
    return json::enumeration<Shade>("enum Shade", {{"light", Shade::light}, {"dark", Shade::dark}, {"dim", Shade::dim}});
}

// flag is written only when true: an x of -4 with flag false comes out as {"x":-4}.
struct Inner {
    int32_t x = 0;
    bool flag = false;
    bool operator==(const Inner&) const = default;
};
constexpr auto json_describe(json::Tag<Inner>) {
    return json::record<Inner>("struct Inner", json::field("x", &Inner::x), json::field("flag", &Inner::flag, json::skip_false));
}

// Eleven fields, a number that tests below rely on: "expected struct Sample with 11 elements" for
// an empty array, and arrays of twelve that must be refused. Adding a field changes those.
struct Sample {
    std::string name;
    uint8_t small = 0;
    std::optional<uint32_t> count;
    std::optional<uint64_t> big;
    std::vector<Inner> items;
    std::map<std::string, std::string> tags;
    std::optional<Lang> lang;
    nlohmann::json data;
    double ratio = 0;
    std::optional<std::vector<std::string>> list;
    // Not zero, so that tests can tell a missing level, which leaves 3, from a null one, which
    // null_default reads as 0.
    int32_t level = 3;
    bool operator==(const Sample&) const = default;
};
// The order here is the order of writing and of the positional array form. The unary plus turns
// the lambda into a plain function pointer, the test by which a zero ratio is left out.
constexpr auto json_describe(json::Tag<Sample>) {
    return json::record<Sample>(
        "struct Sample", json::field("name", &Sample::name), json::field("small", &Sample::small, json::defaulted),
        json::field("count", &Sample::count), json::field("big", &Sample::big),
        json::field("items", &Sample::items, json::skip_empty), json::field("tags", &Sample::tags, json::skip_empty),
        json::field("lang", &Sample::lang), json::field("data", &Sample::data, json::skip_null),
        json::field("ratio", &Sample::ratio, json::defaulted, +[](const double& r) { return r == 0; }),
        json::field("list", &Sample::list), json::field("level", &Sample::level, json::defaulted | json::null_default));
}

struct Strict {
    std::string a;
    std::optional<std::string> b;
};
// deny_unknown makes a key outside the list an error, where Sample passes over it.
constexpr auto json_describe(json::Tag<Strict>) {
    return json::record<Strict>("struct Strict", json::field("a", &Strict::a), json::field("b", &Strict::b)).deny_unknown();
}

struct Open {
    std::string id;
    std::optional<std::string> gone;
    nlohmann::json rest;
};
// Unlisted members are gathered into rest and written after the listed ones. write_null keeps an
// empty gone in the text as null, where an empty optional is otherwise left out.
constexpr auto json_describe(json::Tag<Open>) {
    return json::record<Open>("struct Open", json::field("id", &Open::id),
                              json::field("gone", &Open::gone, json::write_null))
        .rest(&Open::rest);
}

// For text that must be refused: the error's message, position included.
template <class T>
std::string error_of(std::string_view text) {
    return failure_message([&] { json::from_text<T>(text); });
}

// The same for a generic value, whose messages have no line and column.
template <class T>
std::string value_error(const nlohmann::json& v) {
    return failure_message([&] { json::from_value<T>(v); });
}

TEST(JsonRecord, ReadsAndWritesDeclaredOrderWithSkipRules) {
    const auto s = json::from_text<Sample>(
        R"({"tags":{"b":"1","B":"2","a":"3"},"zz":{"deep":[1,{"x":null}]},"name":"n","items":[{"x":-4},{"x":2,"flag":true}],)"
        R"("lang":{"ru":null},"data":{"k":[1,2.5,"s"]},"ratio":0.25,"list":[],"count":null})");
    EXPECT_EQ(s.name, "n");
    EXPECT_EQ(s.small, 0);
    EXPECT_FALSE(s.count);
    // A variant is also read from a map with the variant as its one key and null inside; it is
    // written back as the plain string.
    EXPECT_EQ(s.lang, Lang::ru);
    EXPECT_EQ(s.level, 3);
    ASSERT_TRUE(s.list);
    // An empty list is kept apart from a missing one: it is written as [] below, while the empty
    // count is left out.
    EXPECT_TRUE(s.list->empty());
    // Tags follow the byte-wise order of std::map, so "B" (0x42) comes before "a" (0x61) whatever
    // their order in the input.
    EXPECT_EQ(json::to_text(s),
              R"({"name":"n","small":0,"items":[{"x":-4},{"x":2,"flag":true}],"tags":{"B":"2","a":"3","b":"1"},)"
              R"("lang":"ru","data":{"k":[1,2.5,"s"]},"ratio":0.25,"list":[],"level":3})");
    EXPECT_EQ(json::from_text<Sample>(json::to_text(s)), s);
    EXPECT_EQ(json::from_value<Sample>(json::to_value(s)), s);
    EXPECT_EQ(json::to_value(s).dump(), json::dump(json::to_value(s)));
}

// Null is taken where the type or an option has room for it: optionals, level with null_default,
// generic data. Plain strings, vectors and maps refuse it, even where the field may be missing.
TEST(JsonRecord, NullHandling) {
    EXPECT_FALSE(json::from_text<Sample>(R"({"name":"n","list":null})").list);
    EXPECT_EQ(json::from_text<Sample>(R"({"name":"n","level":null})").level, 0);
    EXPECT_TRUE(json::from_text<Sample>(R"({"name":"n","data":null})").data.is_null());
    EXPECT_EQ(error_of<Sample>(R"({"name":null})"), "invalid type: null, expected a string at line 1 column 12");
    EXPECT_EQ(error_of<Sample>(R"({"name":"n","items":null})"),
              "invalid type: null, expected a sequence at line 1 column 24");
    EXPECT_EQ(error_of<Sample>(R"({"name":"n","tags":null})"), "invalid type: null, expected a map at line 1 column 23");
}

TEST(JsonRecord, MessagesQuoteAnExcerptOfAHugeValue) {
    const std::string huge(10'000'000, 'v');
    const std::string cut = std::string(max_echoed, 'v') + "\u2026";
    // The column still counts the whole string: 21 bytes up to and including its opening quote,
    // then the v's, then the closing quote, hence size + 22.
    EXPECT_EQ(error_of<Sample>(R"({"name":"n","small":")" + huge + "\"}"),
              "invalid type: string \"" + cut + "\", expected u8 at line 1 column " + std::to_string(huge.size() + 22));
    EXPECT_EQ(value_error<Sample>(nlohmann::json(huge)), "invalid type: string \"" + cut + "\", expected struct Sample");
    EXPECT_EQ(json::unknown_field(huge, nullptr, 0), "unknown field `" + cut + "`, there are no fields");
    EXPECT_EQ(json::unknown_variant(huge, nullptr, 0), "unknown variant `" + cut + "`, there are no variants");
}

TEST(JsonRecord, TypedReaderMessagesFromText) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The column counts the bytes of the line taken when the error is found. In {"name":5} eight
    // come before the 5, giving 9, but an opening bracket is refused before it is taken and gives
    // 8. Where one byte is out of place, as the second quote pair after {"name" and a blank, the
    // column is that byte's own, 9.
    const Case cases[] = {
        {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"name":-5})", "invalid type: integer `-5`, expected a string at line 1 column 10"},
        {R"({"name":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 11"},
        {R"({"name":true})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
        {R"({"name":[1]})", "invalid type: sequence, expected a string at line 1 column 8"},
        {R"({"name":{}})", "invalid type: map, expected a string at line 1 column 8"},
        {R"({"name":"n","small":"x\"y"})", "invalid type: string \"x\\\"y\", expected u8 at line 1 column 26"},
        {"{\"name\":\"n\",\"small\":\"\x7f\"}", "invalid type: string \"\\u{7f}\", expected u8 at line 1 column 23"},
        {R"({"name":"n","small":256})", "invalid value: integer `256`, expected u8 at line 1 column 23"},
        {R"({"name":"n","small":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 22"},
        {R"({"name":"n","count":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 23"},
        {R"({"name":"n","count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
        {R"({"name":"n","big":1e2})", "invalid type: floating point `100.0`, expected u64 at line 1 column 21"},
        {R"({"name":"n","level":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 30"},
        {R"({"name":"n","level":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 31"},
        {R"({"name":"n","ratio":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 23"},
        {R"({"name":"n","items":[{"x":1,"flag":1}]})", "invalid type: integer `1`, expected a boolean at line 1 column 36"},
        {R"({"small":1})", "missing field `name` at line 1 column 11"},
        {"{\n  \"name\": \"a\",\n  \"name\": \"b\"\n}", "duplicate field `name` at line 3 column 8"},
        {R"({"name":"n","lang":"de"})", "unknown variant `de`, expected `en` or `ru` at line 1 column 23"},
        {R"({"name":"n","lang":5})", "invalid type: integer `5`, expected enum Lang at line 1 column 20"},
        {R"({"name":"n","lang":{"ru":1}})", "invalid type: integer `1`, expected unit at line 1 column 26"},
        {R"({"name":"n","lang":{"en":null,"ru":null}})",
         "invalid value: map, expected map with a single key at line 1 column 35"},
        {R"({"name":"n"} x)", "trailing characters at line 1 column 14"},
        {R"({"name":"n"}})", "trailing characters at line 1 column 13"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"name":"n")", "EOF while parsing an object at line 1 column 11"},
        {R"({"name":"n)", "EOF while parsing a string at line 1 column 10"},
        {R"({"name":"n","list":["a")", "EOF while parsing a list at line 1 column 23"},
        {R"({"name":"n",})", "trailing comma at line 1 column 13"},
        {R"({"name" "n"})", "expected `:` at line 1 column 9"},
        {R"({"name":"n" "x":1})", "expected `,` or `}` at line 1 column 13"},
        {R"({name:"n"})", "key must be a string at line 1 column 2"},
        {R"({"name":"n","list":["a" "b"]})", "expected `,` or `]` at line 1 column 25"},
        {R"({"name":nul})", "expected ident at line 1 column 12"},
        {R"({"name":"n","small":01})", "invalid number at line 1 column 22"},
        {R"({"name":"\q"})", "invalid escape at line 1 column 11"},
        {R"({"name":"\ud800"})", "lone leading surrogate in hex escape at line 1 column 15"},
        {"{\"name\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {"{\"name\":\"a\x1f\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {"{\"name\":\"a\xff\"}", "invalid unicode code point at line 1 column 11"},
        {"{\"name\":\"a\xc3\"}", "invalid unicode code point at line 1 column 11"},
        {"{\"name\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 10"},
        {"{\"zz\":\"\xc0\xaf\",\"name\":\"a\"}", "invalid unicode code point at line 1 column 8"},
        {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
        {"[]", "invalid length 0, expected struct Sample with 11 elements at line 1 column 2"},
        {R"(["n",1,null,null,[],{},null,null,0,null,1,2])",
         "invalid length 12, expected fewer elements in array at line 1 column 44"},
        {"x", "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<Sample>(c.text), c.message) << c.text;
}

TEST(JsonRecord, ReaderErrorCarriesItsPosition) {
    try {
        // The position sits in the error apart from the reason: the 7 is the ninth byte of the
        // second line.
        json::from_text<Sample>("{\n\"name\": 7}");
        FAIL();
    } catch (const json::ReadError& e) {
        EXPECT_EQ(e.reason(), "invalid type: integer `7`, expected a string");
        EXPECT_EQ(e.line(), 2u);
        EXPECT_EQ(e.column(), 9u);
    }
}

TEST(JsonRecord, MessagesFromValueHaveNoPosition) {
    EXPECT_EQ(value_error<Sample>(nlohmann::json{{"name", 5}}), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(value_error<Sample>(nlohmann::json::object()), "missing field `name`");
    EXPECT_EQ(value_error<Sample>(nlohmann::json{{"name", "n"}, {"count", 1.0}}),
              "invalid type: floating point `1.0`, expected u32");
    EXPECT_EQ(value_error<Sample>(nlohmann::json{{"name", "n"}, {"small", -3}}), "invalid value: integer `-3`, expected u8");
    EXPECT_EQ(value_error<Sample>(nlohmann::json::array({"n", 1, nullptr, nullptr, nlohmann::json::array(),
                                                        nlohmann::json::object(), nullptr, nullptr, 0, nullptr, 1, 2})),
              "invalid length 12, expected fewer elements in array");
    EXPECT_EQ(value_error<Sample>("s"), "invalid type: string \"s\", expected struct Sample");
    // A repeated key already collapsed to its last value in the generic value.
    EXPECT_EQ(json::from_value<Sample>(json::parse(R"({"name":"a","name":"b"})")).name, "b");
}

TEST(JsonRecord, PositionalArrayForm) {
    // An array fills the fields in declared order: name, small, count, big. The seven left over
    // keep their defaults, so level is 3.
    const auto s = json::from_text<Sample>(R"(["n",7,null,9])");
    EXPECT_EQ(s.name, "n");
    EXPECT_EQ(s.small, 7);
    EXPECT_FALSE(s.count);
    EXPECT_EQ(s.big, 9u);
    EXPECT_EQ(s.level, 3);
    EXPECT_EQ(json::from_value<Sample>(nlohmann::json::array({"n"})).name, "n");
}

TEST(JsonRecord, UnknownFieldsSkippedRefusedOrKept) {
    EXPECT_EQ(json::from_text<Strict>(R"({"a":"x"})").a, "x");
    // The refusal comes right after the key, at byte 12, before its value is looked at.
    EXPECT_EQ(error_of<Strict>(R"({"a":"x","c":1})"), "unknown field `c`, expected `a` or `b` at line 1 column 12");
    EXPECT_EQ(value_error<Strict>(nlohmann::json{{"a", "x"}, {"c", 1}}), "unknown field `c`, expected `a` or `b`");
    // Both unlisted members land in rest and come out sorted, a before z, since a nlohmann object
    // keeps its keys in order.
    const auto o = json::from_text<Open>(R"({"z":[1],"id":"i","a":{"b":null}})");
    EXPECT_EQ(o.rest, nlohmann::json::parse(R"({"a":{"b":null},"z":[1]})"));
    EXPECT_EQ(json::to_text(o), R"({"id":"i","gone":null,"a":{"b":null},"z":[1]})");
    // A skipped value is still checked.
    EXPECT_EQ(error_of<Sample>(R"({"name":"n","other":[1,]})"), "trailing comma at line 1 column 24");
}

TEST(JsonRecord, MessageListsForManyNames) {
    const std::string_view names[] = {"flow", "dependency", "association"};
    // The wording goes by the count: none, one, two joined by "or", and from three on "one of"
    // with commas.
    EXPECT_EQ(json::unknown_variant("x", names, 3), "unknown variant `x`, expected one of `flow`, `dependency`, `association`");
    EXPECT_EQ(json::unknown_field("x", names, 1), "unknown field `x`, expected `flow`");
    EXPECT_EQ(json::unknown_field("x", names, 0), "unknown field `x`, there are no fields");
    EXPECT_EQ(error_of<std::optional<Shade>>(R"("x")"),
              "unknown variant `x`, expected one of `light`, `dark`, `dim` at line 1 column 3");
}

// nested(2) is [[]]: depth counts the brackets open at the innermost point.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonDepth, RefusesOneHundredTwentyEightLevels) {
    // 127 levels are the most the reader takes; the bracket that opens the 128th is refused, and
    // its place is the column.
    EXPECT_NO_THROW(json::parse(nested(127)));
    EXPECT_EQ(failure_message([] { json::parse(nested(128)); }), "recursion limit exceeded at line 1 column 128");
    EXPECT_NO_THROW(json::from_text<nlohmann::json>(nested(127)));
    // Skipped values nest under the record's own level.
    const std::string inside = R"({"name":"n","x":)" + nested(126) + "}";
    // The record's own brace is one level, so 126 brackets inside it reach 127.
    EXPECT_NO_THROW(json::from_text<Sample>(inside));
    const std::string too_deep = R"({"name":"n","x":)" + nested(127) + "}";
    // Sixteen bytes come before the brackets, and the 127th of them opens level 128: 16 + 127 =
    // 143.
    EXPECT_EQ(error_of<Sample>(too_deep), "recursion limit exceeded at line 1 column 143");
    std::string objects;
    for (int i = 0; i < 128; ++i) objects += "{\"a\":";
    EXPECT_THROW(json::parse(objects + "1" + std::string(128, '}')), json::ReadError);
}

TEST(JsonWriter, EscapesOnlyWhatMustBe) {
    const std::string body = "a\nb\tc\"d\\e/f\x1b\x1f\x7f\b\f\r\x01 Привет";
    EXPECT_EQ(json::to_text(body), "\"a\\nb\\tc\\\"d\\\\e/f\\u001b\\u001f\x7f\\b\\f\\r\\u0001 Привет\"");
    EXPECT_EQ(json::from_text<std::string>(json::to_text(body)), body);
    // The length is given because the text ends in a zero byte: é takes two bytes, the slash one,
    // the emoji four and the zero one, eight in all.
    EXPECT_EQ(json::from_text<std::string>(R"("\u00e9\/\ud83d\ude00\u0000")"), std::string("é/😀\0", 8));
    // The last low surrogate, and the last scalar value of all.
    EXPECT_EQ(json::from_text<std::string>(R"("\ud83d\udfff")"), "\xF0\x9F\x9F\xBF");
    EXPECT_EQ(json::from_text<std::string>(R"("\udbff\udfff")"), "\xF4\x8F\xBF\xBF");
    // The long form exercises the block scanner across its boundaries.
    std::string longer;
    for (int i = 0; i < 100; ++i) longer += std::string(static_cast<size_t>(i % 17), 'x') + (i % 3 ? "\"" : "й");
    EXPECT_EQ(json::from_text<std::string>(json::to_text(longer)), longer);
}

std::string reference_escape(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char ch : s) {
        // Where char is signed, bytes from 0x80 on would be negative, pass for control characters
        // and index hex out of range.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\b') out += "\\b";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\f') out += "\\f";
        else if (c == '\r') out += "\\r";
        else if (c < 0x20) out += std::string("\\u00") + hex[c >> 4] + hex[c & 15];
        else out += ch;
    }
    return out + "\"";
}

// The block writer takes several roads by length and by escape density; each must agree with
// the byte-by-byte rule.
TEST(JsonWriter, BlockEscapingAgreesWithTheByteRule) {
    // The state must not start at zero: the shifts and xors below would then give zero for ever.
    uint64_t state = 12345;
    auto next = [&] {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return state;
    };
    const std::string pieces[] = {"a", "Ж", "\n", "\t", "\r", "\"", "\\", "\x01", "\x1f", "\b", "\f", "/", "\x7f", "xyzxyzxyzxyzxyz"};
    for (int round = 0; round < 600; ++round) {
        std::string s;
        const size_t length = next() % 3000;
        // One step in `density` on average adds a piece, the others a plain letter: with 1 the
        // string is pieces throughout, with 60 long plain runs lie between them.
        const uint64_t density = 1 + next() % 60;
        while (s.size() < length) s += next() % density == 0 ? pieces[next() % 14] : std::string(1, static_cast<char>('a' + next() % 26));
        ASSERT_EQ(json::to_text(s), reference_escape(s)) << round;
#if defined(__SSE2__)
        // The rounds without 32-byte registers, which this processor may never choose.
        std::string narrow = "\"";
        {
            json::StringOutput out(narrow);
            // The rounds hand back where they stopped, and escape_direct writes what is left. The
            // quotes are added here, since neither call writes them.
            const char* rest = json::detail::escape_rounds_sse2(out, s.data(), s.data() + s.size());
            json::detail::escape_direct(out, rest, s.data() + s.size());
            out.push_back('"');
        }
        ASSERT_EQ(narrow, reference_escape(s)) << round;
#endif
        std::string appended = "prefix";
        json::write_text(appended, s);
        ASSERT_EQ(appended, "prefix" + reference_escape(s));
    }
    // JSON text written as a string: escapes every few bytes, now and then a rarer one.
    const std::string dense[] = {"\"", "\\", "\n", "\t", "\r", "\"", "\"", "\x01", "\b", "\x1f"};
    for (int round = 0; round < 400; ++round) {
        std::string s;
        const size_t length = next() % 2000;
        const uint64_t density = 1 + next() % 6;
        // One escape in ten, or one in a thousand in odd rounds, is drawn from the whole list, so
        // some strings hold the rarer escapes again and again and others next to none.
        const uint64_t rare = round % 2 ? 1000 : 10;
        while (s.size() < length)
            s += next() % density == 0 ? dense[next() % (next() % rare == 0 ? 10 : 7)]
                                       : std::string(1, static_cast<char>('a' + next() % 26));
        ASSERT_EQ(json::to_text(s), reference_escape(s)) << round;
    }
}

// What the string reader must answer, byte by byte: the text up to the closing quote, or the
// first control character or ill-formed sequence, at its column.
std::string reference_string_read(const std::string& text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    // Starts past the opening quote. The end of the text is not tested for: the text must have a
    // closing quote, with no half escape before it that would swallow it.
    for (size_t i = 1;;) {
        const unsigned char c = bytes[i];
        // i counts from zero and the column from one; both count bytes, not characters.
        const std::string column = " at line 1 column " + std::to_string(i + 1);
        // The value comes from nlohmann's own parser, so that the tested reader is not its own
        // measure.
        if (c == '"') return "value " + nlohmann::json::parse(text).get<std::string>();
        if (c == '\\') {  // the pieces below hold only valid escapes
            i += bytes[i + 1] == 'u' ? 6 : 2;
            continue;
        }
        if (c < 0x20) return "control character (\\u0000-\\u001F) found while parsing a string" + column;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // Zero stands for an ill-formed sequence, any other number is the length to pass over. A
        // sequence cut off by the closing quote is ill-formed too.
        const size_t n = json::detail::utf8_sequence(bytes + i, bytes + text.size());
        if (n == 0) return "invalid unicode code point" + column;
        i += n;
    }
}

TEST(JsonReader, BlockUtf8CheckAgreesWithTheByteRule) {
    uint64_t state = 777;
    auto next = [&] {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return state;
    };
    // Among these are the edges of the valid ranges: U+0080, U+D7FF just below the surrogates,
    // U+FFFF and U+10FFFF.
    const std::string good[] = {"a",    " ",      "Ж",      "€",      "😀",          "\xf4\x8f\xbf\xbf", "\xef\xbf\xbf",
                                "\xed\x9f\xbf", "\xc2\x80", "\\n", "\\\"", "\\\\", "\\/", "\\t",
                                "\\r", "\\b", "\\f", "\\u00e9", "\\ud83d\\ude00"};
    // Stray and cut-off sequences, overlong forms such as C0 AF, surrogates (ED A0 80), values
    // past U+10FFFF (F4 90 80 80), and two bare control characters. A cut-off one stays wrong
    // whatever follows, as no good piece begins with a continuation byte.
    const std::string bad[] = {"\xff", "\xc3", "\x80", "\xbf", "\xc0\xaf", "\xc1\xbf", "\xe0\x80\x80", "\xe0\x9f\xbf",
                               "\xed\xa0\x80", "\xed\xbf\xbf", "\xf0\x80\x80\x80", "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80",
                               "\xf5\x80\x80\x80", "\xe2\x82", "\xf0\x9f\x98", "\xe2", "\xf0", "\x01", "\x1f"};
    for (int round = 0; round < 4000; ++round) {
        std::string s;
        const size_t length = next() % 90;
        while (s.size() < length) s += good[next() % std::size(good)];
        // Three rounds in four carry one bad piece at a varying offset, with some forty bytes at
        // most drawn after it; the fourth must read as a value.
        if (round % 4 != 0) {
            // A sequence may be cut off by what follows it: valid text, an escape or the quote.
            s += bad[next() % std::size(bad)];
            const size_t more = next() % 40;
            while (s.size() < length + more) s += good[next() % std::size(good)];
        }
        if (round % 3 == 0) s += "\\n";
        const std::string text = "\"" + s + "\"";
        std::string got;
        try {
            got = "value " + json::parse(text).get<std::string>();
        } catch (const json::ReadError& e) {
            got = e.what();
        }
        std::string expected = reference_string_read(text);
        ASSERT_EQ(got, expected) << round << " " << text;
    }
}

// The check of a whole text at once, after which the string scan passes over characters unseen:
// every block boundary, a sequence cut off by one, and the text's end.
TEST(JsonReader, WholeTextUtf8CheckAgreesWithTheByteRule) {
    // Plain ASCII is well formed by any rule, so false here means that the check itself is not
    // available.
    if (!json::detail::known_utf8("a")) GTEST_SKIP() << "the whole-text check needs AVX2";
    uint64_t state = 4242;
    auto next = [&] {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return state;
    };
    // The text is raw bytes, not JSON, so quotes and newlines are ordinary. The zero byte needs
    // the counted constructor, and the run of 40 is longer than a 32-byte register.
    const std::string good[] = {"a", "\"", "\n", "Ж", "€", "😀", "\xf4\x8f\xbf\xbf", "\xef\xbf\xbf", "\xed\x9f\xbf",
                                "\xc2\x80", std::string(1, '\0'), std::string(40, 'x')};
    const std::string bad[] = {"\xff", "\xc3", "\x80", "\xc0\xaf", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xf0\x8f\xbf\xbf",
                               "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xe2\x82", "\xf0\x9f\x98", "\xf0"};
    // The measure: one character at a time through utf8_sequence, with ASCII passed over directly.
    auto well_formed = [](const std::string& text) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        for (size_t i = 0; i < text.size();) {
            if (bytes[i] < 0x80) {
                ++i;
                continue;
            }
            const size_t n = json::detail::utf8_sequence(bytes + i, bytes + text.size());
            if (n == 0) return false;
            i += n;
        }
        return true;
    };
    int refused = 0;
    for (int round = 0; round < 6000; ++round) {
        std::string text;
        const size_t length = next() % 260;
        const size_t cut_in = next() % 260;  // where an ill-formed piece goes, in odd rounds
        while (text.size() < length) {
            // The window of four bytes allows for steps that jump over cut_in itself. A longer
            // piece may still miss it, or the text end before it, so an odd round is not bound to
            // be ill-formed and well_formed decides.
            if (round % 2 == 1 && text.size() >= cut_in && text.size() < cut_in + 4) text += bad[next() % std::size(bad)];
            text += good[next() % std::size(good)];
        }
        // Cutting inside a character leaves a lead byte without its rest at the very end. The
        // modulus needs a text that is not empty.
        if (round % 7 == 0 && !text.empty()) text.resize(next() % text.size());  // perhaps within a character
        const bool expected = well_formed(text);
        refused += !expected;
        ASSERT_EQ(json::detail::known_utf8(text), expected) << round;
    }
    EXPECT_GT(refused, 500);
}

// A text found well formed as a whole takes the quicker string scan; the same string followed by
// an ill-formed byte takes the checking one. Up to that byte both must read alike: the same
// value, or the same error at the same place.
TEST(JsonReader, QuickStringScanAgreesWithTheCheckingOne) {
    if (!json::detail::known_utf8("a")) GTEST_SKIP() << "the quick scan needs AVX2";
    uint64_t state = 99;
    auto next = [&] {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return state;
    };
    const std::string pieces[] = {"a", "Ж", "😀", std::string(31, 'x'), "\\n", "\\\"", "\\\\", "\\/", "\\t", "\\b",
                                  "\\u00e9", "\\ud83d\\ude00"};
    // All ASCII, so they spoil the JSON but not the UTF-8, and the quick scan still applies. They
    // need not end in an error: a lone backslash before \n makes an escaped backslash and an n.
    const std::string faults[] = {"\\x", "\\u12", "\\ud800", "\\udc00", "\\ud800\\u0041", "\x01", "\x1f", "\"", "\\"};
    int values = 0, errors = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string s;
        // Now and then a string long enough to outgrow the decoding room more than once.
        const size_t length = round % 16 == 0 ? next() % 6000 : next() % 300;
        // With no fault wanted this is length, which the loop below stops at, so the window for a
        // fault is never entered.
        const size_t fault_at = round % 3 == 0 ? next() % 300 : length;  // a fault in a third of the rounds
        while (s.size() < length) {
            if (s.size() >= fault_at && s.size() < fault_at + 4) s += faults[next() % std::size(faults)];
            s += pieces[next() % std::size(pieces)];
        }
        // Twice: the second string is decoded in the room the first one left.
        const std::string quick = "[\"" + s + "\",\"" + s + "\"]";
        const std::string checking = "[\"" + s + "\",\"" + s + "\",\"\xff\"]";
        ASSERT_TRUE(json::detail::known_utf8(quick)) << round;
        std::string a, b;
        try {
            a = "value " + json::parse(quick).dump();
            ++values;
        } catch (const json::ReadError& e) {
            a = e.what();
            ++errors;
        }
        try {
            b = "value " + json::parse(checking).dump();
        } catch (const json::ReadError& e) {
            b = e.what();
        }
        // When the quick scan gives a value, the checking one must get as far as the bad byte.
        // That byte is third from the end, before the quote and the bracket, so its column is size
        // - 2.
        if (a.starts_with("value ")) {
            ASSERT_EQ(a, "value " + nlohmann::json::parse(quick).dump()) << round << " " << quick;
            ASSERT_EQ(b, "invalid unicode code point at line 1 column " + std::to_string(checking.size() - 2)) << round;
        } else {
            // An error inside the first two strings is met by both scans before the bad byte, so
            // the messages must be the same.
            ASSERT_EQ(a, b) << round << " " << quick;
        }
    }
    EXPECT_GT(values, 1000);
    EXPECT_GT(errors, 150);
}

// Strings passed over (skipped values, a value kept as its text) end where reading them ends,
// and fail as reading them fails, with the same message at the same place.
TEST(JsonReader, SkippingAStringAgreesWithReadingIt) {
    uint64_t state = 7;
    auto next = [&] {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return state;
    };
    // Runs of backslashes of every length, so that rounds of the block scan begin inside them.
    const std::string pieces[] = {"a", "Ж", "😀", std::string(29, 'x'), "\\n", "\\\"", "\\\\", "\\\\\\\"",
                                  "\\\\\\\\", "\\/", "\\t", "\\b", "\\f", "\\r", "\\u00e9", "\\ud83d\\ude00"};
    const std::string faults[] = {"\\x", "\\u12", "\\ud800", "\\udc00", "\\ud800\\u0041", "\x01", "\x1f", "\\"};
    int values = 0, errors = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string s;
        const size_t length = round % 8 == 0 ? next() % 3000 : next() % 400;
        // As above, length stands for no fault at all; in the other rounds the fault may also lie
        // beyond the string's end and not come up.
        const size_t fault_at = round % 3 == 0 ? next() % 400 : length;
        while (s.size() < length) {
            if (s.size() >= fault_at && s.size() < fault_at + 4) s += faults[next() % std::size(faults)];
            s += pieces[next() % std::size(pieces)];
        }
        const std::string text = "[\"" + s + "\",\"" + s + "\"" + std::string(next() % 70, ' ') + "]";
        // Goes through the array either skipping each string or reading it, and gives what was
        // passed over or the error's message.
        auto outcome = [&](bool skip) {
            try {
                json::TextSource source(text);
                std::string seen;
                source.read_array({}, [&](size_t, json::TextSource& e) {
                    // read_raw must return the string as it stands, quotes and escapes included;
                    // the reading side builds the same text from s. Equal outcomes thus also show
                    // that each string ended in the right place.
                    if (skip) seen += "[" + std::string(e.read_raw()) + "]";
                    else seen += "[\"" + s + "\"]", e.read_json();
                });
                source.finish();
                return "ends " + seen;
            } catch (const json::ReadError& e) {
                return std::string(e.what());
            }
        };
        const std::string read = outcome(false);
        ASSERT_EQ(outcome(true), read) << round << " " << text;
        ++(read.starts_with("ends ") ? values : errors);
    }
    EXPECT_GT(values, 1000);
    EXPECT_GT(errors, 300);
}

TEST(JsonWriter, PrettyLayout) {
    Sample s;
    s.name = "n";
    s.items = {{1, true}};
    s.list = std::vector<std::string>{};
    s.tags = {{"k", "v"}};
    // Only containers with something in them spread over lines: list stays []. The zero ratio, the
    // null data and the empty optionals are left out.
    EXPECT_EQ(json::to_pretty_text(s),
              "{\n"
              "  \"name\": \"n\",\n"
              "  \"small\": 0,\n"
              "  \"items\": [\n"
              "    {\n"
              "      \"x\": 1,\n"
              "      \"flag\": true\n"
              "    }\n"
              "  ],\n"
              "  \"tags\": {\n"
              "    \"k\": \"v\"\n"
              "  },\n"
              "  \"list\": [],\n"
              "  \"level\": 3\n"
              "}");
    EXPECT_EQ(json::dump_pretty(nlohmann::json::parse(R"({"b":{},"a":[[]]})")),
              "{\n  \"a\": [\n    []\n  ],\n  \"b\": {}\n}");
}

TEST(JsonGeneric, ParseKeepsLastDuplicateAndNumberKinds) {
    // big is 2^64 - 1, the last value an unsigned 64-bit integer holds; huge is one more and turns
    // into floating point, which shows in the .0 it is written with.
    const auto v = json::parse(R"( {"a":1,"a":2,"n":-3,"f":1.0,"big":18446744073709551615,"huge":18446744073709551616} )");
    EXPECT_EQ(v["a"], 2);
    EXPECT_TRUE(v["n"].is_number_integer());
    EXPECT_TRUE(v["f"].is_number_float());
    EXPECT_TRUE(v["big"].is_number_unsigned());
    EXPECT_TRUE(v["huge"].is_number_float());
    EXPECT_EQ(json::dump(v), R"({"a":2,"big":18446744073709551615,"f":1.0,"huge":18446744073709551616.0,"n":-3})");
    // Too large for a double is an error, too small is read as zero.
    EXPECT_EQ(failure_message([] { json::parse("1e999"); }), "number out of range at line 1 column 5");
    EXPECT_EQ(json::parse("1e-999"), 0.0);
    EXPECT_EQ(failure_message([] { json::parse("[1,"); }), "EOF while parsing a value at line 1 column 3");
    EXPECT_EQ(failure_message([] { json::parse("\xef\xbb\xbf{}"); }), "expected value at line 1 column 1");
}

TEST(JsonGeneric, KeysInAnyOrderAndRepeatedOnesReadAsTheSameValue) {
    const nlohmann::json expected = {{"a", 4}, {"b", 1}, {"c", {{"x", 1}, {"y", 2}}}};
    // Sorted, reversed, and with a repeated at different places; its last value is 4 each time, so
    // one expected value serves the four.
    for (const char* text : {R"({"a":4,"b":1,"c":{"x":1,"y":2}})", R"({"c":{"y":2,"x":1},"b":1,"a":4})",
                             R"({"b":1,"a":2,"c":{"x":1,"y":2},"a":4})", R"({"a":2,"b":1,"a":3,"c":{"y":2,"x":1},"a":4})"}) {
        const nlohmann::json v = json::parse(text);
        EXPECT_EQ(v, expected) << text;
        EXPECT_EQ(json::dump(v), R"({"a":4,"b":1,"c":{"x":1,"y":2}})") << text;
    }
    // Keys with escapes or beyond ASCII, inside one another's values, each keep their own text.
    const nlohmann::json nested = json::parse("{\"a\\n\":{\"b\\t\":{\"\xC3\xA9\\\"\":1}},\"z\\u0001\":[{\"c\\r\":2}]}");
    EXPECT_EQ(nested, (nlohmann::json{{"a\n", {{"b\t", {{"\xC3\xA9\"", 1}}}}}, {"z\x01", {{{"c\r", 2}}}}}));
}

TEST(JsonWriter, TextWrittenBeforeIsCopiedAsItIs) {
    const nlohmann::json value = {{"s", "q\"\nÃ©"}, {"n", {1, -2, 1.5, nullptr, true}}, {"o", nlohmann::json::object()}};
    const nlohmann::json whole = {{"a", value}, {"b", {value, 1}}};
    // written puts finished JSON text in the place of a value; dump copies it in, so marked must
    // come out just like whole. without_written turns it back into the ordinary value.
    nlohmann::json marked = {{"a", json::written(json::dump(value))}, {"b", {json::written(json::dump(value)), 1}}};
    EXPECT_TRUE(json::is_written(marked["a"]));
    // A bare binary value must not be taken for such text.
    EXPECT_FALSE(json::is_written(nlohmann::json::binary({1, 2})));
    EXPECT_EQ(json::dump(marked), json::dump(whole));
    EXPECT_EQ(json::without_written(marked), whole);
    // Binary values that are no written text stay arrays of bytes.
    EXPECT_EQ(json::dump(nlohmann::json::binary({1, 2})), "[1,2]");
}

// Texts written one after another and one inside another (a record writing a value's text
// as it goes), long and short, each come out whole: the room the thread keeps is shared by none.
TEST(JsonWriter, TextsWrittenInTurnOrInsideOneAnotherComeOutWhole) {
    const std::string long_text(3 * 1024 * 1024, 'x');  // beyond the room kept between texts
    const nlohmann::json values[] = {{{"a", "b\n"}}, {{"long", long_text}}, nlohmann::json::array({1, 2.5, "c"}), {{"d", 1}}};
    std::string expected[4];
    for (int i = 0; i < 4; ++i) expected[i] = values[i].dump();
    // The text of 3 MiB is the second, so the two after it show that short texts still come out
    // right.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(json::dump(values[i]), expected[i]);
    std::string outer = "kept:";
    {
        json::StringOutput out(outer);
        json::Writer<json::StringOutput> w(out);
        w.array_begin();
        for (int i = 0; i < 4; ++i) {
            w.element();
            const std::string inner = json::dump(values[i]);  // written while the outer text is
            EXPECT_EQ(inner, expected[i]);
            // inner goes in as a string, so its quotes are escaped once more, as in texts.dump()
            // below.
            w.string(inner);
        }
        w.array_end();
    }
    nlohmann::json texts = nlohmann::json::array();
    for (const std::string& e : expected) texts.push_back(e);
    EXPECT_EQ(outer, "kept:" + texts.dump());
    // A buffer grown step by step keeps what it holds.
    json::Buffer b;
    std::string same;
    // Some 24,600 bytes in steps of a few: the first append makes room for 258, and whenever the
    // room is full it at least doubles and the text is copied over.
    for (int i = 0; i < 5000; ++i) {
        const std::string piece = std::to_string(i) + ",";
        b.append(piece.data(), piece.size());
        same += piece;
        if (i % 7 == 0) b.push_back('.'), same += '.';
    }
    EXPECT_EQ(b.view(), same);
    b.clear();
    EXPECT_EQ(b.view(), "");
}

// Seeded mutations of valid documents: every input must end in a value or a ReadError.
TEST(JsonRobustness, MutatedDocumentsEndInValueOrError) {
    // The object form, the positional array form, and one with escapes and an unknown member, so
    // that edits strike different parts of the reader.
    const std::string seeds[] = {
        R"({"name":"n","small":3,"count":5,"items":[{"x":-1,"flag":true}],"tags":{"a":"b"},"lang":"en","data":{"q":[1,2.5e3,null,true]},"ratio":0.5,"list":["x"],"level":-7})",
        R"(["n",1,2,3,[],{},{"ru":null},[[[]]],1e-3,null,4])",
        "{\"name\":\"\\u00e9\\ud83d\\ude00 Привет \\n\\t\",\"zz\":{\"\":[{},[],\"\"]}}",
    };
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return state;
    };
    // JSON's own marks and letters, which can leave an edit close to valid, and a few bytes from
    // beyond ASCII that may break the UTF-8.
    const char alphabet[] = "{}[]\",:\\0123456789-+.eEtrufalsn \n\xc3\xa9\xff\x80";
    int values = 0, errors = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string doc = seeds[next() % 3];
        const int edits = 1 + static_cast<int>(next() % 4);
        // An erase or a cut can leave nothing, and next() % 0 is undefined, so the edits end
        // there.
        for (int e = 0; e < edits && !doc.empty(); ++e) {
            const size_t at = next() % doc.size();
            switch (next() % 4) {
                case 0: doc[at] = alphabet[next() % (sizeof alphabet - 1)]; break;
                case 1: doc.erase(at, 1 + next() % 3); break;
                case 2: doc.insert(at, 1, alphabet[next() % (sizeof alphabet - 1)]); break;
                case 3: doc.resize(at); break;
            }
        }
        // What is read must survive being written and read again. An exception other than
        // ReadError is not caught here and fails the test.
        try {
            const auto s = json::from_text<Sample>(doc);
            EXPECT_EQ(json::from_text<Sample>(json::to_text(s)), s);
            ++values;
        } catch (const json::ReadError&) {
            ++errors;
        }
        try {
            const auto v = json::parse(doc);
            EXPECT_EQ(json::parse(json::dump(v)), v);
        } catch (const json::ReadError&) {
        }
    }
    EXPECT_GT(errors, 0);
    EXPECT_GT(values, 0);
}

}  // namespace pellumbrax::json_test

namespace pellumbrax::json_test {

TEST(JsonText, AMemberAsWrittenAndTheCompactForm) {
    const std::string text = R"( { "a" : [1, {"z": "x y", "b": null}] , "k\u0065y": "v", "a": {"n": 1.50} } )";
    EXPECT_EQ(json::raw_member(text, "a"), R"({"n": 1.50})") << "the last of a repeated key, as written";
    EXPECT_EQ(json::raw_member(text, "key"), R"("v")");
    EXPECT_EQ(json::raw_member(text, "none"), std::nullopt);
    EXPECT_EQ(json::raw_member("[1]", "a"), std::nullopt);
    // Only the white space between tokens goes: "x y" keeps its blank, and the escape, 1.50 and
    // both members named a stay.
    EXPECT_EQ(json::compact_text(text), R"({"a":[1,{"z":"x y","b":null}],"k\u0065y":"v","a":{"n":1.50}})");
    EXPECT_EQ(json::compact_text(R"(["a \" b\\", 2])"), R"(["a \" b\\",2])");
}

}  // namespace pellumbrax::json_test

namespace pellumbrax::json_test {

// The text dump writes is told exactly from other text of the same value, and laid out again
// as dump_pretty lays out the value.
TEST(JsonDumpText, ToldExactlyAndLaidOutAsDumpPrettyLaysOutItsValue) {
    // dumped tells whether the text is byte for byte what dump writes for its own value.
    struct Case {
        std::string text;
        bool dumped;
    };
    // Keys are ordered as decoded: a" comes before a# because 0x22 is below 0x23, though in the
    // text the backslash, 0x5c, is above. Numbers must have the writer's form, so 1e+05 passes and
    // 100000.0, the same value, does not.
    const Case cases[] = {
        {R"({"a":1,"b":[true,false,null],"c":{},"d":[]})", true},
        {R"({"b":1,"a":2})", false},
        {R"({"a":1,"a":2})", false},
        {R"({"a":{"z":1},"b":{"a":1}})", true},
        {R"({ "a":1})", false},
        {"[1, 2]", false},
        {"[[],{},[{}],[[[1]]]]", true},
        {"{}", true},
        {"[]", true},
        {R"("a\/b")", false},
        {R"("a\u0041")", false},
        {R"("\u000a")", false},
        {R"("\u001F")", false},
        {R"("\n\t\r\b\f\"\\\u0000\u001f\u000b")", true},
        {"\"\x7f caf\xC3\xA9 \xF0\x9F\x98\x80 \xD0\x9F\xD1\x80\xD0\xB8\"", true},
        {R"("\ud83d\ude00")", false},
        {R"({"a\"":1,"a#":2})", true},
        {R"({"a#":1,"a\"":2})", false},
        {R"({"\u0001":1,"\u0002":2,"a\n":3,"a\u000b":4})", true},
        {"{\"\xC3\xA9\":1,\"z\":2}", false},
        {"{\"z\":1,\"\xC3\xA9\":2}", true},
        {"0", true},
        {"-0", false},
        {"-1", true},
        {"1.0", true},
        {"-0.0", true},
        {"1.5", true},
        {"1.50", false},
        {"1e5", false},
        {"100000.0", false},
        {"1e+05", true},
        {"12345.0", true},
        {"1e+21", true},
        {"1e21", false},
        {"0.1", true},
        {"5e-324", true},
        {"1e-999", false},
        {"18446744073709551615", true},
        {"18446744073709551616", false},
        {"18446744073709551616.0", true},
        {"-9223372036854775808", true},
        {"-9223372036854775809", false},
        // Not JSON, and so not dump's text either.
        {"00", false},
        {"01", false},
        {"[1,]", false},
        {"[1 2]", false},
        {R"({"a":1)", false},
        {R"({"a":1,})", false},
        {R"({"a"1})", false},
        {"tru", false},
        {"nul", false},
        {"-", false},
        {"1.", false},
        {"1e", false},
        {"\"a\x01\"", false},
        {"\"caf\xC3\"", false},
        {"\"\xff\"", false},
        {R"("\x")", false},
        {R"("abc)", false},
        {"", false},
        {std::string(127, '[') + std::string(127, ']'), true},
        {std::string(128, '[') + std::string(128, ']'), false},
    };
    for (const Case& c : cases) {
        nlohmann::json value;
        try {
            value = json::parse(c.text);
        } catch (const json::ReadError&) {
            EXPECT_FALSE(c.dumped) << c.text;
            EXPECT_FALSE(json::is_dump_text(c.text)) << c.text;
            continue;
        }
        // Checks the table itself against dump, before is_dump_text is held to it.
        EXPECT_EQ(json::dump(value) == c.text, c.dumped) << c.text;
        EXPECT_EQ(json::is_dump_text(c.text), c.dumped) << c.text;
        if (!c.dumped) continue;
        // With indent 0 there are no line breaks and no blank after a colon.
        for (const int indent : {0, 2, 4}) EXPECT_EQ(json::pretty_dump_text(c.text, indent), json::dump_pretty(value, indent));
    }

    // Values of every kind, nested, with every byte below 0x80 in keys and strings: their dump
    // is told as such, and stops where asked between tokens, at the start of the whole layout.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return state;
    };
    // Up to five bytes from 0x00 to 0x7f, where quotes, backslashes and control characters can
    // come up; one string in four gets é and an emoji as well.
    auto text = [&] {
        std::string s;
        for (int n = static_cast<int>(next() % 6); n > 0; --n) s.push_back(static_cast<char>(next() % 0x80));
        if (next() % 4 == 0) s += "\xC3\xA9\xF0\x9F\x98\x80";
        return s;
    };
    // Both zeros, the smallest and the largest double, and sizes such as 1e21 that are written
    // with an exponent.
    const double numbers[] = {0.0, -0.0, 1.0, 0.5, -2.25, 1e21, 1e-7, 123456789.0, 5e-324, 1.7976931348623157e308};
    std::function<nlohmann::json(int)> make = [&](int depth) -> nlohmann::json {
        // From depth 4 on the draw leaves out arrays and objects, so the nesting ends.
        switch (depth > 3 ? next() % 5 : next() % 7) {
            case 0: return nullptr;
            case 1: return next() % 2 == 0;
            // The random shift gives integers of many lengths; on the signed side it keeps the
            // sign, so negative ones come up too.
            case 2: return next() % 2 ? nlohmann::json(static_cast<int64_t>(next()) >> (next() % 60))
                                      : nlohmann::json(next() >> (next() % 64));
            case 3: return numbers[next() % std::size(numbers)];
            case 4: return text();
            case 5: {
                nlohmann::json a = nlohmann::json::array();
                for (int n = static_cast<int>(next() % 4); n > 0; --n) a.push_back(make(depth + 1));
                return a;
            }
            default: {
                nlohmann::json o = nlohmann::json::object();
                // text() can give the same key twice, the empty one above all; the later value
                // then replaces the earlier.
                for (int n = static_cast<int>(next() % 4); n > 0; --n) o[text()] = make(depth + 1);
                return o;
            }
        }
    };
    int told = 0;
    for (int round = 0; round < 400; ++round) {
        const nlohmann::json value = make(0);
        const std::string dumped = json::dump(value);
        ASSERT_TRUE(json::is_dump_text(dumped)) << dumped;
        const std::string pretty = json::dump_pretty(value);
        ASSERT_EQ(json::pretty_dump_text(dumped), pretty) << dumped;
        // A layout cut short must be the beginning of the whole one, and at least as long as asked
        // unless it is complete.
        for (const std::size_t enough : {std::size_t{0}, std::size_t{1}, std::size_t{7}, pretty.size() / 2}) {
            const std::string part = json::pretty_dump_text(dumped, 2, enough);
            EXPECT_EQ(pretty.compare(0, part.size(), part), 0) << dumped;
            EXPECT_TRUE(part.size() >= enough || part == pretty) << dumped;
        }
        // One byte changed: told as dump's text exactly when it still is.
        std::string changed = dumped;
        const char alphabet[] = "{}[]\",:\\0123456789-.e tfn\n\x01";
        // A dump is at least one byte long, so the modulus is not zero. The byte drawn may be the
        // one already there.
        changed[next() % changed.size()] = alphabet[next() % (sizeof alphabet - 1)];
        try {
            const nlohmann::json again = json::parse(changed);
            EXPECT_EQ(json::is_dump_text(changed), json::dump(again) == changed) << changed;
            // Counts changed texts that are still JSON but not in dump's form; the test wants more
            // than ten of them.
            told += json::dump(again) != changed;
        } catch (const json::ReadError&) {
        }
    }
    EXPECT_GT(told, 10);

    // In the middle of a text: a value that is dump's text is consumed whole, any other is left
    // for the checking reads, which then go on as before.
    const std::string middle = R"({"a":{"b":[1,"x"]},"c":{ "d":1},"e":"\u0041","f":{"g":2},"h":[1.50]})";
    std::vector<std::string> seen;
    json::TextSource source(middle);
    source.read_object({}, [&](std::string_view key, json::TextSource& v) {
        // A refusal leaves the source before the value, past leading blanks at most, so read_raw
        // can still take it. An equals sign marks dump's own text, a colon the rest.
        if (const std::optional<std::string_view> dumped = v.read_dump_text()) seen.push_back(std::string(key) + "=" + std::string(*dumped));
        else seen.push_back(std::string(key) + ":" + std::string(v.read_raw()));
    });
    source.finish();
    // c has a blank inside, e an escape dump would not write, and h a 1.50; these three were read
    // raw.
    EXPECT_EQ(seen, (std::vector<std::string>{R"(a={"b":[1,"x"]})", R"(c:{ "d":1})", R"(e:"\u0041")", R"(f={"g":2})",
                                              "h:[1.50]"}));
}

}  // namespace pellumbrax::json_test
