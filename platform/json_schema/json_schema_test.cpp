/*
 * Checks the schema compiler and validator from outside: tables of schema and value texts go
 * through one runner, which compiles each schema, validates its value and compares the pointer and
 * sentence of the first violation word for word. Tests that a table can't express, such as
 * ill-formed bytes, deep nesting, the order of values or schemas that must be refused, call the
 * API directly. The tests at the end share two lazily compiled validators at namespace scope, one
 * whose schema compiles and one whose schema does not.
 */
#include "platform/json_schema/json_schema.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/json_schema/value_order.hpp"

namespace pellumbrax::json_schema {
namespace {

using json = nlohmann::json;

// One table row, with schema and value as JSON text. A null pointer and "" mean opposite things:
// null expects a valid value and leaves description unread, "" expects a violation on the value
// itself.
struct Case {
    const char* schema;
    const char* value;
    const char* pointer;      // nullptr: the value is valid
    const char* description;
};

// Compiles a fresh validator for each row and asks both validate and is_valid, so the two must
// agree. A schema that does not compile throws out of the loop and ends the calling test.
void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        const Validator v = Validator::compile(json::parse(c.schema));
        const auto got = v.validate(json::parse(c.value));
        if (c.pointer == nullptr) {
            // The streamed operands are evaluated only when the expectation fails, which is when
            // got holds a violation, so reading got-> here is sound.
            EXPECT_FALSE(got.has_value()) << c.schema << " on " << c.value << ": " << got->pointer << " "
                                          << got->description;
            EXPECT_TRUE(v.is_valid(json::parse(c.value))) << c.schema << " on " << c.value;
        } else {
            // ASSERT, not EXPECT, because the next lines dereference got. On failure it returns
            // from run_cases, so the remaining rows of that table do not run.
            ASSERT_TRUE(got.has_value()) << c.schema << " on " << c.value;
            EXPECT_EQ(got->pointer, c.pointer) << c.schema << " on " << c.value;
            EXPECT_EQ(got->description, c.description) << c.schema << " on " << c.value;
            EXPECT_FALSE(v.is_valid(json::parse(c.value))) << c.schema << " on " << c.value;
        }
    }
}

// "integer" goes by the numeric value, not by how it is written: 5.0, -0.0 and 1e300 have no
// fractional part and pass, 5.5 fails. An array holding a single type name gives the same sentence
// as the bare name.
TEST(JsonSchema, TypeKeyword) {
    run_cases({
        {R"({"type":"integer"})", "5", nullptr, nullptr},
        {R"({"type":"integer"})", "5.0", nullptr, nullptr},
        {R"({"type":"integer"})", "-0.0", nullptr, nullptr},
        {R"({"type":"integer"})", "5.5", "", "5.5 is not of type \"integer\""},
        {R"({"type":"integer"})", "1e300", nullptr, nullptr},
        {R"({"type":"number"})", "5", nullptr, nullptr},
        {R"({"type":"object"})", "[1]", "", "[1] is not of type \"object\""},
        {R"({"type":"array"})", "{\"a\":1}", "", "{\"a\":1} is not of type \"array\""},
        {R"({"type":"string"})", "null", "", "null is not of type \"string\""},
        {R"({"type":"boolean"})", "\"true\"", "", "\"true\" is not of type \"boolean\""},
        {R"({"type":"null"})", "false", "", "false is not of type \"null\""},
        {R"({"type":["string","null"]})", "null", nullptr, nullptr},
        {R"({"type":["string","null"]})", "1", "", "1 is not of types \"string\", \"null\""},
        {R"({"type":["string"]})", "1", "", "1 is not of type \"string\""},
    });
}

// Equality is by JSON value at every depth: 1.0 equals 1 even inside {"a":[1.0,2]}, but array
// order counts and true never equals 1. The const sentence quotes the expected value, not the
// offending one.
TEST(JsonSchema, ValueKeywords) {
    run_cases({
        {R"({"const":1})", "1.0", nullptr, nullptr},
        {R"({"const":1})", "2", "", "1 was expected"},
        {R"({"const":{"a":[1,2]}})", "{\"a\":[1.0,2]}", nullptr, nullptr},
        {R"({"const":{"a":[1,2]}})", "{\"a\":[2,1]}", "", "{\"a\":[1,2]} was expected"},
        {R"({"enum":["a","b"]})", "\"b\"", nullptr, nullptr},
        {R"({"enum":["a","b"]})", "\"c\"", "", "\"c\" is not one of [\"a\",\"b\"]"},
        {R"({"enum":["a",null]})", "null", nullptr, nullptr},
        {R"({"enum":[1]})", "true", "", "true is not one of [1]"},
    });
}

// Patterns search anywhere in the string unless anchored, so "b" matches "abc". The schema text
// "\\d" is JSON for \d, and the sentence prints the decoded pattern. The offending value, by
// contrast, is escaped as JSON again: quote, newline and U+001F come back as escapes, while the
// slash stays bare.
TEST(JsonSchema, StringKeywords) {
    run_cases({
        {R"({"minLength":1})", "\"\"", "", "\"\" is shorter than 1 character"},
        {R"({"minLength":2})", "\"a\"", "", "\"a\" is shorter than 2 characters"},
        {R"({"maxLength":1})", "\"ab\"", "", "\"ab\" is longer than 1 character"},
        {R"({"maxLength":3})", "\"abcd\"", "", "\"abcd\" is longer than 3 characters"},
        // lengths count Unicode scalar values, not bytes
        {R"({"maxLength":3,"minLength":3})", "\"ЖЖЖ\"", nullptr, nullptr},
        {R"({"maxLength":2})", "\"😀😀\"", nullptr, nullptr},
        {R"({"maxLength":2})", "\"😀😀😀\"", "", "\"😀😀😀\" is longer than 2 characters"},
        {R"({"minLength":2})", "\"😀\"", "", "\"😀\" is shorter than 2 characters"},
        {R"({"pattern":"^a"})", "\"ba\"", "", "\"ba\" does not match \"^a\""},
        {R"({"pattern":"\\d"})", "\"x\"", "", "\"x\" does not match \"\\d\""},
        {R"({"pattern":"b"})", "\"abc\"", nullptr, nullptr},
        // string keywords ignore other kinds
        {R"({"minLength":5,"pattern":"x"})", "12", nullptr, nullptr},
        // escaping in the offending value
        {R"({"maxLength":1})", "\"a\\\"\\n\\u001f/\"", "", "\"a\\\"\\n\\u001f/\" is longer than 1 character"},
    });
}

// Bounds must be compared without converting to a common type. As a double, 9223372036854775809
// rounds to 2^63 and would pass the maximum of 2^63; cast to unsigned, -9223372036854775808
// becomes 2^63 and would pass the minimum of 0. multipleOf takes negative values and fractional
// divisors: 1.5 is 3 times 0.5.
TEST(JsonSchema, NumberKeywords) {
    run_cases({
        {R"({"minimum":1})", "1", nullptr, nullptr},
        {R"({"minimum":1})", "0.5", "", "0.5 is less than the minimum of 1"},
        {R"({"minimum":-200000})", "-200001", "", "-200001 is less than the minimum of -200000"},
        {R"({"maximum":200000})", "200000.0", nullptr, nullptr},
        {R"({"maximum":200000})", "200001", "", "200001 is greater than the maximum of 200000"},
        {R"({"maximum":1.5})", "2", "", "2 is greater than the maximum of 1.5"},
        {R"({"exclusiveMinimum":0})", "0", "", "0 is less than or equal to the minimum of 0"},
        {R"({"exclusiveMaximum":10})", "10", "", "10 is greater than or equal to the maximum of 10"},
        {R"({"exclusiveMaximum":10})", "9.999", nullptr, nullptr},
        {R"({"multipleOf":3})", "-9", nullptr, nullptr},
        {R"({"multipleOf":3})", "10", "", "10 is not a multiple of 3"},
        {R"({"multipleOf":0.5})", "1.5", nullptr, nullptr},
        // exact across representations: 2^63 + 1 against 2^63 as a double
        {R"({"maximum":9223372036854775808.0})", "9223372036854775809", "",
         "9223372036854775809 is greater than the maximum of 9.223372036854776e+18"},
        {R"({"maximum":18446744073709551615})", "18446744073709551615", nullptr, nullptr},
        {R"({"minimum":0})", "-9223372036854775808", "", "-9223372036854775808 is less than the minimum of 0"},
        {R"({"minimum":5})", "\"3\"", nullptr, nullptr},
    });
}

// uniqueItems uses the same equality as const, so 1 and 1.0 are duplicates, also when nested, but
// 1, "1" and true are distinct. Object keys are printed sorted because nlohmann::json keeps them
// so, hence "a" before "b" in the second object. items starts after the prefix: in [1,"x",3] with
// one prefix schema, index 1 passes as a string and index 2 fails.
TEST(JsonSchema, ArrayKeywords) {
    run_cases({
        {R"({"minItems":1})", "[]", "", "[] has less than 1 item"},
        {R"({"minItems":2})", "[1]", "", "[1] has less than 2 items"},
        {R"({"maxItems":1})", "[1,2]", "", "[1,2] has more than 1 item"},
        {R"({"maxItems":2})", "[1,2,3]", "", "[1,2,3] has more than 2 items"},
        {R"({"uniqueItems":true})", "[1,2,3]", nullptr, nullptr},
        {R"({"uniqueItems":true})", "[1,2,1.0]", "", "[1,2,1.0] has non-unique elements"},
        {R"({"uniqueItems":true})", "[{\"a\":1,\"b\":[2]},{\"b\":[2.0],\"a\":1}]", "",
         "[{\"a\":1,\"b\":[2]},{\"a\":1,\"b\":[2.0]}] has non-unique elements"},
        {R"({"uniqueItems":true})", "[[1],[1,2],{\"a\":1},{\"a\":2},\"1\",1,true,null]", nullptr, nullptr},
        {R"({"uniqueItems":false})", "[1,1]", nullptr, nullptr},
        {R"({"items":{"type":"string"}})", "[\"a\",2]", "/1", "2 is not of type \"string\""},
        {R"({"prefixItems":[{"type":"integer"},{"type":"string"}],"items":false})", "[1,\"a\"]", nullptr, nullptr},
        {R"({"prefixItems":[{"type":"integer"},{"type":"string"}],"items":false})", "[1,2]", "/1",
         "2 is not of type \"string\""},
        {R"({"prefixItems":[{"type":"integer"}],"items":false})", "[1,2]", "/1", "False schema does not allow 2"},
        {R"({"prefixItems":[{"type":"integer"}],"items":{"type":"string"}})", "[1,\"x\",3]", "/2",
         "3 is not of type \"string\""},
    });
}

// A missing or unexpected key is reported on the object holding it, but a member that fails
// additionalProperties as a schema is reported at its own pointer, "/b". Unexpected names are
// listed in key order, so 'b' precedes 'y' although the text has "y" first.
TEST(JsonSchema, ObjectKeywords) {
    run_cases({
        {R"({"required":["a","b"]})", "{\"b\":1}", "", "\"a\" is a required property"},
        {R"({"required":["a","b"]})", "{\"a\":1}", "", "\"b\" is a required property"},
        {R"({"required":["a"]})", "[1]", nullptr, nullptr},
        {R"({"properties":{"a":{}},"additionalProperties":false})", "{\"a\":1,\"z\":2}", "",
         "Additional properties are not allowed ('z' was unexpected)"},
        {R"({"properties":{"a":{}},"additionalProperties":false})", "{\"y\":1,\"a\":1,\"b\":2}", "",
         "Additional properties are not allowed ('b', 'y' were unexpected)"},
        {R"({"additionalProperties":{"type":"integer"}})", "{\"a\":1,\"b\":\"x\"}", "/b",
         "\"x\" is not of type \"integer\""},
        {R"({"maxProperties":1})", "{\"a\":1,\"b\":2}", "", "{\"a\":1,\"b\":2} has more than 1 property"},
        {R"({"maxProperties":2})", "{\"a\":1,\"b\":2,\"c\":3}", "",
         "{\"a\":1,\"b\":2,\"c\":3} has more than 2 properties"},
        {R"({"minProperties":1})", "{}", "", "{} has less than 1 property"},
        {R"({"minProperties":2})", "{\"a\":1}", "", "{\"a\":1} has less than 2 properties"},
        {R"({"properties":{"a":{"properties":{"b":{"type":"string"}}}}})", "{\"a\":{\"b\":1}}", "/a/b",
         "1 is not of type \"string\""},
    });
}

// nlohmann's dump() throws on ill-formed UTF-8 under its default error handler, so a description
// built that way would turn a violation into an exception.
TEST(JsonSchema, IllFormedUtf8InAValueIsDescribedWithReplacementCharacters) {
    // Values built in code may hold any bytes; the description must still be text.
    const Validator v = Validator::compile(json::parse(R"({"maxLength":1})"));
    EXPECT_FALSE(v.validate(json("\xFF")).has_value());  // one ill-formed subpart counts as one character
    // Two characters, "a" and the bad byte, exceed the limit of 1 and force a description. The
    // byte must come out as EF BF BD, the UTF-8 form of U+FFFD.
    const auto got = v.validate(json("a\xFF"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->description, "\"a\xEF\xBF\xBD\" is longer than 1 character");
}

// A literal "~1" in a key must become "~01", or a reader of the pointer would decode it as a
// slash. An empty key still adds its own empty token, so index 1 below it is "//1".
TEST(JsonSchema, PointersEscapeTildeAndSlash) {
    run_cases({
        {R"({"additionalProperties":{"type":"string"}})", "{\"a/b\":1}", "/a~1b", "1 is not of type \"string\""},
        {R"({"additionalProperties":{"type":"string"}})", "{\"m~n\":1}", "/m~0n", "1 is not of type \"string\""},
        {R"({"additionalProperties":{"type":"string"}})", "{\"~1\":1}", "/~01", "1 is not of type \"string\""},
        {R"({"additionalProperties":{"items":{"type":"string"}}})", "{\"\":[\"a\",1]}", "//1",
         "1 is not of type \"string\""},
        // the unexpected key itself is named unescaped
        {R"({"additionalProperties":false})", "{\"a/b~\":1}", "", "Additional properties are not allowed ('a/b~' was unexpected)"},
    });
    // Token by token: a, "~" to "~0", "/" to "~1", b, "/" to "~1", "~" to "~0". Replacing "~"
    // after "/" would escape the new tildes again and give "~01" for a slash.
    EXPECT_EQ(escape_pointer_token("a~/b/~"), "a~0~1b~1~0");
}

// The two oneOf branches overlap on purpose: 1 matches only the integer branch, 3 matches both,
// 1.5 matches neither. A failing allOf branch passes on its own violation, while anyOf and oneOf
// replace those of their branches with one sentence about the whole value.
TEST(JsonSchema, Combinators) {
    run_cases({
        {R"({"anyOf":[{"type":"string"},{"type":"null"}]})", "null", nullptr, nullptr},
        {R"({"anyOf":[{"type":"string"},{"type":"null"}]})", "1", "",
         "1 is not valid under any of the schemas listed in the 'anyOf' keyword"},
        {R"({"oneOf":[{"type":"integer"},{"minimum":2}]})", "1", nullptr, nullptr},
        {R"({"oneOf":[{"type":"integer"},{"minimum":2}]})", "3", "",
         "3 is valid under more than one of the schemas listed in the 'oneOf' keyword"},
        {R"({"oneOf":[{"type":"integer"},{"minimum":2}]})", "1.5", "",
         "1.5 is not valid under any of the schemas listed in the 'oneOf' keyword"},
        {R"({"allOf":[{"type":"object"},{"required":["a"]}]})", "{}", "", "\"a\" is a required property"},
        {R"({"not":{"type":"string"}})", "\"x\"", "", "{\"type\":\"string\"} is not allowed for \"x\""},
        {R"({"not":{"type":"string"}})", "1", nullptr, nullptr},
        {"false", "1", "", "False schema does not allow 1"},
        {"true", "[1,{}]", nullptr, nullptr},
        {"{}", "null", nullptr, nullptr},
        // a probe inside anyOf does not leak its violation or its path
        {R"({"properties":{"a":{"anyOf":[{"items":{"type":"string"}},{"type":"null"}]},"b":{"type":"string"}}})",
         "{\"a\":[\"x\"],\"b\":1}", "/b", "1 is not of type \"string\""},
    });
}

TEST(JsonSchema, ReferencesAndRecursion) {
    // card and branch refer to each other, and "self" refers to the root. Both are legal because
    // every round trip steps into a member or an item of the value, so recursion ends with the
    // value. "again" points outside $defs at a schema that is itself a $ref, so it takes two hops.
    const char* tree = R"({
      "$schema": "https://json-schema.org/draft/2020-12/schema",
      "$defs": {
        "card": {"type":"object","additionalProperties":false,"required":["title","children"],
                 "properties":{"title":{"type":"string"},
                               "children":{"anyOf":[{"$ref":"#/$defs/branch"},{"type":"null"}]}}},
        "branch": {"type":"object","required":["cards"],"properties":{"cards":{"type":"array","items":{"$ref":"#/$defs/card"}}}},
        "odd~name/x": {"type":"integer"},
        "with space": {"type":"boolean"}
      },
      "type":"object",
      "properties": {
        "root": {"$ref":"#/$defs/card"},
        "n": {"$ref":"#/$defs/odd~0name~1x"},
        "b": {"$ref":"#/$defs/with%20space"},
        "self": {"$ref":"#"},
        "again": {"$ref":"#/properties/n"}
      }
    })";
    // In the second row the real fault is the title 2, deep inside cards, yet the report stops at
    // "/root/children", where the anyOf sits.
    run_cases({
        {tree, R"({"root":{"title":"a","children":{"cards":[{"title":"b","children":null}]}}})", nullptr, nullptr},
        {tree, R"({"root":{"title":"a","children":{"cards":[{"title":2,"children":null}]}}})",
         "/root/children", "{\"cards\":[{\"children\":null,\"title\":2}]} is not valid under any of the schemas listed in the 'anyOf' keyword"},
        {tree, R"({"n":"x"})", "/n", "\"x\" is not of type \"integer\""},
        {tree, R"({"b":1})", "/b", "1 is not of type \"boolean\""},
        {tree, R"({"self":{"self":{"n":1.5}}})", "/self/self/n", "1.5 is not of type \"integer\""},
        {tree, R"({"again":"x"})", "/again", "\"x\" is not of type \"integer\""},
    });
}

// Each array level of the value costs one pass through items and $ref, so value depth drives
// recursion depth. Only the two sides are pinned: 500 levels pass and 2000 fail, so the limit
// itself may move between them.
TEST(JsonSchema, DeepValuesAreBounded) {
    const Validator v = Validator::compile(json::parse(R"({"items":{"$ref":"#"}})"));
    // Builds levels + 1 arrays from the outside in. inner stays valid because each array gets
    // exactly one element, and growing it never moves the array itself within its parent.
    auto nested = [](int levels) {
        json v = json::array();
        json* inner = &v;
        for (int i = 0; i < levels; ++i) {
            inner->push_back(json::array());
            inner = &inner->back();
        }
        return v;
    };
    const json deep = nested(2000);
    const auto got = v.validate(deep);
    ASSERT_TRUE(got.has_value());
    // Excess depth comes back as an ordinary violation, not as a thrown Bug, since the value is at
    // fault and not the schema.
    EXPECT_EQ(got->description, "value is nested too deeply");
    EXPECT_FALSE(v.validate(nested(500)).has_value());
}

// Each value breaks several rules at once, so only the order of checks decides the result.
TEST(JsonSchema, FirstViolationOrder) {
    // Checks on the value itself come before its members, required before unexpected keys.
    const Validator v = Validator::compile(json::parse(R"({
      "type":"object","additionalProperties":false,"required":["a","b"],
      "properties":{"a":{"type":"string"},"b":{"type":"string"}}})"));
    // Three faults compete here: "b" is missing, "z" is unexpected and "a" has the wrong type. The
    // missing key wins.
    EXPECT_EQ(v.validate(json::parse(R"({"a":1,"z":1})"))->description, "\"b\" is a required property");
    EXPECT_EQ(v.validate(json::parse(R"({"a":1,"b":"x","z":1})"))->description,
              "Additional properties are not allowed ('z' was unexpected)");
    // Both members fail, and key order puts "a" first.
    EXPECT_EQ(v.validate(json::parse(R"({"a":1,"b":2})"))->pointer, "/a");
}

// "x-anything" holds a schema that 5 would fail, so this passes only if names outside the draft
// are not applied.
TEST(JsonSchema, IgnoresAnnotationsAndUnknownNames) {
    run_cases({
        {R"({"title":"t","description":"d","default":1,"examples":[1],"$comment":"c","format":"email",
             "strict":true,"x-anything":{"type":"string"},"type":"integer"})", "5", nullptr, nullptr},
    });
}

// A $ref back to "#" is refused both directly and through anyOf, since neither steps into the
// value; under items or properties the same reference compiles. "/allOf/01" fails because a JSON
// pointer index has no leading zero, and "~2" because only ~0 and ~1 are escapes. The bad
// definition under $defs is refused though nothing refers to it.
TEST(JsonSchema, SchemasThatDoNotCompile) {
    const std::vector<std::string> schemas = {
        R"({"type":"float"})",
        R"({"type":[]})",
        R"({"type":["string","string"]})",
        R"({"type":5})",
        R"({"$ref":"#/$defs/missing"})",
        R"({"$ref":"other.json#/a"})",
        R"({"$ref":"#anchor"})",
        R"({"$ref":"#/$defs/a~2"})",
        R"({"$ref":"#/allOf/01","allOf":[{},{}]})",
        R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"$ref":"#/$defs/a"}}})",
        R"({"$ref":"#"})",
        R"({"anyOf":[{"$ref":"#"}]})",
        R"({"pattern":"(a)\\1"})",
        R"({"pattern":5})",
        R"({"minLength":-1})",
        R"({"maxLength":1.5})",
        R"({"minimum":"1"})",
        R"({"multipleOf":0})",
        R"({"required":["a","a"]})",
        R"({"required":"a"})",
        R"({"properties":[]})",
        R"({"anyOf":[]})",
        R"({"items":5})",
        R"({"$defs":{"bad":{"type":"nope"}}})",
        R"({"$schema":"http://json-schema.org/draft-07/schema#"})",
        R"({"properties":{"a":{"$id":"inner"}}})",
        R"({"if":{"type":"string"},"then":{"minLength":1}})",
        R"({"patternProperties":{"^a":{}}})",
        R"({"contains":{"type":"string"}})",
        R"({"unevaluatedProperties":false})",
        R"(5)",
    };
    // A typo in a schema text can't pass unnoticed: json::parse would throw its own exception
    // type, which EXPECT_THROW rejects as not being a Bug.
    for (const auto& s : schemas) EXPECT_THROW(Validator::compile(json::parse(s)), Bug) << s;
    EXPECT_THROW(Validator::compile_text("{\"type\":"), Bug);
    // $id is accepted here on the root, while the list above has it refused on a nested schema.
    EXPECT_NO_THROW(Validator::compile_text(R"({"$schema":"https://json-schema.org/draft/2020-12/schema","$id":"x"})"));
}

// Kinds rank null, booleans, numbers, strings, then arrays, so a value's kind is compared before
// its content.
TEST(JsonSchema, ValueOrder) {
    EXPECT_EQ(compare_values(json(1), json(1.0)), 0);
    // 2^53 + 1 against 2^53: converted to double, both would be 2^53 and compare equal.
    EXPECT_EQ(compare_values(json(9007199254740993LL), json(9007199254740992.0)), 1);
    // Cast to signed, UINT64_MAX would turn into -1 and the two would look equal.
    EXPECT_EQ(compare_values(json(UINT64_MAX), json(-1)), 1);
    EXPECT_EQ(compare_values(json(-1), json(UINT64_MAX)), -1);
    // Truncating the fraction would make this 0 against 0.
    EXPECT_EQ(compare_values(json(-0.5), json(0)), -1);
    EXPECT_EQ(compare_values(json(0.5), json(0)), 1);
    EXPECT_LT(compare_values(json(nullptr), json(false)), 0);
    EXPECT_LT(compare_values(json(true), json(0)), 0);
    EXPECT_LT(compare_values(json(5), json("5")), 0);
    EXPECT_LT(compare_values(json("z"), json::array()), 0);
    // A sequence that is a prefix of another sorts before it; the next line expects the same of
    // objects.
    EXPECT_LT(compare_values(json::array({1}), json::array({1, 0})), 0);
    EXPECT_LT(compare_values(json::parse(R"({"a":1})"), json::parse(R"({"a":1,"b":0})")), 0);
    // The key decides before the member's value does: "b" follows "a" although 0 is less than 1.
    EXPECT_GT(compare_values(json::parse(R"({"b":0})"), json::parse(R"({"a":1})")), 0);
}

// The view points at a string literal, which lives as long as the program, so it can be returned
// without an owner.
std::string_view tiny_schema() { return R"({"type":"integer"})"; }
std::string_view broken_schema() { return R"({"type":"nope"})"; }

// constinit makes the compiler reject any run-time initialization, so these objects are usable
// before other globals are set up; the schema is read only when get() is called.
constinit LazyValidator tiny{&tiny_schema};
constinit LazyValidator broken{&broken_schema};

// All threads race for the first get(), and each must receive the address of the same Validator.
TEST(LazyValidator, CompiledOnceAndSharedAcrossThreads) {
    std::vector<const Validator*> seen(8);
    std::vector<std::thread> threads;
    // int rather than bool: vector<bool> packs its elements into shared words, so threads writing
    // neighbouring slots would race. Here each thread writes only its own index, and the sizes are
    // fixed before any thread starts.
    std::vector<int> verdicts(seen.size());
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            seen[i] = &tiny.get();
            verdicts[i] = seen[i]->is_valid(json(int(i))) && !seen[i]->is_valid(json("x"));
        });
    // The join makes the threads' writes visible, so the results may be read only after it.
    for (auto& t : threads) t.join();
    for (const auto* p : seen) EXPECT_EQ(p, seen.front());
    for (int ok : verdicts) EXPECT_TRUE(ok);
    EXPECT_TRUE(tiny.get().is_valid(json(3)));
    EXPECT_FALSE(tiny.get().is_valid(json("3")));
}

// std::call_once leaves its flag unset when the callable throws, so the second get() compiles
// again and throws again instead of returning a validator that was never built.
TEST(LazyValidator, SchemaThatDoesNotCompileIsABugEveryTime) {
    EXPECT_THROW(broken.get(), Bug);
    EXPECT_THROW(broken.get(), Bug);
}

}  // namespace
}  // namespace pellumbrax::json_schema
