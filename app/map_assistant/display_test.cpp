// The display excerpt: its length in characters and the mark of a cut.
#include "app/map_assistant/display.hpp"

#include <gtest/gtest.h>

#include "platform/json/write.hpp"

namespace pellumbrax::map_assistant {
namespace {

TEST(DisplayExcerpt, KeepsFourThousandCharactersAndMarksTheCut) {
    EXPECT_EQ(display_excerpt(""), "");
    EXPECT_EQ(display_excerpt(std::string(4000, 'a')), std::string(4000, 'a'));
    EXPECT_EQ(display_excerpt(std::string(10000, 'a')), std::string(4000, 'a') + "\u2026");
    // Characters are counted, not bytes.
    std::string umlauts;
    for (int i = 0; i < 4000; ++i) umlauts += "\u00e4";
    EXPECT_EQ(display_excerpt(umlauts), umlauts);
    EXPECT_EQ(display_excerpt(umlauts + "\U0001F600"), umlauts + "\u2026");
}

// A value shown laid out: from our writer's text of it, the same excerpt as from the value,
// also where the cut falls inside long texts, between many short ones or in characters of
// several bytes.
TEST(DisplayExcerpt, AValueFromItsWrittenTextShowsAsTheValue) {
    using Json = nlohmann::json;
    std::string wide;
    for (int i = 0; i < 1400; ++i) wide += "\u00e4\U0001F600";
    Json many = Json::array();
    for (int i = 0; i < 700; ++i) many.push_back({{"id", "c" + std::to_string(i)}, {"n", i * 0.5}, {"e", Json::object()}});
    const Json values[] = {
        Json::object(),
        Json::array(),
        Json{{"cards", {{{"body", "a \"b\"\n\\c\t\x01 caf\u00e9"}, {"links", Json::array()}, {"n", {1, -2, 2.5}}}}}},
        Json{{"text", std::string(3980, 'a') + "\u00e4\u00e4\u00e4" + std::string(40, 'b')}},
        Json{{"text", std::string(3985, 'a')}},
        Json{{"text", std::string(3986, 'a')}},
        Json{{"text", wide}},
        Json{{"cards", many}},
        Json{{"deep", {{{"a", {{{"b", {{{"c", Json::array({Json::array({Json::object()})})}}}}}}}}}}},
    };
    for (const Json& value : values) {
        const std::string expected = display_excerpt(pellumbrax::json::dump_pretty(value));
        EXPECT_EQ(display_excerpt_pretty(pellumbrax::json::dump_written(pellumbrax::json::dump(value))), expected) << pellumbrax::json::dump(value).substr(0, 80);
        EXPECT_EQ(display_excerpt_pretty(value), expected);
    }
}

}  // namespace
}  // namespace pellumbrax::map_assistant
