#include "core/history/operation.hpp"

#include <gtest/gtest.h>

#include "testing/cards.hpp"
#include "testing/failure.hpp"

namespace pellumbrax::history {
namespace {

using testing::failure_message;

model::Card card(std::string id, std::string body) { return testing::card(std::move(id), "t", std::move(body)); }

TEST(OperationJson, WritesDeclaredOrderAndReadsBack) {
    Operation op{"i", ChangeKind::sync, -3, Author{"a", "Ann"}, {{"c", {card("c", "x"), std::nullopt}}}};
    const std::string text =
        R"({"id":"i","kind":"sync","at":-3,"author":{"id":"a","name":"Ann"},"cards":{"c":{"before":{"id":"c","title":"t","body":"x"},"after":null}}})";
    EXPECT_EQ(json::to_text(op), text);
    EXPECT_EQ(json::from_text<Operation>(text), op);
}

TEST(OperationJson, ReadingRules) {
    // Absent or null author and absent or null sides read as none, unknown keys are skipped,
    // and a card id repeated inside "cards" keeps its last value.
    const char* tolerated[] = {
        R"({"cards":{"c":{"after":null}},"at":5,"kind":"manual","id":"i","extra":[1]})",
        R"({"id":"i","kind":"manual","at":5,"author":null,"cards":{"c":{"before":null,"after":null}}})",
        R"({"id":"i","kind":"manual","at":5,"cards":{"c":{"before":{"id":"c","title":"t","body":"x"}},"c":{}}})",
    };
    for (const char* text : tolerated) {
        Operation op = json::from_text<Operation>(text);
        EXPECT_FALSE(op.author) << text;
        ASSERT_EQ(op.cards.size(), 1u) << text;
        EXPECT_FALSE(op.cards.at("c").before) << text;
        EXPECT_EQ(json::to_text(op), R"({"id":"i","kind":"manual","at":5,"cards":{"c":{"before":null,"after":null}}})");
    }
    struct Case {
        const char* text;
        const char* error;
    };
    const Case refused[] = {
        {R"({"id":"i","kind":"Manual","at":5,"cards":{}})",
         "unknown variant `Manual`, expected one of `manual`, `assistant`, `import`, `sync` at line 1 column 25"},
        {R"({"id":"i","kind":"manual","cards":{}})", "missing field `at` at line 1 column 37"},
        {R"({"id":"i","id":"j","kind":"manual","at":5,"cards":{}})", "duplicate field `id` at line 1 column 14"},
        {R"({"id":"i","kind":"manual","at":1.5,"cards":{}})",
         "invalid type: floating point `1.5`, expected i64 at line 1 column 34"},
        {R"({"id":"i","kind":"manual","at":5})", "missing field `cards` at line 1 column 33"},
    };
    for (const auto& c : refused) EXPECT_EQ(failure_message([&] { json::from_text<Operation>(c.text); }), c.error) << c.text;
}

TEST(OperationOutline, KeepsOnlyTheCardIds) {
    OperationOutline o = json::from_text<OperationOutline>(
        R"({"id":"i","kind":"assistant","at":7,"cards":{"b":{"before":null,"after":{"whatever":[1,{}]}},"a":5,"b":true}})");
    EXPECT_EQ(o.id, "i");
    EXPECT_EQ(o.kind, ChangeKind::assistant);
    EXPECT_EQ(o.at, 7);
    EXPECT_EQ(o.cards.ids, (std::vector<std::string>{"a", "b"}));
    // The skipped values are still checked as JSON.
    EXPECT_NE(failure_message([] { json::from_text<OperationOutline>(R"({"id":"i","kind":"manual","at":7,"cards":{"a":[1,}}})"); }),
              "no error");
}

TEST(HistoryItemJson, WritesNullAuthor) {
    EXPECT_EQ(json::to_text(HistoryItem{"i", ChangeKind::import, 9, std::nullopt, {"a", "b"}}),
              R"({"id":"i","kind":"import","at":9,"author":null,"cardIds":["a","b"]})");
}

TEST(MergeInto, KeepsTheFirstBeforeAndTheLatestAfter) {
    Operation stored{"i", ChangeKind::manual, 1, Author{"u", "U"},
                     {{"x", {card("x", "0"), card("x", "1")}}, {"y", {std::nullopt, card("y", "1")}}}};
    Operation later{"i", ChangeKind::import, 2, std::nullopt,
                    {{"x", {card("x", "1"), card("x", "0")}}, {"y", {card("y", "1"), card("y", "2")}}, {"z", {card("z", "0"), std::nullopt}}}};
    merge_into(stored, later);
    EXPECT_EQ(stored.at, 2);
    EXPECT_EQ(stored.kind, ChangeKind::manual);
    EXPECT_EQ(stored.author, (Author{"u", "U"}));
    EXPECT_EQ(stored.cards.at("x"), (CardChange{card("x", "0"), card("x", "0")}));
    EXPECT_EQ(stored.cards.at("y"), (CardChange{std::nullopt, card("y", "2")}));
    EXPECT_EQ(stored.cards.at("z"), (CardChange{card("z", "0"), std::nullopt}));
    drop_unchanged(stored);
    EXPECT_EQ(stored.cards.size(), 2u);
    EXPECT_FALSE(stored.cards.contains("x"));
    Operation gone{"j", ChangeKind::manual, 1, std::nullopt, {{"a", {std::nullopt, std::nullopt}}}};
    drop_unchanged(gone);
    EXPECT_TRUE(gone.cards.empty());
}

}  // namespace
}  // namespace pellumbrax::history
