// The display excerpt: its length in characters and the mark of a cut.
#include "app/map_assistant/display.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pellumbrax::map_assistant
