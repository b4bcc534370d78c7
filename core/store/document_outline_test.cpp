#include "core/store/document_outline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/model/records.hpp"
#include "platform/json/json.hpp"

namespace pellumbrax::store {
namespace {

const std::string head = R"({"schemaVersion":1,"projectId":"x","title":"T","rootCardId":"r","cards":[)";

// Every card the walk finds is the card the whole reading finds, text for text.
void expect_same_cards(const std::string& text) {
    const model::Project project = json::from_text<model::Project>(text);
    const std::optional<DocumentOutline> outline = outline_document(text);
    ASSERT_TRUE(outline) << text;
    EXPECT_EQ(outline->projectId, project.projectId);
    EXPECT_EQ(outline->title, project.title);
    ASSERT_EQ(outline->cards.size(), project.cards.size()) << text;
    for (size_t i = 0; i < project.cards.size(); ++i) {
        EXPECT_EQ(outline->cards[i].id, project.cards[i].id) << text;
        EXPECT_EQ(json::from_text<model::Card>(outline->cards[i].text), project.cards[i]) << text;
    }
    EXPECT_EQ(std::string(outline->head) + "]}", head + "]}") << "the head ends where the first card begins";
    EXPECT_EQ(outline->tail, "]}");
}

// Long bodies are walked 64 bytes at a time: escaped quotes, runs of backslashes and the closing
// quote at every offset of those blocks.
TEST(DocumentOutline, FindsEveryStringEndAcrossBlocks) {
    for (size_t n = 0; n < 130; ++n)
        for (const std::string run : {"", R"(\\)", R"(\\\\)", R"(\\\\\\)"}) {
            const std::string body = std::string(n, 'x') + run + R"(\")" + std::string(n % 67, 'y') + run;
            expect_same_cards(head + R"({"id":"r","title":"t","body":")" + body + R"("},{"id":"a","title":"t","body":")" +
                              run + R"(\n"}]})");
        }
}

// What the reading refuses inside a string, the walk leaves to it, wherever it stands.
TEST(DocumentOutline, LeavesControlCharactersInStringsToTheReading) {
    for (size_t n : {0, 10, 62, 63, 64, 65, 100, 127, 128})
        for (const std::string& bad : {std::string("\x01"), std::string("\\\x01"), std::string("\n")}) {
            const std::string text = head + R"({"id":"r","title":"t","body":")" + std::string(n, 'x') + bad +
                                     std::string(80, 'z') + R"("}]})";
            EXPECT_FALSE(outline_document(text)) << n;
            EXPECT_THROW(json::from_text<model::Project>(text), Error) << n;
        }
    EXPECT_FALSE(outline_document(head + R"({"id":"r","title":"t","body":")" + std::string(200, 'x')));
    EXPECT_FALSE(outline_document(head + R"({"id":"r","title":"t","body":")" + std::string(200, 'x') + "\\"));
}

TEST(DocumentOutline, UnusualFormsAreLeftToTheReading) {
    for (const std::string& text : {
             head + R"({"id":"r","title":"t","body":"","body":""}]})",  // a repeated key
             head + R"({"id":"\u0072","title":"t","body":""}]})",       // an escaped id
             head + R"(["r","t",""]]})",                                  // a card as an array
             head + R"({"id":"r","title":"t"}]})",                       // no body
             std::string(R"({"schemaVersion":1,"projectId":"x","title":"T","cards":[]})"),
         })
        EXPECT_FALSE(outline_document(text)) << text;
    const std::string no_cards = head + "]}";
    const std::optional<DocumentOutline> empty = outline_document(no_cards);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->cards.empty());
    EXPECT_EQ(std::string(empty->head) + std::string(empty->tail), no_cards);
}

}  // namespace
}  // namespace pellumbrax::store
