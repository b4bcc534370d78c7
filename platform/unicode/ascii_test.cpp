// The ASCII case rules: only A-Z fold, every other byte (UTF-8 included) compares as itself.
#include "platform/unicode/ascii.hpp"

#include <gtest/gtest.h>

namespace pellumbrax::ascii {
namespace {

TEST(Ascii, LowerFoldsOnlyLatinCapitals) {
    EXPECT_EQ(lower("Content-Type: Text/HTML; Ä É @[`{"), "content-type: text/html; Ä É @[`{");
    EXPECT_EQ(lower('Z'), 'z');
    EXPECT_EQ(lower('@'), '@');
    EXPECT_EQ(lower('['), '[');
}

TEST(Ascii, EqualIgnoringCase) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"Content-Type", "content-type", true},
        {"%2E", "%2e", true},
        {"", "", true},
        {"codex", "Codex ", false},
        {"@", "`", false},
        {"[", "{", false},
        {"Ä", "ä", false},
        {"abc", "abd", false},
    };
    for (const Case& c : cases) EXPECT_EQ(equal_ignoring_case(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace pellumbrax::ascii
