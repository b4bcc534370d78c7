#include "core/history/change_context.hpp"
#include "testing/cards.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <utility>

namespace pellumbrax::history {
namespace {

model::Card card(std::string id, std::string body = "b") { return testing::card(std::move(id), "t", std::move(body)); }

model::Project project(std::vector<model::Card> cards) { return testing::map_of(std::move(cards), "P"); }

std::string diff_text(const std::optional<model::Project>& before, const model::Project& after) {
    Operation op = Stamp{"op", std::nullopt, ChangeKind::manual}.operation(before, after);
    op.at = 0;
    return json::to_text(op);
}

TEST(StampOperation, CardChangesByRule) {
    model::Card moved = card("a");
    moved.position = model::Position{1, 2, false};
    model::Project renamed = project({card("a")});
    renamed.title = "Other";
    renamed.topic = "x";
    struct Case {
        const char* name;
        std::optional<model::Project> before;
        model::Project after;
        const char* cards;
    };
    const Case cases[] = {
        {"nothing before", std::nullopt, project({card("b"), card("a")}),
         R"({"a":{"before":null,"after":{"id":"a","title":"t","body":"b"}},"b":{"before":null,"after":{"id":"b","title":"t","body":"b"}}})"},
        {"identical", project({card("a")}), project({card("a")}), "{}"},
        {"header only", project({card("a")}), renamed, "{}"},
        {"reordered", project({card("a"), card("b")}), project({card("b"), card("a")}), "{}"},
        {"moved on the canvas", project({card("a")}), project({moved}),
         R"({"a":{"before":{"id":"a","title":"t","body":"b"},"after":{"id":"a","title":"t","body":"b","position":{"x":1,"y":2}}}})"},
        {"removed and added", project({card("a")}), project({card("c")}),
         R"({"a":{"before":{"id":"a","title":"t","body":"b"},"after":null},"c":{"before":null,"after":{"id":"c","title":"t","body":"b"}}})"},
        {"byte-wise id order", project({card("a", "1"), card("B", "1"), card("9", "1")}),
         project({card("a", "2"), card("B", "2"), card("9", "2")}), nullptr},
    };
    for (const auto& c : cases) {
        std::string text = diff_text(c.before, c.after);
        std::string prefix = R"({"id":"op","kind":"manual","at":0,"cards":)";
        ASSERT_EQ(text.substr(0, prefix.size()), prefix) << c.name;
        if (c.cards) {
            EXPECT_EQ(text.substr(prefix.size()), std::string(c.cards) + "}") << c.name;
        }
    }
    Operation ordered = Stamp{"op", std::nullopt, ChangeKind::manual}.operation(
        project({card("a", "1"), card("B", "1"), card("9", "1")}), project({card("a", "2"), card("B", "2"), card("9", "2")}));
    std::vector<std::string> ids;
    for (const auto& [id, change] : ordered.cards) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::string>{"9", "B", "a"}));
}

TEST(StampOperation, TakesIdentityFromTheStampAndTheTimeFromTheClock) {
    int64_t before = now_millis();
    Operation op = Stamp{"x", Author{"u1", "Ann"}, ChangeKind::assistant}.operation(std::nullopt, project({card("a")}));
    EXPECT_EQ(op.id, "x");
    EXPECT_EQ(op.kind, ChangeKind::assistant);
    EXPECT_EQ(op.author, (Author{"u1", "Ann"}));
    EXPECT_GE(op.at, before);
    EXPECT_LE(op.at, now_millis());
}

TEST(EpochMillis, TruncatesAndClampsBeforeTheEpoch) {
    using namespace std::chrono;
    EXPECT_EQ(epoch_millis(system_clock::time_point(microseconds(1'234'999))), 1234);
    EXPECT_EQ(epoch_millis(system_clock::time_point(seconds(-5))), 0);
    EXPECT_EQ(epoch_millis(system_clock::time_point()), 0);
}

TEST(ChangeContext, StampsOutsideAGroupAreFreshAndAnonymous) {
    ChangeContext context;
    Stamp a = context.stamp(ChangeKind::import);
    Stamp b = context.stamp(ChangeKind::import);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.kind, ChangeKind::import);
    EXPECT_FALSE(a.author);
    EXPECT_TRUE(std::regex_match(a.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_FALSE(context.current());
}

TEST(ChangeContext, GroupsNestAndRestore) {
    ChangeContext context;
    ChangeContext shared = context;  // a copy reaches the same slot
    {
        ChangeGuard a = context.begin(ChangeKind::manual, Author{"u", "U"});
        Stamp in_a = shared.stamp(ChangeKind::import);
        EXPECT_EQ(in_a.id, a.id());
        EXPECT_EQ(in_a.kind, ChangeKind::manual);  // the group's kind, not the argument
        EXPECT_EQ(in_a.author, (Author{"u", "U"}));
        {
            ChangeGuard b = shared.begin(ChangeKind::assistant);
            EXPECT_NE(b.id(), a.id());
            EXPECT_EQ(context.stamp(ChangeKind::manual).id, b.id());
            ChangeGuard moved = std::move(b);  // the moved-from guard closes nothing
        }
        EXPECT_EQ(context.stamp(ChangeKind::manual).id, a.id());
    }
    EXPECT_FALSE(context.current());
    EXPECT_NE(context.stamp(ChangeKind::manual).id, context.stamp(ChangeKind::manual).id);
}

TEST(ChangeContext, ClosingRestoresWhatWasCurrentAtOpening) {
    ChangeContext context;
    std::optional<ChangeGuard> a(context.begin(ChangeKind::manual));
    std::string a_id = a->id();
    std::optional<ChangeGuard> b(context.begin(ChangeKind::manual));
    a.reset();  // out of order: the slot goes back to empty, B's stamp is discarded
    EXPECT_FALSE(context.current());
    b.reset();  // restores A's stamp, which B saw when it opened
    ASSERT_TRUE(context.current());
    EXPECT_EQ(context.current()->id, a_id);
}

}  // namespace
}  // namespace pellumbrax::history
